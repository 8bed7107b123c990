/* Data-cache driver stand-in: takes the driver's place for /dev/datacache0
 * and /dev/datacache1 on machines without it, by interposing the C
 * library's open, ioctl and close entry points. Everything else goes to
 * the next definition (the C library, or a sanitizer's interceptor). */

/* The entry points defined here must keep their plain names: large-file
 * and 64-bit time redirections (set by the project for 32-bit builds) and
 * fortification would rename or inline the declarations. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "datacache_standin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// C linkage and default visibility put the plain names into the dynamic symbol table, where the
// loader can bind callers of open, ioctl and close to them.
#define STANDIN_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace {

/* The driver's ABI, written down here on its own rather than taken from
 * the module's header, so that a change on the caller's side shows up as a
 * refused request instead of being agreed with. */
struct WireRegister {
  // 12 bytes of name and 16 of params make 28, or 0x1C, the size coded into the register request
  // number.
  char name[12];
  uint32_t params[4];
};

struct WireQuery {
  int32_t id;
  uint32_t count;
  // The pointer makes the query number depend on the word size: the struct takes 20 bytes (0x14)
  // with 4-byte pointers and 24 (0x18) with 8-byte ones.
  uint32_t *reply;
  uint32_t seconds;
  uint32_t microseconds;
};

// _IOR packs direction, argument size, type and number into one word: 0x80000000 for read, 0x1C <<
// 16, '+' (0x2B) << 8 and 0 give 0x801C2B00. A changed struct size changes the number, and the
// assertions then stop the build.
constexpr unsigned kRequestRegister = _IOR ('+', 0, WireRegister);
constexpr unsigned kRequestQuery = _IOR ('+', 3, WireQuery);
static_assert (kRequestRegister == 0x801C2B00u, "register request number");
static_assert (kRequestQuery
    == (sizeof (void *) == 4 ? 0x80142B03u : 0x80182B03u),
    "query request number");

// Eleven characters and the terminator fill the array exactly, so do_register compares the
// terminator as well.
constexpr char kRegisterName[12] = "sensor_data";
constexpr uint32_t kRegisterParams[4] = { 0, 0, 1, 0 };
constexpr uint32_t kQueryCount = 3;
constexpr int kDevices = 2;
constexpr size_t kMaxCalls = 10000;

/* ---- the C library's definitions ---- */

using OpenFn = int (*) (const char *, int, ...);
using Open2Fn = int (*) (const char *, int);
using OpenatFn = int (*) (int, const char *, int, ...);
using Openat2Fn = int (*) (int, const char *, int);
using IoctlFn = int (*) (int, unsigned long, ...);
using CloseFn = int (*) (int);

// Holds the definitions that follow this one in symbol search order. Forwarding has to go through
// them, since calling open or close by name here would come back to the interposed functions.
struct Next {
  OpenFn open, open64;
  Open2Fn open_2, open64_2;
  OpenatFn openat, openat64;
  Openat2Fn openat_2, openat64_2;
  IoctlFn ioctl, ioctl_time64;
  CloseFn close;
};

// With a null fallback, a missing symbol leaves a null pointer in the table.
template <typename Fn>
Fn
lookup (const char *name, Fn fallback)
{
  void *sym = dlsym (RTLD_NEXT, name);
  return sym ? reinterpret_cast<Fn> (sym) : fallback;
}

const Next &
next ()
{
  /* The 64-bit variants are missing where they are plain aliases or where
   * time_t has always been 64-bit; the base entry does the same there. */
  static const Next n = [] {
    Next r;
    // Each base entry is looked up before its variant, because its value is the variant's
    // fallback.
    r.open = lookup<OpenFn> ("open", nullptr);
    r.open64 = lookup ("open64", r.open);
    r.open_2 = lookup<Open2Fn> ("__open_2", nullptr);
    r.open64_2 = lookup ("__open64_2", r.open_2);
    r.openat = lookup<OpenatFn> ("openat", nullptr);
    r.openat64 = lookup ("openat64", r.openat);
    r.openat_2 = lookup<Openat2Fn> ("__openat_2", nullptr);
    r.openat64_2 = lookup ("__openat64_2", r.openat_2);
    r.ioctl = lookup<IoctlFn> ("ioctl", nullptr);
    r.ioctl_time64 = lookup ("__ioctl_time64", r.ioctl);
    r.close = lookup<CloseFn> ("close", nullptr);
    return r;
  }();
  return n;
}

