/* The data-cache stand-in itself: that it catches every way into the
 * device, leaves everything else alone, and holds callers to the driver's
 * ABI. The module tests rely on all three. */
#include <gst/check/gstcheck.h>

#include "datacache_standin.h"
#include "exposure_series_cases.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/* The fortified and 64-bit entries, declared by the C library only in the
 * configurations that use them. */
extern "C" {
int __open_2 (const char *, int);
int __open64_2 (const char *, int);
int __openat_2 (int, const char *, int);
int __openat64_2 (int, const char *, int);
int open64 (const char *, int, ...);
int openat64 (int, const char *, int, ...);
int __ioctl_time64 (int, unsigned long, ...);
}

/* The plain entries: a large-file build (as this test is) reaches open and
 * openat only as their 64-bit twins. */
int plain_open (const char *, int, ...) __asm__ ("open");
int plain_openat (int, const char *, int, ...) __asm__ ("openat");
int plain_ioctl (int, unsigned long, ...) __asm__ ("ioctl");

namespace {

/* The driver's records as the caller lays them out. */
struct Register {
  char name[12];
  uint32_t params[4];
};

struct Query {
  int32_t id;
  uint32_t count;
  uint32_t *reply;
  uint32_t seconds;
  uint32_t microseconds;
};

const unsigned long kRegister = _IOR ('+', 0, Register);
const unsigned long kQuery = _IOR ('+', 3, Query);

int
open_registered (int device)
{
  int fd = open (device ? "/dev/datacache1" : "/dev/datacache0", O_RDWR);
  fail_unless (fd >= 0);
  Register r = { "sensor_data", { 0, 0, 1, 0 } };
  fail_unless_equals_int (ioctl (fd, kRegister, &r), 5);
  return fd;
}

/* ioctl's result, and errno when it failed. */
std::pair<int, int>
call (int fd, unsigned long request, void *arg)
{
  errno = 0;
  int r = ioctl (fd, request, arg);
  return { r, r < 0 ? errno : 0 };
}

std::string
temp_file (const char *contents)
{
  char path[] = "/tmp/datacache-standin-XXXXXX";
  int fd = mkstemp (path);
  fail_unless (fd >= 0);
  size_t len = strlen (contents);
  fail_unless_equals_int (write (fd, contents, len), (ssize_t) len);
  close (fd);
  return path;
}

/* What fn writes on stderr. */
template <typename Fn>
std::string
stderr_of (Fn fn)
{
  std::string path = temp_file ("");
  int saved = dup (STDERR_FILENO);
  int fd = open (path.c_str (), O_WRONLY | O_TRUNC);
  dup2 (fd, STDERR_FILENO);
  close (fd);
  fn ();
  dup2 (saved, STDERR_FILENO);
  close (saved);
  gchar *text = nullptr;
  g_file_get_contents (path.c_str (), &text, nullptr, nullptr);
  std::string out = text ? text : "";
  g_free (text);
  unlink (path.c_str ());
  return out;
}

/* The latest call on record. */
DatacacheStandinCall
last_call ()
{
  std::vector<DatacacheStandinCall> all (datacache_standin_calls (nullptr, 0));
  fail_unless (!all.empty ());
  datacache_standin_calls (all.data (), all.size ());
  return all.back ();
}

/* The number the next open gets. */
int
lowest_free_descriptor ()
{
  int fd = open ("/dev/null", O_RDONLY);
  fail_unless (fd >= 0);
  close (fd);
  return fd;
}

/* Descriptors open now, of the first 1024. */
int
open_descriptors ()
{
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    n += fcntl (fd, F_GETFD) != -1;
  return n;
}

}  // namespace

/* ---- interposition ---- */

GST_START_TEST (test_every_open_entry_reaches_the_device)
{
  struct Case {
    const char *name;
    int (*open_device) ();
  };
  static const Case cases[] = {
    { "open", [] { return plain_open ("/dev/datacache0", O_RDWR); } },
    { "open64", [] { return open64 ("/dev/datacache0", O_RDWR); } },
    { "__open_2", [] { return __open_2 ("/dev/datacache0", O_RDWR); } },
    { "__open64_2", [] { return __open64_2 ("/dev/datacache0", O_RDWR); } },
    { "openat",
      [] { return plain_openat (AT_FDCWD, "/dev/datacache0", O_RDWR); } },
    { "openat64",
      [] { return openat64 (AT_FDCWD, "/dev/datacache0", O_RDWR); } },
    { "__openat_2",
      [] { return __openat_2 (AT_FDCWD, "/dev/datacache0", O_RDWR); } },
    { "__openat64_2",
      [] { return __openat64_2 (AT_FDCWD, "/dev/datacache0", O_RDWR); } },
  };
  unsigned n = 0;
  for (const Case &c : cases) {
    int fd = c.open_device ();
    fail_unless (fd >= 0, "%s", c.name);
    fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, 0),
        ++n);
    fail_unless_equals_int (datacache_standin_open_descriptors (0), 1);
    /* Both ioctl entries answer for the device. */
    Register r = { "sensor_data", { 0, 0, 1, 0 } };
    fail_unless_equals_int (plain_ioctl (fd, kRegister, &r), 5);
    fail_unless_equals_int (__ioctl_time64 (fd, kRegister, &r), 5);
    /* On record without an error, whatever errno held before. */
    errno = ENOTTY;
    fail_unless_equals_int (close (fd), 0);
    const DatacacheStandinCall closed = last_call ();
    fail_unless (closed.kind == DATACACHE_STANDIN_CLOSE && closed.fd == fd
        && closed.result == 0 && closed.error == 0, "%s: close on record as %d, %d",
        c.name, closed.result, closed.error);
    fail_unless_equals_int (datacache_standin_open_descriptors (0), 0);
    /* Closed for real: the number is free again. */
    errno = 0;
    fail_unless_equals_int (fcntl (fd, F_GETFD), -1);
    fail_unless_equals_int (errno, EBADF);
  }
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_CLOSE, 0),
      n);

  /* Closed behind the C library's back (a raw system call, close_range):
   * close fails as the C library's would, and is on record so. */
  int fd = open ("/dev/datacache0", O_RDWR);
  fail_unless_equals_int (syscall (SYS_close, fd), 0);
  errno = 0;
  fail_unless_equals_int (close (fd), -1);
  fail_unless_equals_int (errno, EBADF);
  const DatacacheStandinCall failed = last_call ();
  fail_unless (failed.kind == DATACACHE_STANDIN_CLOSE && failed.result == -1
      && failed.error == EBADF);
  fail_unless_equals_int (datacache_standin_open_descriptors (0), 0);
}
GST_END_TEST;

