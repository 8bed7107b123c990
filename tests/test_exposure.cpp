/* Exposure entries of each frame, from the data-cache stand-in, and the
 * element's share of the sensor channels. Each test runs in a child of its
 * own (CK_FORK), so channels and the stand-in's record start fresh. */
#include "test_util.h"

#include "datacache_standin.h"
#include "exif_sensor_data.h"
#include "sensor_data_common.h"

#include <libexif/exif-utils.h>

#include <atomic>
#include <cmath>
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

/* The APEX values of the driver's exposure: ShutterSpeedValue =
 * -log2 (seconds) and ApertureValue = 2 log2 (f-number), from the numbers
 * written in the same frame, with the very bytes that the capturing tags
 * of the same values give (none for 0 s or below f/1). */
GST_START_TEST (test_exposure_apex_values)
{
  struct Case {
    uint32_t exposure_us, f_x10;
    bool shutter, aperture;
  };
  const Case cases[] = {
    { 8000, 28, true, true }, { 1000000, 10, true, true }, { 250, 56, true, true },
    { 2000000, 9, true, false },   /* Tv -1, f/0.9 */
    { 1, 14, true, true }, { 0, 0, false, false }, { 0, 220, false, true },
    { 30000000, 160, true, true },
  };
  GstClockTime pts = GST_SECOND;
  for (const Case &c : cases) {
    answer_with (0, 100, c.f_x10, c.exposure_us);
    GstHarness *h = new_harness ();
    /* A new frame time each time: nothing is answered from memory. */
    pts += GST_MSECOND;
    ExifPtr driver = push_and_parse (h, frame_at (pts));
    gst_harness_teardown (h);

    /* The same values as tags, on a frame that asks the driver nothing. */
    h = new_harness ();
    gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
        "capturing-shutter-speed", (gint) c.exposure_us, 1000000,
        "capturing-focal-ratio", c.f_x10 / 10.0, NULL);
    ExifPtr tags = push_and_parse (h, frame_at (GST_CLOCK_TIME_NONE));
    gst_harness_teardown (h);

    const struct {
      int tag;
      bool present;
      ExifFormat format;
      double value;
    } apex[] = {
      { EXIF_TAG_SHUTTER_SPEED_VALUE, c.shutter, EXIF_FORMAT_SRATIONAL,
        -log2 (c.exposure_us / 1e6) },
      { EXIF_TAG_APERTURE_VALUE, c.aperture, EXIF_FORMAT_RATIONAL,
        2 * log2 (c.f_x10 / 10.0) },
    };
    for (const auto &a : apex) {
      const Entry e = entry (driver.get (), EXIF_IFD_EXIF, a.tag);
      const Entry t = entry (tags.get (), EXIF_IFD_EXIF, a.tag);
      fail_unless (e.present == a.present, "%u us f/%u: 0x%04x", c.exposure_us, c.f_x10, a.tag);
      fail_unless (t.present == a.present);
      if (!e.present)
        continue;
      fail_unless_equals_int (e.format, a.format);
      fail_unless_equals_int (e.components, 1);
      double got;
      if (e.format == EXIF_FORMAT_SRATIONAL) {
        const ExifSRational r = exif_get_srational (e.data.data (), EXIF_BYTE_ORDER_INTEL);
        got = (double) r.numerator / r.denominator;
      } else {
        const ExifRational r = exif_get_rational (e.data.data (), EXIF_BYTE_ORDER_INTEL);
        got = (double) r.numerator / r.denominator;
      }
      fail_unless (fabs (got - a.value) < 1e-6, "%u us f/%u: 0x%04x is %g, not %g",
          c.exposure_us, c.f_x10, a.tag, got, a.value);
      fail_unless (e.data == t.data, "%u us f/%u: 0x%04x not the tag path's bytes",
          c.exposure_us, c.f_x10, a.tag);
    }
  }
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

