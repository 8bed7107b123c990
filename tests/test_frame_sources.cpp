/* The per-frame meta: which source wins for the frame that carries it, and
 * that the next frame goes back to the element's sources; the meta's
 * registration, its refusal on a buffer that is not writable, its bad
 * fields; and a camera's pipeline (converter, scaler, encoders, queues,
 * tee and the thumbnail branch) whose every frame holds its own values.
 * The data-cache stand-in answers for the driver; each test runs in a
 * child of its own (CK_FORK). */
#include "test_util.h"

#include "app1_segment.h"
#include "datacache_standin.h"
#include "exif_frame.h"
#include "frame_shortcut.h"
#include "frame_sources.h"
#include "jpeg_head.h"

#include <libexif/exif-utils.h>

#include <cmath>
#include <map>
#include <string>

using namespace test;

namespace {

constexpr ExifByteOrder kOrder = EXIF_BYTE_ORDER_INTEL;
constexpr guint64 kUtc = 1798761600ull * GST_SECOND;  /* 2027-01-01 00:00 UTC */

GstBuffer *
frame (const char *meta = nullptr)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = 2 * GST_SECOND;
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  gst_buffer_add_reference_timestamp_meta (buffer, utc, kUtc, GST_CLOCK_TIME_NONE);
  if (meta) {
    /* Nothing of the element's but the meta's name. */
    g_autoptr (GstStructure) values = gst_structure_new_from_string (meta);
    fail_unless (values != nullptr, "does not parse: %s", meta);
    GstCustomMeta *m = gst_buffer_add_custom_meta (buffer, GST_EXIF_MUX_FRAME_META);
    fail_unless (m != nullptr);
    GstStructure *s = gst_custom_meta_get_structure (m);
    for (gint i = 0; i < gst_structure_n_fields (values); i++) {
      const gchar *name = gst_structure_nth_field_name (values, (guint) i);
      gst_structure_set_value (s, name, gst_structure_get_value (values, name));
    }
  }
  return buffer;
}

/* A RATIONAL entry as a number: one value as it is, three as degrees,
 * minutes and seconds; NaN when the entry is missing. */
double
number (ExifData *exif, ExifIfd ifd, int tag)
{
  const Entry e = entry (exif, ifd, tag);
  if (!e.present)
    return NAN;
  if (e.format == EXIF_FORMAT_SHORT)
    return exif_get_short (e.data.data (), kOrder);
  if (e.format != EXIF_FORMAT_RATIONAL)
    return NAN;
  double sum = 0, scale = 1;
  for (unsigned long i = 0; i < e.components; i++, scale *= 60) {
    const ExifRational r = exif_get_rational (e.data.data () + 8 * i, kOrder);
    sum += (double) r.numerator / r.denominator / scale;
  }
  return sum;
}

std::string
text (ExifData *exif, ExifIfd ifd, int tag)
{
  const Entry e = entry (exif, ifd, tag);
  return e.present && !e.data.empty () ? std::string (e.data.begin (), e.data.end () - 1)
      : std::string ("(none)");
}

/* What one frame's EXIF must hold: a number (NaN: no entry) or a text;
 * kAsBefore: the text of a frame without a meta. */
const char *const kAsBefore = "(as before)";

struct Expect {
  ExifIfd ifd;
  int tag;
  double value;
  const char *text;
};

constexpr ExifIfd kGps = EXIF_IFD_GPS, kExif = EXIF_IFD_EXIF, k0 = EXIF_IFD_0;
constexpr int kLat = EXIF_TAG_GPS_LATITUDE, kLon = EXIF_TAG_GPS_LONGITUDE,
    kAlt = EXIF_TAG_GPS_ALTITUDE, kDir = EXIF_TAG_GPS_IMG_DIRECTION,
    kBearing = EXIF_TAG_GPS_DEST_BEARING, kGpsTime = EXIF_TAG_GPS_TIME_STAMP;

