/* The frame path finds the frame's own values first and adds them to a
 * data set of libexif's mandatory entries. Its serialised EXIF must equal,
 * byte for byte, what exif_data_fix on the frame's own data set gives, for
 * every kind of frame: tags, geolocation flags, capture times and zones,
 * sensor data present, missing or failing, oversized strings; with a
 * thumbnail and without. */
#include "test_util.h"

#include "app1_segment.h"
#include "block_template.h"
#include "datacache_standin.h"
#include "exif_frame.h"
#include "exif_thumbnail.h"

#include <gst/gst.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace test;

namespace {

enum class Tags { kNone, kAll, kSouthWest, kOutOfRange, kOversized };

void
set_tags (GstElement *element, Tags tags)
{
  auto *setter = GST_TAG_SETTER (element);
  const std::string huge (40000, 'x');
  /* Tags change under the object lock, as the frame path walks them. */
  GST_OBJECT_LOCK (element);
  gst_tag_setter_reset_tags (setter);
  switch (tags) {
    case Tags::kNone:
      break;
    case Tags::kAll:
      gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
          GST_TAG_DEVICE_MANUFACTURER, "Example Optics", GST_TAG_DEVICE_MODEL, "EX-1",
          GST_TAG_APPLICATION_NAME, "camera-app 4.2", "exif-mux-serial", "SN-0042",
          "exif-mux-exposure-mode", 1u, GST_TAG_GEO_LOCATION_LATITUDE, 48.858370,
          GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481,
          GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 123.4, GST_TAG_TITLE, "not mapped",
          NULL);
      break;
    case Tags::kSouthWest:
      gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
          GST_TAG_DEVICE_MODEL, "", "exif-mux-exposure-mode", 65538u,
          GST_TAG_GEO_LOCATION_LATITUDE, -33.856784,
          GST_TAG_GEO_LOCATION_LONGITUDE, -151.215297,
          GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 359.96, NULL);
      break;
    case Tags::kOutOfRange:
      gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
          GST_TAG_GEO_LOCATION_LATITUDE, 90.5, GST_TAG_GEO_LOCATION_LONGITUDE, -180.0,
          GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 360.0, NULL);
      break;
    case Tags::kOversized:
      gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
          GST_TAG_DEVICE_MANUFACTURER, huge.c_str (), GST_TAG_DEVICE_MODEL, huge.c_str (),
          GST_TAG_APPLICATION_NAME, "short", NULL);
      break;
  }
  GST_OBJECT_UNLOCK (element);
}

struct Frame {
  const char *name;
  Tags tags;
  bool pos, heading;
  const char *tz;
  std::optional<guint64> utc;  /* reference timestamp, ns */
  const char *utc_caps;
  std::optional<GstClockTime> pts;
};

constexpr guint64 kUtc = 1600000000123456789ull;
constexpr guint8 kThumbnail[] = { 0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 't', 'n', 0xFF, 0xD9 };
constexpr GstClockTime kPts = 10 * GST_SECOND + 250 * GST_MSECOND;
/* The stand-in is told to fail queries for this frame time. */
constexpr GstClockTime kFailingPts = 7 * GST_SECOND;

const Frame kFrames[] = {
  { "bare", Tags::kNone, false, false, "UTC0", std::nullopt, nullptr, std::nullopt },
  { "all tags, no geolocation", Tags::kAll, false, false, "UTC0", kUtc, nullptr, kPts },
  { "all tags, position", Tags::kAll, true, false, "UTC0", kUtc, nullptr, kPts },
  { "all tags, heading", Tags::kAll, false, true, "IST-5:30", kUtc, nullptr, kPts },
  { "all tags, both", Tags::kAll, true, true, "NST3:30", kUtc, nullptr, kPts },
  { "flags without tags", Tags::kNone, true, true, "UTC0", kUtc, nullptr, kPts },
  { "south-west", Tags::kSouthWest, true, true, "CET-1CEST,M3.5.0,M10.5.0/3",
    1593561600000000000ull, nullptr, 999 },
  { "out of range", Tags::kOutOfRange, true, true, "UTC0", kUtc, nullptr, kPts },
  { "other reference caps", Tags::kAll, true, true, "UTC0", kUtc, "timestamp/x-ntp", kPts },
  { "year 2040, sub-second 999", Tags::kAll, true, true, "UTC0",
    2208988800999000000ull, nullptr, kPts },
  { "sensor query fails", Tags::kAll, true, true, "UTC0", kUtc, nullptr, kFailingPts },
  { "oversized strings", Tags::kOversized, true, true, "UTC0", kUtc, nullptr, kPts },
};

GstBuffer *
frame_buffer (const Frame &f)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  if (f.utc) {
    GstCaps *caps = gst_caps_from_string (f.utc_caps ? f.utc_caps : "timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (buffer, caps, *f.utc, GST_CLOCK_TIME_NONE);
    gst_caps_unref (caps);
  }
  GST_BUFFER_PTS (buffer) = f.pts ? *f.pts : GST_CLOCK_TIME_NONE;
  return buffer;
}

