/* exifmux: the facts the 32-bit camera depends on, checked in the running
 * binary on whichever platform it was built for (host, or armhf under
 * qemu-arm). The header pins the layouts at compile time too; here they
 * are also compared, byte for byte, with the wire images the driver
 * expects, and the C library's time handling is exercised past 2038. */
#include "test_util.h"

#include <cstddef>
#include <cstring>
#include <ctime>

#include "exif_sensor_data.h"

namespace {

void
assert_wire_image (const void *record, gsize size, const char *fixture)
{
  const test::Bytes expected = test::read_fixture (fixture);
  fail_unless_equals_uint64 (size, expected.size ());
  fail_unless (memcmp (record, expected.data (), size) == 0,
      "record differs from %s", fixture);
}

struct QueryLayout {
  gsize size;
  gulong request;
  gsize id, count, reply, seconds, microseconds;
  const char *fixture;
};

/* The 32-bit target is the driver's own layout; a 64-bit host widens the
 * reply pointer, which moves the time fields. */
#if GLIB_SIZEOF_VOID_P == 4
constexpr QueryLayout kQuery = {
  20, 0x80142B03ul, 0, 4, 8, 12, 16, "datacache-query-ilp32.bin" };
#else
constexpr QueryLayout kQuery = {
  24, 0x80182B03ul, 0, 4, 8, 16, 20, "datacache-query-lp64.bin" };
#endif

/* 2208988800 is 2040-01-01 00:00:00 UTC; the others sit at the edge a
 * 32-bit time_t would overflow at. */
struct BrokenDown {
  gint64 seconds;
  int year, month, day, hour, minute, second;
};

constexpr BrokenDown kTimes[] = {
  { 2208988800, 2040, 1, 1, 0, 0, 0 },
  { 2147483647, 2038, 1, 19, 3, 14, 7 },
  { 2147483648, 2038, 1, 19, 3, 14, 8 },
};

void
assert_broken_down (const struct tm &tm, const BrokenDown &want)
{
  fail_unless_equals_int (tm.tm_year + 1900, want.year);
  fail_unless_equals_int (tm.tm_mon + 1, want.month);
  fail_unless_equals_int (tm.tm_mday, want.day);
  fail_unless_equals_int (tm.tm_hour, want.hour);
  fail_unless_equals_int (tm.tm_min, want.minute);
  fail_unless_equals_int (tm.tm_sec, want.second);
}

}  // namespace

GST_START_TEST (test_register_request)
{
  fail_unless_equals_uint64 (sizeof (DatacacheRegisterRequest), 28);
  fail_unless_equals_uint64 (DATACACHE_IOC_REGISTER, 0x801C2B00ul);
  fail_unless_equals_uint64 (offsetof (DatacacheRegisterRequest, params), 12);

  DatacacheRegisterRequest request;
  memset (&request, 0, sizeof request);
  strcpy (request.name, "sensor_data");
  request.params[2] = 1;
  assert_wire_image (&request, sizeof request, "datacache-register.bin");
}
GST_END_TEST;

GST_START_TEST (test_query)
{
  fail_unless_equals_uint64 (sizeof (DatacacheQuery), kQuery.size);
  fail_unless_equals_uint64 (DATACACHE_IOC_QUERY, kQuery.request);
  fail_unless_equals_uint64 (offsetof (DatacacheQuery, id), kQuery.id);
  fail_unless_equals_uint64 (offsetof (DatacacheQuery, count), kQuery.count);
  fail_unless_equals_uint64 (offsetof (DatacacheQuery, reply), kQuery.reply);
  fail_unless_equals_uint64 (offsetof (DatacacheQuery, seconds),
      kQuery.seconds);
  fail_unless_equals_uint64 (offsetof (DatacacheQuery, microseconds),
      kQuery.microseconds);

  DatacacheQuery query;
  memset (&query, 0, sizeof query);
  query.id = 7;
  query.count = 3;
  query.reply = nullptr;
  query.seconds = 2208988800u;
  query.microseconds = 500000;
  assert_wire_image (&query, sizeof query, kQuery.fixture);
}
GST_END_TEST;

GST_START_TEST (test_time_t_is_64_bit)
{
  fail_unless_equals_uint64 (sizeof (time_t), 8);
}
GST_END_TEST;

GST_START_TEST (test_past_2038)
{
  const BrokenDown &want = kTimes[__i__];
  g_setenv ("TZ", "UTC", TRUE);
  tzset ();

  const time_t t = static_cast<time_t> (want.seconds);
  fail_unless_equals_int64 (static_cast<gint64> (t), want.seconds);

  struct tm tm;
  fail_unless (gmtime_r (&t, &tm) != nullptr);
  assert_broken_down (tm, want);
  fail_unless (localtime_r (&t, &tm) != nullptr);
  assert_broken_down (tm, want);
}
GST_END_TEST;

static Suite *
target_abi_suite (void)
{
  Suite *s = suite_create ("target_abi");
  TCase *tc = tcase_create ("general");

  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_register_request);
  tcase_add_test (tc, test_query);
  tcase_add_test (tc, test_time_t_is_64_bit);
  tcase_add_loop_test (tc, test_past_2038, 0, G_N_ELEMENTS (kTimes));
  return s;
}

GST_CHECK_MAIN (target_abi);
