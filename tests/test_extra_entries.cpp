/* `extra-entries` and `image-unique-id`: entries by libexif's tag names,
 * read back with libexif (no fix-ups) and exiftool; the warnings of those
 * left out, by count and content; changes while playing, through the
 * frame shortcut; unique IDs over elements and processes. */
#include "test_util.h"

#include "app1_segment.h"
#include "exif_frame.h"
#include "extra_entries.h"
#include "frame_shortcut.h"
#include "image_unique_id.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace test;

namespace {

/* libexif with its fix-ups off: what the block holds, nothing added or
 * taken away. */
ExifPtr
read_raw (const Bytes &payload)
{
  ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data (exif.get (), payload.data (), payload.size ());
  return exif;
}

/* The EXIF payload of one frame pushed through the harness. */
Bytes
push_frame (GstHarness *h, GstBuffer *in = nullptr)
{
  fail_unless_equals_int (gst_harness_push (h, in ? in : buffer_from (jpeg_bytes ())),
      GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes payload = app1_payload (buffer_bytes (out));
  gst_buffer_unref (out);
  return payload;
}

void
set_extras (GstElement *e, const char *text)
{
  GstStructure *s = text ? gst_structure_from_string (text, nullptr) : nullptr;
  fail_unless (!text || s, "does not parse: %s", text);
  g_object_set (e, "extra-entries", s, NULL);
  if (s)
    gst_structure_free (s);
}

/* The element's warnings, as the log has them. */
std::vector<std::string> *warnings;

void
record_warning (GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *,
    gint, GObject *, GstDebugMessage *message, gpointer)
{
  if (warnings && level == GST_LEVEL_WARNING
      && g_str_equal (gst_debug_category_get_name (category), "exifmux"))
    warnings->push_back (gst_debug_message_get (message));
}

struct WarningLog {
  std::vector<std::string> lines;
  WarningLog ()
  {
    gst_debug_set_threshold_for_name ("exifmux", GST_LEVEL_WARNING);
    /* Added once per process: GStreamer keeps every list it replaces. */
    static gsize once;
    if (g_once_init_enter (&once)) {
      gst_debug_add_log_function (record_warning, nullptr, nullptr);
      g_once_init_leave (&once, 1);
    }
    warnings = &lines;
  }
  ~WarningLog () { warnings = nullptr; }
  /* The warnings naming `field` at the start of their subject. */
  std::vector<std::string> about (const std::string &field) const
  {
    std::vector<std::string> found;
    for (const std::string &l : lines)
      if (l.find ("extra-entries: " + field + " left out") != std::string::npos)
        found.push_back (l);
    return found;
  }
};

Bytes
bytes_of (const std::string &s)
{
  return Bytes (s.begin (), s.end ());
}

Bytes
srationals (gint32 n, gint32 d)
{
  Bytes b (8);
  exif_set_srational (b.data (), EXIF_BYTE_ORDER_INTEL, { n, d });
  return b;
}

Bytes
le32 (guint32 v)
{
  return { (guint8) v, (guint8) (v >> 8), (guint8) (v >> 16), (guint8) (v >> 24) };
}

}  // namespace

/* Every format and IFD an extra entry can take, and every reason one is
 * left out, in one structure: the good fields are written whatever the
 * bad ones beside them, and each bad one gets one warning however many
 * frames go by. */
GST_START_TEST (test_conversions)
{
  static const char kUnicode[] = "UNICODE\0Z\0\xfc\0r\0i\0c\0h\0 \0\xac\x20";
  const struct {
    const char *field;
    ExifIfd ifd;
    int tag;
    ExifFormat format;
    Bytes data;  /* expected bytes; empty: left out */
    const char *warning;  /* what the warning says */
  } cases[] = {
    { "LensModel=(string)\"Acme 4mm F2\"", EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL,
      EXIF_FORMAT_ASCII, ascii ("Acme 4mm F2"), nullptr },
    { "FocalLength=(double)4.0", EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH,
      EXIF_FORMAT_RATIONAL, rationals ({ { 4, 1 } }), nullptr },
    { "CameraOwnerName=Ann", EXIF_IFD_EXIF, EXIF_TAG_CAMERA_OWNER_NAME,
      EXIF_FORMAT_ASCII, ascii ("Ann"), nullptr },
    { "UserComment=(string)\"no fix\"", EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT,
      EXIF_FORMAT_UNDEFINED, bytes_of (std::string ("ASCII\0\0\0no fix", 14)), nullptr },
    { "GPSAreaInformation=(string)\"Z\xc3\xbcrich \xe2\x82\xac\"", EXIF_IFD_GPS,
      EXIF_TAG_GPS_AREA_INFORMATION, EXIF_FORMAT_UNDEFINED,
      bytes_of (std::string (kUnicode, sizeof kUnicode - 1)), nullptr },
    { "LightSource=(int)4", EXIF_IFD_EXIF, EXIF_TAG_LIGHT_SOURCE, EXIF_FORMAT_SHORT,
      le16 (4), nullptr },
    { "StandardOutputSensitivity=(uint)100000", EXIF_IFD_EXIF,
      EXIF_TAG_STANDARD_OUTPUT_SENSITIVITY, EXIF_FORMAT_LONG, le32 (100000), nullptr },
    { "RecommendedExposureIndex=(guint64)4294967295", EXIF_IFD_EXIF,
      EXIF_TAG_RECOMMENDED_EXPOSURE_INDEX, EXIF_FORMAT_LONG, le32 (4294967295u), nullptr },
    { "Saturation=(gint64)1", EXIF_IFD_EXIF, EXIF_TAG_SATURATION, EXIF_FORMAT_SHORT, le16 (1),
      nullptr },
    { "CustomRendered=(int)65535", EXIF_IFD_EXIF, EXIF_TAG_CUSTOM_RENDERED,
      EXIF_FORMAT_SHORT, le16 (65535), nullptr },
    { "SubjectDistanceRange=(fraction)2/1", EXIF_IFD_EXIF, EXIF_TAG_SUBJECT_DISTANCE_RANGE,
      EXIF_FORMAT_SHORT, le16 (2), nullptr },
    { "FocalPlaneXResolution=(double)0.0", EXIF_IFD_EXIF, EXIF_TAG_FOCAL_PLANE_X_RESOLUTION,
      EXIF_FORMAT_RATIONAL, rationals ({ { 0, 1 } }), nullptr },
    { "CompressedBitsPerPixel=(double)2147483647.0", EXIF_IFD_EXIF,
      EXIF_TAG_COMPRESSED_BITS_PER_PIXEL, EXIF_FORMAT_RATIONAL,
      rationals ({ { 2147483647, 1 } }), nullptr },
    { "FlashEnergy=(float)0.5", EXIF_IFD_EXIF, EXIF_TAG_FLASH_ENERGY, EXIF_FORMAT_RATIONAL,
      rationals ({ { 1, 2 } }), nullptr },
    { "BrightnessValue=(double)-1.5", EXIF_IFD_EXIF, EXIF_TAG_BRIGHTNESS_VALUE,
      EXIF_FORMAT_SRATIONAL, srationals (-3, 2), nullptr },
    { "ExposureIndex=(fraction)1/3", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_INDEX,
      EXIF_FORMAT_RATIONAL, rationals ({ { 1, 3 } }), nullptr },
    { "LensSpecification=<4.0,4.0,(fraction)9/5,2.0>", EXIF_IFD_EXIF,
      EXIF_TAG_LENS_SPECIFICATION, EXIF_FORMAT_RATIONAL,
      rationals ({ { 4, 1 }, { 4, 1 }, { 9, 5 }, { 2, 1 } }), nullptr },
    { "FileSource=(int)3", EXIF_IFD_EXIF, EXIF_TAG_FILE_SOURCE, EXIF_FORMAT_UNDEFINED,
      { 3 }, nullptr },
    { "SceneType=(string)A", EXIF_IFD_EXIF, EXIF_TAG_SCENE_TYPE, EXIF_FORMAT_UNDEFINED,
      { 'A' }, nullptr },
    { "GPSMeasureMode=(string)3", EXIF_IFD_GPS, EXIF_TAG_GPS_MEASURE_MODE, EXIF_FORMAT_ASCII,
      ascii ("3"), nullptr },
    { "SourceExposureTimesOfCompositeImage=(buffer)0102ff", EXIF_IFD_EXIF,
      EXIF_TAG_SOURCE_EXPOSURE_TIMES_OF_COMPOSITE_IMAGE, EXIF_FORMAT_UNDEFINED,
      { 1, 2, 0xff }, nullptr },
    { "GPSMapDatum=WGS-84", EXIF_IFD_GPS, EXIF_TAG_GPS_MAP_DATUM, EXIF_FORMAT_ASCII,
      ascii ("WGS-84"), nullptr },
    { "Model=(string)X1", EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, ascii ("X1"),
      nullptr },
    /* left out */
    { "Bogus=(int)1", EXIF_IFD_EXIF, 0, EXIF_FORMAT_SHORT, {}, "knows no EXIF tag" },
    { "ImageWidth=(int)640", EXIF_IFD_0, EXIF_TAG_IMAGE_WIDTH, EXIF_FORMAT_SHORT, {},
      "not an entry of IFD 0, EXIF or GPS in a JPEG" },
    { "InteroperabilityIndex=R98", EXIF_IFD_INTEROPERABILITY,
      EXIF_TAG_INTEROPERABILITY_INDEX, EXIF_FORMAT_ASCII, {}, "not an entry of IFD 0" },
    { "XPTitle=(string)t", EXIF_IFD_0, EXIF_TAG_XP_TITLE, EXIF_FORMAT_BYTE, {},
      "cannot make" },
    { "DateTimeOriginal=(string)\"2020:01:01 00:00:00\"", EXIF_IFD_EXIF,
      EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_FORMAT_ASCII, {}, "the element writes this entry" },
    { "ImageUniqueID=(string)abc", EXIF_IFD_EXIF, EXIF_TAG_IMAGE_UNIQUE_ID,
      EXIF_FORMAT_ASCII, {}, "the element writes this entry" },
    { "GPSLatitudeRef=N", EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, EXIF_FORMAT_ASCII, {},
      "the element writes this entry" },
    { "LensMake=(int)5", EXIF_IFD_EXIF, EXIF_TAG_LENS_MAKE, EXIF_FORMAT_ASCII, {},
      "wrong type: a gint, not a string" },
    { "Contrast=(string)hard", EXIF_IFD_EXIF, EXIF_TAG_CONTRAST, EXIF_FORMAT_SHORT, {},
      "wrong type: a gchararray, not a number" },
    { "Sharpness=(double)1.5", EXIF_IFD_EXIF, EXIF_TAG_SHARPNESS, EXIF_FORMAT_SHORT, {},
      "not a whole number" },
    { "SubjectDistance=(double)-1.0", EXIF_IFD_EXIF, EXIF_TAG_SUBJECT_DISTANCE,
      EXIF_FORMAT_RATIONAL, {}, "negative, for an unsigned entry" },
    { "DigitalZoomRatio=(fraction)-1/2", EXIF_IFD_EXIF, EXIF_TAG_DIGITAL_ZOOM_RATIO,
      EXIF_FORMAT_RATIONAL, {}, "negative, for an unsigned entry" },
    { "SensingMethod=(fraction)1/2", EXIF_IFD_EXIF, EXIF_TAG_SENSING_METHOD,
      EXIF_FORMAT_SHORT, {}, "not a whole number" },
    { "WhiteBalance=(int)-1", EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE, EXIF_FORMAT_SHORT, {},
      "negative, for an unsigned entry" },
    { "MaxApertureValue=(double)inf", EXIF_IFD_EXIF, EXIF_TAG_MAX_APERTURE_VALUE,
      EXIF_FORMAT_RATIONAL, {}, "not a finite number" },
    { "Flash=(int)70000", EXIF_IFD_EXIF, EXIF_TAG_FLASH, EXIF_FORMAT_SHORT, {},
      "out of range: above 65535" },
    { "Gamma=(double)3e9", EXIF_IFD_EXIF, EXIF_TAG_GAMMA, EXIF_FORMAT_RATIONAL, {},
      "out of range" },
    { "SubjectLocation=(int)5", EXIF_IFD_EXIF, EXIF_TAG_SUBJECT_LOCATION, EXIF_FORMAT_SHORT,
      {}, "wrong number of values: 1 value(s), the entry takes 2" },
    { "GPSStatus=(string)AV", EXIF_IFD_GPS, EXIF_TAG_GPS_STATUS, EXIF_FORMAT_ASCII, {},
      "wrong number of values: the entry takes 1 character(s)" },
  };
  std::string text = "e";
  for (const auto &c : cases)
    text += std::string (",") + c.field;

  WarningLog log;
  GstHarness *h = new_harness ();
  set_extras (h->element, text.c_str ());
  for (int frame = 0; frame < 3; frame++) {
    ExifPtr exif = read_raw (push_frame (h));
    for (const auto &c : cases) {
      const Entry e = entry (exif.get (), c.ifd, c.tag);
      if (c.data.empty ()) {
        fail_if (c.tag && e.present, "%s written", c.field);
        continue;
      }
      fail_unless (e.present, "%s missing", c.field);
      fail_unless_equals_int (e.format, c.format);
      fail_unless_equals_int (e.components, c.format == EXIF_FORMAT_RATIONAL
          ? c.data.size () / 8 : c.format == EXIF_FORMAT_SHORT ? c.data.size () / 2
          : c.format == EXIF_FORMAT_LONG ? c.data.size () / 4 : c.format == EXIF_FORMAT_SRATIONAL
          ? c.data.size () / 8 : c.data.size ());
      fail_unless (e.data == c.data, "%s: other bytes", c.field);
    }
    /* A GPS IFD has its version, even with the geolocation flags off. */
    fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID).data
        == Bytes ({ 2, 3, 0, 0 }));
  }
  /* Setting the same fields again warns no more. */
  set_extras (h->element, text.c_str ());
  push_frame (h);
  gsize bad = 0;
  for (const auto &c : cases) {
    const std::string field (c.field, strchr (c.field, '=') - c.field);
    const auto said = log.about (field);
    if (!c.warning) {
      fail_unless (said.empty (), "%s: %s", c.field, said.empty () ? "" : said[0].c_str ());
      continue;
    }
    bad++;
    fail_unless_equals_int (said.size (), 1);
    fail_unless (said[0].find (c.warning) != std::string::npos, "%s: %s", c.field,
        said[0].c_str ());
  }
  fail_unless_equals_int (log.lines.size (), bad);

  /* It reads back as set. */
  GstStructure *got = nullptr;
  g_object_get (h->element, "extra-entries", &got, NULL);
  GstStructure *want = gst_structure_from_string (text.c_str (), nullptr);
  fail_unless (got && gst_structure_is_equal (got, want));
  gst_structure_free (got);
  gst_structure_free (want);
  set_extras (h->element, nullptr);
  g_object_get (h->element, "extra-entries", &got, NULL);
  fail_unless (got == nullptr);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The number of values libexif gives a new entry of `tag`. */