/* ---- state ---- */

struct Descriptor {
  int device;
  // Registration belongs to the descriptor, not the device: two opens of one device must each
  // register.
  bool registered;
  // Copied from registration_id when registering, so a later change of that setting does not
  // affect descriptors already registered.
  int32_t id;
};

struct TimeFault {
  uint32_t seconds, microseconds;
  int error;
};

struct Row {
  // Seconds and microseconds joined, so 2.5 s is 2500000. It needs 64 bits, as a 32-bit second
  // count times 1000000 does not fit in 32.
  uint64_t time_us;
  uint32_t words[4];
};

struct State {
  // Guards the rest of the struct. Functions that take a State expect it to be held already.
  std::mutex lock;
  bool configured = false;

  // Keyed by descriptor number. standin_open adds entries and standin_close removes them; calls on
  // a number not found here are forwarded.
  std::map<int, Descriptor> descriptors;
  int32_t registration_id = 5;

  // Zero means no fault; another value is the errno the call fails with.
  int open_error[kDevices] = {};
  int register_error[kDevices] = {};
  // Outranks the injected errors: new opens fail with ENOENT, and ioctls on descriptors already
  // open with ENODEV.
  bool gone[kDevices] = {};
  // Zero turns the periodic fault off and also keeps query_fault from taking a remainder by zero.
  unsigned query_every = 0;
  int query_every_error = 0;
  unsigned long long answerable_queries = 0;
  std::vector<TimeFault> query_faults;

  // Set when a values file could not be used. values is empty then too, so this flag is what keeps
  // reply_locked from falling back to the built-in series.
  bool values_broken = false;
  std::vector<Row> values;   /* empty: the built-in series */

  unsigned counts[DATACACHE_STANDIN_CLOSE + 1][kDevices] = {};
  std::deque<DatacacheStandinCall> calls;
  bool have_last_query = false;
  DatacacheStandinCall last_query = {};

  std::string log_path;
  int log_fd = -1;
};

/* Lets close() and ioctl() of unrelated descriptors skip the lock while no
 * stand-in descriptor exists. */
std::atomic<unsigned> open_standins { 0 };

State &
state ()
{
  /* Never destroyed: other exit-time code may still close descriptors. */
  static State *s = [] {
    State *st = new State;
    /* A child forked while another thread holds the lock would hang on its
     * first close(). */
    pthread_atfork ([] { state ().lock.lock (); },
        [] { state ().lock.unlock (); },
        [] { state ().lock.unlock (); });
    return st;
  }();
  return *s;
}

void
report (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));

void
report (const char *fmt, ...)
{
  char line[512];
  va_list ap;
  va_start (ap, fmt);
  // One byte less than the buffer is offered, which leaves room for the newline that replaces the
  // terminator. n is the length before truncation, so it is capped below at 510, the most that can
  // have been written.
  int n = vsnprintf (line, sizeof line - 1, fmt, ap);
  va_end (ap);
  if (n < 0)
    return;
  size_t len = std::min (static_cast<size_t> (n), sizeof line - 2);
  line[len++] = '\n';
  ssize_t ignored = write (STDERR_FILENO, line, len);
  (void) ignored;
}

const char *
error_name (int error)
{
  // A glibc extension that gives the symbolic name, such as ENOENT, and null for an unknown
  // number, which a caller of the fault functions may have supplied.
  const char *name = strerrorname_np (error);
  return name ? name : "?";
}

/* ---- the built-in exposure series ---- */

/* Third stops, as an auto-exposure would step through them while the
 * scene gets darker: exposure first, then aperture, then gain. */
constexpr uint32_t kExposureUs[] = { 250, 313, 400, 500, 625, 800, 1000,
  1250, 1563, 2000, 2500, 3125, 4000, 5000, 6250, 8000, 10000, 12500,
  16667, 20000, 25000, 33333 };