GST_START_TEST (test_other_files_untouched)
{
  /* With a stand-in descriptor open, so that every call is looked up. */
  int held = open ("/dev/datacache1", O_RDWR);
  fail_unless (held >= 0);
  datacache_standin_reset_record ();
  /* Creation mode and flags pass through every variadic entry. */
  char dir[] = "/tmp/datacache-standin-XXXXXX";
  fail_unless (mkdtemp (dir) != nullptr);
  umask (0);
  int dirfd = open (dir, O_RDONLY | O_DIRECTORY);
  fail_unless (dirfd >= 0);
  std::string a = std::string (dir) + "/a", b = std::string (dir) + "/b";
  std::string e = std::string (dir) + "/e", f = std::string (dir) + "/f";
  int fds[] = {
    open (a.c_str (), O_RDWR | O_CREAT | O_EXCL, 0640),
    open64 (b.c_str (), O_RDWR | O_CREAT | O_EXCL, 0604),
    openat (dirfd, "c", O_RDWR | O_CREAT | O_EXCL, 0600),
    openat64 (dirfd, "d", O_RDWR | O_CREAT | O_EXCL, 0660),
    /* Only the absolute device paths are the device. */
    openat (dirfd, "datacache0", O_RDWR | O_CREAT | O_EXCL, 0600),
    plain_open (e.c_str (), O_RDWR | O_CREAT | O_EXCL, 0606),
    plain_openat (dirfd, "f", O_RDWR | O_CREAT | O_EXCL, 0644),
  };
  const mode_t modes[] = { 0640, 0604, 0600, 0660, 0600, 0606, 0644 };
  for (size_t i = 0; i < G_N_ELEMENTS (fds); ++i) {
    fail_unless (fds[i] >= 0, "entry %zu", i);
    struct stat st;
    fail_unless_equals_int (fstat (fds[i], &st), 0);
    fail_unless (S_ISREG (st.st_mode));
    fail_unless_equals_int (st.st_mode & 0777, modes[i]);
    /* ioctl on them is the real one, through either entry. */
    int pending = -1;
    fail_unless_equals_int (write (fds[i], "abc", 3), 3);
    lseek (fds[i], 0, SEEK_SET);
    fail_unless_equals_int (plain_ioctl (fds[i], FIONREAD, &pending), 0);
    fail_unless_equals_int (pending, 3);
    pending = -1;
    fail_unless_equals_int (__ioctl_time64 (fds[i], FIONREAD, &pending), 0);
    fail_unless_equals_int (pending, 3);
    fail_unless_equals_int (close (fds[i]), 0);
  }
  /* An unnamed file takes its mode too (where the file system has them). */
  int unnamed = plain_openat (dirfd, ".", O_TMPFILE | O_RDWR, 0604);
  if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
    fail_unless (unnamed >= 0);
    struct stat st;
    fail_unless_equals_int (fstat (unnamed, &st), 0);
    fail_unless_equals_int (st.st_mode & 0777, 0604);
    close (unnamed);
  }
  /* The fortified entries pass other files through as well. */
  const std::function<int ()> fortified[] = {
    [&] { return __open_2 (a.c_str (), O_RDONLY); },
    [&] { return __open64_2 (b.c_str (), O_RDONLY); },
    [&] { return __openat_2 (dirfd, "c", O_RDONLY); },
    [&] { return __openat64_2 (dirfd, "d", O_RDONLY); },
  };
  for (const auto &open_file : fortified) {
    int fd = open_file ();
    fail_unless (fd >= 0);
    char text[4] = {};
    fail_unless_equals_int (read (fd, text, 3), 3);
    fail_unless_equals_string (text, "abc");
    fail_unless_equals_int (close (fd), 0);
  }
  /* No path is no device. */
  const char *volatile none = nullptr;
  errno = 0;
  fail_unless_equals_int (plain_open (none, O_RDONLY), -1);
  fail_unless_equals_int (errno, EFAULT);
  /* A path that is not there stays not there; a closed one stays closed. */
  errno = 0;
  fail_unless_equals_int (open ("/dev/datacache2", O_RDWR), -1);
  fail_unless_equals_int (errno, ENOENT);
  fail_unless_equals_int (close (fds[0]), -1);
  fail_unless_equals_int (errno, EBADF);
  /* Not ours to answer (the errno is the kernel's, or qemu's). */
  fail_unless_equals_int (call (-1, kQuery, nullptr).first, -1);

  fail_unless_equals_int (datacache_standin_calls (nullptr, 0), 0);
  fail_unless_equals_int (close (held), 0);
  for (const char *name : { "a", "b", "c", "d", "datacache0", "e", "f" })
    unlinkat (dirfd, name, 0);
  close (dirfd);
  rmdir (dir);
}
GST_END_TEST;

/* Out of descriptors: the open fails as the C library's would, on record
 * with its errno. */
