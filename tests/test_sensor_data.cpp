/* The sensor data module against the data-cache stand-in, linked in.
 *
 * Each test runs in its own child process (CK_FORK, set by the build), so
 * the module's channels and the stand-in start fresh every time. */
#include "sensor_data_common.h"

#include "datacache_standin.h"
#include "exif_sensor_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Device node behind each channel, indexed 0 to IMAGE_CHANNELS inclusive, hence the extra element:
// channels 0 and 1 share device 0, channel 2 is on device 1. The tests look up expected replies
// and fault targets through this table, so it must agree with the module's own mapping, which
// test_fault_records checks.
constexpr int kDeviceOf[IMAGE_CHANNELS + 1] = { 0, 0, 1 };

unsigned
count (DatacacheStandinCallKind kind, int device = -1)
{
  return datacache_standin_count (kind, device);
}

// Copies the record in two passes: the first call, with no buffer, returns the size, and the
// second fills the vector. The order is oldest first, so back () is the latest call. Another
// thread calling the device between the passes would make the two disagree; the threaded test uses
// count () instead.
std::vector<DatacacheStandinCall>
calls ()
{
  std::vector<DatacacheStandinCall> all (datacache_standin_calls (nullptr, 0));
  datacache_standin_calls (all.data (), all.size ());
  return all;
}

/* A result no lookup produces, to see that a failed one leaves it alone. */
SensorData
untouched ()
{
  // In field order: exposure, f-number, ISO speed.
  return { 0xDEADBEEF, 0xCAFE, 0xABCD };
}

// Holds a result against the four raw reply words, which come in the reverse order of the fields:
// word 3 is the exposure, word 2 the f-number, word 1 the ISO speed. Word 0 is not compared.
void
expect_sensor_data (const SensorData &got, const uint32_t words[4])
{
  fail_unless_equals_int (got.exposure_time_us, words[3]);
  fail_unless_equals_int (got.f_number_x10, words[2]);
  // Only the low 16 bits reach the result: a word of 65636 (65536 + 100) gives ISO 100.
  fail_unless_equals_int (got.iso_speed, words[1] & 0xFFFF);
}

// Compares field by field, so padding bytes in the struct cannot make equal results differ.
bool
same (const SensorData &a, const SensorData &b)
{
  return a.exposure_time_us == b.exposure_time_us
      && a.f_number_x10 == b.f_number_x10 && a.iso_speed == b.iso_speed;
}

// A single changed field is enough to fail here, so a lookup that writes part of its result before
// failing is caught too.
void
expect_untouched (const SensorData &got)
{
  fail_unless (same (got, untouched ()), "result was written");
}

}  // namespace

/* ---- opening and sharing ---- */

GST_START_TEST (test_acquisitions_share_one_device)
{
  // The second acquisition only adds a reference: there is still one open and one registration
  // after it.
  exif_sensor_data_init (1);
  exif_sensor_data_init (1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN, 0), 1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), 1);

  // One of two references goes, so the descriptor has to stay open.
  exif_sensor_data_destroy (1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 0);
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 1);

  // The last reference closes the device.
  exif_sensor_data_destroy (1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 1);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);

  // The record must hold exactly open, register, close, in that order and on one descriptor. An
  // extra call of any kind, such as a second registration, would change the size.
  std::vector<DatacacheStandinCall> c = calls ();
  fail_unless_equals_int (c.size (), 3);
  fail_unless_equals_int (c[0].kind, DATACACHE_STANDIN_OPEN);
  fail_unless_equals_int (c[0].flags, O_RDWR);
  fail_unless_equals_int (c[1].kind, DATACACHE_STANDIN_REGISTER);
  fail_unless_equals_int (c[2].kind, DATACACHE_STANDIN_CLOSE);
  fail_unless_equals_int (c[1].fd, c[0].fd);
  fail_unless_equals_int (c[2].fd, c[0].fd);
}
GST_END_TEST;

