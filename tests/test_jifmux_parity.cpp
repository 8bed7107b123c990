/* The same tag lists through GStreamer's jifmux and through exifmux (the
 * plugin file of this build), both read back with libexif: every entry
 * that both write holds the same value, exifmux drops nothing that jifmux
 * writes, and what exifmux alone writes is what it writes without tags,
 * except where a case says why. */
#include "test_util.h"

#include <gst/tag/tag.h>
#include <libexif/exif-utils.h>

#include <glib/gstdio.h>

#include <cmath>
#include <cstring>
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

constexpr Key kExposureTime = { EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME };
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
constexpr Key kExposureBias = { EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_BIAS_VALUE };
constexpr Key kLatitudeRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF };
constexpr Key kLatitude = { EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE };
constexpr Key kLongitudeRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF };
constexpr Key kLongitude = { EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE };
constexpr Key kAltitudeRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE_REF };
constexpr Key kAltitude = { EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE };
constexpr Key kDirectionRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_IMG_DIRECTION_REF };
constexpr Key kDirection = { EXIF_IFD_GPS, EXIF_TAG_GPS_IMG_DIRECTION };
constexpr Key kBearingRef = { EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING_REF };
constexpr Key kBearing = { EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING };

/* An entry with the bytes that exifmux gives it. */
struct Value {
  Key key;
  Bytes bytes;
};

/* A tag list in GstTagList's text form, with the entries that jifmux writes
 * and exifmux leaves out on purpose, those that exifmux adds beyond what a
 * frame without tags holds, and those that both write but with values that
 * differ on purpose. */
struct ParityCase {
  std::string name;
  std::string tags;
  std::vector<Key> only_jifmux;
  std::vector<Key> only_exifmux;
  std::vector<Value> differ;
  /* What exiftool's validator reports. */
  std::string validation = "OK";
};

/* The capture time in all three dates, with its sub-seconds and zone. */
const std::vector<Key> kDateExtras = {
  { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED }, { EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME },
  { EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL },
  { EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_DIGITIZED }, { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME },
  { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL },
  { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_DIGITIZED },
};

/* What jifmux makes of infinities and NaN: saturated or made-up fractions,
 * 0 degrees for a coordinate. */