unsigned long
libexif_components (ExifTag tag)
{
  ExifPtr exif (exif_data_new ());
  ExifEntry *e = exif_entry_new ();
  exif_content_add_entry (exif->ifd[EXIF_IFD_EXIF], e);
  exif_entry_initialize (e, tag);
  const unsigned long n = e->components;
  exif_entry_unref (e);
  return n;
}

/* The formats and counts extra entries are written with are exiftool's
 * for the same tags (it names them by number: ISOSpeedRatings is its ISO,
 * LensSpecification its LensInfo), or libexif's where exiftool gives no
 * count for bytes; and every mandatory entry is one the element keeps
 * for itself. */
GST_START_TEST (test_formats_are_exiftools)
{
  ExifDataPtr mandatory = exif_mux_mandatory_entries ();
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    const ExifContent *content = mandatory->ifd[ifd];
    for (unsigned i = 0; i < content->count; i++)
      fail_unless (extra_entries_element_writes ((ExifIfd) ifd, content->entries[i]->tag),
          "%s is not reserved", exif_tag_get_name_in_ifd (content->entries[i]->tag,
              (ExifIfd) ifd));
  }

  const char *exiftool = g_getenv ("EXIFTOOL");
  if (!exiftool || !*exiftool)
    return;
  /* exiftool's tables: type and count of each writable tag, by number. */
  struct Known {
    std::string type;
    unsigned count;  /* 0: not given */
  };
  std::map<std::pair<bool, guint>, std::vector<Known>> known;
  GRegex *row = g_regex_new ("<tag id='([0-9]+)' name='[^']*' type='([^']*)'"
      "(?: count='([0-9]+)')? writable='true'", (GRegexCompileFlags) 0,
      (GRegexMatchFlags) 0, nullptr);
  for (bool gps : { false, true }) {
    const gchar *argv[] = { exiftool, "-listx", gps ? "-GPS:All" : "-EXIF:All", nullptr };
    gchar *out = nullptr;
    gint status = -1;
    fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr,
        nullptr, &out, nullptr, &status, nullptr));
    fail_unless (g_spawn_check_wait_status (status, nullptr));
    GMatchInfo *match = nullptr;
    g_regex_match (row, out, (GRegexMatchFlags) 0, &match);
    for (; g_match_info_matches (match); g_match_info_next (match, nullptr)) {
      g_autofree gchar *id = g_match_info_fetch (match, 1);
      g_autofree gchar *type = g_match_info_fetch (match, 2);
      g_autofree gchar *count = g_match_info_fetch (match, 3);
      known[{ gps, (guint) atoi (id) }].push_back ({ type, count && *count
          ? (unsigned) atoi (count) : 0u });
    }
    g_match_info_free (match);
    g_free (out);
  }
  g_regex_unref (row);

  const std::map<ExifFormat, std::string> kTypes = {
    { EXIF_FORMAT_ASCII, "string" }, { EXIF_FORMAT_SHORT, "int16u" },
    { EXIF_FORMAT_LONG, "int32u" }, { EXIF_FORMAT_RATIONAL, "rational64u" },
    { EXIF_FORMAT_SRATIONAL, "rational64s" }, { EXIF_FORMAT_UNDEFINED, "undef" },
  };
  const auto rows = extra_entries_formats ();
  fail_unless (rows.size () > 50);
  for (const ExtraEntryFormat &f : rows) {
    const bool gps = f.tag < 0x20;
    const char *name = exif_tag_get_name_in_ifd (f.tag, gps ? EXIF_IFD_GPS : EXIF_IFD_EXIF);
    if (!name)
      name = exif_tag_get_name_in_ifd (f.tag, EXIF_IFD_0);
    bool agrees = false;
    for (const Known &k : known[{ gps, (guint) f.tag }]) {
      const bool numeric = f.format != EXIF_FORMAT_ASCII && f.format != EXIF_FORMAT_UNDEFINED;
      /* exiftool gives a count for fixed lengths, numbers are one value
       * unless it says otherwise, and text any length. For bytes it gives
       * none: libexif knows the one-byte ones (FileSource, SceneType). */
      const bool counts = k.count ? f.count == k.count
          : numeric ? f.count == 1
          : f.format == EXIF_FORMAT_ASCII ? f.count == 0
          : f.count == libexif_components (f.tag);
      agrees = agrees || (k.type == kTypes.at (f.format) && counts);
    }
    fail_unless (agrees, "%s (0x%04x): format %s, %u value(s); not so in exiftool", name,
        f.tag, exif_format_get_name (f.format), f.count);
  }
}
GST_END_TEST;