unsigned
opens (int device)
{
  return datacache_standin_count (DATACACHE_STANDIN_OPEN, device);
}

/* `channel` moves the element's one reference: each valid channel gives
 * exposure from its own device and keeps exactly that device open; a
 * channel that does not exist gets the module's precondition message and
 * no exposure while the reference held stays held; setting the channel
 * held opens nothing. */
GST_START_TEST (test_channel_property)
{
  answer_with (0, 200, 40, 1000);
  GstHarness *h = new_harness ();
  GstBus *bus = attach_bus (h);
  const struct Step {
    guint channel;
    bool exposure;
    unsigned open0, open1;    /* descriptors open afterwards, per device */
    unsigned opens0, opens1;  /* opens so far, per device */
    bool warns;               /* said once, when set */
  } steps[] = {
    { 1, true, 1, 0, 1, 0, false },   /* the creation's channel, set again */
    { 2, true, 0, 1, 1, 1, false },
    { 0, true, 1, 0, 2, 1, false },
    { 3, false, 1, 0, 2, 1, true },
    { 3, false, 1, 0, 2, 1, false },  /* the same value again */
    { 0, true, 1, 0, 2, 1, false },   /* still held */
    { 4294967295u, false, 1, 0, 2, 1, true },
    { 1, true, 1, 0, 3, 1, false },   /* channel 1 has a registration of its own */
    { 2, true, 0, 1, 3, 2, false },
    { 2, true, 0, 1, 3, 2, false },
  };
  GstClockTime pts = GST_SECOND;
  for (const Step &s : steps) {
    DebugCapture debug (GST_LEVEL_LOG);
    g_object_set (h->element, "channel", s.channel, NULL);
    guint got;
    g_object_get (h->element, "channel", &got, NULL);
    fail_unless_equals_int (got, s.channel);
    g_autofree gchar *number = g_strdup_printf ("%u", s.channel);
    const std::vector<std::string> posted = pop_warnings (bus);
    fail_unless_equals_int (posted.size (), s.warns ? 1 : 0);
    /* The debug log has the warning's text and its debug text. */
    const std::vector<std::string> logged = debug.find (GST_LEVEL_WARNING);
    fail_unless_equals_int (logged.size (), s.warns ? 2 : 0);
    if (s.warns) {
      fail_unless (contains_all (posted[0], { "channel", number, "does not exist",
          "0, 1 or 2" }), "%s", posted[0].c_str ());
      const std::string text = std::string ("warning: Sensor channel ") + number
          + " does not exist: frames get no exposure entries";
      const std::string why = std::string ("warning: channel must be 0, 1 or 2; ") + number
          + " was set";
      fail_unless (logged[0] == text, "%s", logged[0].c_str ());
      fail_unless (logged[1] == why, "%s", logged[1].c_str ());
    }

    /* Frames say nothing about it, at any level, nor through GLib. */
    debug.clear ();
    LogCapture log;
    for (int i = 0; i < 3; i++) {
      ExifPtr exif = push_and_parse (h, frame_at (pts += GST_SECOND));
      fail_unless (has_exposure (exif.get ()) == s.exposure, "channel %u", s.channel);
    }
    log.expect_none ();
    if (!s.exposure)
      for (GstDebugLevel level : { GST_LEVEL_WARNING, GST_LEVEL_INFO, GST_LEVEL_DEBUG,
               GST_LEVEL_LOG })
        for (const std::string &m : debug.find (level))
          fail_if (contains_all (m, { "channel" }) || contains_all (m, { "sensor" }),
              "frame on channel %u logs: %s", s.channel, m.c_str ());
    fail_unless (pop_warnings (bus).empty ());
    fail_unless_equals_int (datacache_standin_open_descriptors (0), s.open0);
    fail_unless_equals_int (datacache_standin_open_descriptors (1), s.open1);
    fail_unless_equals_int (opens (0), s.opens0);
    fail_unless_equals_int (opens (1), s.opens1);
  }
  gst_element_set_bus (h->element, nullptr);
  gst_object_unref (bus);
  gst_harness_teardown (h);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

/* A channel that does not exist, set as gst-launch sets it, before the
 * element has a bus ("-1" wraps to 4294967295): with criticals and
 * warnings fatal, the pipeline runs to its end with every frame written,
 * none with exposure, and the bus carries one warning. */
GST_START_TEST (test_channel_outside_in_pipeline)
{
  register_element ();
  const struct {
    const char *setting;
    guint channel;
  } cases[] = { { "3", 3 }, { "-1", 4294967295u } };
  for (const auto &c : cases) {
    g_autofree gchar *launch = g_strdup_printf ("videotestsrc num-buffers=30 ! "
        "video/x-raw,width=64,height=48 ! jpegenc ! exifmux name=m channel=%s ! "
        "fakesink name=out signal-handoffs=true", c.setting);
    FatalLaunch pipeline (launch);
    guint channel = 0;
    g_object_get (pipeline.element ("m"), "channel", &channel, NULL);
    fail_unless_equals_uint64 (channel, c.channel);
    struct Seen {
      int frames = 0, with_exposure = 0;
    } seen;
    const std::vector<std::string> warnings = pipeline.run ([&seen] (GstBuffer *buffer) {
      seen.frames++;
      ExifPtr exif = parse_exif (app1_payload (buffer_bytes (buffer)));
      if (has_exposure (exif.get ()))
        seen.with_exposure++;
    });

    fail_unless_equals_int (seen.frames, 30);
    fail_unless_equals_int (seen.with_exposure, 0);
    g_autofree gchar *number = g_strdup_printf ("%u", c.channel);
    int about_channel = 0;
    for (const std::string &w : warnings)
      if (contains_all (w, { "channel", number, "does not exist" }))
        about_channel++;
    fail_unless_equals_int (about_channel, 1);
  }
}
GST_END_TEST;

/* Elements share a channel's device: one moving away, or going, leaves it
 * open for the others, and a channel shared again is not opened again. */
GST_START_TEST (test_elements_share_channels)
{
  answer_with (0, 200, 40, 1000);
  register_element ();
  GstHarness *a = new_harness ();
  GstHarness *b = new_harness ();
  fail_unless_equals_int (opens (0), 1);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_REGISTER, -1), 1);

  g_object_set (a->element, "channel", 2, NULL);
  fail_unless (has_exposure (push_and_parse (b, frame_at (GST_SECOND)).get ()));
  fail_unless (has_exposure (push_and_parse (a, frame_at (GST_SECOND)).get ()));
  g_object_set (b->element, "channel", 2, NULL);
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 0);
  fail_unless_equals_int (opens (1), 1);

  g_object_set (a->element, "channel", 7, NULL);  /* a keeps holding 2 */
  gst_harness_teardown (b);
  fail_unless_equals_int (datacache_standin_open_descriptors (1), 1);
  g_object_set (a->element, "channel", 2, NULL);
  fail_unless (has_exposure (push_and_parse (a, frame_at (2 * GST_SECOND)).get ()));
  fail_unless_equals_int (opens (1), 1);
  gst_harness_teardown (a);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_CLOSE, -1),
      opens (-1));
}
GST_END_TEST;