GST_START_TEST (test_each_channel_has_its_own_descriptor)
{
  int fd[IMAGE_CHANNELS + 1];
  // Every channel stays acquired through the loop, so the descriptors noted in fd are open at the
  // same time and can be compared.
  for (guint ch = 0; ch <= IMAGE_CHANNELS; ++ch) {
    exif_sensor_data_init (ch);
    // A first acquisition ends with the registration, so the latest call on record carries the
    // channel's descriptor.
    DatacacheStandinCall reg = calls ().back ();
    fail_unless_equals_int (reg.kind, DATACACHE_STANDIN_REGISTER);
    fail_unless_equals_int (reg.device, kDeviceOf[ch]);
    fd[ch] = reg.fd;
  }
  // Channels 0 and 1 use the same node but open it separately: two opens on device 0, one on
  // device 1.
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN, 0), 2);
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN, 1), 1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), 3);
  fail_unless (fd[0] != fd[1]);

  /* Each channel asks on its own descriptor, into its own reply area. */
  const void *reply[IMAGE_CHANNELS + 1];
  for (guint ch = 0; ch <= IMAGE_CHANNELS; ++ch) {
    // The same time for every channel. If channels shared their memory of the latest time, the
    // second lookup would send no query, and the last one on record would still carry the first
    // channel's descriptor.
    FrameTime t = { 10, 0 };
    SensorData out;
    fail_unless (exif_sensor_data_get_sensor_data (&t, ch, &out));
    DatacacheStandinCall q;
    fail_unless_equals_int (datacache_standin_last_query (&q), 0);
    fail_unless_equals_int (q.fd, fd[ch]);
    // The address the module passed to the driver, kept only to be compared with those of the
    // other channels.
    reply[ch] = q.reply;
    uint32_t words[4];
    datacache_standin_reply_for (kDeviceOf[ch], 10, 0, words);
    expect_sensor_data (out, words);
  }
  fail_unless (reply[0] != reply[1] && reply[1] != reply[2]
      && reply[0] != reply[2]);

  /* Releasing one channel leaves the other on the same node open. */
  exif_sensor_data_destroy (0);
  // Device 0 had two descriptors, one each for channels 0 and 1; the one left is channel 1's.
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 1);
  exif_sensor_data_destroy (1);
  exif_sensor_data_destroy (2);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 3);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

/* ---- the channel guard ---- */

GST_START_TEST (test_channel_out_of_range)
{
  // The lambdas capture nothing, which lets them convert to plain function pointers; the channel
  // therefore comes in as an argument.
  struct Case {
    const char *message;
    void (*call) (guint channel);
  };
  // The messages are matched in full. They contain the function's name and the text of the checked
  // expression, so renaming either in the module means changing them here.
  static const Case cases[] = {
    /* Nothing taken, so nothing for the caller to release. */
    { "exif_sensor_data_init: assertion 'channel <= IMAGE_CHANNELS' failed",
      [] (guint ch) { fail_if (exif_sensor_data_init (ch)); } },
    { "exif_sensor_data_destroy: assertion 'channel <= IMAGE_CHANNELS' failed",
      [] (guint ch) { exif_sensor_data_destroy (ch); } },
    { "exif_sensor_data_get_sensor_data: assertion 'channel <= IMAGE_CHANNELS' "
      "failed",
      [] (guint ch) {
        FrameTime t = { 1, 0 };
        SensorData out = untouched ();
        fail_if (exif_sensor_data_get_sensor_data (&t, ch, &out));
        expect_untouched (out);
      } },
  };
  // The first channel past the end, and the largest value, which would pass an upper-bound check
  // made on a signed number because it would read as -1. The suffix in 1u keeps both elements
  // unsigned, as the braced list needs one type.
  for (guint channel : { IMAGE_CHANNELS + 1u, G_MAXUINT }) {
    for (const Case &c : cases) {
      // A new capture for each call, so the count of one message below belongs to this call alone.
      LogCapture log;
      c.call (channel);
      fail_unless_equals_int (log.messages ().size (), 1);
      const LogCapture::Message &m = log.messages ().front ();
      fail_unless_equals_string (m.domain.c_str (), "");
      fail_unless_equals_int (m.level, G_LOG_LEVEL_CRITICAL);
      fail_unless_equals_string (m.text.c_str (), c.message);
    }
  }
  // The guard comes before any use of the device: no open, ioctl or close was recorded.
  fail_unless_equals_int (calls ().size (), 0);
}
GST_END_TEST;