/* Values an application makes that no launch line can: bytes, a boolean,
 * nothing at all. (Text that is not UTF-8 GStreamer keeps out itself.) */
GST_START_TEST (test_values_by_hand)
{
  WarningLog log;
  GstHarness *h = new_harness ();
  GBytes *bytes = g_bytes_new ("\0\x7f", 2);
  GstStructure *s = gst_structure_new ("e",
      "SourceExposureTimesOfCompositeImage", G_TYPE_BYTES, bytes,
      "UserComment", G_TYPE_BOOLEAN, TRUE,
      "GPSProcessingMethod", G_TYPE_STRING, "",
      "SceneType", G_TYPE_STRING, "",
      "LensModel", G_TYPE_STRING, nullptr, NULL);
  g_bytes_unref (bytes);
  g_object_set (h->element, "extra-entries", s, NULL);
  gst_structure_free (s);
  ExifPtr exif = read_raw (push_frame (h));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF,
      EXIF_TAG_SOURCE_EXPOSURE_TIMES_OF_COMPOSITE_IMAGE).data == Bytes ({ 0, 0x7f }));
  fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_PROCESSING_METHOD).data
      == bytes_of (std::string ("ASCII\0\0\0", 8)));
  for (int tag : { EXIF_TAG_USER_COMMENT, EXIF_TAG_SCENE_TYPE, EXIF_TAG_LENS_MODEL })
    fail_if (entry (exif.get (), EXIF_IFD_EXIF, tag).present, "0x%04x", tag);
  fail_unless_equals_int (log.lines.size (), 3);
  fail_unless (log.about ("UserComment")[0].find ("a gboolean, not a string")
      != std::string::npos);
  fail_unless (log.about ("SceneType")[0].find ("no bytes") != std::string::npos);
  fail_unless (log.about ("LensModel")[0].find ("not a string") != std::string::npos);

  /* Text for free-length bytes; a number that is no byte; a number for
   * bytes of any length. */
  set_extras (h->element, "e,SourceExposureTimesOfCompositeImage=(string)ab,SceneType=(int)300");
  exif = read_raw (push_frame (h));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF,
      EXIF_TAG_SOURCE_EXPOSURE_TIMES_OF_COMPOSITE_IMAGE).data == Bytes ({ 'a', 'b' }));
  fail_if (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_SCENE_TYPE).present);
  set_extras (h->element, "e,SourceExposureTimesOfCompositeImage=(int)3");
  exif = read_raw (push_frame (h));
  fail_if (entry (exif.get (), EXIF_IFD_EXIF,
      EXIF_TAG_SOURCE_EXPOSURE_TIMES_OF_COMPOSITE_IMAGE).present);
  fail_unless_equals_int (log.lines.size (), 5);
  fail_unless (log.about ("SceneType")[1].find ("out of range: above 255") != std::string::npos);
  fail_unless (log.about ("SourceExposureTimesOfCompositeImage")[0].find (
      "a gint, not text or bytes") != std::string::npos);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* What the element writes itself stays its own: an entry a tag wrote
 * wins over the extra one (warned once), a mandatory one keeps its value;
 * the same field is written once the tag is gone. */