const std::vector<Key> kNotFinite = { kFNumber, kAperture, kExposureBias, kFocalLength, kZoom,
  kFocal35, kLatitudeRef, kLatitude, kLongitudeRef, kLongitude, kAltitudeRef, kAltitude,
  kSpeedRef, kSpeed, kTrackRef, kTrack, kDirectionRef, kDirection, kHError };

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
    {}, { kBearingRef, kBearing }, {} },
  { "date", "datetime=(datetime)2020-09-13T17:56:40Z", {}, kDateExtras, {} },
  { "last year", "datetime=(datetime)9999-12-31T23:59:59Z", {}, kDateExtras, {} },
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
    { kShutterSpeed, kAperture }, { kBearingRef, kBearing },
    { { kXResolution, test::rationals ({ { 72, 1 } }) },
      { kYResolution, test::rationals ({ { 72, 1 } }) } } },
  /* jifmux stores negative values of unsigned rationals and integers as
   * their two's complement; exifmux leaves them out (ISO with its
   * SensitivityType: the frame keeps "unknown"). */
  { "negatives",
    "capturing-focal-ratio=(double)-2.8, capturing-iso-speed=(int)-100, "
    "capturing-shutter-speed=(fraction)-1/250, "
    "capturing-focal-length=(double)-4.2, capturing-exposure-compensation=(double)-2.0, "
    "capturing-digital-zoom-ratio=(double)-1.5, "
    "geo-location-latitude=(double)-90.0, geo-location-longitude=(double)-180.0, "
    "geo-location-elevation=(double)-430.5, geo-location-movement-speed=(double)-1.0, "
    "geo-location-movement-direction=(double)-10.0, "
    "geo-location-horizontal-error=(double)-3.0",
    { kExposureTime, kShutterSpeed, kFNumber, kAperture, kIso, kIsoSpeed, kFocalLength, kZoom,
      kSpeedRef, kSpeed, kTrackRef, kTrack, kHError },
    {}, { { kSensitivityType, test::le16 (0) } } },
  /* Past 65535 PhotographicSensitivity holds 65535 (EXIF 2.3) where jifmux
   * keeps the low 16 bits, and so for the 35 mm focal length; a track of
   * 400 degrees is no direction. Doubles past G_MAXINT saturate in both.
   * A capture direction of 359.99 degrees is 360.0 in exifmux's tenths,
   * north again: 0.0. */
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
    { kTrackRef, kTrack }, { kBearingRef, kBearing },
    { { kIso, test::le16 (65535) }, { kFocal35, test::le16 (65535) },
      { kDirection, test::rationals ({ { 0, 10 } }) } } },
  /* The vendor's data as the MakerNote, byte for byte, inside the entry
   * (up to 4 bytes) and behind it; an empty one writes nothing in both.
   * exiftool knows no maker note of this make, and says so. */
  { "maker note",
    "device-manufacturer=(string)NORVEX, "
    "application-data=(sample)4e4f5256455800010203ff00fe:None:None:None",
    {}, {}, {}, "1 Warning (minor)\n[minor] Unrecognized MakerNotes" },
  { "short maker note", "application-data=(sample)00ff7f:None:None:None", {}, {}, {},
    "1 Warning (minor)\n[minor] Unrecognized MakerNotes" },
  { "empty maker note", "application-data=(sample):None:None:None", {}, {} },
  /* Strings GStreamer does not know write nothing, in both; every white
   * balance but auto is manual, and an unknown flash mode is no mode. */
  { "unknown enum strings",
    "capturing-exposure-program=(string)bogus, capturing-exposure-mode=(string)bogus, "
    "capturing-metering-mode=(string)bogus, capturing-white-balance=(string)bogus, "
    "capturing-scene-capture-type=(string)bogus, capturing-gain-adjustment=(string)bogus, "
    "capturing-contrast=(string)bogus, capturing-saturation=(string)bogus, "
    "capturing-sharpness=(string)bogus, capturing-source=(string)bogus, "
    "capturing-flash-fired=(boolean)true, capturing-flash-mode=(string)bogus",
    {}, {}, {} },
  /* f/1 has an ApertureValue of 0, 1 s a ShutterSpeedValue of 0; a track
   * of 360 degrees is no direction for exifmux. */
  { "edges",
    "capturing-focal-ratio=(double)1.0, capturing-shutter-speed=(fraction)1/1, "
    "geo-location-movement-direction=(double)360.0",
    { kTrackRef, kTrack }, {}, {} },
  /* The nearest fraction of a track a hair below 360 degrees is 360/1,
   * which jifmux writes; exifmux wraps it to north, 0. Just below, and
   * at 359.95, the two agree. */
  { "track rounding to 360", "geo-location-movement-direction=(double)359.9999999", {}, {},
    { { kTrack, test::rationals ({ { 0, 1 } }) } } },
  { "track just below 360",
    "geo-location-movement-direction=(double)359.999999, "
    "geo-location-capture-direction=(double)359.95",
    {}, { kBearingRef, kBearing }, { { kDirection, test::rationals ({ { 0, 10 } }) } } },
  /* exifmux leaves out what is not finite, and keeps the mandatory 72 dpi. */
  { "infinities",
    "capturing-focal-ratio=(double)inf, capturing-focal-length=(double)inf, "
    "capturing-focal-length-35mm=(double)inf, capturing-exposure-compensation=(double)inf, "
    "capturing-digital-zoom-ratio=(double)inf, image-horizontal-ppi=(double)inf, "
    "geo-location-latitude=(double)inf, geo-location-longitude=(double)-inf, "
    "geo-location-elevation=(double)-inf, geo-location-movement-speed=(double)inf, "
    "geo-location-movement-direction=(double)inf, geo-location-horizontal-error=(double)inf, "
    "geo-location-capture-direction=(double)inf",
    kNotFinite, {}, { { kXResolution, test::rationals ({ { 72, 1 } }) } } },
  { "not a number",
    "capturing-focal-ratio=(double)nan, capturing-focal-length=(double)nan, "
    "capturing-focal-length-35mm=(double)nan, capturing-exposure-compensation=(double)nan, "
    "capturing-digital-zoom-ratio=(double)nan, image-vertical-ppi=(double)nan, "
    "geo-location-latitude=(double)nan, geo-location-longitude=(double)nan, "
    "geo-location-elevation=(double)nan, geo-location-movement-speed=(double)nan, "
    "geo-location-movement-direction=(double)nan, geo-location-horizontal-error=(double)nan, "
    "geo-location-capture-direction=(double)nan",
    kNotFinite, {}, { { kYResolution, test::rationals ({ { 72, 1 } }) } } },
};

