/* The same tag lists through GStreamer's jifmux and through exifmux (the
 * plugin file of this build), both read back with libexif: every entry
 * that both write holds the same value, and exifmux drops nothing that
 * jifmux writes, except where a case says why. */
#include "test_util.h"

#include <gst/tag/tag.h>
#include <libexif/exif-utils.h>

#include <glib/gstdio.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using test::Bytes;

namespace {

/* An entry by IFD and tag. */
struct Key {
  ExifIfd ifd;
  int tag;
  bool operator< (const Key &o) const
  {
    return ifd != o.ifd ? ifd < o.ifd : tag < o.tag;
  }
};

constexpr Key kFNumber = { EXIF_IFD_EXIF, EXIF_TAG_FNUMBER };
constexpr Key kAperture = { EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE };
constexpr Key kShutterSpeed = { EXIF_IFD_EXIF, EXIF_TAG_SHUTTER_SPEED_VALUE };
constexpr Key kIso = { EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS };
constexpr Key kIsoSpeed = { EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED };
constexpr Key kSensitivityType = { EXIF_IFD_EXIF, EXIF_TAG_SENSITIVITY_TYPE };
constexpr Key kFocalLength = { EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH };
constexpr Key kFocal35 = { EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM };
constexpr Key kZoom = { EXIF_IFD_EXIF, EXIF_TAG_DIGITAL_ZOOM_RATIO };
constexpr Key kXResolution = { EXIF_IFD_0, EXIF_TAG_X_RESOLUTION };
constexpr Key kYResolution = { EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION };
constexpr Key kSpeedRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_SPEED_REF };
constexpr Key kSpeed = { EXIF_IFD_GPS, EXIF_TAG_GPS_SPEED };
constexpr Key kTrackRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_TRACK_REF };
constexpr Key kTrack = { EXIF_IFD_GPS, EXIF_TAG_GPS_TRACK };
constexpr Key kHError = { EXIF_IFD_GPS, EXIF_TAG_GPS_H_POSITIONING_ERROR };

/* A tag list in GstTagList's text form, with the entries that jifmux writes
 * and exifmux leaves out on purpose, and those that both write but with
 * values that differ on purpose. */
struct ParityCase {
  const char *name;
  const char *tags;
  std::vector<Key> only_jifmux;
  std::vector<Key> differ;
};

