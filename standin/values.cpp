/* What queries are answered with: the built-in exposure series or a
 * values table, and the faults and settings read from the environment. */

#include "state.h"

#include "datacache_series.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {

/* Caller holds the lock. */
bool
reply_locked (const State &s, int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4])
{
  // Checked before the table, because a failed load leaves the table empty as well, and an empty
  // table alone means the built-in series. On false, words stays untouched and do_query fails the
  // call with EIO.
  if (s.values_broken)
    return false;
  if (s.values.empty ()) {
    datacache_series_reply (static_cast<unsigned> (device), seconds,
        microseconds, words);
    return true;
  }
  // The ull constant makes the product 64-bit; in 32 bits it would wrap after 4294 seconds.
  uint64_t t = seconds * 1000000ull + microseconds;
  // Starting from the first row gives times before the table that row's words. With rows at 1 s
  // and 2 s, a query for 0.5 s or 1.5 s gets the first row and one for exactly 2 s the second.
  // Stopping at the first later row relies on the rows being in time order.
  const Row *row = &s.values.front ();
  for (const Row &r : s.values) {
    if (r.time_us > t)
      break;
    row = &r;
  }
  memcpy (words, row->words, sizeof row->words);
  return true;
}

/* ---- parsing: values file and environment ---- */

namespace {

// Reads decimal digits and leaves p on the first character after them, so callers must check what
// follows. A sign, a blank or no digit at all fails. The limit is tested after each digit, so v
// never gets near overflowing its 64 bits, and out is written only on success.
bool
parse_u32 (const char *&p, uint32_t &out)
{
  if (*p < '0' || *p > '9')
    return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t> (*p++ - '0');
    if (v > UINT32_MAX)
      return false;
  }
  out = static_cast<uint32_t> (v);
  return true;
}

/* SECONDS[.FRACTION], the fraction 1 to 6 decimal digits. */
bool
parse_time (const char *&p, uint32_t &seconds, uint32_t &microseconds)
{
  if (!parse_u32 (p, seconds))
    return false;
  microseconds = 0;
  if (*p != '.')
    return true;
  ++p;
  int digits = 0;
  // Weight of the next digit in microseconds: ".5" adds 5 * 100000 and ".05" adds 5 * 10000. A
  // seventh digit is refused before the weight, by then 0, would be used.
  uint32_t scale = 100000;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 6)
      return false;
    microseconds += static_cast<uint32_t> (*p++ - '0') * scale;
    scale /= 10;
  }
  // A point with no digit after it, as in "2.", is an error.
  return digits > 0;
}

// Carriage returns count as blanks, so files with CRLF line ends parse too.
void
skip_blanks (const char *&p)
{
  while (*p == ' ' || *p == '\t' || *p == '\r')
    ++p;
}

/* Reads a values file; on error says where and why on stderr. */
bool
read_values (const char *path, std::vector<Row> &rows)
{
  FILE *f = fopen (path, "re");
  if (!f) {
    report ("datacache-standin: cannot read values file %s: %s", path,
        strerror (errno));
    return false;
  }
  rows.clear ();
  char line[1024];
  unsigned number = 0;
  bool ok = true;
  while (ok && fgets (line, sizeof line, f)) {
    ++number;
    size_t len = strlen (line);
    // A full buffer without a newline means fgets cut the line; its rest would otherwise be read
    // as a line of its own.
    if (len == sizeof line - 1 && line[len - 1] != '\n') {
      report ("datacache-standin: %s:%u: line too long", path, number);
      ok = false;
      break;
    }
    if (char *hash = strchr (line, '#'))
      *hash = '\0';
    line[strcspn (line, "\n")] = '\0';
    const char *p = line;
    skip_blanks (p);
    if (*p == '\0')
      continue;

    Row row = {};
    uint32_t s, us;
    bool good = parse_time (p, s, us);
    /* ISO, f-number x10, exposure, and optionally the unused word. */
    const int order[] = { 1, 2, 3, 0 };
    int fields = 0;
    while (good) {
      const char *before = p;
      skip_blanks (p);
      if (*p == '\0')
        break;
      // Each field needs a blank before it (p has moved past before), and a fifth one is refused.
      // "2.5 100 28 10000 7" gives time_us 2500000 and words 7, 100, 28, 10000; without the last
      // field, word 0 stays 0.
      if (p == before || fields == 4 || !parse_u32 (p, row.words[order[fields]]))
        good = false;
      else
        ++fields;
    }
    if (!good || fields < 3) {
      report ("datacache-standin: %s:%u: expected 'SECONDS[.FRACTION] ISO "
          "FNUMBER_X10 EXPOSURE_US [WORD0]'", path, number);
      ok = false;
      break;
    }
    row.time_us = s * 1000000ull + us;
    if (!rows.empty () && row.time_us <= rows.back ().time_us) {
      report ("datacache-standin: %s:%u: times must increase", path, number);
      ok = false;
      break;
    }
    rows.push_back (row);
  }
  // fgets returns null at the end of the file and on a read error alike; only ferror tells them
  // apart.
  if (ok && ferror (f)) {
    report ("datacache-standin: error reading %s", path);
    ok = false;
  }
  // An empty table would select the built-in series, so a file holding just comments or blank
  // lines is refused.
  if (ok && rows.empty ()) {
    report ("datacache-standin: %s: no values", path);
    ok = false;
  }
  fclose (f);
  return ok;
}


}  // namespace