/* Each of GStreamer's names of each enumerated tag, in as few cases as
 * the longest list needs. */
std::vector<ParityCase>
enumeration_cases ()
{
  const struct {
    const char *tag;
    std::vector<const char *> names;
  } enums[] = {
    { "capturing-exposure-program", { "undefined", "manual", "normal", "aperture-priority",
        "shutter-priority", "creative", "action", "portrait", "landscape" } },
    { "capturing-exposure-mode", { "auto-exposure", "manual-exposure", "auto-bracket" } },
    { "capturing-metering-mode", { "unknown", "average", "center-weighted-average", "spot",
        "multi-spot", "pattern", "partial", "other" } },
    { "capturing-white-balance", { "auto", "manual", "daylight", "cloudy", "tungsten",
        "fluorescent", "flash", "sunset" } },
    { "capturing-scene-capture-type", { "standard", "landscape", "portrait", "night-scene" } },
    { "capturing-gain-adjustment", { "none", "low-gain-up", "high-gain-up", "low-gain-down",
        "high-gain-down" } },
    { "capturing-contrast", { "normal", "soft", "hard" } },
    { "capturing-saturation", { "normal", "low-saturation", "high-saturation" } },
    { "capturing-sharpness", { "normal", "soft", "hard" } },
    { "capturing-source", { "other", "transparent-scanner", "reflex-scanner", "dsc" } },
    { "capturing-flash-mode", { "always", "never", "auto" } },
  };
  gsize longest = 0;
  for (const auto &e : enums)
    longest = MAX (longest, e.names.size ());
  std::vector<ParityCase> cases;
  for (gsize i = 0; i < longest; i++) {
    /* The flash fires when always on, and for every other auto. */
    const gsize flash = i % 3;  /* always, never, auto */
    const bool fired = flash == 0 || (flash == 2 && (i / 3) % 2);
    std::string tags = std::string ("capturing-flash-fired=(boolean)") + (fired ? "true" : "false");
    for (const auto &e : enums)
      tags += std::string (", ") + e.tag + "=(string)" + e.names[i % e.names.size ()];
    ParityCase c = { "enumerations " + std::to_string (i), tags, {}, {}, {} };
    /* EXIF 2.32 has FileSource 0, "others"; exiftool knows only 1 to 3. */
    if (tags.find ("capturing-source=(string)other") != std::string::npos)
      c.validation = "1 Warning (minor)\n[minor] Unknown value for ExifIFD:FileSource";
    cases.push_back (std::move (c));
  }
  return cases;
}

std::vector<ParityCase>
all_cases ()
{
  std::vector<ParityCase> cases (std::begin (kCases), std::end (kCases));
  for (ParityCase &c : enumeration_cases ())
    cases.push_back (std::move (c));
  return cases;
}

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

bool
differing (const std::vector<Value> &values, const Key &k)
{
  for (const Value &v : values)
    if (!(v.key < k) && !(k < v.key))
      return true;
  return false;
}