GST_START_TEST (test_open_without_descriptors)
{
  int highest = open ("/dev/null", O_RDONLY);
  close (highest);
  struct rlimit old_limit, limit;
  fail_unless_equals_int (getrlimit (RLIMIT_NOFILE, &old_limit), 0);
  limit = old_limit;
  limit.rlim_cur = (rlim_t) highest + 8;
  /* Where the limit cannot be lowered (a memory checker may keep it),
   * there is nothing to run out of. */
  if (setrlimit (RLIMIT_NOFILE, &limit) != 0)
    return;
  std::vector<int> fillers;
  for (int fd; (fd = open ("/dev/null", O_RDONLY)) >= 0;)
    fillers.push_back (fd);
  errno = 0;
  const int fd = open ("/dev/datacache0", O_RDWR);
  const int error = errno;
  for (int f : fillers)
    close (f);
  setrlimit (RLIMIT_NOFILE, &old_limit);
  fail_unless_equals_int (fd, -1);
  fail_unless_equals_int (error, EMFILE);
  DatacacheStandinCall c;
  fail_unless_equals_int (datacache_standin_calls (&c, 1), 1);
  fail_unless_equals_int (c.result, -1);
  fail_unless_equals_int (c.error, EMFILE);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

/* ---- the driver's ABI ---- */

GST_START_TEST (test_registration_checks_the_request)
{
  struct Case {
    const char *name;
    Register request;
    bool null;
    int error;
  };
  const Case cases[] = {
    { "good", { "sensor_data", { 0, 0, 1, 0 } }, false, 0 },
    { "short name", { "sensor_dat", { 0, 0, 1, 0 } }, false, EINVAL },
    { "other name", { "sensor_date", { 0, 0, 1, 0 } }, false, EINVAL },
    { "no NUL", { { 's', 'e', 'n', 's', 'o', 'r', '_', 'd', 'a', 't', 'a',
          's' }, { 0, 0, 1, 0 } }, false, EINVAL },
    { "param 0", { "sensor_data", { 1, 0, 1, 0 } }, false, EINVAL },
    { "param 1", { "sensor_data", { 0, 1, 1, 0 } }, false, EINVAL },
    { "param 2", { "sensor_data", { 0, 0, 0, 0 } }, false, EINVAL },
    { "param 3", { "sensor_data", { 0, 0, 1, 1 } }, false, EINVAL },
    { "null", {}, true, EFAULT },
  };
  int fd = open ("/dev/datacache1", O_RDWR);
  for (const Case &c : cases) {
    Register r = c.request;
    auto got = call (fd, kRegister, c.null ? nullptr : &r);
    fail_unless_equals_int (got.first, c.error ? -1 : 5);
    fail_unless_equals_int (got.second, c.error);
  }
  /* A negative id is refused, and later registrations keep the last one. */
  errno = 0;
  fail_unless (datacache_standin_set_registration_id (-1) == -1 && errno == EINVAL);
  Register again = { "sensor_data", { 0, 0, 1, 0 } };
  fail_unless_equals_int (call (fd, kRegister, &again).first, 5);
  /* Size and direction are part of the request number. */
  const unsigned long wrong[] = { _IOR ('+', 0, uint64_t), _IOW ('+', 0,
        Register), _IO ('+', 0) };
  for (unsigned long request : wrong) {
    Register r = { "sensor_data", { 0, 0, 1, 0 } };
    fail_unless_equals_int (call (fd, request, &r).second, ENOTTY);
  }
  close (fd);
}
GST_END_TEST;

GST_START_TEST (test_query_checks_the_request)
{
  int fd = open ("/dev/datacache0", O_RDWR);
  uint32_t reply[4] = { 1, 2, 3, 4 };
  Query unregistered = { 5, 3, reply, 1, 0 };
  auto got = call (fd, kQuery, &unregistered);
  fail_unless_equals_int (got.second, EINVAL);
  close (fd);

  fd = open_registered (0);
  struct Case {
    const char *name;
    Query query;
    int error;
  };
  const Case cases[] = {
    { "good", { 5, 3, reply, 1, 0 }, 0 },
    { "last microsecond", { 5, 3, reply, 1, 999999 }, 0 },
    { "other id", { 6, 3, reply, 1, 0 }, EINVAL },
    { "negative id", { -1, 3, reply, 1, 0 }, EINVAL },
    { "count 2", { 5, 2, reply, 1, 0 }, EINVAL },
    { "count 4", { 5, 4, reply, 1, 0 }, EINVAL },
    { "no reply area", { 5, 3, nullptr, 1, 0 }, EFAULT },
    { "a whole second", { 5, 3, reply, 1, 1000000 }, EINVAL },
  };
  for (const Case &c : cases) {
    Query q = c.query;
    memset (reply, 0xEE, sizeof reply);
    got = call (fd, kQuery, &q);
    fail_unless_equals_int (got.first, c.error ? -1 : 0);
    fail_unless_equals_int (got.second, c.error);
    fail_unless (c.error == 0 || reply[1] == 0xEEEEEEEEu,
        "%s: reply written", c.name);
    DatacacheStandinCall last;
    fail_unless_equals_int (datacache_standin_last_query (&last), 0);
    fail_unless_equals_int (last.result, c.error ? -1 : 0);
    fail_unless_equals_int (last.error, c.error);
    fail_unless_equals_int (last.id, c.query.id);
    fail_unless_equals_int (last.count, c.query.count);
    fail_unless (last.reply == c.query.reply);
    fail_unless_equals_int (last.microseconds, c.query.microseconds);
  }
  fail_unless_equals_int (call (fd, kQuery, nullptr).second, EFAULT);

  /* The other platform's layout is another request; so is anything else. */
  const unsigned long other[] = {
    _IOR ('+', 3, char[sizeof (Query) == 20 ? 24 : 20]),
    _IOR ('+', 1, Query), _IOR ('-', 3, Query), _IOWR ('+', 3, Query),
    FIONREAD,
  };
  for (unsigned long request : other) {
    Query q = { 5, 3, reply, 1, 0 };
    fail_unless_equals_int (call (fd, request, &q).second, ENOTTY);
  }
  fail_unless_equals_int (
      datacache_standin_count (DATACACHE_STANDIN_OTHER_IOCTL, 0),
      G_N_ELEMENTS (other));
  close (fd);
}
GST_END_TEST;

/* ---- answers ---- */

GST_START_TEST (test_values_file)
{
  std::string path = temp_file (
      "# time  iso  f  exposure  [word0]\n"
      "\n"
      "1.5     100  28 1000\n"
      "2       200  40 2000   77   # comment\n"
      "  3.000001 65636 56 33333\n"
      /* Tabs and a carriage return are blanks too; every digit counts. */
      "4.999999\t4294967295\t19\t9\r\n");
  const int free_fd = lowest_free_descriptor ();
  fail_unless_equals_int (datacache_standin_load_values (path.c_str ()), 0);
  /* The file is closed once read. */
  fail_unless_equals_int (lowest_free_descriptor (), free_fd);
  struct Case {
    uint32_t seconds, microseconds;
    uint32_t words[4];
  };
  const Case cases[] = {
    { 0, 0, { 0, 100, 28, 1000 } },         /* before the first line */
    { 1, 499999, { 0, 100, 28, 1000 } },
    { 1, 500000, { 0, 100, 28, 1000 } },
    { 1, 999999, { 0, 100, 28, 1000 } },
    { 2, 0, { 77, 200, 40, 2000 } },
    { 3, 0, { 77, 200, 40, 2000 } },
    { 3, 1, { 0, 65636, 56, 33333 } },
    { 4, 999998, { 0, 65636, 56, 33333 } },
    { 4, 999999, { 0, 4294967295u, 19, 9 } },
    { G_MAXUINT32, 999999, { 0, 4294967295u, 19, 9 } },
  };
  int fd = open_registered (1);
  for (const Case &c : cases) {
    uint32_t reply[4] = {};
    Query q = { 5, 3, reply, c.seconds, c.microseconds };
    fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
    for (int w = 0; w < 4; ++w)
      fail_unless_equals_int (reply[w], c.words[w]);
  }
  close (fd);
  unlink (path.c_str ());
}
GST_END_TEST;

GST_START_TEST (test_malformed_values_file)
{
  struct Case {
    const char *contents;
    const char *message;
  };
  /* 1023 characters with the newline fit the reader's 1024-byte buffer. */
  const std::string long_lines = "1 100 28 1000" + std::string (1009, ' ') + "\n"
      + std::string (1023, '#') + "\n";
  const Case cases[] = {
    { "", "no values" },
    { "# nothing\n\n", "no values" },
    { "1.5 100 28\n", ":1: expected" },
    { "1.5 100 28 1000 0 9\n", ":1: expected" },
    { "1,5 100 28 1000\n", ":1: expected" },
    { "1. 100 28 1000\n", ":1: expected" },
    { "1.0000001 100 28 1000\n", ":1: expected" },
    { "1.5 -100 28 1000\n", ":1: expected" },
    { "1.5 100 28 4294967296\n", ":1: expected" },
    { "1.5 100 28 1000x\n", ":1: expected" },
    { "1 100 28 1000\n2 100 28 1000\n2 100 28 1000\n", ":3: times must increase" },
    { "2 100 28 1000\n1 100 28 1000\n", ":2: times must increase" },
    /* A bad line after good ones still fails the whole file. */
    { "1 100 28 1000\n2.5 100 x 1000\n", ":2: expected" },
    /* Lines that fill the reader's buffer: one just short, one too long. */
    { long_lines.c_str (), ":2: line too long" },
  };
  int fd = open_registered (0);
  for (const Case &c : cases) {
    std::string path = temp_file (c.contents);
    int result = 0, free_fd = -1, next_fd = -1;
    std::string err = stderr_of ([&] {
      free_fd = lowest_free_descriptor ();
      result = datacache_standin_load_values (path.c_str ());
      next_fd = lowest_free_descriptor ();
    });
    fail_unless_equals_int (result, -1);
    fail_unless_equals_int (next_fd, free_fd);  /* closed on every way out */
    fail_unless (err.find ("datacache-standin: " + path) == 0, "%s", err.c_str ());
    fail_unless (err.find (c.message) != std::string::npos, "%s", err.c_str ());
    /* Unusable values fail queries rather than answer made-up numbers. */
    uint32_t reply[4];
    Query q = { 5, 3, reply, 1, 0 };
    fail_unless_equals_int (call (fd, kQuery, &q).second, EIO);
    fail_unless_equals_int (datacache_standin_reply_for (0, 1, 0, reply), -1);
    unlink (path.c_str ());
  }
  fail_unless_equals_int (datacache_standin_load_values ("/nonexistent"), -1);
  /* A report too long for its line is cut to 510 characters, and stays one
   * line of text. */
  const std::string long_path = "/nonexistent/" + std::string (600, 'x');
  const std::string long_err = stderr_of ([&] {
    fail_unless_equals_int (datacache_standin_load_values (long_path.c_str ()), -1);
  });
  fail_unless (long_err == ("datacache-standin: cannot read values file " + long_path)
      .substr (0, 510) + "\n", "%s", long_err.c_str ());
  /* A folder opens but cannot be read. */
  std::string err = stderr_of ([] {
    fail_unless_equals_int (datacache_standin_load_values ("/tmp"), -1);
  });
  fail_unless (err.find ("datacache-standin: error reading /tmp") == 0
      && err.find ('\n') == err.size () - 1, "%s", err.c_str ());
  /* Values set again answer again. */
  DatacacheStandinValue row = { 0, 0, { 1, 2, 3, 4 } };
  fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);
  uint32_t reply[4];
  Query q = { 5, 3, reply, 1, 0 };
  fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
  fail_unless_equals_int (reply[3], 4);
  close (fd);
}
GST_END_TEST;

