/* Driver faults through the data-cache stand-in: a device missing at
 * start, a registration refused, queries failing, the device going away
 * and coming back. Frames keep flowing through every one of them, with
 * the same EXIF content; only the exposure entries come and go. Each test
 * runs in a child of its own (CK_FORK): channels and stand-in are fresh. */
#include "test_util.h"

#include "datacache_standin.h"
#include "sensor_data_common.h"

#include <libexif/exif-utils.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>
#include <tuple>

using namespace test;

namespace {

const int kExposureTags[] = {
  EXIF_TAG_ISO_SPEED_RATINGS, EXIF_TAG_EXPOSURE_TIME, EXIF_TAG_FNUMBER,
};
/* The APEX values of the driver's exposure time and f-number. */
const int kApexTags[] = { EXIF_TAG_SHUTTER_SPEED_VALUE, EXIF_TAG_APERTURE_VALUE };

bool
is_exposure_tag (int tag)
{
  for (int t : kExposureTags)
    if (t == tag)
      return true;
  for (int t : kApexTags)
    if (t == tag)
      return true;
  return false;
}

/* Every entry but the exposure ones: (IFD, tag) -> format and bytes. */
using Content = std::map<std::pair<int, int>, std::pair<int, Bytes>>;

Content
content_without_exposure (ExifData *exif)
{
  Content c;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++)
    for (int tag : ifd_tags (exif, (ExifIfd) ifd))
      if (!(ifd == EXIF_IFD_EXIF && is_exposure_tag (tag))) {
        const Entry e = entry (exif, (ExifIfd) ifd, tag);
        c[{ ifd, tag }] = { e.format, e.data };
      }
  return c;
}

/* What the stand-in answers on device 0 (channel 1) for this frame time. */
Bytes
expected_exposure (GstClockTime pts, int tag)
{
  const guint64 us = pts / 1000;
  uint32_t words[4];
  fail_unless_equals_int (datacache_standin_reply_for (0, (uint32_t) (us / 1000000),
      (uint32_t) (us % 1000000), words), 0);
  switch (tag) {
    case EXIF_TAG_ISO_SPEED_RATINGS:
      return le16 ((guint16) (words[1] & 0xFFFF));
    case EXIF_TAG_EXPOSURE_TIME:
      return rationals ({ { words[3], 1000000 } });
    default:
      return rationals ({ { words[2], 10 } });
  }
}

/* The APEX value that the stand-in's answer for this frame time gives,
 * or NAN when it gives none (0 s, below f/1). */
double
expected_apex (GstClockTime pts, int tag)
{
  const guint64 us = pts / 1000;
  uint32_t words[4];
  fail_unless_equals_int (datacache_standin_reply_for (0, (uint32_t) (us / 1000000),
      (uint32_t) (us % 1000000), words), 0);
  if (tag == EXIF_TAG_SHUTTER_SPEED_VALUE)
    return words[3] ? -log2 (words[3] / 1e6) : NAN;
  return words[2] >= 10 ? 2 * log2 (words[2] / 10.0) : NAN;
}

/* An entry's one (signed) rational as a double. */
double
rational_value (const Entry &e)
{
  if (e.format == EXIF_FORMAT_SRATIONAL) {
    const ExifSRational r = exif_get_srational (e.data.data (), EXIF_BYTE_ORDER_INTEL);
    return (double) r.numerator / r.denominator;
  }
  const ExifRational r = exif_get_rational (e.data.data (), EXIF_BYTE_ORDER_INTEL);
  return (double) r.numerator / r.denominator;
}

/* A step of a scenario. Elements live in numbered slots. */
struct Step {
  enum Kind { CREATE, DROP, ACT, FRAME, RESTART, CHANNEL, SAID } kind;
  int slot = 0;
  /* FRAME: whether the entries are expected (-1: either), how many frames */
  int exposure = 0;
  std::function<void ()> act = nullptr;
  int count = 1;
  /* SAID: the slot's bus warnings since the last SAID (`count`), each with
   * all of `words`, and its "answers again" lines (`exposure`) */
  std::vector<const char *> words = {};
};