bool
same (const ExifEntry *a, const ExifEntry *b)
{
  return a->format == b->format && a->components == b->components && a->size == b->size
      && memcmp (a->data, b->data, a->size) == 0;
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
  g_autoptr (GstTagList) no_tags = gst_tag_list_new_empty ();
  test::ExifPtr bare = read_back ("exifmux", mux ("exifmux", no_tags, frame));

  for (const ParityCase &c : all_cases ()) {
    const char *name = c.name.c_str ();
    const std::string text = "taglist, " + c.tags;
    g_autoptr (GstTagList) tags = gst_tag_list_new_from_string (text.c_str ());
    fail_unless (tags != nullptr, "%s: tag list does not parse", name);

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
              name, name_of (k));
          continue;
        }
        fail_unless (o != nullptr, "%s: exifmux drops %s", name, name_of (k));
        if (fixed_difference (k) || differing (c.differ, k))
          continue;
        fail_unless (same (o, t) || close_enough (k, o, t), "%s: %s differs", name,
            name_of (k));
        compared.insert (k);
      }
    }
    for (const Key &k : c.only_jifmux)
      fail_unless (exif_content_get_entry (theirs->ifd[k.ifd], (ExifTag) k.tag) != nullptr,
          "%s: jifmux does not write %s", name, name_of (k));
    /* What jifmux does not write is what a frame without tags holds, or
     * one of the case's own additions. */
    for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
      ExifContent *content = ours->ifd[ifd];
      for (unsigned i = 0; i < content->count; i++) {
        const ExifEntry *o = content->entries[i];
        const Key k = { (ExifIfd) ifd, o->tag };
        if (exif_content_get_entry (theirs->ifd[ifd], o->tag) || listed (c.only_exifmux, k))
          continue;
        const ExifEntry *b = exif_content_get_entry (bare->ifd[ifd], o->tag);
        fail_unless (b != nullptr, "%s: exifmux writes %s, jifmux does not", name,
            name_of (k));
        fail_unless (same (o, b), "%s: %s is not what a frame without tags holds", name,
            name_of (k));
      }
    }
    for (const Key &k : c.only_exifmux)
      fail_unless (exif_content_get_entry (ours->ifd[k.ifd], (ExifTag) k.tag)
          && !exif_content_get_entry (theirs->ifd[k.ifd], (ExifTag) k.tag),
          "%s: %s is no addition of exifmux", name, name_of (k));
    /* The case's differences are real ones, with exifmux's own bytes. */
    for (const Value &v : c.differ) {
      const ExifEntry *t = exif_content_get_entry (theirs->ifd[v.key.ifd], (ExifTag) v.key.tag);
      const ExifEntry *o = exif_content_get_entry (ours->ifd[v.key.ifd], (ExifTag) v.key.tag);
      fail_unless (t && o, "%s: %s is not written by both", name, name_of (v.key));
      fail_unless (!same (o, t), "%s: %s no longer differs", name, name_of (v.key));
      fail_unless (Bytes (o->data, o->data + o->size) == v.bytes, "%s: %s holds other bytes",
          name, name_of (v.key));
    }
    GST_INFO ("%s: %zu entries the same", name, compared.size ());
  }
}
GST_END_TEST;

/* exiftool finds nothing to complain about in any of the cases' frames
 * (they have no capture time, so not even the TimeZoneOffset note), but
 * what a case expects. One run over all of them. */
GST_START_TEST (test_exiftool_validates_every_case)
{
  const Bytes frame = encoded_frame ();
  g_autofree gchar *dir = g_dir_make_tmp ("exifmux-parity-XXXXXX", nullptr);
  fail_unless (dir != nullptr);
  const std::vector<ParityCase> cases = all_cases ();
  std::vector<std::string> files;
  for (const ParityCase &c : cases) {
    const std::string text = "taglist, " + c.tags;
    g_autoptr (GstTagList) tags = gst_tag_list_new_from_string (text.c_str ());
    const Bytes out = mux ("exifmux", tags, frame);
    g_autofree gchar *base = g_strdup_printf ("frame-%02zu.jpg", files.size ());
    g_autofree gchar *file = g_build_filename (dir, base, nullptr);
    fail_unless (g_file_set_contents (file, (const gchar *) out.data (), out.size (), nullptr));
    files.push_back (file);
  }

  std::vector<const char *> argv = { g_getenv ("EXIFTOOL"), "-validate", "-warning", "-error",
    "-a", "-s3" };
  for (const std::string &f : files)
    argv.push_back (f.c_str ());
  argv.push_back (nullptr);
  gchar *report = nullptr;
  gint status = 0;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr,
      G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &report, nullptr, &status, nullptr));
  /* "======== FILE" before each file's lines, in the order given. */
  g_auto (GStrv) parts = g_strsplit (report ? report : "", "======== ", -1);
  g_free (report);
  fail_unless_equals_int ((int) g_strv_length (parts), (int) files.size () + 1);
  for (gsize i = 0; i < files.size (); i++) {
    gchar *part = parts[i + 1];
    fail_unless (g_str_has_prefix (part, files[i].c_str ()), "%s: no report",
        cases[i].name.c_str ());
    std::string said = g_strstrip (part + files[i].size ());
    /* After the last file, the count of files read. */
    if (i + 1 == files.size ())
      said = said.substr (0, said.rfind ('\n') == std::string::npos ? said.size ()
          : said.rfind ('\n'));
    fail_unless (said == cases[i].validation, "%s: exiftool says %s",
        cases[i].name.c_str (), said.c_str ());
    g_unlink (files[i].c_str ());
  }
  g_rmdir (dir);
}
GST_END_TEST;

