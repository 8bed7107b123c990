/* The element and the sensor-data code against the data-cache kernel
 * module, in the emulated system: exposure entries from the module's
 * table or, without one, its built-in series; each fault of the device, the device removed while an element
 * holds it, and a capture time past 2038 taken from the system clock.
 *
 * Elements come from the plugin file named by EXIFMUX_PLUGIN, as on the
 * camera (from the internal library when it is unset). Each test runs in
 * a child of its own, so the channels start closed. Skips where the module
 * is not loaded. */
#include "test_util.h"

#include "datacache_module.h"
#include "exposure_series_cases.h"
#include "exif_sensor_data.h"

#include <libexif/exif-utils.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

using namespace test;
namespace dm = datacache_module;

namespace {

GstHarness *
new_element ()
{
  const char *path = g_getenv ("EXIFMUX_PLUGIN");
  if (path && *path) {
    static GstPlugin *plugin = [path] {
      GError *error = nullptr;
      GstPlugin *p = gst_plugin_load_file (path, &error);
      fail_unless (p != nullptr, "%s: %s", path, p ? "" : error->message);
      return p;
    }();
    (void) plugin;
  } else {
    register_element ();
  }
  GstHarness *h = gst_harness_new ("exifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg");
  return h;
}

GstBuffer *
frame_at (GstClockTime pts)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

/* ISO, exposure time and f-number as the element wrote them, or absent. */
struct Exposure {
  bool present;
  guint16 iso;
  guint32 exposure_us;
  guint32 f_number_x10;
};

Exposure
exposure_of (ExifData *exif)
{
  Entry iso = entry (exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS);
  Entry time = entry (exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME);
  Entry f = entry (exif, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER);
  if (!iso.present && !time.present && !f.present)
    return { false, 0, 0, 0 };
  fail_unless (iso.present && time.present && f.present,
      "only some exposure entries");
  ExifByteOrder order = exif_data_get_byte_order (exif);
  ExifRational t = exif_get_rational (time.data.data (), order);
  ExifRational n = exif_get_rational (f.data.data (), order);
  fail_unless_equals_int (t.denominator, 1000000);
  fail_unless_equals_int (n.denominator, 10);
  return { true, exif_get_short (iso.data.data (), order), t.numerator,
    n.numerator };
}

Exposure
push (GstHarness *h, GstClockTime pts)
{
  ExifPtr exif = push_and_parse (h, frame_at (pts));
  return exposure_of (exif.get ());
}

void
expect_exposure (const Exposure &e, guint16 iso, guint32 us, guint32 f,
    const char *what)
{
  fail_unless (e.present, "%s: no exposure entries", what);
  fail_unless (e.iso == iso && e.exposure_us == us && e.f_number_x10 == f,
      "%s: ISO %u, %u us, f/%u/10", what, e.iso, e.exposure_us,
      e.f_number_x10);
}

/* The clocks when the suite started, before any child was forked. */
gint64 start_wall_ns, start_monotonic_ns;

/* A test that failed while the clock was in 2040 never set it back; the
 * next one starts from the time it would be now. */
void
restore_clock ()
{
  struct timespec ts;
  clock_gettime (CLOCK_REALTIME, &ts);
  if (ts.tv_sec < (time_t) 2147483647)
    return;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  const gint64 now = start_wall_ns
      + ((gint64) ts.tv_sec * GST_SECOND + ts.tv_nsec - start_monotonic_ns);
  const struct timespec back = { (time_t) (now / GST_SECOND), (long) (now % GST_SECOND) };
  clock_settime (CLOCK_REALTIME, &back);
}

void
setup ()
{
  restore_clock ();
  dm::reset ();
}

}  // namespace

/* The module's table, frame by frame: the latest row not after the PTS,
 * ISO cut to its low 16 bits. */