/* A channel whose device is missing leaves the element holding nothing:
 * the old channel is released all the same, and a later switch to a
 * working channel takes a reference again. */
GST_START_TEST (test_channel_device_missing)
{
  answer_with (0, 200, 40, 1000);
  GstHarness *other = new_harness ();  /* keeps channel 1 open throughout */
  GstHarness *h = new_harness ();
  datacache_standin_remove_device (1);
  g_object_set (h->element, "channel", 2, NULL);
  fail_if (has_exposure (push_and_parse (h, frame_at (GST_SECOND)).get ()));
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 1);

  datacache_standin_restore_device (1);
  g_object_set (h->element, "channel", 2, NULL);  /* not held, so acquired now */
  fail_unless (has_exposure (push_and_parse (h, frame_at (2 * GST_SECOND)).get ()));
  fail_unless_equals_int (datacache_standin_open_descriptors (1), 1);
  gst_harness_teardown (h);
  fail_unless_equals_int (datacache_standin_open_descriptors (1), 0);
  fail_unless (has_exposure (push_and_parse (other, frame_at (3 * GST_SECOND)).get ()));
  gst_harness_teardown (other);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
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

/* Two elements stream, one on each device to begin with, while a third
 * thread keeps moving both over all three channels. Every frame is whole,
 * with all exposure entries or none; afterwards the channels held from
 * outside are still held, once each, and nothing else is open. */