/* This program, started again by the leaks tracer's test. */
const char *program;

/* A pipeline in a process of its own, as gst-launch-1.0 runs it: to EOS,
 * then gst_deinit, where the leaks tracer reports. */
int
run_pipeline (const char *description)
{
  gst_init (nullptr, nullptr);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (description, &error);
  if (!pipeline) {
    g_printerr ("%s\n", error->message);
    return 1;
  }
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered (bus, GST_CLOCK_TIME_NONE,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool eos = GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS;
  gst_message_unref (end);
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  gst_deinit ();
  return eos ? 0 : 1;
}

/* An integrator's suite runs GStreamer's leaks tracer: a pipeline with
 * exifmux behind jpegenc and a queue ends with nothing alive, as jifmux's
 * does. */
GST_START_TEST (test_leaks_tracer_finds_nothing)
{
  for (const char *muxer : { "jifmux", "exifmux" }) {
    g_autofree gchar *pipeline = g_strdup_printf ("videotestsrc num-buffers=30 "
        "! video/x-raw,width=64,height=48 ! jpegenc ! %s ! queue ! fakesink", muxer);
    const char *argv[] = { program, nullptr };
    g_auto (GStrv) env = g_get_environ ();
    env = g_environ_setenv (env, "EXIFMUX_LEAKS_PIPELINE", pipeline, TRUE);
    env = g_environ_setenv (env, "GST_TRACERS", "leaks", TRUE);
    env = g_environ_setenv (env, "GST_DEBUG", "GST_TRACER:7", TRUE);
    env = g_environ_setenv (env, "GST_DEBUG_NO_COLOR", "1", TRUE);
    g_autofree gchar *err = nullptr;
    gint status = 0;
    fail_unless (g_spawn_sync (nullptr, (gchar **) argv, env, G_SPAWN_STDOUT_TO_DEV_NULL,
        nullptr, nullptr, nullptr, &err, &status, nullptr));
    /* The tracer's records of what lives, and its warning. */
    std::string alive;
    g_auto (GStrv) lines = g_strsplit (err, "\n", -1);
    for (gchar **line = lines; *line; line++) {
      if (strstr (*line, "Leaks detected")
          || (strstr (*line, "object-alive, type-name=(string)") && !strstr (*line, "%s")))
        alive += std::string (*line) + "\n";
    }
    fail_unless (alive.empty (), "%s:\n%s", muxer, alive.c_str ());
    fail_unless (g_spawn_check_wait_status (status, nullptr), "%s failed: %s", muxer, err);
  }
}
GST_END_TEST;

namespace {

/* exiftool's reading of the frame's XMP properties, one line each. */
std::string
exiftool_xmp (const gchar *dir, const char *name, const Bytes &jpeg)
{
  g_autofree gchar *file = g_build_filename (dir, name, nullptr);
  fail_unless (g_file_set_contents (file, (const gchar *) jpeg.data (), jpeg.size (), nullptr));
  const char *argv[] = { g_getenv ("EXIFTOOL"), "-XMP:all", "-G1", "-s", "-a", file, nullptr };
  gchar *out = nullptr;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
      nullptr, nullptr, &out, nullptr, nullptr, nullptr));
  std::string said = out ? out : "";
  g_free (out);
  g_unlink (file);
  return said;
}

}  // namespace

