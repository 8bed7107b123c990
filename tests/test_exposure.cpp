/* Exposure entries of each frame, from the data-cache stand-in, and the
 * element's share of the sensor channels. Each test runs in a child of its
 * own (CK_FORK), so channels and the stand-in's record start fresh. */
#include "test_util.h"

#include "datacache_standin.h"
#include "sensor_data_common.h"

#include <libexif/exif-utils.h>

#include <atomic>
#include <thread>

using namespace test;

namespace {

constexpr int kSensitivityType = 0x8830;

unsigned
queries (int device = -1)
{
  return datacache_standin_count (DATACACHE_STANDIN_QUERY, device);
}

GstBuffer *
frame_at (GstClockTime pts)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

/* One answer for every frame time: unused, ISO, f-number x10, exposure. */
void
answer_with (uint32_t word0, uint32_t iso, uint32_t f_x10, uint32_t exposure_us)
{
  const DatacacheStandinValue row = { 0, 0, { word0, iso, f_x10, exposure_us } };
  fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);
}

bool
has_exposure (ExifData *exif)
{
  return entry (exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS).present
      || entry (exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME).present
      || entry (exif, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER).present;
}

}  // namespace

/* The driver's numbers over the fixed denominators, never reduced; ISO is
 * the low 16 bits of its word. */
GST_START_TEST (test_exposure_entries)
{
  answer_with (77, 65536 + 400, 28, 8000);
  GstHarness *h = new_harness ();
  ExifPtr exif = push_and_parse (h, frame_at (2500 * GST_MSECOND));

  Entry iso = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS);
  fail_unless_equals_int (iso.format, EXIF_FORMAT_SHORT);
  fail_unless (iso.data == le16 (400));
  Entry exposure = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME);
  fail_unless_equals_int (exposure.format, EXIF_FORMAT_RATIONAL);
  fail_unless (exposure.data == rationals ({ { 8000, 1000000 } }));
  Entry f = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_FNUMBER);
  fail_unless_equals_int (f.format, EXIF_FORMAT_RATIONAL);
  fail_unless (f.data == rationals ({ { 28, 10 } }));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, kSensitivityType).present);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The presentation time becomes the lookup key, cut to microseconds. */
GST_START_TEST (test_frame_time_key)
{
  struct Case {
    GstClockTime pts;
    uint32_t seconds, microseconds;
  };
  const Case cases[] = {
    { 2500 * GST_MSECOND, 2, 500000 },
    { 999, 0, 0 },
    { 3 * GST_SECOND + 1999, 3, 1 },
    { G_GUINT64_CONSTANT (4294967296) * GST_SECOND + 7000, 0, 7 },
  };
  GstHarness *h = new_harness ();
  for (const Case &c : cases) {
    ExifPtr exif = push_and_parse (h, frame_at (c.pts));
    fail_unless (has_exposure (exif.get ()));
    DatacacheStandinCall last;
    fail_unless_equals_int (datacache_standin_last_query (&last), 0);
    fail_unless_equals_int (last.seconds, c.seconds);
    fail_unless_equals_int (last.microseconds, c.microseconds);
    fail_unless_equals_int (last.id, 5);
    fail_unless_equals_int (last.count, 3);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A repeated frame time is answered from memory: no system call. A frame
 * without PTS asks nothing and gets no exposure entries. */
GST_START_TEST (test_one_query_per_new_frame_time)
{
  GstHarness *h = new_harness ();
  struct Step {
    GstClockTime pts;
    unsigned queries_after;
    bool exposure;
  };
  const Step steps[] = {
    { GST_SECOND, 1, true },
    { GST_SECOND, 1, true },
    { GST_SECOND + 500, 1, true },  /* same microsecond */
    { GST_SECOND + GST_USECOND, 2, true },
    { GST_CLOCK_TIME_NONE, 2, false },
    { GST_SECOND + GST_USECOND, 2, true },
  };
  for (const Step &s : steps) {
    ExifPtr exif = push_and_parse (h, frame_at (s.pts));
    fail_unless_equals_int (queries (), s.queries_after);
    fail_unless_equals_int (has_exposure (exif.get ()), s.exposure);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* `channel` picks the device at each frame; channel 3 gets the module's
 * precondition message and no exposure, and the frame still goes out. */
GST_START_TEST (test_channel_property)
{
  GstHarness *h = new_harness ();
  g_object_set (h->element, "channel", 2, NULL);
  ExifPtr exif = push_and_parse (h, frame_at (GST_SECOND));
  /* Nobody acquired channel 2: its closed device cannot answer. */
  fail_if (has_exposure (exif.get ()));
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, 1), 0);

  g_object_set (h->element, "channel", 3, NULL);
  {
    LogCapture log;
    exif = push_and_parse (h, frame_at (2 * GST_SECOND));
    fail_unless_equals_int (log.messages ().size (), 1);
    fail_unless_equals_int (log.messages ()[0].level, G_LOG_LEVEL_CRITICAL);
    fail_unless_equals_string (log.messages ()[0].text.c_str (),
        "exif_sensor_data_get_sensor_data: assertion 'channel <= IMAGE_CHANNELS' failed");
  }
  fail_if (has_exposure (exif.get ()));

  g_object_set (h->element, "channel", 0, NULL);
  GstHarness *other = new_harness ();  /* acquires channel 1 only */
  exif = push_and_parse (h, frame_at (3 * GST_SECOND));
  fail_if (has_exposure (exif.get ()));
  g_object_set (h->element, "channel", 1, NULL);
  exif = push_and_parse (h, frame_at (3 * GST_SECOND));
  fail_unless (has_exposure (exif.get ()));
  gst_harness_teardown (other);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Each element holds one reference on channel 1 from creation to
 * finalization, whatever `channel` says in between; the device is opened
 * and registered once for all of them. */
GST_START_TEST (test_elements_share_channel_one)
{
  register_element ();
  GstElement *a = gst_element_factory_make ("exifmux", nullptr);
  GstElement *b = gst_element_factory_make ("exifmux", nullptr);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, 0), 1);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_REGISTER, -1), 1);
  g_object_set (a, "channel", 2, NULL);
  g_object_set (b, "channel", 7, NULL);
  gst_object_unref (a);
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 1);
  gst_object_unref (b);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, 1), 0);
}
GST_END_TEST;