void
check (ExifData *exif, ExifData *before, const char *name, const std::vector<Expect> &expect)
{
  for (const Expect &e : expect) {
    const char *tag = exif_tag_get_name_in_ifd ((ExifTag) e.tag, e.ifd);
    if (e.text == kAsBefore) {
      fail_unless (text (exif, e.ifd, e.tag) == text (before, e.ifd, e.tag), "%s: %s is '%s'",
          name, tag, text (exif, e.ifd, e.tag).c_str ());
      continue;
    }
    if (e.text) {
      fail_unless (text (exif, e.ifd, e.tag) == e.text, "%s: %s is '%s', not '%s'", name,
          tag, text (exif, e.ifd, e.tag).c_str (), e.text);
      continue;
    }
    const double got = number (exif, e.ifd, e.tag);
    if (std::isnan (e.value))
      fail_unless (std::isnan (got), "%s: %s is %f, and should be missing", name, tag, got);
    else
      fail_unless (fabs (got - e.value) < 1e-6, "%s: %s is %f, not %f", name, tag, got,
          e.value);
  }
}

/* The element with every source giving something: a position and heading
 * by tag event, the focal length and zoom by the setter, the driver's
 * exposure, a lens by extra-entries, both geolocation flags on. */
GstHarness *
harness_with_sources ()
{
  const DatacacheStandinValue row = { 0, 0, { 0, 100, 56, 250 } };
  fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);
  GstHarness *h = new_harness ();
  g_object_set (h->element, "geolocation-valid-pos", TRUE, "geolocation-valid-heading", TRUE,
      nullptr);
  g_autoptr (GstStructure) extras = gst_structure_new_from_string (
      "e, LensModel=(string)\"Stream lens\", LensMake=(string)Acme");
  g_object_set (h->element, "extra-entries", extras, nullptr);
  GstTagList *stream = gst_tag_list_new_from_string ("taglist, "
      "geo-location-latitude=(double)10.5, geo-location-longitude=(double)20.25, "
      "geo-location-elevation=(double)100.0, geo-location-capture-direction=(double)45.0");
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (stream)));
  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
      "capturing-focal-length", 4.2, "capturing-digital-zoom-ratio", 1.0, nullptr);
  GST_OBJECT_UNLOCK (h->element);
  return h;
}

}  // namespace

/* For the frame that carries it, each of the meta's values wins over the
 * same value from every other source; the geolocation flags still gate
 * it; a NaN position or heading is no fix; the reserved entries stay the
 * element's. The next frame, without a meta, has exactly the block of a
 * frame before any meta. */