/* ---- one query per new frame time ---- */

struct TimesCase {
  // Looked up in this order on one channel.
  std::vector<FrameTime> times;
  // Queries that should reach the device for the whole sequence. Repeats of the latest time are
  // answered from memory.
  unsigned queries;
};

// In the last row, the first 7 s asks, the next two are remembered, the first 8 s asks and the
// second is remembered: two queries for five lookups.
const TimesCase times_cases[] = {
  /* A fresh channel remembers nothing, not even time zero. */
  { { { 0, 0 } }, 1 },
  { { { 2, 500000 }, { 2, 500000 } }, 1 },
  { { { 2, 500000 }, { 2, 500001 } }, 2 },
  { { { 2, 500000 }, { 3, 500000 } }, 2 },
  /* Only the latest time is remembered. */
  { { { 1, 0 }, { 2, 0 }, { 1, 0 } }, 3 },
  { { { 7, 0 }, { 7, 0 }, { 7, 0 }, { 8, 0 }, { 8, 0 } }, 2 },
};

/* One case per child process, on a fresh channel. */
GST_START_TEST (test_one_query_per_new_time)
{
  // __i__ is the loop index that tcase_add_loop_test passes in, here a row of times_cases.
  const TimesCase &c = times_cases[__i__];
  for (guint channel = 0; channel <= IMAGE_CHANNELS; ++channel) {
    exif_sensor_data_init (channel);
    // The record runs on from channel to channel, so each channel is measured from its own
    // starting count.
    unsigned before = count (DATACACHE_STANDIN_QUERY);
    for (const FrameTime &t : c.times) {
      SensorData out;
      fail_unless (exif_sensor_data_get_sensor_data (&t, channel, &out));
      uint32_t words[4];
      datacache_standin_reply_for (kDeviceOf[channel], t.seconds,
          t.microseconds, words);
      expect_sensor_data (out, words);
    }
    fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY) - before,
        c.queries);
    exif_sensor_data_destroy (channel);
  }
}
GST_END_TEST;

// A channel's latest time and result survive its release. The remembered time is still answered
// with the device closed, while a time one microsecond later needs the device and fails.
GST_START_TEST (test_memory_outlives_release)
{
  const FrameTime seen = { 4, 250000 }, other = { 4, 250001 };
  SensorData first, out;
  exif_sensor_data_init (2);
  fail_unless (exif_sensor_data_get_sensor_data (&seen, 2, &first));
  exif_sensor_data_destroy (2);
  // Taken after the release, so that any query from the two lookups below would show.
  unsigned queries = count (DATACACHE_STANDIN_QUERY);

  fail_unless (exif_sensor_data_get_sensor_data (&seen, 2, &out));
  fail_unless (same (out, first));
  out = untouched ();
  fail_if (exif_sensor_data_get_sensor_data (&other, 2, &out));
  expect_untouched (out);
  /* Neither went to the device: it is closed. */
  fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY), queries);
}
GST_END_TEST;

/* ---- what goes over the wire ---- */