const ParityCase kCases[] = {
  { "text",
    "artist=(string)\"Ann Example\", copyright=(string)\"(c) 2026 Example\", "
    "description=(string)\"a test card\", device-manufacturer=(string)NORVEX, "
    "device-model=(string)X1, application-name=(string)parity",
    {}, {} },
  { "typical capture settings",
    "capturing-shutter-speed=(fraction)1/250, capturing-focal-ratio=(double)2.8, "
    "capturing-iso-speed=(int)400, capturing-focal-length=(double)4.2, "
    "capturing-focal-length-35mm=(double)28.7, "
    "capturing-exposure-compensation=(double)-0.7, "
    "capturing-exposure-program=(string)manual, capturing-exposure-mode=(string)auto-bracket, "
    "capturing-metering-mode=(string)spot, capturing-flash-fired=(boolean)true, "
    "capturing-flash-mode=(string)auto, capturing-white-balance=(string)daylight, "
    "capturing-scene-capture-type=(string)night-scene, "
    "capturing-gain-adjustment=(string)high-gain-down, capturing-contrast=(string)hard, "
    "capturing-saturation=(string)low-saturation, capturing-sharpness=(string)soft, "
    "capturing-source=(string)dsc, capturing-digital-zoom-ratio=(double)1.5, "
    "image-horizontal-ppi=(double)72.5, image-vertical-ppi=(double)300.0",
    {}, {} },
  { "location",
    "geo-location-latitude=(double)-33.8688, geo-location-longitude=(double)151.2093, "
    "geo-location-elevation=(double)-12.5, geo-location-movement-speed=(double)10.0, "
    "geo-location-movement-direction=(double)123.45, "
    "geo-location-horizontal-error=(double)3.3, "
    "geo-location-capture-direction=(double)12.35",
    {}, {} },
  { "date", "datetime=(datetime)2020-09-13T17:56:40Z", {}, {} },
  /* jifmux writes the APEX values of 0 s and f/0 from infinities, and a
   * resolution of 0 dpi; exifmux keeps the mandatory 72 dpi. */
  { "zeros",
    "capturing-shutter-speed=(fraction)0/1, capturing-focal-ratio=(double)0.0, "
    "capturing-iso-speed=(int)0, capturing-focal-length=(double)0.0, "
    "capturing-focal-length-35mm=(double)0.0, capturing-exposure-compensation=(double)0.0, "
    "capturing-digital-zoom-ratio=(double)0.0, capturing-flash-fired=(boolean)false, "
    "image-horizontal-ppi=(double)0.0, image-vertical-ppi=(double)0.0, "
    "geo-location-latitude=(double)0.0, geo-location-longitude=(double)0.0, "
    "geo-location-elevation=(double)0.0, geo-location-movement-speed=(double)0.0, "
    "geo-location-movement-direction=(double)0.0, geo-location-horizontal-error=(double)0.0, "
    "geo-location-capture-direction=(double)0.0",
    { kShutterSpeed, kAperture }, { kXResolution, kYResolution } },
  /* jifmux stores negative values of unsigned rationals and integers as
   * their two's complement; exifmux leaves them out (ISO with its
   * SensitivityType: the frame keeps "unknown"). */
  { "negatives",
    "capturing-focal-ratio=(double)-2.8, capturing-iso-speed=(int)-100, "
    "capturing-focal-length=(double)-4.2, capturing-exposure-compensation=(double)-2.0, "
    "capturing-digital-zoom-ratio=(double)-1.5, "
    "geo-location-latitude=(double)-90.0, geo-location-longitude=(double)-180.0, "
    "geo-location-elevation=(double)-430.5, geo-location-movement-speed=(double)-1.0, "
    "geo-location-movement-direction=(double)-10.0, "
    "geo-location-horizontal-error=(double)-3.0",
    { kFNumber, kAperture, kIso, kIsoSpeed, kFocalLength, kZoom, kSpeedRef, kSpeed,
      kTrackRef, kTrack, kHError },
    { kSensitivityType } },
  /* Past 65535 PhotographicSensitivity holds 65535 (EXIF 2.3) where jifmux
   * keeps the low 16 bits, and so for the 35 mm focal length; a track of
   * 400 degrees is no direction. Doubles past G_MAXINT saturate in both. */
  { "huge",
    "capturing-iso-speed=(int)70000, capturing-focal-length=(double)1e12, "
    "capturing-focal-length-35mm=(double)1e6, capturing-exposure-compensation=(double)1e12, "
    "capturing-digital-zoom-ratio=(double)1e300, capturing-focal-ratio=(double)1e9, "
    "capturing-shutter-speed=(fraction)2147483647/1, "
    "image-horizontal-ppi=(double)1e12, image-vertical-ppi=(double)4294967296.0, "
    "geo-location-latitude=(double)90.0, geo-location-longitude=(double)180.0, "
    "geo-location-elevation=(double)1e12, geo-location-movement-speed=(double)1e12, "
    "geo-location-movement-direction=(double)400.0, "
    "geo-location-horizontal-error=(double)1e12, "
    "geo-location-capture-direction=(double)359.99",
    { kTrackRef, kTrack }, { kIso, kFocal35 } },
  /* Strings GStreamer does not know write nothing, in both; every white
   * balance but auto is manual, and an unknown flash mode is no mode. */
  { "unknown enum strings",
    "capturing-exposure-program=(string)bogus, capturing-exposure-mode=(string)bogus, "
    "capturing-metering-mode=(string)bogus, capturing-white-balance=(string)bogus, "
    "capturing-scene-capture-type=(string)bogus, capturing-gain-adjustment=(string)bogus, "
    "capturing-contrast=(string)bogus, capturing-saturation=(string)bogus, "
    "capturing-sharpness=(string)bogus, capturing-source=(string)bogus, "
    "capturing-flash-fired=(boolean)true, capturing-flash-mode=(string)bogus",
    {}, {} },
};

/* Entries that the two writers make differently whatever the tags, and
 * why: not part of any case. */