GST_START_TEST (test_switching_while_streaming)
{
  answer_with (0, 200, 40, 1000);
  register_element ();
  fail_unless (exif_sensor_data_init (0));
  fail_unless (exif_sensor_data_init (2));
  GstHarness *elements[2] = { new_harness (), new_harness () };
  g_object_set (elements[1]->element, "channel", 2, NULL);

  std::atomic<bool> stop { false };
  std::atomic<guint> incomplete { 0 }, with_exposure { 0 };
  std::vector<std::thread> threads;
  for (guint e = 0; e < 2; e++)
    threads.emplace_back ([&, e] {
      GstHarness *h = elements[e];
      for (guint i = 0; i < 400; i++) {
        fail_unless_equals_int (gst_harness_push (h, frame_at ((i + 1) * GST_MSECOND)),
            GST_FLOW_OK);
        GstBuffer *out = gst_harness_pull (h);
        const Bytes bytes = buffer_bytes (out);
        gst_buffer_unref (out);
        ExifPtr exif (exif_data_new_from_data (bytes.data () + 24,
            (unsigned) ((gsize) bytes[22] << 8 | bytes[23]) - 2));
        unsigned present = 0;
        for (int tag : { EXIF_TAG_ISO_SPEED_RATINGS, EXIF_TAG_EXPOSURE_TIME, EXIF_TAG_FNUMBER })
          present += entry (exif.get (), EXIF_IFD_EXIF, tag).present;
        if (present != 0 && present != 3)
          incomplete++;
        if (present == 3)
          with_exposure++;
      }
    });
  std::thread switcher ([&] {
    for (guint i = 0; !stop && i < 3000; i++) {
      g_object_set (elements[i % 2]->element, "channel", (i / 2 + 2 * (i % 2)) % 3, NULL);
      std::this_thread::yield ();
    }
  });
  for (std::thread &t : threads)
    t.join ();
  stop = true;
  switcher.join ();

  fail_unless_equals_int (incomplete.load (), 0);
  fail_unless (with_exposure.load () > 0);
  for (GstHarness *h : elements)
    gst_harness_teardown (h);
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 1);
  fail_unless_equals_int (datacache_standin_open_descriptors (1), 1);
  exif_sensor_data_destroy (0);
  exif_sensor_data_destroy (2);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  fail_unless_equals_int (opens (-1), datacache_standin_count (DATACACHE_STANDIN_CLOSE, -1));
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
  tcase_add_test (tc, test_exposure_apex_values);
  tcase_add_test (tc, test_frame_time_key);
  tcase_add_test (tc, test_one_query_per_new_frame_time);
  tcase_add_test (tc, test_channel_property);
  tcase_add_test (tc, test_channel_outside_in_pipeline);
  tcase_add_test (tc, test_elements_share_channels);
  tcase_add_test (tc, test_channel_device_missing);
  tcase_add_test (tc, test_driver_failures);
  tcase_add_test (tc, test_concurrent_elements);
  tcase_add_test (tc, test_switching_while_streaming);
  return s;
}

GST_CHECK_MAIN (exposure);