/* The APP1 payload that a composition serialises to. */
Bytes
serialised (ExifDataPtr exif, GstBuffer *thumbnail = nullptr)
{
  GstMemory *app1 = exif_mux_build_app1 (exif.get (), thumbnail);
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  const Bytes bytes (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  return bytes;
}

void
set_zone (const char *tz)
{
  setenv ("TZ", tz, 1);
  tzset ();
}

void
set_up_sensor ()
{
  const DatacacheStandinValue rows[] = {
    { 0, 0, { 0, 400, 28, 8000 } },
    { 10, 0, { 0, 1600, 18, 33333 } },
  };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  datacache_standin_fail_query_at ((guint32) (kFailingPts / GST_SECOND), 0, EIO);
}

}  // namespace

/* Each kind of frame on a fresh element: both ways give the same bytes,
 * and the element pushes exactly those. */
GST_START_TEST (test_frames_equal_direct_fix)
{
  set_up_sensor ();
  for (const Frame &f : kFrames) {
    set_zone (f.tz);
    GstHarness *h = new_harness ();
    auto *self = GST_EXIF_MUX (h->element);
    set_tags (h->element, f.tags);
    g_object_set (h->element, "geolocation-valid-pos", f.pos,
        "geolocation-valid-heading", f.heading, NULL);

    GstBuffer *buffer = frame_buffer (f);
    const JpegHead head = exif_mux_read_jpeg_head (buffer);
    const Bytes direct = serialised (exif_mux_compose_frame_direct (self, buffer, head));
    const Bytes framed = serialised (exif_mux_compose_frame (self, buffer, head));
    fail_unless (framed == direct, "%s: %zu bytes against %zu made directly", f.name,
        framed.size (), direct.size ());
    /* Both carry a thumbnail the same way, in IFD1, and so does the
     * element's block template, on a first frame and on a repeat. */
    GstBuffer *thumbnail = gst_buffer_new_memdup (kThumbnail, sizeof kThumbnail);
    const Bytes direct_thumb =
        serialised (exif_mux_compose_frame_direct (self, buffer, head), thumbnail);
    const Bytes framed_thumb =
        serialised (exif_mux_compose_frame (self, buffer, head), thumbnail);
    fail_unless (framed_thumb == direct_thumb, "%s: with a thumbnail, %zu bytes against %zu",
        f.name, framed_thumb.size (), direct_thumb.size ());
    BlockTemplate tpl;
    for (int round = 0; round < 2; round++) {
      ExifDataPtr exif = exif_mux_compose_frame (self, buffer, head);
      ThumbnailLoan loan (exif.get (), thumbnail);
      gsize size = 0;
      const guint8 *block = tpl.serialise (exif.get (), &size);
      fail_unless (Bytes (block, block + size) == direct_thumb, "%s: template, round %d",
          f.name, round);
    }
    gst_buffer_unref (thumbnail);
    /* Left out first when the block is too large. */
    ExifPtr parsed = parse_exif (framed_thumb);
    fail_unless_equals_int (parsed->size, f.tags == Tags::kOversized ? 0 : sizeof kThumbnail);
    /* The fixture reaches the sensor entries where it means to. */
    const bool sensed = f.pts && *f.pts != kFailingPts;
    fail_unless_equals_int (
        entry (parse_exif (direct).get (), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS).present,
        sensed);

    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (app1_payload (buffer_bytes (out)) == direct, "%s: pushed EXIF", f.name);
    gst_buffer_unref (out);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* One element through a stream whose tags, flags and times change between
 * frames: no frame carries anything over from the ones before, and the
 * copied entries stay what exif_data_fix makes. */
GST_START_TEST (test_stream_equals_direct_fix)
{
  set_up_sensor ();
  set_zone ("CET-1CEST,M3.5.0,M10.5.0/3");
  GstHarness *h = new_harness ();
  auto *self = GST_EXIF_MUX (h->element);
  const Tags kTagCycle[] = { Tags::kAll, Tags::kNone, Tags::kSouthWest, Tags::kOutOfRange };
  for (guint i = 0; i < 48; i++) {
    if (i % 6 == 0)
      set_tags (h->element, kTagCycle[i / 6 % G_N_ELEMENTS (kTagCycle)]);
    g_object_set (h->element, "geolocation-valid-pos", (gboolean) (i % 4 < 2),
        "geolocation-valid-heading", (gboolean) (i % 3 == 0), NULL);
    /* A frame every 1/30 s, crossing the time of the failing query; now
     * and then one without a time of either kind. */
    Frame f = { "stream", Tags::kNone, false, false, nullptr,
      1585443600000000000ull + i * (GST_SECOND / 30), nullptr,
      kFailingPts - GST_SECOND + i * (GST_SECOND / 30) };
    if (i % 11 == 5)
      f.utc.reset ();
    if (i % 13 == 7)
      f.pts.reset ();

    GstBuffer *buffer = frame_buffer (f);
    const JpegHead head = exif_mux_read_jpeg_head (buffer);
    const Bytes framed = serialised (exif_mux_compose_frame (self, buffer, head));
    const Bytes direct = serialised (exif_mux_compose_frame_direct (self, buffer, head));
    fail_unless (framed == direct, "frame %u differs", i);
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (app1_payload (buffer_bytes (out)) == direct, "frame %u pushed", i);
    gst_buffer_unref (out);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

static Suite *
fixed_entries_suite ()
{
  Suite *s = suite_create ("exifmux fixed entries");
  TCase *tc = tcase_create ("frames");
  tcase_add_test (tc, test_frames_equal_direct_fix);
  tcase_add_test (tc, test_stream_equals_direct_fix);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (fixed_entries);