GST_START_TEST (test_no_override)
{
  WarningLog log;
  GstHarness *h = new_harness ();
  set_extras (h->element, "e,ImageDescription=(string)extra,XResolution=(double)300.0,"
      "Artist=(string)extra");
  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
      GST_TAG_DESCRIPTION, "from the tag", NULL);
  GST_OBJECT_UNLOCK (h->element);
  for (int frame = 0; frame < 2; frame++) {
    ExifPtr exif = read_raw (push_frame (h));
    fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).data
        == ascii ("from the tag"));
    fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_X_RESOLUTION).data
        == rationals ({ { 72, 1 } }));
    fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).data == ascii ("extra"));
    /* No GPS entry asked for, none written. */
    fail_unless_equals_int (exif->ifd[EXIF_IFD_GPS]->count, 0);
  }
  fail_unless_equals_int (log.lines.size (), 2);
  fail_unless_equals_int (log.about ("ImageDescription").size (), 1);
  fail_unless (log.about ("ImageDescription")[0].find ("a tag set on the element")
      != std::string::npos);
  fail_unless_equals_int (log.about ("XResolution").size (), 1);

  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_reset_tags (GST_TAG_SETTER (h->element));
  GST_OBJECT_UNLOCK (h->element);
  ExifPtr exif = read_raw (push_frame (h));
  fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).data
      == ascii ("extra"));

  /* A GPS extra beside the element's GPS IFD: one version between them. */
  g_object_set (h->element, "geolocation-valid-pos", TRUE, NULL);
  set_extras (h->element, "e,GPSMapDatum=WGS-84");
  exif = read_raw (push_frame (h));
  fail_unless (ifd_tags (exif.get (), EXIF_IFD_GPS)
      == std::vector<int> ({ EXIF_TAG_GPS_VERSION_ID, EXIF_TAG_GPS_MAP_DATUM }));
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A value that could never fit a segment is left out with its warning;
 * ones that fit alone but not together go by the size limit, largest
 * first, as the tags' strings do. */