constexpr uint32_t kFNumberX10[] = { 56, 50, 45, 40, 35, 32, 28, 25, 22,
  20, 18 };
constexpr uint32_t kIso[] = { 100, 125, 160, 200, 250, 320, 400, 500, 640,
  800, 1000, 1250, 1600 };
// Steps are moves between entries, one fewer than the entries themselves: 21, 10 and 12, which
// makes kLevels 43.
constexpr int kExposureSteps = sizeof kExposureUs / sizeof kExposureUs[0] - 1;
constexpr int kApertureSteps = sizeof kFNumberX10 / sizeof kFNumberX10[0] - 1;
constexpr int kGainSteps = sizeof kIso / sizeof kIso[0] - 1;
constexpr int kLevels = kExposureSteps + kApertureSteps + kGainSteps;

// Keeps a table index within 0 to hi, so a setting whose turn has not come stays at its first
// entry and one that is used up stays at its last.
int
clamp_step (int v, int hi)
{
  return v < 0 ? 0 : (v > hi ? hi : v);
}

void
generated_reply (int device, uint32_t seconds, uint32_t microseconds,
    uint32_t words[4])
{
  /* One step every quarter second, darker then brighter again; the second
   * device runs 20 steps ahead so the channels differ. */
  uint64_t t = seconds * 1000000ull + microseconds;
  // A full cycle is 86 steps, or 21.5 seconds. Device 0 at 12.5 s is at step 50, which the next
  // line folds back to level 86 - 50 = 36.
  int step = static_cast<int> ((t / 250000 + device * 20u) % (2 * kLevels));
  int level = step <= kLevels ? step : 2 * kLevels - step;
  // Carries the unfolded step, so the darkening and the brightening pass through the same level
  // can be told apart.
  words[0] = 0xDC000000u | static_cast<uint32_t> (step);
  // At level 36 exposure and aperture have used up their 21 + 10 steps and gain is at index 5: ISO
  // 320, f-number 18, exposure 33333. At level 20 only exposure has moved, to 25000.
  words[1] = kIso[clamp_step (level - kExposureSteps - kApertureSteps,
      kGainSteps)];
  words[2] = kFNumberX10[clamp_step (level - kExposureSteps, kApertureSteps)];
  words[3] = kExposureUs[clamp_step (level, kExposureSteps)];
}

/* Caller holds the lock. */
bool
reply_locked (const State &s, int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4])
{
  if (s.values_broken)
    return false;
  if (s.values.empty ()) {
    generated_reply (device, seconds, microseconds, words);
    return true;
  }
  // Loaded rows carry no device, so both devices get the same answers from them.
  uint64_t t = seconds * 1000000ull + microseconds;
  // Starting at the first row gives times before it an answer too. With rows at 1.0 and 2.0 s,
  // queries at 0.5 and 1.5 get the first and one at 2.0 gets the second. The early break relies on
  // rising times.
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

bool
parse_u32 (const char *&p, uint32_t &out)
{
  // At least one digit is required, so signs and leading blanks fail. On success p stands after
  // the last digit, and the caller decides what may follow.
  if (*p < '0' || *p > '9')
    return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t> (*p++ - '0');
    // Tested after each digit, so the 64-bit v cannot overflow: 4294967295 passes and 4294967296
    // fails.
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
  // Weight of the first decimal place in microseconds: .5 gives 500000, and .05 gives 5 * 10000 =
  // 50000.
  uint32_t scale = 100000;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 6)
      return false;
    microseconds += static_cast<uint32_t> (*p++ - '0') * scale;
    scale /= 10;
  }
  // A dot with no digit after it, as in "2.", is refused.
  return digits > 0;
}