GST_START_TEST (test_query_carries_registration)
{
  // Includes seconds above 2147483647, which would turn negative in a signed 32-bit field. The
  // list starts and ends with different times on purpose: memory outlives a release, so a round
  // that began with the previous round's last time would send no query.
  const FrameTime times[] = { { 0, 0 }, { 2, 500000 }, { 4102444800u, 999999 },
    { G_MAXUINT32, 999999 } };
  // Zero is a valid id, so the module must not take it for a missing registration.
  for (int32_t id : { 5, 0, 77 }) {
    // Has to come before the acquisition, since the id is handed out by the registration made
    // there.
    fail_unless_equals_int (datacache_standin_set_registration_id (id), 0);
    exif_sensor_data_init (1);
    // Reset for each acquisition: the reply area must stay in place while the channel is held, but
    // may differ between rounds.
    const void *reply = nullptr;
    for (const FrameTime &t : times) {
      SensorData out;
      fail_unless (exif_sensor_data_get_sensor_data (&t, 1, &out));
      DatacacheStandinCall q;
      fail_unless_equals_int (datacache_standin_last_query (&q), 0);
      fail_unless_equals_int (q.result, 0);
      fail_unless_equals_int (q.id, id);
      fail_unless_equals_int (q.count, 3);
      fail_unless_equals_int (q.seconds, t.seconds);
      fail_unless_equals_int (q.microseconds, t.microseconds);
      fail_unless (q.reply != nullptr);
      fail_unless (reply == nullptr || q.reply == reply,
          "the reply area moved");
      reply = q.reply;
    }
    exif_sensor_data_destroy (1);
  }
}
GST_END_TEST;

// How the raw reply words become a result, with the words chosen by the test instead of the
// built-in series.
GST_START_TEST (test_reply_words)
{
  struct Case {
    uint32_t words[4];
    SensorData expected;
  };
  const Case cases[] = {
    { { 0, 100, 28, 1000 }, { 1000, 28, 100 } },
    /* Only the low half of the ISO word is the speed. */
    { { 0, 65536 + 100, 28, 1000 }, { 1000, 28, 100 } },
    { { 0, 0xFFFF0000u | 1600, 56, 33333 }, { 33333, 56, 1600 } },
    /* The first word carries nothing for us. */
    { { 0xFFFFFFFFu, 100, 28, 1000 }, { 1000, 28, 100 } },
    { { 0x12345678u, 3200, 18, 250 }, { 250, 18, 3200 } },
    { { 0, 0, 0, 0 }, { 0, 0, 0 } },
    { { 0, 65535, G_MAXUINT32, G_MAXUINT32 }, { G_MAXUINT32, G_MAXUINT32,
          65535 } },
  };
  exif_sensor_data_init (0);
  // Moves on for every case. With the same time twice, the second lookup would be answered from
  // memory and the new words would never be read.
  guint32 second = 1;
  for (const Case &c : cases) {
    // A single row at time zero answers for every later time, so it holds whatever second is asked
    // for.
    DatacacheStandinValue row = { 0, 0, { c.words[0], c.words[1], c.words[2],
        c.words[3] } };
    fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);
    FrameTime t = { second++, 0 };
    SensorData out = untouched ();
    fail_unless (exif_sensor_data_get_sensor_data (&t, 0, &out));
    fail_unless_equals_int (out.exposure_time_us, c.expected.exposure_time_us);
    fail_unless_equals_int (out.f_number_x10, c.expected.f_number_x10);
    fail_unless_equals_int (out.iso_speed, c.expected.iso_speed);
  }
  exif_sensor_data_destroy (0);
}
GST_END_TEST;

/* ---- failures and recovery; all of them silent ---- */

struct FaultCase {
  // Printed when a check fails, to tell which row it was.
  const char *name;
  void (*fault) ();
};

const FaultCase open_faults[] = {
  { "open fails", [] { datacache_standin_fail_open (-1, ENOENT); } },
  { "device gone", [] { datacache_standin_remove_device (-1); } },
};

/* Each fault, with and without a release between the failed acquisition
 * and the next one. */