GST_START_TEST (test_size_limit)
{
  WarningLog log;
  GstHarness *h = new_harness ();
  GstStructure *s = gst_structure_new ("e", "UserComment", G_TYPE_STRING,
      std::string (70000, 'c').c_str (), "LensMake", G_TYPE_STRING, "Acme", NULL);
  g_object_set (h->element, "extra-entries", s, NULL);
  gst_structure_free (s);
  ExifPtr exif = read_raw (push_frame (h));
  fail_if (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT).present);
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_LENS_MAKE).data == ascii ("Acme"));
  fail_unless_equals_int (log.about ("UserComment").size (), 1);
  fail_unless (log.about ("UserComment")[0].find ("too large for an EXIF block: 70008 bytes")
      != std::string::npos, "%s", log.about ("UserComment")[0].c_str ());

  s = gst_structure_new ("e", "LensModel", G_TYPE_STRING, std::string (40000, 'm').c_str (),
      "CameraOwnerName", G_TYPE_STRING, std::string (30000, 'o').c_str (),
      "FocalLength", G_TYPE_DOUBLE, 4.0, NULL);
  g_object_set (h->element, "extra-entries", s, NULL);
  gst_structure_free (s);
  const Bytes payload = push_frame (h);
  fail_unless (payload.size () <= kMaxExifBlock);
  exif = read_raw (payload);
  fail_if (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL).present);
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_CAMERA_OWNER_NAME).data
      == ascii (std::string (30000, 'o')));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH).present);
  /* The one the size limit dropped is said too, once, with what the block
   * held beside it. */
  fail_unless_equals_int (log.lines.size (), 2);
  fail_unless_equals_int (log.about ("LensModel").size (), 1);
  for (const char *words : { "extra-entries: LensModel left out: the EXIF block holds 65533 "
           "bytes at most and held ", " with its 40001-byte LensModel entry, beside the "
           "30001-byte CameraOwnerName entry of extra-entries",
           "; left out to make room, largest first: extra-entries: LensModel (40001 bytes)" })
    fail_unless (log.about ("LensModel")[0].find (words) != std::string::npos, "%s",
        log.about ("LensModel")[0].c_str ());
  push_frame (h);
  fail_unless_equals_int (log.lines.size (), 2);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Changed while playing, the next frame has the new entries, whether the
 * last block was being repeated or not, and each block is the one the
 * straightforward path makes. */
