/* The record of calls, and the log file. */

#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace standin {

namespace {

void
log_line (State &s, const char *fmt, ...) __attribute__ ((format (printf, 2, 3)));

void
log_line (State &s, const char *fmt, ...)
{
  // An empty path means logging is off, the state until configure() finds a log path.
  if (s.log_path.empty ())
    return;
  if (s.log_fd < 0) {
    // Opened with the first line logged. It goes through next() because the interposed open()
    // would try to take the lock the caller already holds if the path named a device.
    s.log_fd = next ().open (s.log_path.c_str (),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s.log_fd < 0) {
      report ("datacache-standin: cannot open log %s: %s", s.log_path.c_str (),
          strerror (errno));
      // Turns logging off for good, so the failure is reported once and not for each later call.
      s.log_path.clear ();
      return;
    }
  }
  char line[256];
  va_list ap;
  va_start (ap, fmt);
  int n = vsnprintf (line, sizeof line - 1, fmt, ap);
  va_end (ap);
  if (n < 0)
    return;
  // vsnprintf returns the untruncated length, so a long line is cut to 254 characters, leaving
  // room for the newline.
  size_t len = std::min (static_cast<size_t> (n), sizeof line - 2);
  line[len++] = '\n';
  /* One write per line keeps lines of concurrent processes whole. */
  ssize_t ignored = write (s.log_fd, line, len);
  (void) ignored;
}

}  // namespace

void
record (State &s, const DatacacheStandinCall &c)
{
  // The device is used as an index, so it must be a real device number, not -1. The counts keep
  // growing when old calls drop out of the deque below.
  s.counts[c.kind][c.device]++;
  s.calls.push_back (c);
  if (s.calls.size () > kMaxCalls)
    s.calls.pop_front ();
  if (c.kind == DATACACHE_STANDIN_QUERY) {
    s.last_query = c;
    s.have_last_query = true;
  }
}

void
log_result (State &s, const char *what, const DatacacheStandinCall &c)
{
  if (c.result < 0)
    log_line (s, "%s -> -1 %s", what, error_name (c.error));
  else
    log_line (s, "%s -> %d", what, c.result);
}

}  // namespace standin