GST_START_TEST (test_generated_series)
{
  /* Deterministic, within the ranges a camera gives, and moving. */
  int fd = open_registered (0);
  uint32_t first[4] = {}, seen_iso = 0, seen_exposure = 0;
  for (uint32_t s = 0; s < 60; ++s) {
    for (uint32_t us = 0; us < 1000000; us += 125000) {
      uint32_t reply[4], again[4];
      Query q = { 5, 3, reply, s, us };
      fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
      q.reply = again;
      fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
      fail_unless (memcmp (reply, again, sizeof reply) == 0);
      fail_unless (reply[1] >= 100 && reply[1] <= 1600);
      fail_unless (reply[2] >= 18 && reply[2] <= 56);
      fail_unless (reply[3] >= 250 && reply[3] <= 33333);
      if (s == 0 && us == 0)
        memcpy (first, reply, sizeof first);
      seen_iso |= reply[1] != first[1];
      seen_exposure |= reply[3] != first[3];
    }
  }
  fail_unless (seen_iso && seen_exposure);
  close (fd);
}
GST_END_TEST;

/* The built-in series is an auto-exposure that steps a third of a stop
 * every quarter second as the scene darkens: the shutter from 1/4000 s to
 * 1/30 s first, then the aperture from f/5.6 to f/1.8, then the gain from
 * ISO 100 to 1600; then back. Its values are the nominal third-stop marks
 * cameras use. */
GST_START_TEST (test_generated_series_steps)
{
  const uint32_t shutter[] = { 4000, 3200, 2500, 2000, 1600, 1250, 1000, 800, 640, 500,
    400, 320, 250, 200, 160, 125, 100, 80, 60, 50, 40, 30 };
  const uint32_t f_number_x10[] = { 56, 50, 45, 40, 35, 32, 28, 25, 22, 20, 18 };
  const uint32_t iso[] = { 100, 125, 160, 200, 250, 320, 400, 500, 640, 800, 1000, 1250,
    1600 };
  /* Shutter times in whole microseconds, rounded half up (1/3200 s is
   * 312.5 us: 313). */
  std::vector<uint32_t> exposure_us;
  for (uint32_t d : shutter)
    exposure_us.push_back ((2000000 / d + 1) / 2);
  const unsigned darkest = G_N_ELEMENTS (shutter) + G_N_ELEMENTS (f_number_x10)
      + G_N_ELEMENTS (iso) - 3;

  auto at = [] (int device, unsigned step, uint32_t into = 0) {
    const uint64_t us = step * 250000ull + into;
    std::vector<uint32_t> w (4);
    fail_unless_equals_int (datacache_standin_reply_for (device, (uint32_t) (us / 1000000),
        (uint32_t) (us % 1000000), w.data ()), 0);
    return w;
  };
  /* Darker, one change of one setting a step, each setting over its whole
   * scale in turn. */
  std::vector<uint32_t> seen_exposure, seen_f, seen_iso;
  for (unsigned step = 0; step <= darkest; ++step) {
    const std::vector<uint32_t> w = at (0, step);
    fail_unless_equals_int (w[0], 0xDC000000u | step);
    if (seen_exposure.empty () || seen_exposure.back () != w[3])
      seen_exposure.push_back (w[3]);
    if (seen_f.empty () || seen_f.back () != w[2])
      seen_f.push_back (w[2]);
    if (seen_iso.empty () || seen_iso.back () != w[1])
      seen_iso.push_back (w[1]);
    fail_unless_equals_int (seen_exposure.size () + seen_f.size () + seen_iso.size (),
        step + 3);
    /* The shutter is done before the aperture moves, the aperture before
     * the gain. */
    fail_unless (seen_f.size () == 1 || seen_exposure.size () == G_N_ELEMENTS (shutter));
    fail_unless (seen_iso.size () == 1 || seen_f.size () == G_N_ELEMENTS (f_number_x10));
    /* Within its quarter second the step holds. */
    fail_unless (at (0, step, 249999) == w);
  }
  fail_unless (seen_exposure == exposure_us);
  fail_unless (seen_f == std::vector<uint32_t> (f_number_x10,
      f_number_x10 + G_N_ELEMENTS (f_number_x10)));
  fail_unless (seen_iso == std::vector<uint32_t> (iso, iso + G_N_ELEMENTS (iso)));
  /* Then brighter the same way back, and over again; the second device
   * runs 20 steps ahead. */
  for (unsigned step = 0; step < 2 * darkest; ++step) {
    const std::vector<uint32_t> w = at (0, step), back = at (0, 2 * darkest - step);
    fail_unless (std::vector<uint32_t> (w.begin () + 1, w.end ())
        == std::vector<uint32_t> (back.begin () + 1, back.end ()), "step %u", step);
    fail_unless (at (0, step + 2 * darkest) == w, "step %u", step);
    fail_unless (at (1, step) == at (0, step + 20), "step %u", step);
  }
}
GST_END_TEST;

