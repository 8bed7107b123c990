/* The sensor data module with the stand-in preloaded and set up through
 * the environment only, as a command-line run uses it: values from
 * sensor_values.txt, registration id 9, queries for 2.5 s failing, and a
 * call log (see meson.build). Nothing here links the stand-in. */
#include "sensor_data_common.h"

#include "exif_sensor_data.h"

namespace {

// Puts a table of frame times to the sensor data module, then checks in the call log which device
// calls it made. The first test takes two channels in turn through init, the whole table and
// destroy. The second empties the log, makes four requests and reads the log only after destroy,
// so that the close is in it. The answers expected here must agree with the run's environment.
struct Expected {
  FrameTime time;
  gboolean found;
  SensorData data;
};

// Neighbouring rows pin the moment a value changes: 1.499999 s still gives 10000 us at ISO 100,
// 1.5 s gives 20000 us at ISO 200.
const Expected expected[] = {
  { { 0, 0 }, TRUE, { 10000, 28, 100 } },        /* before the first line */
  { { 1, 0 }, TRUE, { 10000, 28, 100 } },
  { { 1, 499999 }, TRUE, { 10000, 28, 100 } },
  { { 1, 500000 }, TRUE, { 20000, 28, 200 } },
  { { 2, 250000 }, TRUE, { 33333, 40, 400 } },
  { { 2, 500000 }, FALSE, {} },                  /* the failing time */
  { { 9, 999999 }, TRUE, { 33333, 40, 400 } },
  { { 10, 0 }, TRUE, { 250, 56, 100 } },
  { { 4000000000u, 0 }, TRUE, { 250, 56, 100 } },
};

}  // namespace

GST_START_TEST (test_values_from_environment)
{
  for (guint channel : { 0u, 2u }) {
    LogCapture log;
    exif_sensor_data_init (channel);
    for (const Expected &e : expected) {
      SensorData out = { 1, 2, 3 };
      fail_unless_equals_int (exif_sensor_data_get_sensor_data (&e.time,
              channel, &out), e.found);
      // A failed request must leave the caller's struct alone, so at 2.5 s the 1, 2, 3 put in
      // above must still be there.
      SensorData want = e.found ? e.data : SensorData { 1, 2, 3 };
      fail_unless_equals_int (out.exposure_time_us, want.exposure_time_us);
      fail_unless_equals_int (out.f_number_x10, want.f_number_x10);
      fail_unless_equals_int (out.iso_speed, want.iso_speed);
    }
    exif_sensor_data_destroy (channel);
    log.expect_none ();
  }
}
GST_END_TEST;

GST_START_TEST (test_call_log)
{
  const char *path = g_getenv ("DATACACHE_STANDIN_LOG");
  fail_unless (path != nullptr);
  /* Earlier tests of this run wrote to it too. */
  fail_unless (g_file_set_contents (path, "", 0, nullptr));

  exif_sensor_data_init (1);
  SensorData out;
  // The repeated 1.0 s must not reach the device again: four requests make three query lines, six
  // lines with open, register and close.
  for (FrameTime t : { FrameTime { 1, 0 }, FrameTime { 1, 0 },
          FrameTime { 3, 0 } })
    fail_unless (exif_sensor_data_get_sensor_data (&t, 1, &out));
  /* The time the environment makes fail. */
  FrameTime failing = { 2, 500000 };
  fail_if (exif_sensor_data_get_sensor_data (&failing, 1, &out));
  exif_sensor_data_destroy (1);

  gchar *text = nullptr;
  fail_unless (g_file_get_contents (path, &text, nullptr, nullptr));
  gchar **split = g_strsplit (text, "\n", -1);
  std::vector<std::string> lines (split, split + g_strv_length (split));
  g_strfreev (split);
  g_free (text);
  // The final newline leaves an empty last string after the split, dropped below.
  fail_unless (!lines.empty () && lines.back ().empty ());
  lines.pop_back ();
  fail_unless_equals_int (lines.size (), 6);
  const std::string open = "open /dev/datacache0 flags=0x2 -> ";
  fail_unless (lines[0].compare (0, open.size (), open) == 0, "%s",
      lines[0].c_str ());
  const std::string fd = lines[0].substr (open.size ());
  // In a reply, ISO comes before f-number and exposure, the reverse of SensorData's order.
  const std::string want[] = {
    "register fd=" + fd + " -> 9",
    "query fd=" + fd + " id=9 count=3 time=1.000000 reply=0,100,28,10000 -> 0",
    "query fd=" + fd + " id=9 count=3 time=3.000000 reply=0,400,40,33333 -> 0",
    "query fd=" + fd + " id=9 count=3 time=2.500000 -> -1 EIO",
    "close fd=" + fd + " -> 0",
  };
  for (size_t i = 0; i < G_N_ELEMENTS (want); ++i)
    fail_unless_equals_string (lines[i + 1].c_str (), want[i].c_str ());
}
GST_END_TEST;

static Suite *
sensor_data_preload_suite (void)
{
  Suite *s = suite_create ("sensor_data_preload");
  TCase *tc = tcase_create ("environment");
  tcase_add_test (tc, test_values_from_environment);
  tcase_add_test (tc, test_call_log);
  suite_add_tcase (s, tc);
  return s;
}

// The macro's main calls this name with _suite added, so the function above must match it.
GST_CHECK_MAIN (sensor_data_preload);