GST_START_TEST (test_open_failure_recovers)
{
  // Two runs per fault: indexes 0 and 1 take the first fault, 2 and 3 the second. The odd ones
  // release in between.
  const FaultCase &c = open_faults[__i__ / 2];
  const bool release_between = __i__ % 2;
  // Set up before the fault, so that messages from any later step are caught.
  LogCapture log;
  c.fault ();
  exif_sensor_data_init (2);
  // A failed open is on record as well. Nothing follows it: no registration, and no descriptor
  // left open.
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN, 1), 1);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), 0);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);

  // The same time is asked for again after recovery, so a failed lookup must not be remembered as
  // an answer.
  FrameTime t = { 3, 0 };
  SensorData out = untouched ();
  fail_if (exif_sensor_data_get_sensor_data (&t, 2, &out), "%s", c.name);
  expect_untouched (out);
  if (release_between) {
    /* The failed acquisition holds nothing to release. */
    exif_sensor_data_destroy (2);
    fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 0);
  }

  datacache_standin_clear_faults ();
  exif_sensor_data_init (2);
  // The failed open and the new one. A module that had counted the failed acquisition would take
  // this one for a second reference and not open at all.
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN, 1), 2);
  fail_unless (exif_sensor_data_get_sensor_data (&t, 2, &out), "%s", c.name);
  /* One reference only: the failed acquisition did not count. */
  exif_sensor_data_destroy (2);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 1);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  log.expect_none ();
}
GST_END_TEST;

// Here the open succeeds and the registration fails, so the acquisition itself has to close the
// descriptor it has just opened.
GST_START_TEST (test_registration_failure_recovers)
{
  LogCapture log;
  datacache_standin_fail_register (0, EIO);
  exif_sensor_data_init (0);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), 1);
  // Closed within the failed acquisition, before any release.
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 1);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);

  FrameTime t = { 3, 0 };
  SensorData out = untouched ();
  fail_if (exif_sensor_data_get_sensor_data (&t, 0, &out));
  expect_untouched (out);
  exif_sensor_data_destroy (0);
  // Still one: releasing after the failure must not close the same descriptor number again, as it
  // may belong to something else by then.
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 1);

  datacache_standin_clear_faults ();
  exif_sensor_data_init (0);
  fail_unless_equals_int (count (DATACACHE_STANDIN_OPEN), 2);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), 2);
  fail_unless (exif_sensor_data_get_sensor_data (&t, 0, &out));
  exif_sensor_data_destroy (0);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 2);
  log.expect_none ();
}
GST_END_TEST;

/* An application that closed its stdin gets descriptor 0 for a device: a
 * valid one, used and closed like any other. A channel whose device failed
 * to come up, or was released, must not mistake it for its own: it would
 * ask, or close, another channel's device. */
const FaultCase no_device[] = {
  { "open fails", [] { datacache_standin_fail_open (1, ENOENT); } },
  { "registration fails", [] { datacache_standin_fail_register (1, EIO); } },
  { "released", [] {
      // This row fails nothing: it takes channel 2 and gives it back, leaving descriptor 0 free
      // again for channel 0.
      fail_unless (exif_sensor_data_init (2));
      exif_sensor_data_destroy (2);
    } },
};

GST_START_TEST (test_device_on_descriptor_zero)
{
  const FaultCase &c = no_device[__i__];
  // An open gets the lowest free number, so the next device opened will be descriptor 0.
  fail_unless_equals_int (close (STDIN_FILENO), 0);
  c.fault ();
  // The "released" row has already done its acquisition inside fault (), and another would
  // succeed. It is recognised by its function pointer, so its position in the table matters.
  if (c.fault != no_device[2].fault)
    fail_if (exif_sensor_data_init (2), "%s", c.name);
  datacache_standin_clear_faults ();

  fail_unless (exif_sensor_data_init (0), "%s", c.name);
  fail_unless_equals_int (calls ().back ().kind, DATACACHE_STANDIN_REGISTER);
  // Confirms the setup: without descriptor 0 in channel 0's hands the rest would prove nothing.
  fail_unless_equals_int (calls ().back ().fd, 0);
  // From here the record shows only what channel 2 does to a device that is not its own.
  datacache_standin_reset_record ();

  FrameTime t = { 3, 0 };
  SensorData out = untouched ();
  fail_if (exif_sensor_data_get_sensor_data (&t, 2, &out), "%s", c.name);
  expect_untouched (out);
  exif_sensor_data_destroy (2);
  // Neither the lookup nor the release of channel 2 reached descriptor 0.
  fail_unless_equals_int (calls ().size (), 0);

  // Channel 0 still works on its descriptor, and its release accounts for the only close since the
  // reset.
  fail_unless (exif_sensor_data_get_sensor_data (&t, 0, &out), "%s", c.name);
  exif_sensor_data_destroy (0);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), 1);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