/* A failed acquisition or query costs only that frame's exposure entries,
 * silently; the next element's acquisition recovers. */
GST_START_TEST (test_driver_failures)
{
  LogCapture log;
  datacache_standin_remove_device (0);
  GstHarness *h = new_harness ();
  ExifPtr exif = push_and_parse (h, frame_at (GST_SECOND));
  fail_if (has_exposure (exif.get ()));
  gst_harness_teardown (h);

  datacache_standin_restore_device (0);
  datacache_standin_fail_query_at (2, 0, EIO);
  h = new_harness ();
  for (auto [pts, exposure] : { std::pair { 1 * GST_SECOND, true },
           { 2 * GST_SECOND, false }, { 3 * GST_SECOND, true } }) {
    exif = push_and_parse (h, frame_at (pts));
    fail_unless_equals_int (has_exposure (exif.get ()), exposure);
  }
  gst_harness_teardown (h);
  log.expect_none ();
}
GST_END_TEST;

/* Threads create and finalize elements on all three channels while one
 * element streams and flips its channel; every descriptor is closed at
 * the end. */
GST_START_TEST (test_concurrent_elements)
{
  register_element ();
  std::atomic<bool> stop { false };
  GstHarness *streaming = new_harness ();
  std::thread stream ([&] {
    for (guint i = 0; i < 300; i++) {
      g_object_set (streaming->element, "channel", i % 3, NULL);
      GstBuffer *buffer = frame_at (i * GST_MSECOND);
      fail_unless_equals_int (gst_harness_push (streaming, buffer), GST_FLOW_OK);
      gst_buffer_unref (gst_harness_pull (streaming));
    }
    stop = true;
  });
  std::vector<std::thread> churn;
  for (guint t = 0; t < 3; t++) {
    churn.emplace_back ([&, t] {
      /* Bounded too: under valgrind, which runs one thread at a time,
       * unbounded churn starves the streaming thread. */
      for (guint n = 0; !stop && n < 300; n++) {
        GstElement *e = gst_element_factory_make ("exifmux", nullptr);
        g_object_set (e, "channel", t, NULL);
        gst_object_unref (e);
      }
    });
  }
  stream.join ();
  for (std::thread &c : churn)
    c.join ();
  fail_unless (datacache_standin_open_descriptors (-1) > 0);  /* the streaming one */
  gst_harness_teardown (streaming);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, -1),
      datacache_standin_count (DATACACHE_STANDIN_CLOSE, -1));
}
GST_END_TEST;

static Suite *
exposure_suite (void)
{
  Suite *s = suite_create ("exifmux-exposure");
  TCase *tc = tcase_create ("exposure");
  tcase_set_timeout (tc, 120);
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_exposure_entries);
  tcase_add_test (tc, test_frame_time_key);
  tcase_add_test (tc, test_one_query_per_new_frame_time);
  tcase_add_test (tc, test_channel_property);
  tcase_add_test (tc, test_elements_share_channel_one);
  tcase_add_test (tc, test_driver_failures);
  tcase_add_test (tc, test_concurrent_elements);
  return s;
}

GST_CHECK_MAIN (exposure);