// Replaces the table whole: rows read before an error are dropped, and a good file ends the broken
// state an earlier one left.
void
load_values_locked (State &s, const char *path)
{
  std::vector<Row> rows;
  s.values_broken = !read_values (path, rows);
  s.values = s.values_broken ? std::vector<Row> () : rows;
}

namespace {

/* "all" or a comma list of device numbers. */
bool
parse_devices (const char *text, bool (&devices)[kDevices])
{
  if (strcmp (text, "all") == 0) {
    devices[0] = devices[1] = true;
    return true;
  }
  const char *p = text;
  for (;;) {
    uint32_t d;
    // A trailing comma, as in "0,", fails here because no digit follows it. Entries already set
    // stay set, so the caller must not use devices after a failure.
    if (!parse_u32 (p, d) || d >= kDevices)
      return false;
    devices[d] = true;
    if (*p == '\0')
      return true;
    if (*p++ != ',')
      return false;
  }
}

/* Comma list of "all", "every:N" and frame times. */
bool
parse_query_faults (State &s, const char *text)
{
  // Items take effect as they are parsed, so the caller has to undo them on failure. "all" and
  // "every:N" share one setting and the last one wins, while times add up: "every:3,2.5" sets both
  // kinds.
  const char *p = text;
  for (;;) {
    if (strncmp (p, "all", 3) == 0) {
      p += 3;
      s.query_every = 1;
      s.query_every_error = EIO;
    } else if (strncmp (p, "every:", 6) == 0) {
      p += 6;
      uint32_t n;
      // Zero is refused because query_every 0 means no periodic fault.
      if (!parse_u32 (p, n) || n == 0)
        return false;
      s.query_every = n;
      s.query_every_error = EIO;
    } else {
      uint32_t sec, us;
      if (!parse_time (p, sec, us))
        return false;
      s.query_faults.push_back ({ sec, us, EIO });
    }
    if (*p == '\0')
      return true;
    if (*p++ != ',')
      return false;
  }
}

}  // namespace

/* Caller holds the lock. The environment is read once, at first use. */
void
configure (State &s)
{
  if (s.configured)
    return;
  s.configured = true;

  if (const char *v = getenv ("DATACACHE_STANDIN_FAIL_OPEN")) {
    bool devices[kDevices] = {};
    if (parse_devices (v, devices)) {
      for (int d = 0; d < kDevices; ++d)
        s.open_error[d] = devices[d] ? ENOENT : 0;
    } else {
      report ("datacache-standin: ignoring DATACACHE_STANDIN_FAIL_OPEN=%s "
          "(want 'all' or device numbers like '0,1')", v);
    }
  }
  if (const char *v = getenv ("DATACACHE_STANDIN_FAIL_REGISTER")) {
    bool devices[kDevices] = {};
    if (parse_devices (v, devices)) {
      for (int d = 0; d < kDevices; ++d)
        s.register_error[d] = devices[d] ? EIO : 0;
    } else {
      report ("datacache-standin: ignoring DATACACHE_STANDIN_FAIL_REGISTER=%s "
          "(want 'all' or device numbers like '0,1')", v);
    }
  }
  if (const char *v = getenv ("DATACACHE_STANDIN_FAIL_QUERY")) {
    if (!parse_query_faults (s, v)) {
      // Drops what was stored before the bad item, so a malformed list has no partial effect.
      s.query_every = 0;
      s.query_faults.clear ();
      report ("datacache-standin: ignoring DATACACHE_STANDIN_FAIL_QUERY=%s "
          "(want 'all', 'every:N' or times like '2.5', comma separated)", v);
    }
  }
  if (const char *v = getenv ("DATACACHE_STANDIN_REGISTRATION_ID")) {
    const char *p = v;
    uint32_t id;
    // Digits only, up to INT32_MAX, with nothing after them; otherwise the id stays as it was.
    if (parse_u32 (p, id) && *p == '\0' && id <= INT32_MAX)
      s.registration_id = static_cast<int32_t> (id);
    else
      report ("datacache-standin: ignoring DATACACHE_STANDIN_REGISTRATION_ID=%s",
          v);
  }
  if (const char *v = getenv ("DATACACHE_STANDIN_VALUES"))
    load_values_locked (s, v);
  if (const char *v = getenv ("DATACACHE_STANDIN_LOG"))
    s.log_path = v;
}

}  // namespace standin