bool
fixed_difference (const Key &k)
{
  /* exifmux writes EXIF 2.32, jifmux 2.30. */
  return k.ifd == EXIF_IFD_EXIF && k.tag == EXIF_TAG_EXIF_VERSION;
}

double
rational_at (const ExifEntry *e, unsigned i)
{
  const ExifRational r = exif_get_rational (e->data + 8 * i, EXIF_BYTE_ORDER_INTEL);
  return r.denominator ? (double) r.numerator / r.denominator : NAN;
}

/* Values that the two store with different precision: exifmux keeps GPS
 * seconds in thousandths (jifmux: whole seconds) and the capture direction
 * in tenths (jifmux: GStreamer's nearest fraction). */
bool
close_enough (const Key &k, const ExifEntry *ours, const ExifEntry *theirs)
{
  if (k.ifd != EXIF_IFD_GPS || ours->format != EXIF_FORMAT_RATIONAL
      || theirs->format != EXIF_FORMAT_RATIONAL || ours->components != theirs->components)
    return false;
  if ((k.tag == EXIF_TAG_GPS_LATITUDE || k.tag == EXIF_TAG_GPS_LONGITUDE)
      && ours->components == 3) {
    auto degrees = [] (const ExifEntry *e) {
      return rational_at (e, 0) + rational_at (e, 1) / 60 + rational_at (e, 2) / 3600;
    };
    return fabs (degrees (ours) - degrees (theirs)) < 1.0 / 3600;
  }
  if (k.tag == EXIF_TAG_GPS_IMG_DIRECTION && ours->components == 1)
    return fabs (rational_at (ours, 0) - rational_at (theirs, 0)) <= 0.05 + 1e-9;
  return false;
}

/* The JPEG that both muxers get: one small frame from jpegenc. */
Bytes
encoded_frame ()
{
  GstHarness *h = gst_harness_new ("jpegenc");
  gst_harness_set_src_caps_str (h,
      "video/x-raw,format=I420,width=32,height=24,framerate=1/1");
  GstBuffer *raw = gst_harness_create_buffer (h, 32 * 24 * 3 / 2);
  gst_buffer_memset (raw, 0, 0x80, gst_buffer_get_size (raw));
  fail_unless_equals_int (gst_harness_push (h, raw), GST_FLOW_OK);
  GstBuffer *jpeg = gst_harness_pull (h);
  fail_unless (jpeg != nullptr);
  Bytes bytes = test::buffer_bytes (jpeg);
  gst_buffer_unref (jpeg);
  gst_harness_teardown (h);
  return bytes;
}

/* The frame through `muxer` with `tags` sent as a tag event. */
Bytes
mux (const char *muxer, const GstTagList *tags, const Bytes &frame)
{
  GstHarness *h = gst_harness_new (muxer);
  if (g_str_equal (muxer, "exifmux"))
    g_object_set (h->element, "geolocation-valid-pos", TRUE,
        "geolocation-valid-heading", TRUE, NULL);
  gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true");
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (gst_tag_list_copy (tags))));
  fail_unless_equals_int (gst_harness_push (h, test::buffer_from (frame)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  fail_unless (out != nullptr, "%s gave no frame", muxer);
  Bytes bytes = test::buffer_bytes (out);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
  return bytes;
}

/* libexif's reading of the one EXIF block, with nothing added or fixed. */
test::ExifPtr
read_back (const char *muxer, const Bytes &jpeg)
{
  const std::vector<Bytes> blocks = test::exif_payloads (jpeg);
  fail_unless_equals_int ((int) blocks.size (), 1);
  test::ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data (exif.get (), blocks[0].data (), blocks[0].size ());
  fail_unless (exif_data_get_byte_order (exif.get ()) == EXIF_BYTE_ORDER_INTEL,
      "%s: not Intel byte order", muxer);
  return exif;
}

bool
listed (const std::vector<Key> &keys, const Key &k)
{
  for (const Key &l : keys)
    if (!(l < k) && !(k < l))
      return true;
  return false;
}

const char *
name_of (const Key &k)
{
  const char *name = exif_tag_get_name_in_ifd ((ExifTag) k.tag, k.ifd);
  return name ? name : "?";
}

}  // namespace