/* The series frame by frame, as the kernel module is held to it too: by a
 * query on the device and from the control call alike. */
GST_START_TEST (test_generated_series_values)
{
  int fds[2] = { open_registered (0), open_registered (1) };
  for (const ExposureSeriesCase &c : kExposureSeriesCases) {
    uint32_t reply[4] = {}, direct[4] = {};
    Query q = { 5, 3, reply, c.seconds, c.microseconds };
    fail_unless_equals_int (ioctl (fds[c.device], kQuery, &q), 0);
    fail_unless_equals_int (datacache_standin_reply_for (c.device, c.seconds,
        c.microseconds, direct), 0);
    for (int i = 0; i < 4; ++i) {
      fail_unless (reply[i] == c.words[i] && direct[i] == c.words[i],
          "device %d at %u.%06u, word %d: %u and %u, not %u", c.device, c.seconds,
          c.microseconds, i, reply[i], direct[i], c.words[i]);
    }
  }
  close (fds[0]);
  close (fds[1]);
}
GST_END_TEST;

/* A table set from a test: times strictly increasing, microseconds below
 * a second, else refused and the table in force stays; none at all goes
 * back to the built-in series. */
GST_START_TEST (test_values_table)
{
  const DatacacheStandinValue good[] = {
    { 1, 0, { 0, 100, 28, 1000 } }, { 2, 999999, { 7, 200, 40, 2000 } },
  };
  fail_unless_equals_int (datacache_standin_set_values (good, G_N_ELEMENTS (good)), 0);
  const struct {
    const char *name;
    std::vector<DatacacheStandinValue> rows;
  } bad[] = {
    { "a whole second", { { 1, 1000000, { 0, 1, 2, 3 } } } },
    { "a whole second after a good row",
      { { 1, 0, { 0, 1, 2, 3 } }, { 1, 1000000, { 0, 1, 2, 3 } } } },
    { "the same time twice", { { 3, 5, { 0, 1, 2, 3 } }, { 3, 5, { 0, 1, 2, 3 } } } },
    { "back in time", { { 3, 5, { 0, 1, 2, 3 } }, { 3, 4, { 0, 1, 2, 3 } } } },
    { "back a second", { { 3, 0, { 0, 1, 2, 3 } }, { 2, 999999, { 0, 1, 2, 3 } } } },
  };
  for (const auto &c : bad) {
    errno = 0;
    fail_unless (datacache_standin_set_values (c.rows.data (), c.rows.size ()) == -1
        && errno == EINVAL, "%s accepted", c.name);
  }
  const struct {
    uint32_t s, us;
    uint32_t iso;
  } answers[] = { { 0, 0, 100 }, { 2, 999998, 100 }, { 2, 999999, 200 }, { 9, 0, 200 } };
  for (const auto &a : answers) {
    uint32_t w[4];
    fail_unless_equals_int (datacache_standin_reply_for (0, a.s, a.us, w), 0);
    fail_unless_equals_int (w[1], a.iso);
  }
  fail_unless_equals_int (datacache_standin_set_values (nullptr, 0), 0);
  uint32_t w[4];
  fail_unless_equals_int (datacache_standin_reply_for (0, 0, 0, w), 0);
  fail_unless_equals_int (w[0], 0xDC000000u);
}
GST_END_TEST;

/* ---- faults ---- */

GST_START_TEST (test_query_faults)
{
  int fd = open_registered (0);
  uint32_t reply[4];
  datacache_standin_fail_queries (3, EIO);
  datacache_standin_fail_query_at (9, 0, ENODATA);
  const int expected[] = { 0, 0, EIO, 0, 0, EIO, 0 };
  for (uint32_t i = 0; i < G_N_ELEMENTS (expected); ++i) {
    Query q = { 5, 3, reply, i, 0 };
    fail_unless_equals_int (call (fd, kQuery, &q).second, expected[i]);
    /* The time fault is its own, and not counted among every third. */
    Query at = { 5, 3, reply, 9, 0 };
    fail_unless_equals_int (call (fd, kQuery, &at).second, ENODATA);
  }
  datacache_standin_clear_faults ();
  Query q = { 5, 3, reply, 9, 0 };
  fail_unless_equals_int (call (fd, kQuery, &q).second, 0);

  /* A time fault is the exact time: neither its second nor its
   * microsecond alone. Set again, it changes its error; set to 0, it is
   * gone. */
  datacache_standin_fail_query_at (9, 500000, EIO);
  datacache_standin_fail_query_at (9, 250000, EIO);
  datacache_standin_fail_query_at (9, 250000, ENODATA);
  const struct {
    uint32_t s, us;
    int error;
  } times[] = {
    { 9, 250000, ENODATA }, { 9, 500000, EIO }, { 9, 0, 0 }, { 9, 250001, 0 },
    { 9, 249999, 0 }, { 8, 250000, 0 }, { 10, 250000, 0 },
  };
  for (const auto &t : times) {
    Query near = { 5, 3, reply, t.s, t.us };
    fail_unless_equals_int (call (fd, kQuery, &near).second, t.error);
  }
  datacache_standin_fail_query_at (9, 250000, 0);
  Query gone = { 5, 3, reply, 9, 250000 };
  fail_unless_equals_int (call (fd, kQuery, &gone).second, 0);

  /* Error 0 ends every-Nth faults: queries are answered again, in full. */
  datacache_standin_fail_queries (1, EIO);
  datacache_standin_fail_queries (1, 0);
  for (uint32_t s = 20; s < 23; ++s) {
    uint32_t words[4], expected[4];
    Query answered = { 5, 3, words, s, 0 };
    memset (words, 0xEE, sizeof words);
    fail_unless_equals_int (call (fd, kQuery, &answered).second, 0);
    fail_unless_equals_int (datacache_standin_reply_for (0, s, 0, expected), 0);
    fail_unless (memcmp (words, expected, sizeof words) == 0);
  }
  close (fd);
}
GST_END_TEST;

/* close and ioctl of other descriptors never wait for the stand-in while
 * none of its own is open, however busy it is: here it reads a values
 * file that is a pipe nobody writes to yet, under its lock. */
GST_START_TEST (test_other_descriptors_never_wait)
{
  fail_unless_equals_int (close (open_registered (0)), 0);
  char dir[] = "/tmp/datacache-standin-XXXXXX";
  fail_unless (mkdtemp (dir) != nullptr);
  const std::string fifo = std::string (dir) + "/values";
  fail_unless_equals_int (mkfifo (fifo.c_str (), 0600), 0);
  std::thread loader ([&] { datacache_standin_load_values (fifo.c_str ()); });

  /* The pipe has a reader once the loader is in; it stays under the lock
   * until the writer below closes. */
  int writer = -1;
  for (int i = 0; i < 10000 && writer < 0; ++i) {
    writer = open (fifo.c_str (), O_WRONLY | O_NONBLOCK);
    if (writer < 0)
      g_usleep (1000);
  }
  fail_unless (writer >= 0);
  int other = open ("/dev/null", O_RDONLY);
  std::atomic<bool> done { false };
  std::thread closer ([&] {
    int pending = 0;
    ioctl (other, FIONREAD, &pending);
    close (other);
    done = true;
  });
  for (int i = 0; i < 5000 && !done; ++i)
    g_usleep (1000);
  const bool waited = !done;
  const char line[] = "1 100 28 1000\n";
  fail_unless_equals_int (write (writer, line, sizeof line - 1), (ssize_t) sizeof line - 1);
  close (writer);
  loader.join ();
  closer.join ();
  unlink (fifo.c_str ());
  rmdir (dir);
  fail_if (waited, "another descriptor's close waited for the stand-in");
}
GST_END_TEST;