Step create (int slot) { return { Step::CREATE, slot }; }
Step drop (int slot) { return { Step::DROP, slot }; }
Step frame (int slot, bool exposure) { return { Step::FRAME, slot, exposure }; }
Step frames (int slot, int n, int exposure) { return { Step::FRAME, slot, exposure, nullptr, n }; }
Step act (std::function<void ()> f) { return { Step::ACT, 0, false, std::move (f) }; }
/* Through READY and back to PLAYING, as an application restarts. */
Step restart (int slot) { return { Step::RESTART, slot }; }
Step channel (int slot, int number) { return { Step::CHANNEL, slot, 0, nullptr, number }; }
Step said (int slot, int warnings, std::vector<const char *> words = {}, int again = 0)
{
  return { Step::SAID, slot, again, nullptr, warnings, std::move (words) };
}

struct Scenario {
  const char *name;
  std::vector<Step> steps;
};

/* The element's messages from one slot: its debug log lines at `level`
 * with all of `words`. */
size_t
lines_of (const DebugCapture &debug, GstHarness *h, GstDebugLevel level,
    const std::vector<const char *> &words)
{
  size_t n = 0;
  for (const std::string &line : debug.find (level, words, GST_OBJECT_NAME (h->element)))
    n += !line.empty ();
  return n;
}

void
run (const Scenario &s)
{
  LogCapture log;
  DebugCapture debug (GST_LEVEL_INFO);
  GstHarness *slots[3] = {};
  GstBus *buses[3] = {};
  size_t warned[3] = {}, again[3] = {};  /* debug log lines already counted */
  std::unique_ptr<Content> baseline;
  GstClockTime pts = GST_SECOND;
  int n = 0;

  for (const Step &step : s.steps) {
    n++;
    GstHarness *h = slots[step.slot];
    switch (step.kind) {
      case Step::CREATE:
        slots[step.slot] = new_harness ();
        buses[step.slot] = attach_bus (slots[step.slot]);
        warned[step.slot] = again[step.slot] = 0;
        break;
      case Step::DROP:
        gst_element_set_bus (h->element, nullptr);
        gst_object_unref (buses[step.slot]);
        gst_harness_teardown (h);
        slots[step.slot] = nullptr;
        break;
      case Step::ACT:
        step.act ();
        break;
      case Step::RESTART:
        fail_unless_equals_int (gst_element_set_state (h->element, GST_STATE_READY),
            GST_STATE_CHANGE_SUCCESS);
        fail_unless_equals_int (gst_element_set_state (h->element, GST_STATE_PLAYING),
            GST_STATE_CHANGE_SUCCESS);
        break;
      case Step::CHANNEL:
        g_object_set (h->element, "channel", (guint) step.count, NULL);
        break;
      case Step::SAID: {
        /* Each warning on the bus is two WARNING lines in the debug log, as
         * GST_ELEMENT_WARNING writes them: its text and its debug text. */
        const std::vector<std::string> posted = pop_warnings (buses[step.slot]);
        fail_unless_equals_int (posted.size (), step.count);
        for (const std::string &w : posted)
          for (const char *word : step.words)
            fail_unless (w.find (word) != std::string::npos, "%s, step %d: '%s' lacks '%s'",
                s.name, n, w.c_str (), word);
        const size_t warnings = lines_of (debug, h, GST_LEVEL_WARNING, {});
        fail_unless_equals_int (warnings - warned[step.slot], 2 * step.count);
        warned[step.slot] = warnings;
        const size_t answers = lines_of (debug, h, GST_LEVEL_INFO, { "answers again" });
        fail_unless_equals_int (answers - again[step.slot], step.exposure);
        again[step.slot] = answers;
        break;
      }
      case Step::FRAME:
       for (int i = 0; i < step.count; i++) {
        /* A new frame time each time: nothing is answered from memory. */
        pts += 40 * GST_MSECOND;
        const Bytes in = jpeg_bytes ();
        GstBuffer *buffer = buffer_from (in);
        GST_BUFFER_PTS (buffer) = pts;
        fail_unless_equals_int (gst_harness_push (slots[step.slot], buffer), GST_FLOW_OK);
        GstBuffer *out = gst_harness_pull (slots[step.slot]);
        fail_unless (out != nullptr, "%s, step %d: no frame", s.name, n);
        fail_unless_equals_uint64 (GST_BUFFER_PTS (out), pts);
        const Bytes got = buffer_bytes (out);
        gst_buffer_unref (out);
        ExifPtr exif = parse_exif (app1_payload (got));
        const gsize segment = got.size () - in.size ();
        fail_unless (std::equal (in.begin () + 20, in.end (), got.begin () + 20 + segment),
            "%s, step %d: image changed", s.name, n);

        for (int tag : kExposureTags) {
          const Entry e = entry (exif.get (), EXIF_IFD_EXIF, tag);
          fail_unless (step.exposure < 0 || e.present == (step.exposure == 1),
              "%s, step %d: exposure tag 0x%04x %s", s.name, n, tag,
              step.exposure ? "missing" : "present");
          if (e.present)
            fail_unless (e.data == expected_exposure (pts, tag),
                "%s, step %d: tag 0x%04x is not the driver's value", s.name, n, tag);
        }
        for (int tag : kApexTags) {
          const Entry e = entry (exif.get (), EXIF_IFD_EXIF, tag);
          /* Either: as the exposure entries came. */
          const bool exposure = step.exposure < 0
              ? entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME).present
              : step.exposure == 1;
          const double apex = exposure ? expected_apex (pts, tag) : NAN;
          fail_unless (e.present == !std::isnan (apex), "%s, step %d: APEX tag 0x%04x %s",
              s.name, n, tag, e.present ? "present" : "missing");
          if (e.present)
            fail_unless (fabs (rational_value (e) - apex) < 1e-6,
                "%s, step %d: tag 0x%04x is %g, not %g", s.name, n, tag,
                rational_value (e), apex);
        }
        Content c = content_without_exposure (exif.get ());
        if (!baseline)
          baseline = std::make_unique<Content> (c);
        fail_unless (c == *baseline, "%s, step %d: content besides exposure changed",
            s.name, n);
       }
       break;
    }
  }
  for (int i = 0; i < 3; i++)
    if (slots[i]) {
      gst_element_set_bus (slots[i]->element, nullptr);
      gst_object_unref (buses[i]);
      gst_harness_teardown (slots[i]);
    }
  datacache_standin_clear_faults ();
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  /* The element says faults on the bus and in its debug log, never
   * through GLib. */
  log.expect_none ();
}