void
skip_blanks (const char *&p)
{
  // A carriage return counts as blank, so files with CR LF line ends parse too.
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
    // A full buffer without a newline is refused, because the next fgets would take the rest of
    // the line for a new row.
    if (len == sizeof line - 1 && line[len - 1] != '\n') {
      report ("datacache-standin: %s:%u: line too long", path, number);
      ok = false;
      break;
    }
    // A comment may start anywhere on the line. Lines left blank are skipped but still counted, so
    // reported numbers match the file.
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
    // For "12.5 400 28 10000" this fills words 1, 2 and 3 and leaves word 0 at zero.
    int fields = 0;
    while (good) {
      const char *before = p;
      skip_blanks (p);
      if (*p == '\0')
        break;
      // p equals before when no blank precedes the field, as in "1.5x". The test for four fields
      // must come ahead of order[fields], which has no fifth entry.
      if (p == before || fields == 4 || !parse_u32 (p, row.words[order[fields]]))
        good = false;
      else
        ++fields;
    }
    if (!good || fields < 3) {
      report ("datacache-standin: %s:%u: expected 'SECONDS.MICROSECONDS ISO "
          "FNUMBER_X10 EXPOSURE_US [WORD0]'", path, number);
      ok = false;
      break;
    }
    row.time_us = s * 1000000ull + us;
    // reply_locked's scan needs strictly rising times, so a repeated time is refused as well.
    if (!rows.empty () && row.time_us <= rows.back ().time_us) {
      report ("datacache-standin: %s:%u: times must increase", path, number);
      ok = false;
      break;
    }
    rows.push_back (row);
  }
  // fgets returns null both at the end of the file and on a read error; ferror tells them apart.
  if (ok && ferror (f)) {
    report ("datacache-standin: error reading %s", path);
    ok = false;
  }
  // An empty table would select the built-in series, so a file without rows has to count as an
  // error.
  if (ok && rows.empty ()) {
    report ("datacache-standin: %s: no values", path);
    ok = false;
  }
  fclose (f);
  return ok;
}

void
load_values_locked (State &s, const char *path)
{
  std::vector<Row> rows;
  // The old series goes either way. After a failed load queries get EIO until usable values are
  // set.
  s.values_broken = !read_values (path, rows);
  s.values = s.values_broken ? std::vector<Row> () : rows;
}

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
    // An empty string and a trailing comma, as in "0,", fail here for want of a digit. Devices set
    // before a failure stay set, so the array must be ignored when the result is false.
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
  const char *p = text;
  for (;;) {
    // Only the prefix is compared; the separator check at the end of the loop rejects "allx".
    if (strncmp (p, "all", 3) == 0) {
      p += 3;
      s.query_every = 1;
      s.query_every_error = EIO;
    } else if (strncmp (p, "every:", 6) == 0) {
      p += 6;
      uint32_t n;
      if (!parse_u32 (p, n) || n == 0)
        return false;
      // "all" and "every:N" share one setting, so the last of them in the list wins, while times
      // add up: "every:3,2.5" puts both kinds in force.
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

/* Caller holds the lock. The environment is read once, at first use. */
void
configure (State &s)
{
  if (s.configured)
    return;
  // Set whatever happens below, so a malformed variable is reported once and later calls do not
  // overwrite what the control functions have set.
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
      // Items ahead of the malformed one are already stored, so both settings are cleared and no
      // part of the list takes effect.
      s.query_every = 0;
      s.query_faults.clear ();
      report ("datacache-standin: ignoring DATACACHE_STANDIN_FAIL_QUERY=%s "
          "(want 'all', 'every:N' or times like '2.5', comma separated)", v);
    }
  }
  if (const char *v = getenv ("DATACACHE_STANDIN_REGISTRATION_ID")) {
    const char *p = v;
    uint32_t id;
    // The id is returned as the ioctl result, where a negative number would read as failure, hence
    // the limit of INT32_MAX.
    if (parse_u32 (p, id) && *p == '\0' && id <= INT32_MAX)
      s.registration_id = static_cast<int32_t> (id);
    else
      report ("datacache-standin: ignoring DATACACHE_STANDIN_REGISTRATION_ID=%s",
          v);
  }
  // Unlike a malformed variable, an unusable file is not ignored: it sets values_broken and
  // queries fail.
  if (const char *v = getenv ("DATACACHE_STANDIN_VALUES"))
    load_values_locked (s, v);
  if (const char *v = getenv ("DATACACHE_STANDIN_LOG"))
    s.log_path = v;
}