/* Channels never acquired do not mistake descriptor 0 for theirs either;
 * a process per row, so that the others are untouched. */
const struct {
  // The one channel that holds descriptor 0.
  guint acquired;
  // Channels never acquired in this process. Between them the two rows cover all three channels.
  guint others[2];
} unacquired[] = { { 2, { 0, 1 } }, { 0, { 1, 2 } } };

GST_START_TEST (test_unacquired_channels_leave_descriptor_zero_alone)
{
  const auto &r = unacquired[__i__];
  fail_unless_equals_int (close (STDIN_FILENO), 0);
  fail_unless (exif_sensor_data_init (r.acquired));
  fail_unless_equals_int (calls ().back ().fd, 0);
  for (guint ch : r.others) {
    FrameTime t = { 3, 0 };
    SensorData out = untouched ();
    fail_if (exif_sensor_data_get_sensor_data (&t, ch, &out), "channel %u", ch);
    expect_untouched (out);
  }
  // The failed lookups did not go out on the acquired channel's descriptor.
  fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY), 0);
  exif_sensor_data_destroy (r.acquired);
}
GST_END_TEST;

// Aimed at channel 1, which is on device 0. The first row fails only the time the test calls bad;
// the others fail every query.
const FaultCase query_faults[] = {
  { "query at that time fails",
    [] { datacache_standin_fail_query_at (6, 40000, EIO); } },
  { "every query fails", [] { datacache_standin_fail_queries (1, EIO); } },
  { "device gone", [] { datacache_standin_remove_device (0); } },
};

GST_START_TEST (test_query_failure_asks_again)
{
  const FaultCase &c = query_faults[__i__];
  const FrameTime good = { 5, 0 }, bad = { 6, 40000 };
  LogCapture log;
  exif_sensor_data_init (1);
  SensorData out;
  // Gives the channel something to remember before the fault, which the failure must then clear.
  fail_unless (exif_sensor_data_get_sensor_data (&good, 1, &out));
  c.fault ();

  unsigned queries = count (DATACACHE_STANDIN_QUERY);
  // The same failing time twice: each attempt has to send a query of its own, raising the count by
  // one each time.
  for (unsigned i = 1; i <= 2; ++i) {
    out = untouched ();
    fail_if (exif_sensor_data_get_sensor_data (&bad, 1, &out), "%s", c.name);
    expect_untouched (out);
    fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY), queries + i);
  }
  /* The failure cleared the memory of the good time as well: it is asked
   * for again. */
  exif_sensor_data_get_sensor_data (&good, 1, &out);
  fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY), queries + 3);

  datacache_standin_clear_faults ();
  fail_unless (exif_sensor_data_get_sensor_data (&bad, 1, &out), "%s", c.name);
  fail_unless_equals_int (count (DATACACHE_STANDIN_QUERY), queries + 4);
  exif_sensor_data_destroy (1);
  log.expect_none ();
}
GST_END_TEST;

// Lookup and release on channels nobody acquired fail or do nothing, without a log message and
// without touching the device.
GST_START_TEST (test_unacquired_channel_is_silent)
{
  LogCapture log;
  for (guint ch = 0; ch <= IMAGE_CHANNELS; ++ch) {
    FrameTime t = { 1, 0 };
    SensorData out = untouched ();
    fail_if (exif_sensor_data_get_sensor_data (&t, ch, &out));
    expect_untouched (out);
    exif_sensor_data_destroy (ch);
  }
  fail_unless_equals_int (calls ().size (), 0);
  log.expect_none ();
}
GST_END_TEST;