GST_START_TEST (test_change_while_playing)
{
  GstHarness *h = new_harness ();
  auto *self = GST_EXIF_MUX (h->element);
  fail_unless_equals_int (GST_STATE (h->element), GST_STATE_PLAYING);
  const struct {
    const char *extras;   /* NULL: cleared */
    const char *model;    /* LensModel written, or NULL */
    bool set;             /* set before this frame */
  } steps[] = {
    { "e,LensModel=A", "A", true },
    { "e,LensModel=A", "A", false },
    { "e,LensModel=B", "B", true },
    { "e,LensModel=B", "B", false },
    { nullptr, nullptr, true },
    { nullptr, nullptr, false },
    { "e,LensModel=A", "A", true },
    { "e,LensModel=A", "A", true },
  };
  const GstCaps *utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  guint64 t = 1700000000ull * GST_SECOND;
  for (const auto &s : steps) {
    if (s.set)
      set_extras (h->element, s.extras);
    t += GST_SECOND / 30;
    GstBuffer *in = buffer_from (jpeg_bytes ());
    gst_buffer_add_reference_timestamp_meta (in, (GstCaps *) utc, t, GST_CLOCK_TIME_NONE);
    const JpegHead head = exif_mux_read_jpeg_head (in);
    ExifDataPtr direct = exif_mux_compose_frame_direct (self, in, head);
    SavedBlock block;
    exif_mux_save_fitting (direct.get (), &block);
    const Bytes want (block.data, block.data + block.size);
    const guint64 hits = self->priv->frame_shortcut->hits ();
    const Bytes got = push_frame (h, in);
    fail_unless (got == want, "%s: not the straightforward block", s.extras);
    const Entry model = entry (read_raw (got).get (), EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL);
    fail_unless_equals_int (model.present, s.model != nullptr);
    if (s.model)
      fail_unless (model.data == ascii (s.model));
    /* Repeated only when nothing but the time changed. */
    fail_unless_equals_int (self->priv->frame_shortcut->hits () - hits, s.set ? 0 : 1);
  }
  gst_caps_unref ((GstCaps *) utc);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The launch line of the documentation, as gst_parse_launch gets it from
 * a shell that had it in single quotes. */
GST_START_TEST (test_launch_line)
{
  register_element ();
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch ("videotestsrc num-buffers=1 ! jpegenc ! "
      "exifmux extra-entries=\"e,LensModel=(string)\\\"Acme 4mm F2\\\",FocalLength=(double)4.0\" ! "
      "fakesink name=out signal-handoffs=true", &error);
  fail_unless (pipeline, "%s", error ? error->message : "");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  Bytes jpeg;
  g_signal_connect (sink, "handoff", G_CALLBACK (+[] (GstElement *, GstBuffer *b, GstPad *,
      gpointer out) { *static_cast<Bytes *> (out) = buffer_bytes (b); }), &jpeg);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, GST_CLOCK_TIME_NONE,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless_equals_int (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (sink);
  gst_object_unref (pipeline);

  const auto payloads = exif_payloads (jpeg);
  fail_unless_equals_int (payloads.size (), 1);
  ExifPtr exif = read_raw (payloads[0]);
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL).data
      == ascii ("Acme 4mm F2"));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH).data
      == rationals ({ { 4, 1 } }));

  /* And exiftool reads the file that gst-launch-1.0 writes from the shell,
   * and finds nothing to object to in one with entries of every kind;
   * not with a sanitized plugin, which the stock gst-launch-1.0 has no
   * runtime to load into. */
  const char *exiftool = g_getenv ("EXIFTOOL");
  const char *plugin = g_getenv ("EXIFMUX_PLUGIN");