/* ---- the record ---- */

void
log_line (State &s, const char *fmt, ...) __attribute__ ((format (printf, 2, 3)));

void
log_line (State &s, const char *fmt, ...)
{
  if (s.log_path.empty ())
    return;
  if (s.log_fd < 0) {
    // Goes straight to the next definition. The interposed open would try to take the lock already
    // held here if the path named one of the devices.
    s.log_fd = next ().open (s.log_path.c_str (),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (s.log_fd < 0) {
      report ("datacache-standin: cannot open log %s: %s", s.log_path.c_str (),
          strerror (errno));
      // Clearing the path ends logging, so the failure is reported once and not for each call.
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
  size_t len = std::min (static_cast<size_t> (n), sizeof line - 2);
  line[len++] = '\n';
  /* One write per line keeps lines of concurrent processes whole. */
  ssize_t ignored = write (s.log_fd, line, len);
  (void) ignored;
}

void
record (State &s, const DatacacheStandinCall &c)
{
  // kind and device are used as indexes unchecked, so the caller must have filled in both. The
  // counters go on after old calls drop out of the history.
  s.counts[c.kind][c.device]++;
  s.calls.push_back (c);
  if (s.calls.size () > kMaxCalls)
    s.calls.pop_front ();
  if (c.kind == DATACACHE_STANDIN_QUERY) {
    // Kept apart from the history, so it outlives the trimming above. Failed queries are stored
    // too.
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

/* ---- the device ---- */

const char *const kPaths[kDevices] = { "/dev/datacache0", "/dev/datacache1" };

int
device_of (const char *path)
{
  if (path == nullptr)
    return -1;
  for (int d = 0; d < kDevices; ++d)
    if (strcmp (path, kPaths[d]) == 0)
      return d;
  return -1;
}

bool
needs_mode (int flags)
{
  // O_TMPFILE includes the O_DIRECTORY bit, so the full mask is compared; a plain & test would
  // take O_DIRECTORY alone for a call that carries a mode.
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int
standin_open (int device, int flags)
{
  State &s = state ();
  std::lock_guard<std::mutex> guard (s.lock);
  configure (s);

  DatacacheStandinCall c = {};
  c.kind = DATACACHE_STANDIN_OPEN;
  c.device = device;
  c.flags = flags;
  c.fd = -1;
  if (s.gone[device]) {
    c.error = ENOENT;
  } else if (s.open_error[device]) {
    c.error = s.open_error[device];
  } else {
    /* A real descriptor of our own keeps dup, fork and the numbering of
     * other descriptors as they would be with the driver. */
    c.fd = next ().open ("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (c.fd < 0) {
      c.error = errno;
    } else {
      // Starts unregistered: queries get EINVAL until a register request succeeds on this
      // descriptor.
      s.descriptors[c.fd] = { device, false, 0 };
      // Raised before the number is returned, so the caller's first ioctl on it gets past the
      // check made without the lock.
      open_standins.fetch_add (1, std::memory_order_release);
    }
  }
  c.result = c.fd;
  record (s, c);
  char what[64];
  snprintf (what, sizeof what, "open %s flags=0x%x", kPaths[device], flags);
  log_result (s, what, c);
  // Set last, because the logging before it may change errno.
  if (c.fd < 0)
    errno = c.error;
  return c.fd;
}

int
do_register (State &s, Descriptor &d, const void *arg, DatacacheStandinCall &c)
{
  WireRegister r;
  if (arg == nullptr)
    return EFAULT;
  memcpy (&r, arg, sizeof r);
  if (memcmp (r.name, kRegisterName, sizeof r.name) != 0
      || memcmp (r.params, kRegisterParams, sizeof r.params) != 0)
    return EINVAL;
  // An injected error applies only to a well-formed request; a malformed one still gets EINVAL.
  if (s.register_error[d.device])
    return s.register_error[d.device];
  // Registering again is allowed and takes whatever id is current.
  d.registered = true;
  d.id = s.registration_id;
  c.result = d.id;
  return 0;
}

bool
query_fault (State &s, uint32_t seconds, uint32_t microseconds, int &error)
{
  for (const TimeFault &f : s.query_faults) {
    // A match is not used up: the same frame time fails on each query until the fault is removed.
    if (f.seconds == seconds && f.microseconds == microseconds) {
      error = f.error;
      return true;
    }
  }
  // Queries that hit a time fault are not counted. With every 3 and a time fault on the second
  // query, the fourth is the third one counted and fails.
  ++s.answerable_queries;
  if (s.query_every && s.answerable_queries % s.query_every == 0) {
    error = s.query_every_error;
    return true;
  }
  return false;
}

int
do_query (State &s, const Descriptor &d, const void *arg,
    DatacacheStandinCall &c)
{
  WireQuery q;
  if (arg == nullptr)
    return EFAULT;
  memcpy (&q, arg, sizeof q);
  // The id must be the one this descriptor got when registering. Invalid queries return before
  // query_fault and so do not advance its count.
  if (!d.registered || q.id != d.id || q.count != kQueryCount
      || q.microseconds >= 1000000)
    return EINVAL;
  if (q.reply == nullptr)
    return EFAULT;
  int error;
  if (query_fault (s, q.seconds, q.microseconds, error))
    return error;
  // Filled locally first, so a failed query leaves the caller's buffer as it was. On success all
  // four words, 16 bytes, are copied, although count is 3.
  uint32_t words[4];
  if (!reply_locked (s, d.device, q.seconds, q.microseconds, words))
    return EIO;
  memcpy (q.reply, words, sizeof words);
  c.result = 0;
  return 0;
}

/* True when fd is a stand-in descriptor; the call is then answered here. */
bool
standin_ioctl (int fd, unsigned long request, void *arg, int &result)
{
  if (open_standins.load (std::memory_order_acquire) == 0)
    return false;
  State &s = state ();
  std::lock_guard<std::mutex> guard (s.lock);
  auto it = s.descriptors.find (fd);
  if (it == s.descriptors.end ())
    return false;
  Descriptor &d = it->second;

  DatacacheStandinCall c = {};
  c.device = d.device;
  c.fd = fd;
  c.request = request;
  /* The kernel hands drivers a 32-bit command. */
  unsigned cmd = static_cast<unsigned> (request);
  c.kind = cmd == kRequestRegister ? DATACACHE_STANDIN_REGISTER
      : cmd == kRequestQuery ? DATACACHE_STANDIN_QUERY
      : DATACACHE_STANDIN_OTHER_IOCTL;
  if (c.kind == DATACACHE_STANDIN_QUERY && arg != nullptr) {
    /* On record as received, whatever becomes of it. */
    WireQuery q;
    memcpy (&q, arg, sizeof q);
    c.id = q.id;
    c.count = q.count;
    c.reply = q.reply;
    c.seconds = q.seconds;
    c.microseconds = q.microseconds;
  }
  int error;
  // Removal keeps the registration, so a descriptor still open answers again under its old id once
  // the device is restored.
  if (s.gone[d.device])
    error = ENODEV;
  else if (c.kind == DATACACHE_STANDIN_REGISTER)
    error = do_register (s, d, arg, c);
  else if (c.kind == DATACACHE_STANDIN_QUERY)
    error = do_query (s, d, arg, c);
  else
    error = ENOTTY;
  if (error) {
    c.result = -1;
    c.error = error;
  }
  record (s, c);

  char what[128];
  // Only with error 0 may c.reply be read: do_query has then found it non-null and filled four
  // words.
  if (c.kind == DATACACHE_STANDIN_QUERY && error == 0)
    snprintf (what, sizeof what, "query fd=%d id=%d count=%u time=%u.%06u "
        "reply=%u,%u,%u,%u", fd, c.id, c.count, c.seconds, c.microseconds,
        static_cast<const uint32_t *> (c.reply)[0],
        static_cast<const uint32_t *> (c.reply)[1],
        static_cast<const uint32_t *> (c.reply)[2],
        static_cast<const uint32_t *> (c.reply)[3]);
  else if (c.kind == DATACACHE_STANDIN_QUERY)
    snprintf (what, sizeof what, "query fd=%d id=%d count=%u time=%u.%06u",
        fd, c.id, c.count, c.seconds, c.microseconds);
  else if (c.kind == DATACACHE_STANDIN_REGISTER)
    snprintf (what, sizeof what, "register fd=%d", fd);
  else
    snprintf (what, sizeof what, "ioctl fd=%d request=0x%lx", fd, request);
  log_result (s, what, c);

  result = c.result;
  if (error)
    errno = error;
  return true;
}

/* True when fd was a stand-in descriptor; it is then closed here. */
bool
standin_close (int fd, int &result)
{
  if (open_standins.load (std::memory_order_acquire) == 0)
    return false;
  State &s = state ();
  std::lock_guard<std::mutex> guard (s.lock);
  auto it = s.descriptors.find (fd);
  if (it == s.descriptors.end ())
    return false;
  // There is no test for a removed device, so its descriptors can still be closed.
  DatacacheStandinCall c = {};
  c.kind = DATACACHE_STANDIN_CLOSE;
  c.device = it->second.device;
  c.fd = fd;
  // The entry goes before the close and stays gone even if the close reports an error.
  s.descriptors.erase (it);
  open_standins.fetch_sub (1, std::memory_order_release);
  /* Under the lock, so the number cannot be handed out again and entered
   * in the table before its old entry is gone. */
  c.result = next ().close (fd);
  c.error = c.result < 0 ? errno : 0;
  record (s, c);
  char what[32];
  snprintf (what, sizeof what, "close fd=%d", fd);
  log_result (s, what, c);
  result = c.result;
  if (c.result < 0)
    errno = c.error;
  return true;
}

mode_t
mode_arg (int flags, va_list ap)
{
  // Reading an argument that was not passed is undefined behaviour, so it is fetched only when the
  // flags call for one.
  return needs_mode (flags) ? va_arg (ap, mode_t) : 0;
}

template <typename Fn>
void
each_device (int device, Fn fn)
{
  for (int d = 0; d < kDevices; ++d)
    if (device < 0 || device == d)
      fn (d);
}

}  // namespace

/* ---- interposed entry points ---- */

STANDIN_EXPORT int
open (const char *path, int flags, ...)
{
  int device = device_of (path);
  // The mode is irrelevant to the devices, so the variable arguments stay unread on this path.
  if (device >= 0)
    return standin_open (device, flags);
  va_list ap;
  va_start (ap, flags);
  mode_t mode = mode_arg (flags, ap);
  va_end (ap);
  return next ().open (path, flags, mode);
}

STANDIN_EXPORT int
open64 (const char *path, int flags, ...)
{
  int device = device_of (path);
  if (device >= 0)
    return standin_open (device, flags);
  va_list ap;
  va_start (ap, flags);
  mode_t mode = mode_arg (flags, ap);
  va_end (ap);
  return next ().open64 (path, flags, mode);
}

STANDIN_EXPORT int
__open_2 (const char *path, int flags)
{
  int device = device_of (path);
  // The fortified entry has no mode parameter, so the flags are forwarded alone.
  return device >= 0 ? standin_open (device, flags)
      : next ().open_2 (path, flags);
}

STANDIN_EXPORT int
__open64_2 (const char *path, int flags)
{
  int device = device_of (path);
  return device >= 0 ? standin_open (device, flags)
      : next ().open64_2 (path, flags);
}

/* The device paths are absolute, so the directory descriptor never
 * matters for them. */
STANDIN_EXPORT int
openat (int dirfd, const char *path, int flags, ...)
{
  int device = device_of (path);
  if (device >= 0)
    return standin_open (device, flags);
  va_list ap;
  va_start (ap, flags);
  mode_t mode = mode_arg (flags, ap);
  va_end (ap);
  return next ().openat (dirfd, path, flags, mode);
}

STANDIN_EXPORT int
openat64 (int dirfd, const char *path, int flags, ...)
{
  int device = device_of (path);
  if (device >= 0)
    return standin_open (device, flags);
  va_list ap;
  va_start (ap, flags);
  mode_t mode = mode_arg (flags, ap);
  va_end (ap);
  return next ().openat64 (dirfd, path, flags, mode);
}

STANDIN_EXPORT int
__openat_2 (int dirfd, const char *path, int flags)
{
  int device = device_of (path);
  return device >= 0 ? standin_open (device, flags)
      : next ().openat_2 (dirfd, path, flags);
}

STANDIN_EXPORT int
__openat64_2 (int dirfd, const char *path, int flags)
{
  int device = device_of (path);
  return device >= 0 ? standin_open (device, flags)
      : next ().openat64_2 (dirfd, path, flags);
}

/* Like the C library, the argument is taken as one pointer-sized word. */
STANDIN_EXPORT int
ioctl (int fd, unsigned long request, ...)
{
  va_list ap;
  va_start (ap, request);
  void *arg = va_arg (ap, void *);
  va_end (ap);
  int result;
  if (standin_ioctl (fd, request, arg, result))
    return result;
  // The lock is released by now, so an ioctl that blocks does not hold up other threads.
  return next ().ioctl (fd, request, arg);
}

/* Where ioctl goes on 32-bit systems built with 64-bit time_t. */
STANDIN_EXPORT int
__ioctl_time64 (int fd, unsigned long request, ...)
{
  va_list ap;
  va_start (ap, request);
  void *arg = va_arg (ap, void *);
  va_end (ap);
  int result;
  if (standin_ioctl (fd, request, arg, result))
    return result;
  // Forwarded under its own name, as the two C library entries can differ in the time layout they
  // expect behind arg.
  return next ().ioctl_time64 (fd, request, arg);
}

STANDIN_EXPORT int
close (int fd)
{
  int result;
  if (standin_close (fd, result))
    return result;
  return next ().close (fd);
}

/* ---- control ---- */

namespace {

/* Runs fn on the configured state under the lock. */
template <typename Fn>
auto
with_state (Fn fn)
{
  State &s = state ();
  std::lock_guard<std::mutex> guard (s.lock);
  // Must come before fn: configuring later would let the environment overwrite what fn has just
  // set.
  configure (s);
  return fn (s);
}

}  // namespace

STANDIN_EXPORT void
datacache_standin_fail_open (int device, int error)
{
  with_state ([&] (State &s) {
    // Affects later opens only; descriptors already open keep working.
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
    s.query_every = error ? every : 0;
    s.query_every_error = error;
    // Counting starts afresh, so with every 3 the third and sixth valid queries from now fail.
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
      // An existing entry is replaced, since query_fault would stop at the older one. Microseconds
      // of 1000000 or more never match, as do_query refuses such queries first.
      if (it->seconds == seconds && it->microseconds == microseconds) {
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
    // The stored error is not read while this is 0. Values and the registration id are not faults
    // and stay as they are.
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
    if (rows[i].microseconds >= 1000000
        || (!table.empty () && r.time_us <= table.back ().time_us)) {
      errno = EINVAL;
      return -1;
    }
    table.push_back (r);
  }
  with_state ([&] (State &s) {
    // The swap leaves the old rows in table, which is freed after the lock is released. With n 0
    // the new table is empty and the built-in series returns.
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
    return s.values_broken ? -1 : 0;
  });
}

STANDIN_EXPORT int
datacache_standin_reply_for (int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4])
{
  return with_state ([&] (State &s) {
    // Gives the words a query would get from the current series, but ignores injected faults and
    // leaves the counters and the record alone.
    return reply_locked (s, device, seconds, microseconds, words) ? 0 : -1;
  });
}

STANDIN_EXPORT void
datacache_standin_reset_record (void)
{
  with_state ([&] (State &s) {
    // Only the record is cleared; faults, open descriptors and the count behind periodic faults
    // carry on.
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
    // A C caller can pass an integer outside the enumeration, which must not reach the array
    // index. Failed calls are included in the counts.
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
    // Oldest call first. A max of 0 copies nothing and just returns the number held, at most
    // kMaxCalls.
    for (size_t i = 0; i < max && i < s.calls.size (); ++i)
      out[i] = s.calls[i];
    return s.calls.size ();
  });
}