/* The last query and the counts, and a reset of both. */
GST_START_TEST (test_record_reset)
{
  DatacacheStandinCall last;
  fail_unless_equals_int (datacache_standin_last_query (&last), -1);
  int fd = open_registered (0);
  uint32_t reply[4];
  Query q = { 5, 3, reply, 7, 0 };
  fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
  fail_unless_equals_int (datacache_standin_last_query (&last), 0);
  fail_unless_equals_int (last.seconds, 7);
  /* A buffer larger than the record gets the calls and nothing past them. */
  DatacacheStandinCall calls[5];
  memset (calls, 0xA5, sizeof calls);
  fail_unless_equals_int (datacache_standin_calls (calls, G_N_ELEMENTS (calls)), 3);
  fail_unless (calls[0].kind == DATACACHE_STANDIN_OPEN
      && calls[1].kind == DATACACHE_STANDIN_REGISTER
      && calls[2].kind == DATACACHE_STANDIN_QUERY && calls[2].seconds == 7);
  for (size_t i = 3; i < G_N_ELEMENTS (calls); ++i) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *> (&calls[i]);
    for (size_t b = 0; b < sizeof calls[i]; ++b)
      fail_unless (bytes[b] == 0xA5, "entry %zu written", i);
  }
  /* Kinds the record does not know count nothing. A negative one is a
   * C caller's mistake that C++ cannot even express: it lies outside the
   * enum's range. */
  for (int kind : { DATACACHE_STANDIN_CLOSE + 1, DATACACHE_STANDIN_CLOSE + 2 })
    fail_unless_equals_int (datacache_standin_count ((DatacacheStandinCallKind) kind, -1),
        0);

  datacache_standin_reset_record ();
  fail_unless_equals_int (datacache_standin_last_query (&last), -1);
  fail_unless_equals_int (datacache_standin_calls (nullptr, 0), 0);
  for (int kind = DATACACHE_STANDIN_OPEN; kind <= DATACACHE_STANDIN_CLOSE; kind++)
    fail_unless_equals_int (datacache_standin_count ((DatacacheStandinCallKind) kind, -1),
        0);
  close (fd);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_CLOSE, 0), 1);
}
GST_END_TEST;

/* The record keeps the latest 10000 calls; the counts go on. */
GST_START_TEST (test_record_keeps_the_latest)
{
  int fd = open ("/dev/datacache1", O_RDWR);
  constexpr unsigned long kBase = 0x7000, kCalls = 10005;
  for (unsigned long i = 0; i < kCalls; ++i)
    call (fd, kBase + i, nullptr);
  std::vector<DatacacheStandinCall> kept (datacache_standin_calls (nullptr, 0));
  fail_unless_equals_int (kept.size (), 10000);
  fail_unless_equals_int (datacache_standin_calls (kept.data (), kept.size ()), 10000);
  /* The open and the first five ioctls went. */
  fail_unless_equals_int (kept.front ().request, kBase + 5);
  fail_unless_equals_int (kept.back ().request, kBase + kCalls - 1);
  for (size_t i = 1; i < kept.size (); ++i)
    fail_unless (kept[i].request == kept[i - 1].request + 1, "call %zu out of order", i);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OTHER_IOCTL, 1),
      kCalls);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_OPEN, 1), 1);
  close (fd);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_CLOSE, 1), 1);
  fail_unless_equals_int (datacache_standin_count (DATACACHE_STANDIN_CLOSE, 0), 0);
}
GST_END_TEST;