#ifdef __SANITIZE_ADDRESS__
  plugin = nullptr;
#endif
  if (!exiftool || !*exiftool || !plugin)
    return;
  g_autofree gchar *dir = g_dir_make_tmp ("extra-XXXXXX", nullptr);
  g_autofree gchar *file = g_build_filename (dir, "f.jpg", nullptr);
  g_autofree gchar *many = g_build_filename (dir, "many.jpg", nullptr);
  g_autofree gchar *plugins = g_path_get_dirname (plugin);
  g_autofree gchar *command = g_strdup_printf ("export GST_PLUGIN_PATH_1_0='%s' "
      "GST_REGISTRY_1_0='%s/registry.bin'; gst-launch-1.0 -q videotestsrc num-buffers=1 ! "
      "jpegenc ! exifmux 'extra-entries=\"e,LensModel=(string)\\\"Acme 4mm F2\\\","
      "FocalLength=(double)4.0\"' ! filesink location='%s' && '%s' -s -s -s -LensModel "
      "-FocalLength '%s' && gst-launch-1.0 -q videotestsrc num-buffers=1 ! jpegenc ! "
      "exifmux image-unique-id=true 'extra-entries=\"e,LensMake=Acme,CameraOwnerName=Ann,"
      "UserComment=(string)\\\"test chart\\\",GPSAreaInformation=(string)\\\"Z\xc3\xbcrich\\\","
      "GPSMapDatum=WGS-84,GPSStatus=A,GPSDOP=(double)1.5,LensSpecification=<4.0,4.0,2.0,2.0>,"
      "BrightnessValue=(double)-1.5,StandardOutputSensitivity=(uint)100,FileSource=(int)3,"
      "SubjectDistanceRange=(int)2,Gamma=(double)2.2\"' ! filesink location='%s' && "
      "'%s' -s -s -s -validate -warning -a '%s'", plugins, dir, file, exiftool, file, many,
      exiftool, many);
  const gchar *argv[] = { "/bin/sh", "-c", command, nullptr };
  gchar *out = nullptr;
  gint status = -1;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_DEFAULT, nullptr,
      nullptr, &out, nullptr, &status, nullptr));
  fail_unless (g_spawn_check_wait_status (status, nullptr), "%s", command);
  fail_unless_equals_string (out, "Acme 4mm F2\n4.0 mm\nOK\n");
  g_free (out);
  unlink (file);
  unlink (many);
  g_autofree gchar *registry = g_build_filename (dir, "registry.bin", nullptr);
  unlink (registry);
  rmdir (dir);
}
GST_END_TEST;

namespace {

/* The ImageUniqueID of a block: 32 lowercase hexadecimal digits, ASCII
 * with its NUL. */
std::string
unique_id (const Bytes &payload)
{
  const Entry e = entry (read_raw (payload).get (), EXIF_IFD_EXIF, EXIF_TAG_IMAGE_UNIQUE_ID);
  fail_unless (e.present, "no ImageUniqueID");
  fail_unless_equals_int (e.format, EXIF_FORMAT_ASCII);
  fail_unless_equals_int (e.components, 33);
  const std::string id (e.data.begin (), e.data.end () - 1);
  fail_unless_equals_int (e.data.back (), 0);
  fail_unless (id.find_first_not_of ("0123456789abcdef") == std::string::npos, "%s", id.c_str ());
  return id;
}

/* A child run of this program: `n` IDs from one element, a line each,
 * for the parent to check (check's asserts work in its tests only). */
int
print_ids (int n)
{
  GstHarness *h = new_harness ();
  g_object_set (h->element, "image-unique-id", TRUE, NULL);
  for (int i = 0; i < n; i++) {
    const Bytes jpeg = jpeg_bytes ();
    if (gst_harness_push (h, gst_buffer_new_memdup (jpeg.data (), jpeg.size ())) != GST_FLOW_OK)
      return 1;
    GstBuffer *out = gst_harness_pull (h);
    const auto payloads = exif_payloads (buffer_bytes (out));
    gst_buffer_unref (out);
    if (payloads.size () != 1)
      return 1;
    ExifPtr exif = read_raw (payloads[0]);
    ExifEntry *e = exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_IMAGE_UNIQUE_ID);
    if (!e || e->format != EXIF_FORMAT_ASCII || e->size != 33)
      return 1;
    g_print ("%s\n", (const char *) e->data);
  }
  gst_harness_teardown (h);
  return 0;
}

const char *program;

}  // namespace

/* Off by default; on, every frame of two elements streaming side by side
 * gets its own ID, written into the repeated block; off again while
 * playing, none. The straightforward path writes one too. */