/* ---- concurrency ---- */

GST_START_TEST (test_concurrent_channels)
{
  // Nine threads over three channels put three threads on each channel in the same round, if they
  // keep pace.
  constexpr int kThreads = 9, kRounds = 150;
  // The threads only count mismatches; the assertion is made on the main thread after the join.
  std::atomic<int> failures { 0 };
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back ([n, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread moves to the next channel every round: thread 1 goes 1, 2, 0, 1.
        // Acquisitions and releases of one channel thus overlap with those of other threads.
        guint ch = static_cast<guint> (n + i) % (IMAGE_CHANNELS + 1);
        // Either opens the device or joins a reference another thread holds. In both cases it must
        // be usable until this thread's own release.
        exif_sensor_data_init (ch);
        for (guint32 k = 0; k < 3; ++k) {
          /* Threads on a channel ask for overlapping times. */
          FrameTime t = { static_cast<guint32> (i / 4), (k * 250000) % 1000000 };
          SensorData out;
          uint32_t words[4];
          datacache_standin_reply_for (kDeviceOf[ch], t.seconds,
              t.microseconds, words);
          if (!exif_sensor_data_get_sensor_data (&t, ch, &out)
              || out.exposure_time_us != words[3]
              || out.f_number_x10 != words[2]
              || out.iso_speed != (words[1] & 0xFFFF))
            failures++;
        }
        exif_sensor_data_destroy (ch);
      }
    });
  }
  for (std::thread &t : threads)
    t.join ();

  fail_unless_equals_int (failures.load (), 0);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
  // How often a device is opened depends on how the threads overlap, so no fixed number is
  // expected. What must hold is that every open is matched by one registration and one close.
  unsigned opens = count (DATACACHE_STANDIN_OPEN);
  fail_unless (opens > 0);
  fail_unless_equals_int (count (DATACACHE_STANDIN_REGISTER), opens);
  fail_unless_equals_int (count (DATACACHE_STANDIN_CLOSE), opens);
}
GST_END_TEST;

/* What failed, where and with which errno: the record the element words
 * its warnings from. The module itself stays silent. */
const struct FaultRecordCase {
  const char *name;
  guint channel;
  // Null in the row where the channel is never acquired.
  void (*fault) ();
  bool acquired;          /* the acquisition succeeds, the lookup fails */
  // An error of -1 stands for either of the two errnos accepted in the test.
  SensorFault expected;
} fault_records[] = {
  { "open fails", 1, [] { datacache_standin_fail_open (0, ENOENT); }, false,
    { SENSOR_FAULT_OPEN, 0, ENOENT } },
  { "open refused on the second device", 2, [] { datacache_standin_fail_open (1, EACCES); },
    false, { SENSOR_FAULT_OPEN, 1, EACCES } },
  { "device gone", 0, [] { datacache_standin_remove_device (0); }, false,
    { SENSOR_FAULT_OPEN, 0, ENOENT } },
  { "registration refused", 1, [] { datacache_standin_fail_register (0, EPERM); }, false,
    { SENSOR_FAULT_REGISTER, 0, EPERM } },
  { "query fails", 2, [] { datacache_standin_fail_queries (1, EIO); }, true,
    { SENSOR_FAULT_QUERY, 1, EIO } },
  { "device gone after the acquisition", 1, [] { datacache_standin_remove_device (0); },
    true, { SENSOR_FAULT_QUERY, 0, ENODEV } },
  /* EBADF on a kernel; qemu-arm refuses a request it does not know with
   * ENOSYS before it looks at the descriptor. */
  { "nobody acquired the channel", 0, nullptr, false, { SENSOR_FAULT_QUERY, 0, -1 } },
};