GST_START_TEST (test_device_goes_away)
{
  int open_fd = open_registered (1);
  int other = open_registered (0);
  datacache_standin_remove_device (1);

  errno = 0;
  fail_unless_equals_int (open ("/dev/datacache1", O_RDWR), -1);
  fail_unless_equals_int (errno, ENOENT);
  uint32_t reply[4];
  Query q = { 5, 3, reply, 1, 0 };
  fail_unless_equals_int (call (open_fd, kQuery, &q).second, ENODEV);
  Register r = { "sensor_data", { 0, 0, 1, 0 } };
  fail_unless_equals_int (call (open_fd, kRegister, &r).second, ENODEV);
  /* The other node is still there. */
  fail_unless_equals_int (call (other, kQuery, &q).second, 0);

  datacache_standin_restore_device (1);
  fail_unless_equals_int (call (open_fd, kQuery, &q).second, 0);
  int again = open ("/dev/datacache1", O_RDWR);
  fail_unless (again >= 0);

  datacache_standin_remove_device (-1);
  for (int fd : { open_fd, other, again })
    fail_unless_equals_int (close (fd), 0);
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

/* The environment is read at first use, which in each forked test is
 * after this setenv. */
GST_START_TEST (test_environment)
{
  g_setenv ("DATACACHE_STANDIN_FAIL_OPEN", "1", TRUE);
  g_setenv ("DATACACHE_STANDIN_FAIL_REGISTER", "all", TRUE);
  g_setenv ("DATACACHE_STANDIN_FAIL_QUERY", "every:2,3.5", TRUE);
  g_setenv ("DATACACHE_STANDIN_REGISTRATION_ID", "9", TRUE);

  errno = 0;
  fail_unless_equals_int (open ("/dev/datacache1", O_RDWR), -1);
  fail_unless_equals_int (errno, ENOENT);
  int fd = open ("/dev/datacache0", O_RDWR);
  Register r = { "sensor_data", { 0, 0, 1, 0 } };
  fail_unless_equals_int (call (fd, kRegister, &r).second, EIO);

  datacache_standin_fail_register (-1, 0);
  fail_unless_equals_int (ioctl (fd, kRegister, &r), 9);
  uint32_t reply[4];
  const struct { uint32_t s, us; int error; } queries[] = {
    { 1, 0, 0 }, { 2, 0, EIO }, { 3, 500000, EIO }, { 3, 0, 0 }, { 4, 0, EIO },
  };
  for (const auto &c : queries) {
    Query q = { 9, 3, reply, c.s, c.us };
    fail_unless_equals_int (call (fd, kQuery, &q).second, c.error);
  }
  close (fd);
}
GST_END_TEST;

GST_START_TEST (test_bad_environment_is_reported)
{
  g_setenv ("DATACACHE_STANDIN_FAIL_OPEN", "2", TRUE);
  g_setenv ("DATACACHE_STANDIN_FAIL_QUERY", "every:0", TRUE);
  g_setenv ("DATACACHE_STANDIN_REGISTRATION_ID", "-3", TRUE);
  int fd = -1;
  std::string err = stderr_of ([&] { fd = open_registered (1); });
  for (const char *var : { "DATACACHE_STANDIN_FAIL_OPEN=2",
        "DATACACHE_STANDIN_FAIL_QUERY=every:0",
        "DATACACHE_STANDIN_REGISTRATION_ID=-3" })
    fail_unless (err.find (std::string ("ignoring ") + var) != std::string::npos,
        "%s", err.c_str ());
  uint32_t reply[4];
  Query q = { 5, 3, reply, 1, 0 };
  fail_unless_equals_int (ioctl (fd, kQuery, &q), 0);
  close (fd);
}
GST_END_TEST;

/* One variable per case, each case a process of its own. Values that do
 * not parse are reported on stderr and change nothing. */
namespace {

int
open_error (int device)
{
  errno = 0;
  int fd = open (device ? "/dev/datacache1" : "/dev/datacache0", O_RDWR);
  if (fd < 0)
    return errno;
  close (fd);
  return 0;
}

/* What registrations on a device answer: the id, or minus the errno. */
int
registration (int device)
{
  int fd = open (device ? "/dev/datacache1" : "/dev/datacache0", O_RDWR);
  Register r = { "sensor_data", { 0, 0, 1, 0 } };
  auto got = call (fd, kRegister, &r);
  close (fd);
  return got.first < 0 ? -got.second : got.first;
}

/* The errors of queries at these times, in order. */
std::vector<int>
query_errors (std::initializer_list<std::pair<uint32_t, uint32_t>> times)
{
  int fd = open_registered (0);
  std::vector<int> errors;
  for (const auto &t : times) {
    uint32_t reply[4];
    Query q = { 5, 3, reply, t.first, t.second };
    errors.push_back (call (fd, kQuery, &q).second);
  }
  close (fd);
  return errors;
}

void
expect_defaults ()
{
  for (int device : { 0, 1 }) {
    fail_unless_equals_int (open_error (device), 0);
    fail_unless_equals_int (registration (device), 5);
  }
  fail_unless (query_errors ({ { 1, 0 }, { 2, 0 }, { 3, 0 }, { 2, 500000 }, { 4, 0 } })
      == std::vector<int> (5, 0));
}

struct EnvCase {
  const char *variable;  /* after DATACACHE_STANDIN_ */
  const char *value;
  bool reported;
  void (*check) ();
};

const EnvCase env_cases[] = {
  { "FAIL_QUERY", "all", false, [] {
      fail_unless (query_errors ({ { 1, 0 }, { 2, 0 }, { 3, 0 } })
          == std::vector<int> (3, EIO));
    } },
  { "FAIL_QUERY", "every:3", false, [] {
      fail_unless (query_errors ({ { 1, 0 }, { 2, 0 }, { 3, 0 }, { 4, 0 }, { 5, 0 },
          { 6, 0 } }) == std::vector<int> ({ 0, 0, EIO, 0, 0, EIO }));
    } },
  { "FAIL_QUERY", "all,2.5", false, [] {
      fail_unless (query_errors ({ { 1, 0 }, { 2, 500000 } }) == std::vector<int> (2, EIO));
    } },
  { "FAIL_QUERY", "2.25,7", false, [] {
      fail_unless (query_errors ({ { 2, 250000 }, { 7, 0 }, { 2, 0 }, { 7, 250000 } })
          == std::vector<int> ({ EIO, EIO, 0, 0 }));
    } },
  { "FAIL_OPEN", "all", false, [] {
      fail_unless_equals_int (open_error (0), ENOENT);
      fail_unless_equals_int (open_error (1), ENOENT);
    } },
  { "FAIL_OPEN", "0,1", false, [] {
      fail_unless_equals_int (open_error (0), ENOENT);
      fail_unless_equals_int (open_error (1), ENOENT);
    } },
  { "FAIL_OPEN", "0", false, [] {
      fail_unless_equals_int (open_error (0), ENOENT);
      fail_unless_equals_int (open_error (1), 0);
    } },
  { "FAIL_REGISTER", "1", false, [] {
      fail_unless_equals_int (registration (0), 5);
      fail_unless_equals_int (registration (1), -EIO);
    } },
  { "REGISTRATION_ID", "0", false, [] { fail_unless_equals_int (registration (0), 0); } },
  { "REGISTRATION_ID", "1999", false, [] {
      fail_unless_equals_int (registration (1), 1999);
    } },
  { "REGISTRATION_ID", "2147483647", false, [] {
      fail_unless_equals_int (registration (0), 2147483647);
    } },
  /* Digits only, in range; ':' and '/' are the neighbours of the digits. */
  { "REGISTRATION_ID", "2147483648", true, expect_defaults },
  { "REGISTRATION_ID", "9x", true, expect_defaults },
  { "REGISTRATION_ID", "x9", true, expect_defaults },
  { "REGISTRATION_ID", ":", true, expect_defaults },
  { "REGISTRATION_ID", "/", true, expect_defaults },
  { "REGISTRATION_ID", "", true, expect_defaults },
  { "FAIL_OPEN", "0,", true, expect_defaults },
  { "FAIL_OPEN", ",0", true, expect_defaults },
  { "FAIL_OPEN", "0;1", true, expect_defaults },
  { "FAIL_OPEN", "all,0", true, expect_defaults },
  { "FAIL_REGISTER", "x", true, expect_defaults },
  /* A list with one bad item is ignored whole. */
  { "FAIL_QUERY", "every:2,bogus", true, expect_defaults },
  { "FAIL_QUERY", "2.5,bogus", true, expect_defaults },
  { "FAIL_QUERY", "2.5;3", true, expect_defaults },
  { "FAIL_QUERY", "all,", true, expect_defaults },
  { "FAIL_QUERY", "every:", true, expect_defaults },
  { "FAIL_QUERY", "every:x", true, expect_defaults },
  { "FAIL_QUERY", "1.", true, expect_defaults },
};

}  // namespace

GST_START_TEST (test_environment_table)
{
  const EnvCase &c = env_cases[__i__];
  const std::string variable = std::string ("DATACACHE_STANDIN_") + c.variable;
  g_setenv (variable.c_str (), c.value, TRUE);
  const std::string err = stderr_of (c.check);
  const std::string message = "datacache-standin: ignoring " + variable + "=" + c.value;
  if (c.reported)
    fail_unless (err.find (message) == 0 && err.find ('\n') == err.size () - 1,
        "%s=%s: %s", variable.c_str (), c.value, err.c_str ());
  else
    fail_unless (err.empty (), "%s=%s: %s", variable.c_str (), c.value, err.c_str ());
}
GST_END_TEST;

/* The environment is read at the first call of any kind: what a test set
 * through the control API before its first open stays set. */
GST_START_TEST (test_control_call_reads_the_environment)
{
  g_setenv ("DATACACHE_STANDIN_FAIL_QUERY", "all", TRUE);
  datacache_standin_fail_queries (0, 0);
  fail_unless (query_errors ({ { 1, 0 }, { 2, 0 } }) == std::vector<int> (2, 0));
}
GST_END_TEST;

/* A log that cannot be opened is reported once, and the device works on. */
GST_START_TEST (test_log_cannot_be_opened)
{
  g_setenv ("DATACACHE_STANDIN_LOG", "/nonexistent/datacache.log", TRUE);
  const std::string err = stderr_of ([] {
    expect_defaults ();
    expect_defaults ();
  });
  fail_unless_equals_string (err.c_str (), "datacache-standin: cannot open log "
      "/nonexistent/datacache.log: No such file or directory\n");
}
GST_END_TEST;

/* The log has a line for every call, in order, a failed one with its
 * errno's name. It holds one descriptor however many lines it gets, 0 as
 * well as any (a daemon started without stdin); a log that cannot be
 * written (a full disk) changes nothing a caller sees. */
namespace {

struct LogSetup {
  const char *name;
  bool without_stdin;
  bool full;
};

const LogSetup log_setups[] = {
  { "file", false, false },
  { "file on descriptor 0", true, false },
  { "full disk", false, true },
};

}  // namespace

GST_START_TEST (test_log_lines)
{
  const LogSetup &setup = log_setups[__i__];
  char dir[] = "/tmp/datacache-standin-XXXXXX";
  fail_unless (mkdtemp (dir) != nullptr);
  const std::string path = setup.full ? "/dev/full" : std::string (dir) + "/calls.log";
  umask (022);
  if (setup.without_stdin)
    close (STDIN_FILENO);
  const int descriptors = open_descriptors ();
  g_setenv ("DATACACHE_STANDIN_LOG", path.c_str (), TRUE);

  /* A failed open is the first line, so the log takes the lowest number. */
  datacache_standin_remove_device (1);
  errno = 0;
  fail_unless_equals_int (open ("/dev/datacache1", O_RDWR), -1);
  fail_unless_equals_int (errno, ENOENT);
  datacache_standin_restore_device (1);
  const int fd = open ("/dev/datacache1", O_RDWR);
  fail_unless (fd >= 0);
  Register good = { "sensor_data", { 0, 0, 1, 0 } }, bad = { "sensor_dat", { 0, 0, 1, 0 } };
  uint32_t reply[4], words[4];
  fail_unless_equals_int (datacache_standin_reply_for (1, 2, 500000, words), 0);
  Query answered = { 5, 3, reply, 2, 500000 }, failing = { 5, 3, reply, 3, 0 };
  datacache_standin_fail_query_at (3, 0, ENODATA);
  const struct {
    unsigned long request;
    void *arg;
    int result, error;
  } calls[] = {
    { kRegister, &good, 5, 0 },
    { kRegister, &bad, -1, EINVAL },
    { kQuery, &answered, 0, 0 },
    { kQuery, &failing, -1, ENODATA },
    { 0x7000, nullptr, -1, ENOTTY },
  };
  for (const auto &c : calls) {
    auto got = call (fd, c.request, c.arg);
    fail_unless (got.first == c.result && got.second == c.error,
        "%s: request 0x%lx: %d, %d", setup.name, c.request, got.first, got.second);
  }
  errno = ENOTTY;
  fail_unless_equals_int (close (fd), 0);
  /* A close that fails (the descriptor closed behind the C library's back). */
  const int closed = open ("/dev/datacache0", O_RDWR);
  fail_unless_equals_int (syscall (SYS_close, closed), 0);
  errno = 0;
  fail_unless_equals_int (close (closed), -1);
  fail_unless_equals_int (errno, EBADF);

  /* The log's descriptor, and no other, is left. */
  fail_unless_equals_int (open_descriptors (), descriptors + 1);
  if (!setup.full) {
    struct stat st;
    fail_unless_equals_int (stat (path.c_str (), &st), 0);
    fail_unless_equals_int (st.st_mode & 0777, 0644);
    gchar *text = nullptr;
    fail_unless (g_file_get_contents (path.c_str (), &text, nullptr, nullptr));
    const std::string log = text;
    g_free (text);
    const std::string f = std::to_string (fd), c = std::to_string (closed);
    const std::string want = "open /dev/datacache1 flags=0x2 -> -1 ENOENT\n"
        "open /dev/datacache1 flags=0x2 -> " + f + "\n"
        "register fd=" + f + " -> 5\n"
        "register fd=" + f + " -> -1 EINVAL\n"
        "query fd=" + f + " id=5 count=3 time=2.500000 reply=" + std::to_string (words[0])
        + "," + std::to_string (words[1]) + "," + std::to_string (words[2]) + ","
        + std::to_string (words[3]) + " -> 0\n"
        "query fd=" + f + " id=5 count=3 time=3.000000 -> -1 ENODATA\n"
        "ioctl fd=" + f + " request=0x7000 -> -1 ENOTTY\n"
        "close fd=" + f + " -> 0\n"
        "open /dev/datacache0 flags=0x2 -> " + c + "\n"
        "close fd=" + c + " -> -1 EBADF\n";
    fail_unless_equals_string (log.c_str (), want.c_str ());
    unlink (path.c_str ());
  }
  rmdir (dir);
}
GST_END_TEST;

static Suite *
standin_suite (void)
{
  Suite *s = suite_create ("datacache_standin");

  TCase *entry = tcase_create ("interposition");
  tcase_add_test (entry, test_every_open_entry_reaches_the_device);
  tcase_add_test (entry, test_other_files_untouched);
  tcase_add_test (entry, test_open_without_descriptors);
  suite_add_tcase (s, entry);

  TCase *abi = tcase_create ("abi");
  tcase_add_test (abi, test_registration_checks_the_request);
  tcase_add_test (abi, test_query_checks_the_request);
  suite_add_tcase (s, abi);

  TCase *values = tcase_create ("values");
  tcase_add_test (values, test_values_file);
  tcase_add_test (values, test_malformed_values_file);
  tcase_add_test (values, test_generated_series);
  tcase_add_test (values, test_generated_series_steps);
  tcase_add_test (values, test_generated_series_values);
  tcase_add_test (values, test_values_table);
  suite_add_tcase (s, values);

  TCase *faults = tcase_create ("faults");
  tcase_add_test (faults, test_query_faults);
  tcase_add_test (faults, test_other_descriptors_never_wait);
  tcase_add_test (faults, test_device_goes_away);
  tcase_add_test (faults, test_environment);
  tcase_add_test (faults, test_bad_environment_is_reported);
  tcase_add_loop_test (faults, test_environment_table, 0, G_N_ELEMENTS (env_cases));
  tcase_add_test (faults, test_control_call_reads_the_environment);
  suite_add_tcase (s, faults);

  TCase *record = tcase_create ("record");
  tcase_add_test (record, test_record_reset);
  tcase_add_test (record, test_record_keeps_the_latest);
  tcase_add_test (record, test_log_cannot_be_opened);
  tcase_add_loop_test (record, test_log_lines, 0, G_N_ELEMENTS (log_setups));
  suite_add_tcase (s, record);

  return s;
}

GST_CHECK_MAIN (standin);