GST_START_TEST (test_unique_ids_two_elements)
{
  GstHarness *a = new_harness (), *b = new_harness ();
  fail_if (entry (read_raw (push_frame (a)).get (), EXIF_IFD_EXIF,
      EXIF_TAG_IMAGE_UNIQUE_ID).present);
  gboolean on = TRUE;
  g_object_get (a->element, "image-unique-id", &on, NULL);
  fail_if (on);
  g_object_set (a->element, "image-unique-id", TRUE, NULL);
  g_object_set (b->element, "image-unique-id", TRUE, NULL);
  std::set<std::string> seen;
  const int kFrames = 300;
  for (int i = 0; i < kFrames; i++)
    for (GstHarness *h : { a, b })
      fail_unless (seen.insert (unique_id (push_frame (h))).second, "frame %d: an ID again", i);
  fail_unless_equals_int (seen.size (), 2 * kFrames);
  /* Patched into the last block, not made anew each frame. */
  fail_unless (GST_EXIF_MUX (a->element)->priv->frame_shortcut->hits () >= kFrames - 2);

  GstBuffer *in = buffer_from (jpeg_bytes ());
  ExifDataPtr direct = exif_mux_compose_frame_direct (GST_EXIF_MUX (a->element), in,
      exif_mux_read_jpeg_head (in));
  SavedBlock block;
  exif_mux_save_fitting (direct.get (), &block);
  fail_unless (seen.insert (unique_id (Bytes (block.data, block.data + block.size))).second);
  gst_buffer_unref (in);

  g_object_set (a->element, "image-unique-id", FALSE, NULL);
  fail_if (entry (read_raw (push_frame (a)).get (), EXIF_IFD_EXIF,
      EXIF_TAG_IMAGE_UNIQUE_ID).present);
  gst_harness_teardown (a);
  gst_harness_teardown (b);
}
GST_END_TEST;

/* Two runs of a program, and a forked child, share no ID with this
 * process or with one another: the random halves differ. */
GST_START_TEST (test_unique_ids_processes)
{
  /* The plugin's load registers what redraws the half in a child. */
  register_element ();
  std::set<std::string> ids, prefixes;
  /* Under emulation, through the same emulator. */
  gchar **argv = nullptr;
  const char *wrapper = g_getenv ("MESON_EXE_WRAPPER");
  g_autofree gchar *command = g_strdup_printf ("%s '%s'", wrapper ? wrapper : "", program);
  fail_unless (g_shell_parse_argv (command, nullptr, &argv, nullptr));
  for (int run = 0; run < 2; run++) {
    gchar **env = g_environ_setenv (g_get_environ (), "EXIFMUX_PRINT_IDS", "50", TRUE);
    gchar *out = nullptr;
    gint status = -1;
    GError *error = nullptr;
    const gboolean ran = g_spawn_sync (nullptr, argv, env, G_SPAWN_SEARCH_PATH,
        nullptr, nullptr, &out, nullptr, &status, &error);
    g_strfreev (env);
    fail_unless (ran, "%s", error ? error->message : "");
    fail_unless (g_spawn_check_wait_status (status, nullptr));
    gchar **lines = g_strsplit (g_strstrip (out), "\n", -1);
    fail_unless_equals_int (g_strv_length (lines), 50);
    for (gchar **l = lines; *l; l++) {
      fail_unless (strlen (*l) == 32 && strspn (*l, "0123456789abcdef") == 32, "%s", *l);
      fail_unless (ids.insert (*l).second, "%s twice", *l);
      prefixes.insert (std::string (*l, 16));
    }
    g_strfreev (lines);
    g_free (out);
  }
  g_strfreev (argv);
  char mine[33];
  exif_mux_next_image_unique_id (mine);
  fail_unless (ids.insert (mine).second);
  prefixes.insert (std::string (mine, 16));

  int pipe_fds[2];
  fail_unless (pipe (pipe_fds) == 0);
  const pid_t child = fork ();
  if (child == 0) {
    char id[33];
    exif_mux_next_image_unique_id (id);
    _exit (write (pipe_fds[1], id, sizeof id) == (ssize_t) sizeof id ? 0 : 1);
  }
  char theirs[33] = "";
  fail_unless (read (pipe_fds[0], theirs, sizeof theirs) == (ssize_t) sizeof theirs);
  int status = -1;
  waitpid (child, &status, 0);
  close (pipe_fds[0]);
  close (pipe_fds[1]);
  fail_unless (ids.insert (theirs).second);
  prefixes.insert (std::string (theirs, 16));
  /* Each process, the child too, has a random half of its own. */
  fail_unless_equals_int (prefixes.size (), 4);
}
GST_END_TEST;

static Suite *
extra_entries_suite ()
{
  Suite *s = suite_create ("exifmux extra entries");
  TCase *tc = tcase_create ("entries");
  tcase_add_test (tc, test_conversions);
  tcase_add_test (tc, test_formats_are_exiftools);
  tcase_add_test (tc, test_values_by_hand);
  tcase_add_test (tc, test_no_override);
  tcase_add_test (tc, test_size_limit);
  tcase_add_test (tc, test_change_while_playing);
  tcase_add_test (tc, test_launch_line);
  tcase_add_test (tc, test_unique_ids_two_elements);
  tcase_add_test (tc, test_unique_ids_processes);
  suite_add_tcase (s, tc);
  return s;
}

int
main (int argc, char **argv)
{
  program = argv[0];
  gst_check_init (&argc, &argv);
  if (const char *n = g_getenv ("EXIFMUX_PRINT_IDS"))
    return print_ids (atoi (n));
  return gst_check_run_suite (extra_entries_suite (), "extra_entries", __FILE__);
}
