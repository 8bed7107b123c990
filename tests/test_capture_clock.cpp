/* The capture time from the pipeline clock: the same frames with and
 * without a timestamp/x-utc meta, under the system clock, get the same
 * date to the millisecond. */
#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

using namespace test;

namespace {

/* Milliseconds since the epoch from DateTime and SubSecTimeOriginal, read
 * as UTC (the test runs in UTC). */
std::optional<gint64>
captured_ms (ExifData *exif)
{
  const Entry date = entry (exif, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  const Entry subsec = entry (exif, EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL);
  if (!date.present || !subsec.present)
    return std::nullopt;
  const std::string text (date.data.begin (), date.data.end ());
  int y, mo, d, h, mi, s;
  fail_unless_equals_int (sscanf (text.c_str (), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s),
      6);
  g_autoptr (GDateTime) when = g_date_time_new_utc (y, mo, d, h, mi, s);
  return g_date_time_to_unix (when) * 1000 + atoi ((const char *) subsec.data.data ());
}

GstBuffer *
frame_at (GstClockTime pts, std::optional<guint64> utc_ns)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = pts;
  if (utc_ns) {
    g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (buffer, utc, *utc_ns, GST_CLOCK_TIME_NONE);
  }
  return buffer;
}

GstHarness *
clock_harness (gboolean from_clock)
{
  setenv ("TZ", "UTC0", 1);
  tzset ();
  GstHarness *h = new_harness ();
  gst_harness_use_systemclock (h);
  g_object_set (h->element, "capture-time-from-clock", from_clock, NULL);
  return h;
}

}  // namespace

GST_START_TEST (test_property_defaults_off)
{
  GstHarness *h = new_harness ();
  gboolean from_clock = TRUE;
  g_object_get (h->element, "capture-time-from-clock", &from_clock, NULL);
  fail_if (from_clock);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Frames captured a while before they reach the element, as a live
 * source's do, in segments that move the running time about: the date from
 * the clock is the one the meta would have given. */
GST_START_TEST (test_clock_date_matches_the_meta)
{
  const struct {
    const char *name;
    GstClockTime start, base;
    GstClockTime age;  /* how long before the push the frame was captured */
  } cases[] = {
    { "plain segment, fresh frame", 0, 0, 0 },
    { "plain segment, frame 300 ms old", 0, 0, 300 * GST_MSECOND },
    { "segment starting at 10 s", 10 * GST_SECOND, 0, 40 * GST_MSECOND },
    { "segment with a base of 2 s", 5 * GST_SECOND, 2 * GST_SECOND, 120 * GST_MSECOND },
  };
  for (const auto &c : cases) {
    GstHarness *h = clock_harness (TRUE);
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    segment.start = segment.time = c.start;
    segment.base = c.base;
    fail_unless (gst_harness_push_event (h, gst_event_new_segment (&segment)));

    g_autoptr (GstClock) clock = gst_element_get_clock (h->element);
    fail_unless (clock != nullptr);
    for (int i = 0; i < 3; i++) {
      /* The test's reading of the two clocks, and how long it took. */
      const gint64 before_ms = g_get_real_time () / 1000;
      const GstClockTime now = gst_clock_get_time (clock);
      const guint64 real_now = (guint64) g_get_real_time () * 1000;
      const gint64 read_ms = (gint64) (real_now / GST_MSECOND) - before_ms;
      const GstClockTime captured = now - c.age;
      const GstClockTime running = captured - gst_element_get_base_time (h->element);
      fail_unless (running >= c.base, "%s: clock too early", c.name);
      const GstClockTime pts = gst_segment_position_from_running_time (&segment,
          GST_FORMAT_TIME, running);

      ExifPtr with_meta = push_and_parse (h, frame_at (pts, real_now - c.age));
      const gint64 push_start_ms = g_get_real_time () / 1000;
      ExifPtr without = push_and_parse (h, frame_at (pts, std::nullopt));
      const gint64 push_ms = g_get_real_time () / 1000 - push_start_ms;
      const auto expected = captured_ms (with_meta.get ());
      const auto got = captured_ms (without.get ());
      fail_unless (expected && got, "%s: no date", c.name);
      /* Both are cut to milliseconds, and each side reads the two clocks a
       * moment apart: the element within its push, the test above. A slow
       * machine (or memcheck) stretches both moments, never the offset. */
      const gint64 bound = 2 + read_ms + push_ms;
      fail_unless (llabs (*got - *expected) <= bound, "%s: %" G_GINT64_FORMAT
          " ms off, more than %" G_GINT64_FORMAT, c.name, *got - *expected, bound);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* No date where there is nothing to map: the property off, no PTS, a PTS
 * outside the segment (which other events after it leave in force), a
 * capture before 1970. A frame's meta always wins. */
GST_START_TEST (test_no_clock_date)
{
  const struct {
    const char *name;
    gboolean from_clock;
    GstClockTime pts;
    bool new_caps;  /* caps change after the segment */
  } cases[] = {
    { "property off", FALSE, 0, false },
    { "no PTS", TRUE, GST_CLOCK_TIME_NONE, false },
    { "PTS before the segment", TRUE, 1 * GST_SECOND, false },
    { "PTS before the segment, caps changed since", TRUE, 1 * GST_SECOND, true },
  };
  for (const auto &c : cases) {
    GstHarness *h = clock_harness (c.from_clock);
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    segment.start = segment.time = 2 * GST_SECOND;
    fail_unless (gst_harness_push_event (h, gst_event_new_segment (&segment)));
    if (c.new_caps) {
      g_autoptr (GstCaps) caps = gst_caps_from_string ("image/jpeg,width=(int)8,height=(int)8");
      fail_unless (gst_harness_push_event (h, gst_event_new_caps (caps)));
    }
    ExifPtr exif = push_and_parse (h, frame_at (c.pts, std::nullopt));
    fail_if (captured_ms (exif.get ()).has_value (), "%s: dated", c.name);
    fail_if (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL).present,
        "%s: DateTimeOriginal", c.name);
    gst_harness_teardown (h);
  }

  GstHarness *h = clock_harness (TRUE);
  ExifPtr exif = push_and_parse (h, frame_at (0, 1600000000123456789ull));
  fail_unless (captured_ms (exif.get ()) == 1600000000123ll);
  gst_harness_teardown (h);

  /* A frame captured 100 years of clock time ago: before 1970. */
  h = clock_harness (TRUE);
  gst_harness_use_testclock (h);
  g_autoptr (GstTestClock) clock = gst_harness_get_testclock (h);
  gst_test_clock_set_time (clock, G_GUINT64_CONSTANT (100) * 366 * 24 * 3600 * GST_SECOND);
  exif = push_and_parse (h, frame_at (0, std::nullopt));
  fail_if (captured_ms (exif.get ()).has_value (), "dated before 1970");
  fail_if (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME).present);
  gst_harness_teardown (h);
}
GST_END_TEST;

static Suite *
capture_clock_suite (void)
{
  Suite *s = suite_create ("capture_clock");
  TCase *tc = tcase_create ("clock");
  tcase_add_test (tc, test_property_defaults_off);
  tcase_add_test (tc, test_clock_date_matches_the_meta);
  tcase_add_test (tc, test_no_clock_date);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (capture_clock);