GST_START_TEST (test_precedence)
{
  const double nan = NAN;
  struct Case {
    const char *name;
    const char *meta;
    gboolean valid_pos, valid_heading;
    std::vector<Expect> expect;
  } cases[] = {
    { "no meta: the element's sources", nullptr, TRUE, TRUE,
      { { kGps, kLat, 10.5, nullptr }, { kGps, kLon, 20.25, nullptr },
        { kGps, kAlt, 100, nullptr }, { kGps, kDir, 45, nullptr },
        { kExif, EXIF_TAG_FOCAL_LENGTH, 4.2, nullptr },
        { kExif, EXIF_TAG_EXPOSURE_TIME, 250e-6, nullptr },
        { kExif, EXIF_TAG_LENS_MODEL, 0, "Stream lens" } } },
    { "position over the tag event's", "v, geo-location-latitude=(double)-33.75, "
      "geo-location-longitude=(double)151.5", TRUE, TRUE,
      { { kGps, kLat, 33.75, nullptr }, { kGps, EXIF_TAG_GPS_LATITUDE_REF, 0, "S" },
        { kGps, kLon, 151.5, nullptr }, { kGps, kAlt, 100, nullptr },
        { kGps, kDir, 45, nullptr } } },
    { "heading over the tag event's", "v, geo-location-capture-direction=(double)270.5",
      TRUE, TRUE, { { kGps, kDir, 270.5, nullptr }, { kGps, kBearing, 270.5, nullptr },
        { kGps, kLat, 10.5, nullptr } } },
    { "NaN latitude: no position at all", "v, geo-location-latitude=(double)NaN",
      TRUE, TRUE, { { kGps, kLat, nan, nullptr }, { kGps, kLon, nan, nullptr },
        { kGps, kAlt, nan, nullptr }, { kGps, kGpsTime, nan, nullptr },
        { kGps, kDir, 45, nullptr } } },
    { "NaN position with a new elevation and error: still none",
      "v, geo-location-longitude=(double)NaN, geo-location-elevation=(double)5.0, "
      "geo-location-horizontal-error=(double)3.0", TRUE, TRUE,
      { { kGps, kLat, nan, nullptr }, { kGps, kAlt, nan, nullptr },
        { kGps, EXIF_TAG_GPS_H_POSITIONING_ERROR, nan, nullptr } } },
    { "NaN latitude as a list of one: no position", "v, geo-location-latitude=(double){ NaN }",
      TRUE, TRUE, { { kGps, kLat, nan, nullptr }, { kGps, kLon, nan, nullptr } } },
    { "NaN elevation: no altitude, the position stays",
      "v, geo-location-elevation=(double)NaN", TRUE, TRUE,
      { { kGps, kAlt, nan, nullptr }, { kGps, kLat, 10.5, nullptr } } },
    { "a list of one: its value", "v, geo-location-latitude=(double){ 2.5 }", TRUE, TRUE,
      { { kGps, kLat, 2.5, nullptr }, { kGps, kLon, 20.25, nullptr } } },
    { "a list of another type: left out", "v, geo-location-latitude=(string){ north }",
      TRUE, TRUE, { { kGps, kLat, 10.5, nullptr } } },
    { "NaN heading: no heading, the position stays",
      "v, geo-location-capture-direction=(double)NaN", TRUE, TRUE,
      { { kGps, kDir, nan, nullptr }, { kGps, kBearing, nan, nullptr },
        { kGps, kLat, 10.5, nullptr } } },
    { "position behind its flag", "v, geo-location-latitude=(double)1.0", FALSE, TRUE,
      { { kGps, kLat, nan, nullptr }, { kGps, kLon, nan, nullptr },
        { kGps, kDir, 45, nullptr } } },
    { "heading behind its flag", "v, geo-location-capture-direction=(double)90.0", TRUE,
      FALSE, { { kGps, kDir, nan, nullptr }, { kGps, kLat, 10.5, nullptr } } },
    { "focal length and zoom over the setter's",
      "v, capturing-focal-length=(double)12.5, DigitalZoomRatio=(double)2.0", TRUE, TRUE,
      { { kExif, EXIF_TAG_FOCAL_LENGTH, 12.5, nullptr },
        { kExif, EXIF_TAG_DIGITAL_ZOOM_RATIO, 2.0, nullptr } } },
    { "exposure over the driver's", "v, capturing-shutter-speed=(fraction)1/60", TRUE, TRUE,
      { { kExif, EXIF_TAG_EXPOSURE_TIME, 1.0 / 60, nullptr },
        { kExif, EXIF_TAG_FNUMBER, 5.6, nullptr },
        { kExif, EXIF_TAG_ISO_SPEED_RATINGS, 100, nullptr } } },
    { "ISO and f-number over the driver's",
      "v, capturing-iso-speed=(int)800, capturing-focal-ratio=(double)2.0", TRUE, TRUE,
      { { kExif, EXIF_TAG_ISO_SPEED_RATINGS, 800, nullptr },
        { kExif, EXIF_TAG_FNUMBER, 2.0, nullptr },
        { kExif, EXIF_TAG_EXPOSURE_TIME, 250e-6, nullptr } } },
    { "lens over extra-entries'", "v, LensModel=(string)\"Frame lens\"", TRUE, TRUE,
      { { kExif, EXIF_TAG_LENS_MODEL, 0, "Frame lens" },
        { kExif, EXIF_TAG_LENS_MAKE, 0, "Acme" } } },
    { "an entry over a tag's", "v, FocalLength=(double)7.0", TRUE, TRUE,
      { { kExif, EXIF_TAG_FOCAL_LENGTH, 7.0, nullptr } } },
    { "reserved: the capture time and the mandatory entries stay",
      "v, DateTimeOriginal=(string)\"2001:01:01 00:00:00\", ColorSpace=(int)2, "
      "datetime=(datetime)2001-01-01T00:00:00Z", TRUE, TRUE,
      { { kExif, EXIF_TAG_DATE_TIME_ORIGINAL, 0, kAsBefore },
        { k0, EXIF_TAG_DATE_TIME, 0, kAsBefore }, { kExif, EXIF_TAG_COLOR_SPACE, 1, nullptr } } },
    { "bad fields: the rest is written", "v, geo-location-latitude=(string)north, "
      "NoSuchEntry=(int)1, DigitalZoomRatio=(double)-2.0, "
      "geo-location-longitude=(double)33.0", TRUE, TRUE,
      { { kGps, kLat, 10.5, nullptr }, { kGps, kLon, 33.0, nullptr },
        { kExif, EXIF_TAG_DIGITAL_ZOOM_RATIO, 1.0, nullptr } } },
  };
  GstHarness *h = harness_with_sources ();
  gst_harness_push (h, frame ());
  g_autoptr (GstBuffer) first = gst_harness_pull (h);
  const Bytes baseline = exif_payloads (buffer_bytes (first))[0];
  ExifPtr before = parse_exif (baseline);
  for (const Case &c : cases) {
    g_object_set (h->element, "geolocation-valid-pos", c.valid_pos,
        "geolocation-valid-heading", c.valid_heading, nullptr);
    ExifPtr exif = push_and_parse (h, frame (c.meta));
    check (exif.get (), before.get (), c.name, c.expect);
    /* Back to the element's sources, block for block. */
    g_object_set (h->element, "geolocation-valid-pos", TRUE, "geolocation-valid-heading",
        TRUE, nullptr);
    gst_harness_push (h, frame ());
    g_autoptr (GstBuffer) next = gst_harness_pull (h);
    fail_unless (exif_payloads (buffer_bytes (next))[0] == baseline,
        "%s: the frame after it is not the frame before it", c.name);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The bytes the straightforward path writes for `buffer`. */
Bytes
direct_payload (GstExifMux *self, GstBuffer *buffer)
{
  const JpegHead head = exif_mux_read_jpeg_head (buffer);
  ExifDataPtr exif = exif_mux_compose_frame_direct (self, buffer, head);
  GstMemory *app1 = exif_mux_build_app1 (exif.get ());
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  const Bytes bytes (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  return bytes;
}

/* Frames with metas that change, repeat and go: every block is the one the
 * straightforward path writes, and the last block is repeated or patched
 * where the meta's values allow it. */
GST_START_TEST (test_metas_through_the_shortcut)
{
  enum Expect { kAny, kNew, kRepeated, kPatched };
  const struct Step {
    const char *meta;
    Expect expect;
  } steps[] = {
    { nullptr, kNew },
    { nullptr, kRepeated },
    { "v, geo-location-latitude=(double)1.0", kPatched },
    { "v, geo-location-latitude=(double)1.001", kPatched },
    { "v, geo-location-latitude=(double)1.001", kRepeated },
    { nullptr, kPatched },
    { "v, geo-location-latitude=(double)NaN", kNew },
    { "v, geo-location-latitude=(double)NaN", kRepeated },
    { "v, geo-location-latitude=(double)-0.0, geo-location-capture-direction=(double)NaN",
      kNew },
    { "v, LensModel=(string)\"Frame lens\"", kNew },
    { "v, LensModel=(string)\"Frame lens\"", kRepeated },
    { "v, LensModel=(string)\"Other lens\"", kNew },
    { "v, geo-location-latitude=(double){ 2.0 }", kAny },
    { "v, geo-location-latitude=(double){ 2.0, 3.0 }", kAny },
    { "v, capturing-shutter-speed=(fraction)1/60", kNew },
    { "v, capturing-shutter-speed=(fraction)1/60", kRepeated },
    { nullptr, kNew },
  };
  GstHarness *h = harness_with_sources ();
  auto *self = GST_EXIF_MUX (h->element);
  const FrameShortcut *shortcut = self->priv->frame_shortcut;
  guint i = 0;
  for (const Step &s : steps) {
    const char *name = s.meta ? s.meta : "no meta";
    GstBuffer *buffer = frame (s.meta);
    const Bytes direct = direct_payload (self, buffer);
    const guint64 hits = shortcut->hits (), patches = shortcut->location_patches ();
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    g_autoptr (GstBuffer) out = gst_harness_pull (h);
    fail_unless (exif_payloads (buffer_bytes (out))[0] == direct,
        "step %u, %s: not the direct bytes", i, name);
    const bool hit = shortcut->hits () != hits, patched = shortcut->location_patches () != patches;
    if (s.expect != kAny)
      fail_unless (hit == (s.expect != kNew) && patched == (s.expect == kPatched),
          "step %u, %s: %s", i, name, hit ? (patched ? "patched" : "repeated") : "made anew");
    i++;
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Each bad field is said once, in the words tags and extra entries get,
 * however many frames carry it. */
GST_START_TEST (test_bad_fields_said_once)
{
  DebugCapture log (GST_LEVEL_WARNING);
  GstHarness *h = harness_with_sources ();
  const char *meta = "v, geo-location-latitude=(string)north, NoSuchEntry=(int)1, "
      "DigitalZoomRatio=(double)-2.0, DateTimeOriginal=(string)x";
  for (int i = 0; i < 3; i++)
    push_and_parse (h, frame (meta));
  const struct {
    std::vector<const char *> words;
  } said[] = {
    { { "geo-location-latitude", "left out", "of type" } },
    { { GST_EXIF_MUX_FRAME_META, "NoSuchEntry", "no GStreamer tag" } },
    { { GST_EXIF_MUX_FRAME_META, "DigitalZoomRatio", "negative" } },
    { { GST_EXIF_MUX_FRAME_META, "DateTimeOriginal", "writes this entry itself" } },
  };
  for (const auto &s : said)
    fail_unless (log.find (GST_LEVEL_WARNING, s.words).size () == 1, "not said once: %s %s",
        s.words[0], s.words[1]);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A meta on a buffer that is not a JPEG: the buffer passes as it came. */
GST_START_TEST (test_not_a_jpeg)
{
  GstHarness *h = new_harness ();
  const Bytes bytes = { 'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g' };
  GstBuffer *in = buffer_from (bytes);
  GstCustomMeta *m = gst_buffer_add_custom_meta (in, GST_EXIF_MUX_FRAME_META);
  gst_structure_set (gst_custom_meta_get_structure (m), "geo-location-latitude",
      G_TYPE_DOUBLE, 1.0, nullptr);
  gst_harness_push (h, in);
  g_autoptr (GstBuffer) out = gst_harness_pull (h);
  fail_unless (buffer_bytes (out) == bytes);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Registering again is harmless; a buffer that is not writable is refused
 * as GStreamer refuses a meta on one, and the action signal then gives a
 * copy with the values, leaving the buffer as it was. */
GST_START_TEST (test_registration_and_refusal)
{
  /* Before the plugin's own, and after it. */
  fail_unless (exif_mux_frame_meta_register ());
  register_element ();
  fail_unless (exif_mux_frame_meta_register ());
  const GstMetaInfo *info = gst_meta_get_info (GST_EXIF_MUX_FRAME_META);
  fail_unless (info && gst_meta_info_is_custom (info));

  g_autoptr (GstElement) mux = gst_element_factory_make ("exifmux", nullptr);
  g_autoptr (GstStructure) values = gst_structure_new_from_string (
      "v, geo-location-latitude=(double)1.5");
  GstBuffer *buffer = gst_buffer_new ();
  GstBuffer *other_holder = gst_buffer_ref (buffer);
  ASSERT_CRITICAL (gst_buffer_add_custom_meta (buffer, GST_EXIF_MUX_FRAME_META));
  ASSERT_CRITICAL (fail_if (exif_mux_frame_meta_attach (buffer, values)));

  GstBuffer *copy = nullptr;
  g_signal_emit_by_name (mux, "add-frame-meta", buffer, values, &copy);
  fail_unless (copy && copy != buffer);
  fail_if (gst_buffer_get_custom_meta (buffer, GST_EXIF_MUX_FRAME_META));
  GstCustomMeta *m = gst_buffer_get_custom_meta (copy, GST_EXIF_MUX_FRAME_META);
  fail_unless (m && gst_structure_has_field (gst_custom_meta_get_structure (m),
      "geo-location-latitude"));
  gst_buffer_unref (copy);
  gst_buffer_unref (other_holder);
  ASSERT_CRITICAL (fail_if (exif_mux_frame_meta_attach (nullptr, values)));
  ASSERT_CRITICAL (fail_if (exif_mux_frame_meta_attach (buffer, nullptr)));

  /* Writable: the values go into the buffer itself, over what it held. */
  GstBuffer *same = nullptr;
  g_signal_emit_by_name (mux, "add-frame-meta", buffer, values, &same);
  fail_unless (same == buffer);
  gst_buffer_unref (same);
  g_autoptr (GstStructure) more = gst_structure_new_from_string (
      "v, geo-location-latitude=(double)2.5, LensModel=(string)x");
  g_signal_emit_by_name (mux, "add-frame-meta", buffer, more, &same);
  gst_buffer_unref (same);
  const GstStructure *s = gst_custom_meta_get_structure (
      gst_buffer_get_custom_meta (buffer, GST_EXIF_MUX_FRAME_META));
  gdouble latitude = 0;
  fail_unless (gst_structure_get_double (s, "geo-location-latitude", &latitude));
  fail_unless_equals_float (latitude, 2.5);
  fail_unless (gst_structure_has_field (s, "LensModel"));

  /* Not writable, with a meta already: its values stay. */
  fail_unless (exif_mux_frame_meta_attach (buffer, values));
  other_holder = gst_buffer_ref (buffer);
  ASSERT_CRITICAL (fail_if (exif_mux_frame_meta_attach (buffer, more)));
  fail_unless (gst_structure_get_double (s, "geo-location-latitude", &latitude));
  fail_unless_equals_float (latitude, 1.5);
  gst_buffer_unref (other_holder);
  gst_buffer_unref (buffer);
}
GST_END_TEST;

/* The name taken by a meta that is not a custom one: the element says so
 * and writes its frames from its other sources; nothing attaches. */
GST_START_TEST (test_name_taken)
{
  /* Said before the element's type, and its debug category, exist. */
  gst_debug_set_default_threshold (GST_LEVEL_WARNING);
  const gchar *tags[] = { nullptr };
  const GType api = gst_meta_api_type_register ("TestTakenNameAPI", tags);
  fail_unless (gst_meta_register (api, GST_EXIF_MUX_FRAME_META, sizeof (GstMeta),
      [] (GstMeta *, gpointer, GstBuffer *) -> gboolean { return TRUE; }, nullptr, nullptr));
  fail_if (exif_mux_frame_meta_register ());
  GstHarness *h = harness_with_sources ();
  ExifPtr exif = push_and_parse (h, frame ());
  check (exif.get (), nullptr, "name taken", { { kGps, kLat, 10.5, nullptr } });
  g_autoptr (GstStructure) values = gst_structure_new_from_string (
      "v, geo-location-latitude=(double)1.5");
  g_autoptr (GstBuffer) buffer = gst_buffer_new ();
  fail_if (exif_mux_frame_meta_attach (buffer, values));
  gst_harness_teardown (h);
}
GST_END_TEST;

namespace {

/* Frame i's own values: no two frames share any of them. */
struct Values {
  double latitude, longitude, heading, focal_length;
};

Values
values_of (int i)
{
  return { 10.0 + i * 0.001, 20.0 + i * 0.002, (double) i, 4.0 + i * 0.01 };
}

}  // namespace

/* A camera's pipeline: raw frames, each with its own position, heading
 * and focal length attached at capture, through a converter, a scaler,
 * the tee, queues and the encoder, with the thumbnail branch scaled and
 * encoded beside it. Every frame that comes out holds exactly its own
 * values, read back with libexif. The tee is on the raw side, as the
 * thumbnail branch scales raw frames. */
GST_START_TEST (test_camera_pipeline)
{
  register_element ();
  const int kFrames = 300;
  g_autoptr (GError) error = nullptr;
  g_autoptr (GstElement) pipeline = gst_parse_launch (
      "appsrc name=src format=time caps=video/x-raw,format=RGB,width=64,height=48,"
      "framerate=30/1 ! videoconvert ! videoscale ! video/x-raw,format=I420,width=96,"
      "height=72 ! tee name=t "
      "t. ! queue ! jpegenc ! queue ! exifmux name=m geolocation-valid-pos=true "
      "geolocation-valid-heading=true ! appsink name=sink sync=false wait-on-eos=false "
      "t. ! queue ! videoscale ! video/x-raw,width=32,height=24 ! jpegenc ! m.thumbnail",
      &error);
  fail_unless (pipeline != nullptr, "%s", error ? error->message : "");
  g_autoptr (GstElement) src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  fail_unless_equals_int (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_ASYNC);
  const gsize size = 64 * 48 * 3;
  for (int i = 0; i < kFrames; i++) {
    GstBuffer *buffer = gst_buffer_new_allocate (nullptr, size, nullptr);
    gst_buffer_memset (buffer, 0, (guint8) i, size);
    GST_BUFFER_PTS (buffer) = i * GST_SECOND / 30;
    GST_BUFFER_DURATION (buffer) = GST_SECOND / 30;
    const Values v = values_of (i);
    GstCustomMeta *meta = gst_buffer_add_custom_meta (buffer, GST_EXIF_MUX_FRAME_META);
    gst_structure_set (gst_custom_meta_get_structure (meta),
        GST_TAG_GEO_LOCATION_LATITUDE, G_TYPE_DOUBLE, v.latitude,
        GST_TAG_GEO_LOCATION_LONGITUDE, G_TYPE_DOUBLE, v.longitude,
        GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, G_TYPE_DOUBLE, v.heading,
        "capturing-focal-length", G_TYPE_DOUBLE, v.focal_length, nullptr);
    GstFlowReturn ret;
    g_signal_emit_by_name (src, "push-buffer", buffer, &ret);
    gst_buffer_unref (buffer);
    fail_unless_equals_int (ret, GST_FLOW_OK);
  }
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) end = gst_bus_timed_pop_filtered (bus, 60 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless (end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS, "no EOS");

  int frames = 0;
  while (GstSample *sample = [&sink] {
           GstSample *s = nullptr;
           g_signal_emit_by_name (sink, "pull-sample", &s);
           return s;
         } ()) {
    GstBuffer *out = gst_sample_get_buffer (sample);
    const int i = (int) ((GST_BUFFER_PTS (out) * 30 + GST_SECOND / 2) / GST_SECOND);
    const Values v = values_of (i);
    ExifPtr exif = parse_exif (exif_payloads (buffer_bytes (out)).at (0));
    const std::string name = "frame " + std::to_string (i);
    check (exif.get (), nullptr, name.c_str (),
        { { kGps, kLat, v.latitude, nullptr }, { kGps, kLon, v.longitude, nullptr },
          { kGps, kDir, v.heading, nullptr },
          { kExif, EXIF_TAG_FOCAL_LENGTH, v.focal_length, nullptr } });
    fail_unless (exif->data && exif->size, "%s: no thumbnail", name.c_str ());
    gst_sample_unref (sample);
    frames++;
  }
  fail_unless_equals_int (frames, kFrames);
  gst_element_set_state (pipeline, GST_STATE_NULL);
}
GST_END_TEST;

static Suite *
frame_sources_suite (void)
{
  Suite *s = suite_create ("frame_sources");
  TCase *tc = tcase_create ("meta");
  tcase_add_test (tc, test_precedence);
  tcase_add_test (tc, test_metas_through_the_shortcut);
  tcase_add_test (tc, test_bad_fields_said_once);
  tcase_add_test (tc, test_not_a_jpeg);
  tcase_add_test (tc, test_registration_and_refusal);
  tcase_add_test (tc, test_name_taken);
  suite_add_tcase (s, tc);
  TCase *pipeline = tcase_create ("pipeline");
  tcase_set_timeout (pipeline, 120);
  tcase_add_test (pipeline, test_camera_pipeline);
  suite_add_tcase (s, pipeline);
  return s;
}

GST_CHECK_MAIN (frame_sources);