GST_START_TEST (test_same_entries_as_jifmux)
{
  /* GStreamer's own registration of its photography tags, before either
   * element exists: exifmux must agree with it on every type. */
  gst_tag_register_musicbrainz_tags ();
  const Bytes frame = encoded_frame ();

  for (const ParityCase &c : kCases) {
    const std::string text = std::string ("taglist, ") + c.tags;
    g_autoptr (GstTagList) tags = gst_tag_list_new_from_string (text.c_str ());
    fail_unless (tags != nullptr, "%s: tag list does not parse", c.name);

    test::ExifPtr theirs = read_back ("jifmux", mux ("jifmux", tags, frame));
    test::ExifPtr ours = read_back ("exifmux", mux ("exifmux", tags, frame));

    std::set<Key> compared;
    for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
      ExifContent *content = theirs->ifd[ifd];
      for (unsigned i = 0; i < content->count; i++) {
        const ExifEntry *t = content->entries[i];
        const Key k = { (ExifIfd) ifd, t->tag };
        const ExifEntry *o = exif_content_get_entry (ours->ifd[ifd], t->tag);
        if (listed (c.only_jifmux, k)) {
          fail_unless (o == nullptr, "%s: %s written, though left out on purpose",
              c.name, name_of (k));
          continue;
        }
        fail_unless (o != nullptr, "%s: exifmux drops %s", c.name, name_of (k));
        if (fixed_difference (k) || listed (c.differ, k))
          continue;
        const bool same = o->format == t->format && o->components == t->components
            && o->size == t->size && memcmp (o->data, t->data, o->size) == 0;
        fail_unless (same || close_enough (k, o, t), "%s: %s differs", c.name, name_of (k));
        compared.insert (k);
      }
    }
    /* The case's differences are real ones, not entries gone from both. */
    for (const Key &k : c.differ) {
      const ExifEntry *t = exif_content_get_entry (theirs->ifd[k.ifd], (ExifTag) k.tag);
      const ExifEntry *o = exif_content_get_entry (ours->ifd[k.ifd], (ExifTag) k.tag);
      fail_unless (t && o, "%s: %s is not written by both", c.name, name_of (k));
      fail_unless (o->size != t->size || memcmp (o->data, t->data, o->size) != 0,
          "%s: %s no longer differs", c.name, name_of (k));
    }
    GST_INFO ("%s: %zu entries the same", c.name, compared.size ());
  }
}
GST_END_TEST;

/* exiftool finds nothing to complain about in any of the cases' frames
 * (they have no capture time, so not even the TimeZoneOffset note). */
GST_START_TEST (test_exiftool_validates_every_case)
{
  const char *exiftool = g_getenv ("EXIFTOOL");
  const Bytes frame = encoded_frame ();
  g_autofree gchar *dir = g_dir_make_tmp ("exifmux-parity-XXXXXX", nullptr);
  fail_unless (dir != nullptr);
  g_autofree gchar *file = g_build_filename (dir, "frame.jpg", nullptr);
  for (const ParityCase &c : kCases) {
    const std::string text = std::string ("taglist, ") + c.tags;
    g_autoptr (GstTagList) tags = gst_tag_list_new_from_string (text.c_str ());
    const Bytes out = mux ("exifmux", tags, frame);
    fail_unless (g_file_set_contents (file, (const gchar *) out.data (), out.size (), nullptr));
    const char *argv[] = { exiftool, "-validate", "-warning", "-error", "-a", "-s3", file, nullptr };
    gchar *report = nullptr;
    gint status = 0;
    fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
        nullptr, nullptr, &report, nullptr, &status, nullptr));
    fail_unless (report && g_str_equal (g_strstrip (report), "OK"), "%s: exiftool says %s",
        c.name, report ? report : "nothing");
    g_free (report);
  }
  g_unlink (file);
  g_rmdir (dir);
}
GST_END_TEST;

static Suite *
parity_suite (void)
{
  Suite *s = suite_create ("jifmux_parity");
  TCase *tc = tcase_create ("parity");
  tcase_add_test (tc, test_same_entries_as_jifmux);
  const char *exiftool = g_getenv ("EXIFTOOL");
  if (exiftool && *exiftool)
    tcase_add_test (tc, test_exiftool_validates_every_case);
  else
    g_print ("exiftool not found: its check is left out\n");
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (parity);