GST_START_TEST (test_fault_records)
{
  const FaultRecordCase &c = fault_records[__i__];
  LogCapture log;
  // Starts zeroed, so the check for SENSOR_FAULT_NONE also holds in the row that skips the
  // acquisition.
  SensorFault fault = {};
  // Faults meant for the acquisition go in before it. Those meant for the lookup have to wait
  // until it has succeeded, or the open would fail first and the record would name the wrong
  // stage.
  if (c.fault && !c.acquired)
    c.fault ();
  if (c.fault)
    fail_unless_equals_int (exif_sensor_data_acquire (c.channel, &fault), c.acquired);
  if (!c.fault || c.acquired) {
    /* Then the lookup is what fails. */
    fail_unless_equals_int (fault.stage, SENSOR_FAULT_NONE);
    if (c.fault)
      c.fault ();
    FrameTime t = { 1, 0 };
    SensorData out = untouched ();
    fail_if (exif_sensor_data_lookup (&t, c.channel, &out, &fault), "%s", c.name);
    expect_untouched (out);
  }
  fail_unless_equals_int (fault.stage, c.expected.stage);
  fail_unless_equals_int (fault.device, c.expected.device);
  if (c.expected.error >= 0) {
    fail_unless_equals_int (fault.error, c.expected.error);
  } else {
    fail_unless (fault.error == EBADF || fault.error == ENOSYS, "%s: errno %d", c.name,
        fault.error);
  }
  // The device number is available whether or not the channel could be acquired.
  fail_unless_equals_int (exif_sensor_data_device (c.channel), kDeviceOf[c.channel]);
  // Only a successful acquisition holds a reference to give back.
  if (c.acquired)
    exif_sensor_data_destroy (c.channel);
  log.expect_none ();
}
GST_END_TEST;

static Suite *
sensor_data_suite (void)
{
  Suite *s = suite_create ("sensor_data");

  TCase *open = tcase_create ("opening");
  tcase_add_test (open, test_acquisitions_share_one_device);
  tcase_add_test (open, test_each_channel_has_its_own_descriptor);
  tcase_add_test (open, test_channel_out_of_range);
  suite_add_tcase (s, open);

  TCase *lookup = tcase_create ("lookup");
  // The end index is exclusive, so the loop covers each row of the table once. Rows added to a
  // table are picked up without a change here.
  tcase_add_loop_test (lookup, test_one_query_per_new_time, 0,
      G_N_ELEMENTS (times_cases));
  tcase_add_test (lookup, test_memory_outlives_release);
  tcase_add_test (lookup, test_query_carries_registration);
  tcase_add_test (lookup, test_reply_words);
  suite_add_tcase (s, lookup);

  TCase *failures = tcase_create ("failures");
  // Twice the table's length, as each fault runs with and without a release in between; the test
  // splits the index again.
  tcase_add_loop_test (failures, test_open_failure_recovers, 0,
      2 * G_N_ELEMENTS (open_faults));
  tcase_add_test (failures, test_registration_failure_recovers);
  tcase_add_loop_test (failures, test_device_on_descriptor_zero, 0,
      G_N_ELEMENTS (no_device));
  tcase_add_loop_test (failures, test_unacquired_channels_leave_descriptor_zero_alone, 0,
      G_N_ELEMENTS (unacquired));
  tcase_add_loop_test (failures, test_query_failure_asks_again, 0,
      G_N_ELEMENTS (query_faults));
  tcase_add_test (failures, test_unacquired_channel_is_silent);
  tcase_add_loop_test (failures, test_fault_records, 0, G_N_ELEMENTS (fault_records));
  suite_add_tcase (s, failures);

  TCase *threads = tcase_create ("threads");
  tcase_add_test (threads, test_concurrent_channels);
  suite_add_tcase (s, threads);

  return s;
}

// Generates main (), which runs the function named after the argument with _suite appended, so the
// two names must stay in step.
GST_CHECK_MAIN (sensor_data);
