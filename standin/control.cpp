/* The control API of datacache_standin.h. */

#include "state.h"

#include <cerrno>
#include <cstring>

using standin::kDevices;
using standin::load_values_locked;
using standin::reply_locked;
using standin::Row;
using standin::State;

namespace {

// A negative device selects every device. A number of kDevices or more matches none, so fn does
// not run and the caller gets no error.
template <typename Fn>
void
each_device (int device, Fn fn)
{
  for (int d = 0; d < kDevices; ++d)
    if (device < 0 || device == d)
      fn (d);
}

/* Runs fn on the configured state under the lock. */
template <typename Fn>
auto
with_state (Fn fn)
{
  State &s = standin::state ();
  // The guard is held until fn has returned. std::mutex is not recursive, so a callback must not
  // call another control function.
  std::lock_guard<std::mutex> guard (s.lock);
  standin::configure (s);
  return fn (s);
}

}  // namespace

STANDIN_EXPORT void
datacache_standin_fail_open (int device, int error)
{
  with_state ([&] (State &s) {
    each_device (device, [&] (int d) { s.open_error[d] = error; });
  });
}

STANDIN_EXPORT void
datacache_standin_fail_register (int device, int error)
{
  with_state ([&] (State &s) {
    each_device (device, [&] (int d) { s.register_error[d] = error; });
  });
}

STANDIN_EXPORT void
datacache_standin_fail_queries (unsigned every, int error)
{
  with_state ([&] (State &s) {
    // An error of 0 switches the periodic fault off, whatever value every has.
    s.query_every = error ? every : 0;
    s.query_every_error = error;
    s.answerable_queries = 0;
  });
}

STANDIN_EXPORT void
datacache_standin_fail_query_at (uint32_t seconds, uint32_t microseconds,
    int error)
{
  with_state ([&] (State &s) {
    auto &faults = s.query_faults;
    for (auto it = faults.begin (); it != faults.end (); ++it) {
      if (it->seconds == seconds && it->microseconds == microseconds) {
        // The break is needed because erase invalidates the iterator. With error 0 the call ends
        // up only removing the entry.
        faults.erase (it);
        break;
      }
    }
    if (error)
      faults.push_back ({ seconds, microseconds, error });
  });
}

STANDIN_EXPORT void
datacache_standin_clear_faults (void)
{
  with_state ([&] (State &s) {
    each_device (-1, [&] (int d) {
      s.open_error[d] = 0;
      s.register_error[d] = 0;
      s.gone[d] = false;
    });
    s.query_every = 0;
    s.query_faults.clear ();
  });
}

STANDIN_EXPORT void
datacache_standin_remove_device (int device)
{
  with_state ([&] (State &s) {
    each_device (device, [&] (int d) { s.gone[d] = true; });
  });
}

STANDIN_EXPORT void
datacache_standin_restore_device (int device)
{
  with_state ([&] (State &s) {
    each_device (device, [&] (int d) { s.gone[d] = false; });
  });
}

STANDIN_EXPORT int
datacache_standin_set_registration_id (int32_t id)
{
  // Checked before the lock is taken, so a refused id leaves the state as it was.
  if (id < 0) {
    errno = EINVAL;
    return -1;
  }
  with_state ([&] (State &s) { s.registration_id = id; });
  return 0;
}

STANDIN_EXPORT int
datacache_standin_set_values (const DatacacheStandinValue *rows, size_t n)
{
  std::vector<Row> table;
  for (size_t i = 0; i < n; ++i) {
    Row r;
    r.time_us = rows[i].seconds * 1000000ull + rows[i].microseconds;
    memcpy (r.words, rows[i].words, sizeof r.words);
    // Microseconds must stay below one second and times must strictly rise: a row at 1.5 s after
    // another at 1.5 s gives EINVAL.
    if (rows[i].microseconds >= 1000000
        || (!table.empty () && r.time_us <= table.back ().time_us)) {
      errno = EINVAL;
      return -1;
    }
    table.push_back (r);
  }
  with_state ([&] (State &s) {
    // The whole table has passed the checks by now. A bad row returns earlier and leaves the
    // values in force untouched.
    s.values.swap (table);
    s.values_broken = false;
  });
  return 0;
}

STANDIN_EXPORT int
datacache_standin_load_values (const char *path)
{
  return with_state ([&] (State &s) {
    load_values_locked (s, path);
    // The flag is read under the same lock as the load, so the result belongs to this file and not
    // to a concurrent load.
    return s.values_broken ? -1 : 0;
  });
}

STANDIN_EXPORT int
datacache_standin_reply_for (int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4])
{
  return with_state ([&] (State &s) {
    return reply_locked (s, device, seconds, microseconds, words) ? 0 : -1;
  });
}

STANDIN_EXPORT void
datacache_standin_reset_record (void)
{
  with_state ([&] (State &s) {
    memset (s.counts, 0, sizeof s.counts);
    s.calls.clear ();
    s.have_last_query = false;
    s.last_query = {};
  });
}

STANDIN_EXPORT unsigned
datacache_standin_count (DatacacheStandinCallKind kind, int device)
{
  return with_state ([&] (State &s) {
    unsigned n = 0;
    // kind is used as an array index, so a value outside the known range gives 0 and reads
    // nothing.
    if (kind >= DATACACHE_STANDIN_OPEN && kind <= DATACACHE_STANDIN_CLOSE)
      each_device (device, [&] (int d) { n += s.counts[kind][d]; });
    return n;
  });
}

STANDIN_EXPORT unsigned
datacache_standin_open_descriptors (int device)
{
  return with_state ([&] (State &s) {
    unsigned n = 0;
    for (const auto &entry : s.descriptors)
      if (device < 0 || entry.second.device == device)
        ++n;
    return n;
  });
}

STANDIN_EXPORT int
datacache_standin_last_query (DatacacheStandinCall *out)
{
  return with_state ([&] (State &s) {
    // On -1 nothing has been written to out.
    if (!s.have_last_query)
      return -1;
    *out = s.last_query;
    return 0;
  });
}

STANDIN_EXPORT size_t
datacache_standin_calls (DatacacheStandinCall *out, size_t max)
{
  return with_state ([&] (State &s) {
    // Copies at most max entries but returns how many are held. With 5 held and max 3, out gets
    // the first three and 5 comes back, which tells the caller that its array was too small.
    for (size_t i = 0; i < max && i < s.calls.size (); ++i)
      out[i] = s.calls[i];
    return s.calls.size ();
  });
}