/* Device 0 serves channel 1, the one every element acquires. */
void remove0 () { datacache_standin_remove_device (0); }
void restore0 () { datacache_standin_restore_device (0); }

const Scenario kAcquisitionFaults[] = {
  { "device missing at start", {
      act (remove0), create (0), frame (0, false),
      /* Back, but nobody has opened it yet. */
      act (restore0), frame (0, false),
      /* The next acquisition opens it, for every element of the channel. */
      create (1), frame (1, true), frame (0, true),
      /* The element that never got a reference must not drop another's. */
      drop (0), frame (1, true), drop (1) } },
  { "registration refused", {
      act ([] { datacache_standin_fail_register (0, EPERM); }),
      create (0), frame (0, false),
      act ([] { datacache_standin_fail_register (0, 0); }), frame (0, false),
      create (1), frame (1, true), frame (0, true),
      drop (0), frame (1, true), drop (1) } },
  { "open refused with EACCES", {
      act ([] { datacache_standin_fail_open (0, EACCES); }),
      create (0), create (1), frame (0, false), frame (1, false),
      act ([] { datacache_standin_fail_open (0, 0); }),
      create (2), frame (2, true), drop (1), drop (0), frame (2, true), drop (2) } },
};

const Scenario kStreamingFaults[] = {
  { "all queries fail for a while", {
      create (0), frame (0, true),
      act ([] { datacache_standin_fail_queries (1, EIO); }),
      frame (0, false), frame (0, false),
      act ([] { datacache_standin_fail_queries (0, 0); }),
      frame (0, true), drop (0) } },
  { "every third query fails", {
      create (0), frame (0, true),
      act ([] { datacache_standin_fail_queries (3, ETIMEDOUT); }),
      frame (0, true), frame (0, true), frame (0, false),
      frame (0, true), frame (0, true), frame (0, false), drop (0) } },
  { "device goes away and comes back", {
      create (0), frame (0, true), act (remove0), frame (0, false), frame (0, false),
      act (restore0), frame (0, true), drop (0) } },
  { "device goes away under two elements", {
      create (0), create (1), frame (0, true), act (remove0),
      frame (0, false), frame (1, false), drop (0), frame (1, false),
      act (restore0), frame (1, true), drop (1) } },
  { "elements come and go while the device is away", {
      create (0), frame (0, true), act (remove0),
      drop (0),                    /* closes the device, although it is gone */
      create (1), frame (1, false), act (restore0), frame (1, false),
      create (2), frame (2, true), frame (1, true),
      drop (1), frame (2, true), drop (2) } },
};

