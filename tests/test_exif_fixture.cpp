/* The EXIF blocks written for a fixed table of frames are byte for byte the
 * ones in tests/fixtures/exif-frames.bin, on every architecture we build
 * for, whether a thumbnail pad that brings nothing is there or not. EXIFMUX_WRITE_FIXTURES=1 rewrites the file from this build. */
#include "test_util.h"

#include "datacache_standin.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace test;

namespace {

struct Frame {
  const char *tz;
  gboolean pos, heading;
  guint64 utc_ns;       /* 0: no reference timestamp */
  GstClockTime pts;
  const char *model;
  gdouble latitude, longitude, direction;
};

const char *const kFixture = "exif-frames.bin";

// Segments are stored back to back in this order, so adding, removing or moving a row changes the
// file. The last row's 2208988800 seconds exceed a signed 32-bit time.
const Frame kFrames[] = {
  { "UTC0", FALSE, FALSE, 0, GST_CLOCK_TIME_NONE, nullptr, 0, 0, 0 },
  { "UTC0", TRUE, TRUE, 1600000000123456789ull, 2500 * GST_MSECOND, "X1", 51.5, -122.4194, 12.35 },
  { "IST-5:30", TRUE, FALSE, 1600000000007000000ull, 999, "abc", -33.8688, 151.2093, 90 },
  { "NST3:30", FALSE, TRUE, 2208988800999000000ull, 3 * GST_SECOND, "model-2040", NAN, -180, 359.95 },
};

/* The thumbnail pad makes no difference to a frame that gets none. */
enum class ThumbnailPad { kNone, kLinkedIdle, kReleased };

/* The APP1 segment that one frame gets. */
Bytes
segment_of (const Frame &f, ThumbnailPad pad)
{
  // POSIX zones count hours west of UTC, so "IST-5:30" is ahead: 1600000000 s is 12:26:40 UTC and
  // 17:56:40 there.
  setenv ("TZ", f.tz, 1);
  tzset ();
  GstHarness *h = new_harness ();
  GstHarness *thumb = nullptr;
  if (pad != ThumbnailPad::kNone) {
    g_object_set (h->element, "thumbnail-timeout", (guint64) 0, NULL);
    thumb = gst_harness_new_with_element (h->element, "thumbnail", nullptr);
    gst_harness_set_src_caps_str (thumb, "image/jpeg");
  }
  // Clearing the pointer also keeps the teardown at the end from freeing this harness twice.
  if (pad == ThumbnailPad::kReleased)
    g_clear_pointer (&thumb, gst_harness_teardown);
  g_object_set (h->element, "geolocation-valid-pos", f.pos,
      "geolocation-valid-heading", f.heading, NULL);
  GstTagSetter *setter = GST_TAG_SETTER (h->element);
  gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, "NORVEX", "exif-mux-serial", "SN-1",
      "exif-mux-exposure-mode", 1u, GST_TAG_GEO_LOCATION_LATITUDE, f.latitude,
      GST_TAG_GEO_LOCATION_LONGITUDE, f.longitude,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, f.direction,
      GST_TAG_IMAGE_ORIENTATION, "flip-rotate-270", NULL);
  // A row without a model leaves the tag unset instead of passing a null string.
  if (f.model)
    gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL,
        f.model, NULL);

  /* A baseline SOF of 1600 x 1200 behind the JFIF head. */
  Bytes frame = jpeg_bytes ();
  // Height comes before width, high byte first: 0x04B0 is 1200 and 0x0640 is 1600.
  const Bytes sof = { 0xFF, 0xC0, 0x00, 0x11, 8, 0x04, 0xB0, 0x06, 0x40, 3,
    1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1 };
  frame.insert (frame.begin () + 20, sof.begin (), sof.end ());
  GstBuffer *in = buffer_from (frame);
  GST_BUFFER_PTS (in) = f.pts;
  if (f.utc_ns) {
    GstCaps *utc = gst_caps_new_empty_simple ("timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (in, utc, f.utc_ns, GST_CLOCK_TIME_NONE);
    gst_caps_unref (utc);
  }
  fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes bytes = buffer_bytes (out);
  gst_buffer_unref (out);
  if (thumb)
    gst_harness_teardown (thumb);
  gst_harness_teardown (h);

  const gsize n = app1_payload (bytes).size ();
  // The segment starts at offset 20 with two marker and two length bytes, so it spans 4 + n bytes.
  return Bytes (bytes.begin () + 20, bytes.begin () + 24 + n);
}

}  // namespace

GST_START_TEST (test_blocks_match_fixture)
{
  // Gives ISO 400, f-number 28/10 and an exposure of 8000 microseconds.
  const DatacacheStandinValue row = { 0, 0, { 0, 400, 28, 8000 } };
  fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);

  for (ThumbnailPad pad : { ThumbnailPad::kNone, ThumbnailPad::kLinkedIdle,
           ThumbnailPad::kReleased }) {
    Bytes all;
    for (const Frame &f : kFrames) {
      const Bytes segment = segment_of (f, pad);
      all.insert (all.end (), segment.begin (), segment.end ());
    }

    if (g_strcmp0 (g_getenv ("EXIFMUX_WRITE_FIXTURES"), "1") == 0) {
      fail_unless (g_file_set_contents (fixture_path (kFixture).c_str (),
          (const gchar *) all.data (), all.size (), nullptr));
      // Rewriting ends in the first pass, so the file holds the blocks made without a thumbnail
      // pad.
      return;
    }
    const Bytes expected = read_fixture (kFixture);
    // Equal sizes keep the index below within both arrays.
    fail_unless_equals_int (all.size (), expected.size ());
    for (gsize i = 0; i < all.size (); i++)
      fail_unless (all[i] == expected[i], "thumbnail pad %d: first difference at byte %zu",
          (int) pad, i);
  }
}
GST_END_TEST;

static Suite *
fixture_suite (void)
{
  Suite *s = suite_create ("exifmux-fixture");
  TCase *tc = tcase_create ("fixture");
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_blocks_match_fixture);
  return s;
}

GST_CHECK_MAIN (fixture);