/* The XMP packet: for the same tags, exiftool reads the same properties
 * with the same values from jifmux's frame and from exifmux's. */
GST_START_TEST (test_same_xmp_as_jifmux)
{
  const struct {
    const char *name;
    const char *tags;
    std::vector<const char *> read;  /* properties exiftool must find */
  } cases[] = {
    { "people and places", "keywords={ (string)sea, (string)sun }, "
      "title=(string)\"Morning round\", description=(string)\"gate 4\", "
      "user-rating=(uint)80, geo-location-city=(string)Lyon, "
      "geo-location-country=(string)France, geo-location-sublocation=(string)\"Vieux Lyon\", "
      "artist=(string)\"Field Team\", copyright=(string)\"(c) 2026 Example\"",
      { "Subject", "Title", "Description", "Rating", "City", "Country", "Location",
        "LocationShownSublocation", "Creator", "Rights" } },
    { "camera", "keywords=(string)x, device-manufacturer=(string)Acme, "
      "device-model=(string)X1, application-name=(string)\"cam 1.0\", "
      "image-orientation=(string)rotate-90", { "Make", "Model", "Software", "Orientation" } },
    { "position", "title=(string)T, geo-location-latitude=(double)-33.8568, "
      "geo-location-longitude=(double)151.2153, geo-location-elevation=(double)-12.5, "
      "geo-location-movement-speed=(double)1.5, geo-location-movement-direction=(double)270.0, "
      "geo-location-capture-direction=(double)123.4, "
      "capturing-exposure-compensation=(double)-0.3",
      { "GPSLatitude", "GPSLongitude", "GPSAltitude", "GPSSpeed", "GPSTrack",
        "GPSImgDirection", "ExposureCompensation" } },
    { "date", "title=(string)T, datetime=(datetime)2026-03-01T13:00:00+01:00",
      { "DateTimeOriginal", "Date" } },
  };
  const Bytes frame = encoded_frame ();
  g_autofree gchar *dir = g_dir_make_tmp ("exifmux-xmp-parity-XXXXXX", nullptr);
  for (const auto &c : cases) {
    g_autoptr (GstTagList) tags = gst_tag_list_new_from_string (
        (std::string ("taglist, ") + c.tags).c_str ());
    fail_unless (tags != nullptr, "%s: tag list does not parse", c.name);
    const std::string theirs = exiftool_xmp (dir, "jifmux.jpg", mux ("jifmux", tags, frame));
    const std::string ours = exiftool_xmp (dir, "exifmux.jpg", mux ("exifmux", tags, frame));
    fail_unless (ours == theirs, "%s: exiftool reads\n%s\nfrom exifmux and\n%s\nfrom jifmux",
        c.name, ours.c_str (), theirs.c_str ());
    for (const char *p : c.read)
      fail_unless (ours.find (std::string (" ") + p + " ") != std::string::npos,
          "%s: no %s in\n%s", c.name, p, ours.c_str ());
    GST_INFO ("%s: exiftool reads from both\n%s", c.name, ours.c_str ());
  }
  g_rmdir (dir);
}
GST_END_TEST;

static Suite *
parity_suite (void)
{
  Suite *s = suite_create ("jifmux_parity");
  TCase *tc = tcase_create ("parity");
  tcase_add_test (tc, test_same_entries_as_jifmux);
  tcase_add_test (tc, test_leaks_tracer_finds_nothing);
  const char *exiftool = g_getenv ("EXIFTOOL");
  if (exiftool && *exiftool) {
    tcase_add_test (tc, test_exiftool_validates_every_case);
    tcase_add_test (tc, test_same_xmp_as_jifmux);
  } else
    g_print ("exiftool not found: its check is left out\n");
  suite_add_tcase (s, tc);
  return s;
}

int
main (int argc, char **argv)
{
  program = argv[0];
  if (const char *pipeline = g_getenv ("EXIFMUX_LEAKS_PIPELINE"))
    return run_pipeline (pipeline);
  gst_check_init (&argc, &argv);
  return gst_check_run_suite (parity_suite (), "parity", __FILE__);
}