GST_START_TEST (test_exposure_from_module)
{
  struct Case {
    GstClockTime pts;
    guint16 iso;
    guint32 us, f;
  };
  const Case cases[] = {
    { 0, 100, 10000, 28 },
    { 1499999 * GST_USECOND, 100, 10000, 28 },
    { 1500000 * GST_USECOND + 999, 200, 20000, 28 },
    { 2250 * GST_MSECOND, 400, 33333, 40 },
    { 10 * GST_SECOND, 100, 250, 56 },
    { 3600 * GST_SECOND, 100, 250, 56 },
  };
  GstHarness *h = new_element ();
  for (const Case &c : cases) {
    g_autofree char *what = g_strdup_printf ("PTS %" GST_TIME_FORMAT,
        GST_TIME_ARGS (c.pts));
    expect_exposure (push (h, c.pts), c.iso, c.us, c.f, what);
  }
  /* A new table applies to the next frame time of the same element. */
  fail_unless_equals_int (dm::write_values ("0 1600 18 33333\n"), 0);
  expect_exposure (push (h, 20 * GST_SECOND), 1600, 33333, 18, "new table");
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A plain element on a module nobody gave a table gets the built-in
 * series, the numbers the stand-in gives for the same frame times: from
 * the element on device 0, from the sensor-data code on device 1 (channel
 * 2). */
GST_START_TEST (test_exposure_from_series)
{
  dm::reload ();
  GstHarness *h = new_element ();
  fail_unless (exif_sensor_data_init (2));
  for (const ExposureSeriesCase &c : kExposureSeriesCases) {
    const guint16 iso = (guint16) c.words[DATACACHE_WORD_ISO];
    const guint32 us = c.words[DATACACHE_WORD_EXPOSURE_US];
    const guint32 f = c.words[DATACACHE_WORD_FNUMBER_X10];
    g_autofree char *what = g_strdup_printf ("device %d at %u.%06u", c.device,
        c.seconds, c.microseconds);
    if (c.device == 0) {
      expect_exposure (push (h, c.seconds * GST_SECOND + c.microseconds * GST_USECOND),
          iso, us, f, what);
    } else {
      const FrameTime t = { c.seconds, c.microseconds };
      SensorData d = {};
      fail_unless (exif_sensor_data_get_sensor_data (&t, 2, &d), "%s", what);
      fail_unless (d.iso_speed == iso && d.exposure_time_us == us && d.f_number_x10 == f,
          "%s: ISO %u, %u us, f/%u/10", what, d.iso_speed, d.exposure_time_us,
          d.f_number_x10);
    }
  }
  exif_sensor_data_destroy (2);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Each fault costs the exposure entries and nothing else: frames go on.
 * A query fault lasts as long as it is set; an open or registration fault
 * lasts for the elements created under it. */
GST_START_TEST (test_faults)
{
  struct Case {
    const char *what;
    void (*set) (int, int);
    int error;
    bool same_element_recovers;
  };
  const Case cases[] = {
    { "open", dm::fail_open, ENXIO, false },
    { "open, device missing", dm::fail_open, ENOENT, false },
    { "register", dm::fail_register, EIO, false },
    { "query", dm::fail_query, EIO, true },
    { "query, busy", dm::fail_query, EBUSY, true },
  };
  for (const Case &c : cases) {
    dm::reset ();
    c.set (c.error, 0);
    GstHarness *h = new_element ();
    for (int i = 0; i < 3; ++i)
      fail_if (push (h, (1 + i) * GST_SECOND).present, "%s: exposure", c.what);

    c.set (0, 0);
    Exposure after = push (h, 5 * GST_SECOND);
    fail_unless_equals_int (after.present, c.same_element_recovers);
    gst_harness_teardown (h);

    h = new_element ();
    expect_exposure (push (h, 5 * GST_SECOND), 400, 33333, 40, c.what);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* The device goes away while an element holds it open: frames are still
 * pushed, without exposure. Once the element is gone the module can be
 * unloaded; after it is loaded again, a new element gets exposure. */
GST_START_TEST (test_device_removed_under_element)
{
  GstHarness *h = new_element ();
  expect_exposure (push (h, GST_SECOND), 100, 10000, 28, "before");
  dm::remove_device (0);
  for (int i = 0; i < 5; ++i)
    fail_if (push (h, (2 + i) * GST_SECOND).present, "exposure from a removed device");
  /* A repeated frame time is not asked again, and still gets nothing. */
  fail_if (push (h, 6 * GST_SECOND).present);
  gst_harness_teardown (h);

  /* Back without the module reloaded: a new element only. */
  dm::restore_device (0);
  h = new_element ();
  expect_exposure (push (h, 3 * GST_SECOND), 400, 33333, 40, "device back");
  dm::remove_device (0);
  fail_if (push (h, 4 * GST_SECOND).present);
  gst_harness_teardown (h);

  dm::reload ();
  dm::reset ();
  h = new_element ();
  expect_exposure (push (h, 10 * GST_SECOND), 100, 250, 56, "after reload");
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The sensor-data code on both devices: channel 2 is the second node. */
GST_START_TEST (test_sensor_channels)
{
  fail_unless_equals_int (dm::write_values ("0 100 28 10000 1\n"), 0);
  fail_unless (exif_sensor_data_init (0));
  fail_unless (exif_sensor_data_init (2));
  const FrameTime t = { 7, 0 };
  SensorData a = {}, b = {};
  fail_unless (exif_sensor_data_get_sensor_data (&t, 0, &a));
  fail_unless (exif_sensor_data_get_sensor_data (&t, 2, &b));
  fail_unless_equals_int (a.exposure_time_us, 10000);
  fail_unless_equals_int (b.iso_speed, 100);

  /* Only device 1 fails; channel 0 (device 0) still answers. */
  dm::fail_query (0, EIO);
  const FrameTime u = { 8, 0 };
  fail_unless (exif_sensor_data_get_sensor_data (&u, 0, &a));
  fail_if (exif_sensor_data_get_sensor_data (&u, 2, &b));
  exif_sensor_data_destroy (2);
  exif_sensor_data_destroy (0);
}
GST_END_TEST;

namespace {

/* The wall clock in nanoseconds, as the camera's application takes it.
 * Not g_get_real_time (): Debian 12's armhf GLib has a 32-bit time_t, so
 * past 2038 it cannot read the clock this kernel keeps. */
guint64
wall_clock_ns ()
{
  struct timespec ts;
  fail_unless_equals_int (clock_gettime (CLOCK_REALTIME, &ts), 0);
  return (guint64) ts.tv_sec * GST_SECOND + (guint64) ts.tv_nsec;
}

/* 2040-02-29 12:34:56.789 UTC */
constexpr gint64 k2040 = 2214131696;

/* Sets the system clock to k2040 for the life of the object. */
class ClockIn2040 {
public:
  ClockIn2040 ()
  {
    g_setenv ("TZ", "UTC0", TRUE);
    tzset ();
    was_ = wall_clock_ns ();
    const struct timespec when = { (time_t) k2040, 789000000 };
    fail_unless (clock_settime (CLOCK_REALTIME, &when) == 0,
        "setting the clock to 2040: %s", g_strerror (errno));
  }
  ~ClockIn2040 ()
  {
    const struct timespec back = { (time_t) (was_ / GST_SECOND) + 1, 0 };
    clock_settime (CLOCK_REALTIME, &back);
  }
  ClockIn2040 (const ClockIn2040 &) = delete;
  ClockIn2040 &operator= (const ClockIn2040 &) = delete;

private:
  guint64 was_;
};

void
expect_2040 (ExifData *exif)
{
  /* Within the minute the clock was set to. */
  Entry date = entry (exif, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
  fail_unless (date.present && date.data.size () == 20);
  const std::string text (date.data.begin (), date.data.end () - 1);
  fail_unless (g_str_has_prefix (text.c_str (), "2040:02:29 12:3"),
      "capture time %s", text.c_str ());
}

}  // namespace

/* The system clock of the 32-bit kernel set past 2038, and a frame stamped
 * from it. */
GST_START_TEST (test_capture_time_2040)
{
  ClockIn2040 clock;
  GstHarness *h = new_element ();
  GstBuffer *buffer = frame_at (GST_SECOND);
  const guint64 now_ns = wall_clock_ns ();
  fail_unless (now_ns / GST_SECOND >= (guint64) k2040
      && now_ns / GST_SECOND < (guint64) k2040 + 60,
      "clock reads %" G_GUINT64_FORMAT, now_ns / GST_SECOND);
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  gst_buffer_add_reference_timestamp_meta (buffer, utc, now_ns, GST_CLOCK_TIME_NONE);
  ExifPtr exif = push_and_parse (h, buffer);
  expect_2040 (exif.get ());
  expect_exposure (exposure_of (exif.get ()), 100, 10000, 28, "in 2040");
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The same, dated from the pipeline clock instead of a meta: the element
 * reads the real-time clock itself. */
GST_START_TEST (test_capture_time_from_clock_2040)
{
  ClockIn2040 clock;
  GstHarness *h = new_element ();
  gst_harness_use_systemclock (h);
  g_object_set (h->element, "capture-time-from-clock", TRUE, NULL);
  g_autoptr (GstClock) pipeline_clock = gst_element_get_clock (h->element);
  fail_unless (pipeline_clock != nullptr);
  const GstClockTime now = gst_clock_get_time (pipeline_clock)
      - gst_element_get_base_time (h->element);
  ExifPtr exif = push_and_parse (h, frame_at (now));
  expect_2040 (exif.get ());
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The camera's own application, on this kernel, in 2040: the capture time
 * it prints and the one in its files. EXIFMUX_CAMERA names the program,
 * EXIFMUX_CAMERA_PLUGINS the folder of the stock plugins it needs. */
GST_START_TEST (test_camera_application_2040)
{
  const char *camera = g_getenv ("EXIFMUX_CAMERA");
  const char *stock = g_getenv ("EXIFMUX_CAMERA_PLUGINS");
  const char *plugin = g_getenv ("EXIFMUX_PLUGIN");
  fail_unless (camera && stock && plugin,
      "EXIFMUX_CAMERA, EXIFMUX_CAMERA_PLUGINS and EXIFMUX_PLUGIN must be set");
  g_autofree char *plugin_dir = g_path_get_dirname (plugin);
  g_autofree char *out = g_dir_make_tmp ("camera-XXXXXX", nullptr);
  fail_unless (out != nullptr);

  ClockIn2040 clock;
  char **env = g_get_environ ();
  env = g_environ_setenv (env, "GST_PLUGIN_SYSTEM_PATH_1_0", stock, TRUE);
  env = g_environ_setenv (env, "GST_PLUGIN_PATH_1_0", plugin_dir, TRUE);
  env = g_environ_setenv (env, "GST_REGISTRY_1_0", "/tmp/camera-registry.bin", TRUE);
  const char *argv[] = { camera, "-n", "2", "-r", "160x120", "-o", out, nullptr };
  g_autofree char *output = nullptr;
  g_autofree char *errors = nullptr;
  int status = 0;
  GError *error = nullptr;
  fail_unless (g_spawn_sync (nullptr, (char **) argv, env, G_SPAWN_DEFAULT,
      nullptr, nullptr, &output, &errors, &status, &error),
      "%s", error ? error->message : "");
  g_strfreev (env);
  fail_unless (g_spawn_check_wait_status (status, nullptr),
      "the camera failed:\n%s%s", output, errors);
  fail_unless (strstr (output, "frame-00000.jpg") != nullptr
      && strstr (output, "captured 2040-02-29 12:3") != nullptr,
      "the camera printed:\n%s", output);

  g_autofree char *path = g_build_filename (out, "frame-00000.jpg", nullptr);
  /* Not g_file_get_contents (): its fstat fails on a file written in 2040
   * where GLib has a 32-bit time_t. */
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  fail_unless (fd >= 0, "%s: %s; the camera printed:\n%s", path,
      g_strerror (errno), output);
  Bytes bytes;
  guint8 block[4096];
  ssize_t n;
  while ((n = read (fd, block, sizeof block)) > 0)
    bytes.insert (bytes.end (), block, block + n);
  close (fd);
  ExifPtr exif = parse_exif (app1_payload (bytes));
  expect_2040 (exif.get ());
  fail_unless (exposure_of (exif.get ()).present, "no exposure in the file");
}
GST_END_TEST;

static Suite *
device_element_suite (void)
{
  Suite *s = suite_create ("device_element");
  TCase *tc = tcase_create ("kernel");
  tcase_add_checked_fixture (tc, setup, nullptr);
  tcase_set_timeout (tc, 120);
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_exposure_from_module);
  tcase_add_test (tc, test_exposure_from_series);
  tcase_add_test (tc, test_faults);
  tcase_add_test (tc, test_device_removed_under_element);
  tcase_add_test (tc, test_sensor_channels);
  tcase_add_test (tc, test_capture_time_2040);
  tcase_add_test (tc, test_capture_time_from_clock_2040);
  tcase_add_test (tc, test_camera_application_2040);
  return s;
}

/* Only a system with the module loaded can run these. */
int
main (int argc, char **argv)
{
  gst_check_init (&argc, &argv);
  if (!dm::loaded ()) {
    g_print ("device_element: the datacache module is not loaded, skipped\n");
    return 77;
  }
  struct timespec ts;
  clock_gettime (CLOCK_REALTIME, &ts);
  start_wall_ns = (gint64) ts.tv_sec * GST_SECOND + ts.tv_nsec;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  start_monotonic_ns = (gint64) ts.tv_sec * GST_SECOND + ts.tv_nsec;
  return gst_check_run_suite (device_element_suite (), "device_element", __FILE__);
}