/* What an operator sees: each fault once per element, on its bus and as a
 * WARNING in the debug log, naming the device and the errno; the device
 * answering again once it has for a while, in an INFO line; and a fault
 * after that once more. */
const char *const kDevice0 = "/dev/datacache0";
const Scenario kReports[] = {
  { "30 frames without the device", {
      act (remove0), create (0), frames (0, 30, false),
      said (0, 1, { kDevice0, "cannot be opened", "No such file or directory" }),
      frames (0, 30, false), said (0, 0) } },
  { "open refused", {
      act ([] { datacache_standin_fail_open (0, EACCES); }), create (0), frames (0, 5, false),
      said (0, 1, { kDevice0, "cannot be opened", "Permission denied" }) } },
  { "registration refused", {
      act ([] { datacache_standin_fail_register (0, EPERM); }), create (0),
      frames (0, 5, false),
      said (0, 1, { kDevice0, "refused the registration", "Operation not permitted" }) } },
  { "queries fail, answer again, fail again", {
      create (0), frames (0, 3, true), said (0, 0),
      act ([] { datacache_standin_fail_queries (1, EIO); }), frames (0, 10, false),
      said (0, 1, { kDevice0, "does not answer queries", "Input/output error",
          "channel 1" }),
      act ([] { datacache_standin_fail_queries (0, 0); }), frames (0, 29, true),
      said (0, 0, {}, 0), frames (0, 1, true), said (0, 0, {}, 1),
      act ([] { datacache_standin_fail_queries (1, ETIMEDOUT); }), frames (0, 4, false),
      said (0, 1, { kDevice0, "Connection timed out" }) } },
  { "every third query fails: said once", {
      create (0), frames (0, 3, true),
      act ([] { datacache_standin_fail_queries (3, EIO); }), frames (0, 30, -1),
      said (0, 1, { kDevice0, "Input/output error" }) } },
  { "device goes away under an element and comes back", {
      create (0), frame (0, true), act (remove0), frames (0, 5, false),
      said (0, 1, { kDevice0, "No such device" }),
      act (restore0), frames (0, 30, true), said (0, 0, {}, 1) } },
  { "each element says it once", {
      act (remove0), create (0), create (1), frames (0, 5, false), frames (1, 5, false),
      said (0, 1, { kDevice0 }), said (1, 1, { kDevice0 }) } },
  { "back through another element's acquisition", {
      act (remove0), create (0), frames (0, 3, false), said (0, 1, { "cannot be opened" }),
      act (restore0), create (1), frames (0, 30, true), frames (1, 30, true),
      said (0, 0, {}, 1), said (1, 0) } },
  { "a restart says it once more", {
      act (remove0), create (0), frames (0, 3, false), said (0, 1),
      restart (0), frames (0, 3, false), said (0, 1, { kDevice0, "cannot be opened" }) } },
  { "a new channel's fault is its own", {
      act ([] { datacache_standin_remove_device (1); }), create (0), frames (0, 2, true),
      channel (0, 2), frames (0, 3, false),
      said (0, 1, { "/dev/datacache1", "cannot be opened", "channel 2" }),
      channel (0, 1), frames (0, 3, true), said (0, 0),
      channel (0, 2), frames (0, 3, false), said (0, 1, { "/dev/datacache1" }) } },
};

GST_START_TEST (test_reports)
{
  run (kReports[__i__]);
}
GST_END_TEST;

GST_START_TEST (test_acquisition_faults)
{
  run (kAcquisitionFaults[__i__]);
}
GST_END_TEST;

GST_START_TEST (test_streaming_faults)
{
  run (kStreamingFaults[__i__]);
}
GST_END_TEST;

}  // namespace

static Suite *
faults_suite (void)
{
  Suite *s = suite_create ("exifmux-faults");
  TCase *tc = tcase_create ("driver");
  suite_add_tcase (s, tc);
  /* One child per scenario: the channels are process-wide. */
  tcase_add_loop_test (tc, test_acquisition_faults, 0, G_N_ELEMENTS (kAcquisitionFaults));
  tcase_add_loop_test (tc, test_streaming_faults, 0, G_N_ELEMENTS (kStreamingFaults));
  tcase_add_loop_test (tc, test_reports, 0, G_N_ELEMENTS (kReports));
  return s;
}

GST_CHECK_MAIN (faults);
