/* The data-cache ABI against the kernel module itself, in the emulated
 * system: the request numbers as the kernel hands them to the driver, the
 * records copied in and out of this process's memory, the errno of every
 * malformed request, the faults, and a device removed under an open
 * descriptor. Skips where the module is not loaded. */
#include <gst/check/gstcheck.h>

#include "datacache_abi.h"
#include "datacache_module.h"
#include "exposure_series_cases.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace dm = datacache_module;

namespace {

const char *const kNodes[] = { "/dev/datacache0", "/dev/datacache1" };

/* What an ioctl gave: its result, and errno when it failed. */
struct Outcome {
  long result;
  int error;
};

Outcome
call (int fd, unsigned long request, void *arg)
{
  errno = 0;
  long r = ioctl (fd, request, arg);
  return { r, r < 0 ? errno : 0 };
}

void
expect_errno (const Outcome &o, int error, const char *what)
{
  fail_unless (o.result == -1 && o.error == error,
      "%s: got %ld (%s), want -1 (%s)", what, o.result, g_strerror (o.error),
      g_strerror (error));
}

int
open_device (int device)
{
  int fd = open (kNodes[device], O_RDWR | O_CLOEXEC);
  fail_unless (fd >= 0, "%s: %s", kNodes[device], g_strerror (errno));
  return fd;
}

datacache_register
good_register ()
{
  datacache_register r = { DATACACHE_REGISTER_NAME, DATACACHE_REGISTER_PARAMS };
  return r;
}

/* An open, registered descriptor and its id. */
struct Registered {
  int fd;
  int id;
};

Registered
open_registered (int device)
{
  Registered r = { open_device (device), -1 };
  datacache_register request = good_register ();
  Outcome o = call (r.fd, DATACACHE_IOC_REGISTER, &request);
  fail_unless (o.result >= 0, "register: %s", g_strerror (o.error));
  r.id = (int) o.result;
  return r;
}

datacache_query
query_for (const Registered &r, datacache_reply *reply, uint32_t seconds,
    uint32_t microseconds)
{
  datacache_query q = { r.id, DATACACHE_QUERY_COUNT, reply, seconds, microseconds };
  return q;
}

/* Two pages, the second without access: a record or reply placed at the
 * end of the first runs into it. */
struct GuardedPages {
  guint8 *base;
  size_t page;

  GuardedPages ()
  {
    page = (size_t) sysconf (_SC_PAGESIZE);
    void *p = mmap (nullptr, 2 * page, PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fail_unless (p != MAP_FAILED);
    base = static_cast<guint8 *> (p);
    fail_unless (mprotect (base + page, page, PROT_NONE) == 0);
  }
  ~GuardedPages () { munmap (base, 2 * page); }

  /* An address `before` bytes ahead of the inaccessible page. */
  void *tail (size_t before) { return base + page - before; }
  void *no_access () { return base + page; }
};

void
setup ()
{
  dm::reset ();
}

}  // namespace

/* The numbers the kernel decodes are the camera's: a registration answers
 * the configured id, a query the table's words, at the address it carries
 * and nowhere else. */
GST_START_TEST (test_register_and_query)
{
  fail_unless_equals_uint64 (DATACACHE_IOC_REGISTER, 0x801C2B00u);
  fail_unless_equals_uint64 (DATACACHE_IOC_QUERY,
      sizeof (void *) == 4 ? 0x80142B03u : 0x80182B03u);

  struct Case {
    uint32_t seconds, microseconds;
    uint32_t words[4];
  };
  /* Latest row not after the time; before the first row, the first. */
  const Case cases[] = {
    { 0, 0, { 0, 100, 28, 10000 } },
    { 1, 0, { 0, 100, 28, 10000 } },
    { 1, 499999, { 0, 100, 28, 10000 } },
    { 1, 500000, { 12345, 200, 28, 20000 } },
    { 2, 250000, { 0, 400, 40, 33333 } },
    { 9, 999999, { 0, 400, 40, 33333 } },
    { 10, 0, { 0, 65636, 56, 250 } },
    { 4294967295u, 999999, { 0, 65636, 56, 250 } },
  };
  for (int device = 0; device < 2; ++device) {
    dm::set_param ("registration_id", std::to_string (7 + device));
    Registered r = open_registered (device);
    fail_unless_equals_int (r.id, 7 + device);

    /* The reply in the middle of a marked buffer. */
    guint8 area[48];
    for (const Case &c : cases) {
      memset (area, 0xA5, sizeof area);
      auto *reply = reinterpret_cast<datacache_reply *> (area + 16);
      datacache_query q = query_for (r, reply, c.seconds, c.microseconds);
      Outcome o = call (r.fd, DATACACHE_IOC_QUERY, &q);
      fail_unless (o.result == 0, "query %u.%06u: %s", c.seconds,
          c.microseconds, g_strerror (o.error));
      fail_unless (memcmp (reply->words, c.words, sizeof c.words) == 0,
          "query %u.%06u: words %u %u %u %u", c.seconds, c.microseconds,
          reply->words[0], reply->words[1], reply->words[2], reply->words[3]);
      for (size_t i = 0; i < sizeof area; ++i)
        if (i < 16 || i >= 32)
          fail_unless_equals_int (area[i], 0xA5);
    }
    close (r.fd);
  }
}
GST_END_TEST;

/* Every malformed request is refused with the errno a driver gives, and
 * the descriptor keeps working afterwards. */
GST_START_TEST (test_malformed_requests)
{
  GuardedPages pages;
  Registered r = open_registered (0);
  int unregistered = open_device (0);
  datacache_reply reply;

  struct RegisterCase {
    const char *what;
    void (*spoil) (datacache_register &);
    int error;
  };
  const RegisterCase registers[] = {
    { "other name", [] (datacache_register &q) { q.name[0] = 'S'; }, EINVAL },
    { "name not NUL padded", [] (datacache_register &q) { q.name[11] = 'x'; }, EINVAL },
    { "short name", [] (datacache_register &q) { q.name[6] = '\0'; }, EINVAL },
    { "first parameter", [] (datacache_register &q) { q.params[0] = 1; }, EINVAL },
    { "third parameter", [] (datacache_register &q) { q.params[2] = 0; }, EINVAL },
    { "last parameter", [] (datacache_register &q) { q.params[3] = 0x80000000u; }, EINVAL },
  };
  for (const RegisterCase &c : registers) {
    datacache_register q = good_register ();
    c.spoil (q);
    expect_errno (call (r.fd, DATACACHE_IOC_REGISTER, &q), c.error, c.what);
  }

  struct QueryCase {
    const char *what;
    int fd;
    void (*spoil) (datacache_query &, GuardedPages &);
    int error;
  };
  const QueryCase queries[] = {
    { "not registered", unregistered, [] (datacache_query &, GuardedPages &) {}, EINVAL },
    { "other id", r.fd, [] (datacache_query &q, GuardedPages &) { q.id += 1; }, EINVAL },
    { "negative id", r.fd, [] (datacache_query &q, GuardedPages &) { q.id = -1; }, EINVAL },
    { "count 4", r.fd, [] (datacache_query &q, GuardedPages &) { q.count = 4; }, EINVAL },
    { "count 0", r.fd, [] (datacache_query &q, GuardedPages &) { q.count = 0; }, EINVAL },
    { "a whole second of microseconds", r.fd,
      [] (datacache_query &q, GuardedPages &) { q.microseconds = 1000000; }, EINVAL },
    { "null reply", r.fd, [] (datacache_query &q, GuardedPages &) { q.reply = nullptr; }, EFAULT },
    { "reply on a page without access", r.fd, [] (datacache_query &q, GuardedPages &p) {
        q.reply = static_cast<datacache_reply *> (p.no_access ()); }, EFAULT },
    { "reply running off the page", r.fd, [] (datacache_query &q, GuardedPages &p) {
        q.reply = static_cast<datacache_reply *> (p.tail (8)); }, EFAULT },
    { "reply in kernel memory", r.fd, [] (datacache_query &q, GuardedPages &) {
        q.reply = reinterpret_cast<datacache_reply *> (~(uintptr_t) 0xFFF); }, EFAULT },
  };
  for (const QueryCase &c : queries) {
    datacache_query q = query_for (r, &reply, 1, 0);
    c.spoil (q, pages);
    expect_errno (call (c.fd, DATACACHE_IOC_QUERY, &q), c.error, c.what);
  }

  /* The record itself out of reach. */
  struct PointerCase {
    const char *what;
    unsigned long request;
    size_t size;
  };
  const PointerCase pointers[] = {
    { "register", DATACACHE_IOC_REGISTER, sizeof (datacache_register) },
    { "query", DATACACHE_IOC_QUERY, sizeof (datacache_query) },
  };
  for (const PointerCase &c : pointers) {
    expect_errno (call (r.fd, c.request, nullptr), EFAULT, c.what);
    expect_errno (call (r.fd, c.request, pages.no_access ()), EFAULT, c.what);
    expect_errno (call (r.fd, c.request, pages.tail (c.size - 1)), EFAULT, c.what);
  }

  /* Requests the driver does not know, among them its own numbers with
   * another size, direction or type. */
  const unsigned long unknown[] = {
    0,
    _IOR ('+', 1, datacache_register),
    _IOR ('+', 2, datacache_query),
    _IOW ('+', 0, datacache_register),
    _IOWR ('+', 3, datacache_query),
    _IOR ('+', 3, char[sizeof (datacache_query) + 4]),
    _IOR ('+', 0, char[sizeof (datacache_register) - 1]),
    _IOR ('-', 0, datacache_register),
    _IO ('+', 3),
    FIONREAD,
  };
  for (unsigned long request : unknown) {
    datacache_query q = query_for (r, &reply, 1, 0);
    Outcome o = call (r.fd, request, &q);
    fail_unless (o.result == -1 && o.error == ENOTTY,
        "request 0x%08lx: got %ld (%s), want ENOTTY", request, o.result,
        g_strerror (o.error));
  }

  /* Still registered and answering. */
  datacache_query q = query_for (r, &reply, 2, 250000);
  fail_unless_equals_int (call (r.fd, DATACACHE_IOC_QUERY, &q).result, 0);
  fail_unless_equals_int (reply.words[DATACACHE_WORD_ISO], 400);
  close (unregistered);
  close (r.fd);
}
GST_END_TEST;

/* A registration belongs to its descriptor: another open of the same node
 * registers afresh, and the id of the other does not fit it. */
GST_START_TEST (test_registration_per_descriptor)
{
  Registered a = open_registered (0);
  dm::set_param ("registration_id", "11");
  Registered b = open_registered (0);
  fail_unless_equals_int (a.id, 5);
  fail_unless_equals_int (b.id, 11);
  datacache_reply reply;
  datacache_query q = query_for (a, &reply, 1, 0);
  fail_unless_equals_int (call (a.fd, DATACACHE_IOC_QUERY, &q).result, 0);
  expect_errno (call (b.fd, DATACACHE_IOC_QUERY, &q), EINVAL, "a's id on b");

  /* A negative id would read as a failed call: the module refuses it. */
  dm::set_param ("registration_id", "-1");
  int c = open_device (0);
  datacache_register request = good_register ();
  expect_errno (call (c, DATACACHE_IOC_REGISTER, &request), EINVAL, "negative id");
  close (c);
  close (a.fd);
  close (b.fd);
}
GST_END_TEST;

/* Each switchable fault, on the device it is set for only. */
GST_START_TEST (test_faults)
{
  struct Case {
    const char *what;
    void (*set) (int, int);
    int error;
  };
  const Case cases[] = {
    { "open", dm::fail_open, ENXIO },
    { "register", dm::fail_register, EIO },
    { "query", dm::fail_query, EBUSY },
  };
  for (const Case &c : cases) {
    for (int device = 0; device < 2; ++device) {
      dm::reset ();
      Registered before = open_registered (device);
      c.set (device == 0 ? c.error : 0, device == 1 ? c.error : 0);

      int fd = open (kNodes[device], O_RDWR | O_CLOEXEC);
      int open_error = fd < 0 ? errno : 0;
      datacache_register request = good_register ();
      Outcome reg = fd < 0 ? Outcome { -1, EBADF }
          : call (fd, DATACACHE_IOC_REGISTER, &request);
      datacache_reply reply;
      datacache_query q = query_for (before, &reply, 1, 0);
      Outcome query = call (before.fd, DATACACHE_IOC_QUERY, &q);

      if (c.set == dm::fail_open) {
        fail_unless (fd < 0 && open_error == c.error, "%s on %d: %s", c.what,
            device, g_strerror (open_error));
      } else {
        fail_unless (fd >= 0);
        if (c.set == dm::fail_register)
          expect_errno (reg, c.error, c.what);
        else
          fail_unless (reg.result == 5);
      }
      if (c.set == dm::fail_query)
        expect_errno (query, c.error, c.what);
      else
        fail_unless_equals_int (query.result, 0);

      /* The other device is unaffected. */
      Registered other = open_registered (1 - device);
      q = query_for (other, &reply, 1, 0);
      fail_unless_equals_int (call (other.fd, DATACACHE_IOC_QUERY, &q).result, 0);
      close (other.fd);
      if (fd >= 0)
        close (fd);
      close (before.fd);
    }
  }
  /* A fault parameter takes only an errno, and keeps its value otherwise. */
  dm::fail_query (0, 0);
  for (const char *bad : { "-5", "4096", "x" })
    fail_unless_equals_int (dm::write_param ("fail_query", bad), EINVAL);
  Registered r = open_registered (0);
  datacache_reply reply;
  datacache_query q = query_for (r, &reply, 1, 0);
  fail_unless_equals_int (call (r.fd, DATACACHE_IOC_QUERY, &q).result, 0);
  close (r.fd);
}
GST_END_TEST;

/* The table: written and read back in one format, checked line by line;
 * a refused table leaves every query failing rather than answering with
 * numbers nobody asked for, and an empty one gives the built-in series
 * back (device 1 at 3 s: ISO 125). */
GST_START_TEST (test_values_table)
{
  Registered r = open_registered (1);
  datacache_reply reply;
  datacache_query q = query_for (r, &reply, 3, 0);

  std::string shown = dm::read_values ();
  fail_unless_equals_string (shown.c_str (),
      "1.000000 100 28 10000 0\n"
      "1.500000 200 28 20000 12345\n"
      "2.250000 400 40 33333 0\n"
      "10.000000 65636 56 250 0\n");

  struct Case {
    const char *text;
    int write_error;
    int query_error;
    uint32_t iso;
  };
  const Case cases[] = {
    { "0 1 2 3\n", 0, 0, 1 },
    { "# only a comment\n\n  \t\n", 0, 0, 125 },
    { "3 1 2\n", EINVAL, EIO, 0 },
    { "", 0, 0, 125 },
    { "2.9 800 20 1000  # dark\n3 900 20 1000", 0, 0, 900 },
    { "3.0000001 1 2 3\n", EINVAL, EIO, 0 },
    { "3. 1 2 3\n", EINVAL, EIO, 0 },
    { "3 1 2\n", EINVAL, EIO, 0 },
    { "3 1 2 3 4 5\n", EINVAL, EIO, 0 },
    { "3 1 2 -3\n", EINVAL, EIO, 0 },
    { "3 1 2 4294967296\n", EINVAL, EIO, 0 },
    { "2 1 2 3\n2 1 2 3\n", EINVAL, EIO, 0 },
    { "3 1 2 3\n2 1 2 3\n", EINVAL, EIO, 0 },
    { "3,1,2,3\n", EINVAL, EIO, 0 },
    { "0 4294967295 4294967295 4294967295 4294967295\n", 0, 0, 4294967295u },
  };
  for (const Case &c : cases) {
    fail_unless_equals_int (dm::write_values (c.text), c.write_error);
    Outcome o = call (r.fd, DATACACHE_IOC_QUERY, &q);
    if (c.query_error) {
      expect_errno (o, c.query_error, c.text);
    } else {
      fail_unless (o.result == 0, "%s: %s", c.text, g_strerror (o.error));
      fail_unless_equals_uint64 (reply.words[DATACACHE_WORD_ISO], c.iso);
    }
  }

  /* A table written a byte at a time is the same table. */
  const std::string text = "0 100 28 10000\n2.5 200 40 20000 7\n";
  int fd = open ("/sys/kernel/debug/datacache/values", O_WRONLY | O_CLOEXEC);
  fail_unless (fd >= 0);
  for (char ch : text)
    fail_unless_equals_int (write (fd, &ch, 1), 1);
  close (fd);
  shown = dm::read_values ();
  fail_unless_equals_string (shown.c_str (),
      "0.000000 100 28 10000 0\n2.500000 200 40 20000 7\n");
  close (r.fd);
}
GST_END_TEST;

/* Every query answered by the built-in series, word for word, on both
 * devices. */
void
expect_series (const char *when)
{
  Registered r[2] = { open_registered (0), open_registered (1) };
  for (const ExposureSeriesCase &c : kExposureSeriesCases) {
    datacache_reply reply = {};
    datacache_query q = query_for (r[c.device], &reply, c.seconds, c.microseconds);
    Outcome o = call (r[c.device].fd, DATACACHE_IOC_QUERY, &q);
    fail_unless (o.result == 0, "%s: device %d at %u.%06u: %s", when, c.device,
        c.seconds, c.microseconds, g_strerror (o.error));
    for (int i = 0; i < DATACACHE_REPLY_WORDS; ++i) {
      fail_unless (reply.words[i] == c.words[i],
          "%s: device %d at %u.%06u, word %d: %u, not %u", when, c.device,
          c.seconds, c.microseconds, i, reply.words[i], c.words[i]);
    }
  }
  close (r[0].fd);
  close (r[1].fd);
}

/* Until a table is written, and again once it is cleared, the module
 * answers with the stand-in's built-in series, so a plain pipeline gets
 * exposure data from either driver. */
GST_START_TEST (test_series_without_table)
{
  dm::reload ();
  const std::string values = dm::read_values ();
  fail_unless_equals_string (values.c_str (), "");
  expect_series ("freshly loaded");

  /* A table replaces it ... */
  dm::reset ();
  Registered r = open_registered (0);
  datacache_reply reply;
  datacache_query q = query_for (r, &reply, 0, 0);
  fail_unless_equals_int (call (r.fd, DATACACHE_IOC_QUERY, &q).result, 0);
  fail_unless_equals_int (reply.words[DATACACHE_WORD_UNUSED], 0);
  fail_unless_equals_int (reply.words[DATACACHE_WORD_EXPOSURE_US], 10000);
  close (r.fd);

  /* ... an empty one brings it back, a refused one does not. */
  fail_unless_equals_int (dm::write_values (""), 0);
  expect_series ("table cleared");
  fail_unless_equals_int (dm::write_values ("1 2 x\n"), EINVAL);
  r = open_registered (1);
  q = query_for (r, &reply, 0, 0);
  expect_errno (call (r.fd, DATACACHE_IOC_QUERY, &q), EIO, "refused table");
  close (r.fd);
  fail_unless_equals_int (dm::write_values ("# none\n"), 0);
  expect_series ("table cleared after a refused one");
}
GST_END_TEST;

/* The device goes away under an open descriptor: its requests fail with
 * ENODEV, closing it works, the node is gone, and the device that comes
 * back is a fresh one. The module cannot be unloaded while it is open. */
GST_START_TEST (test_device_removed_while_open)
{
  Registered r = open_registered (0);
  Registered other = open_registered (1);
  dm::remove_device (0);

  datacache_reply reply;
  datacache_query q = query_for (r, &reply, 1, 0);
  expect_errno (call (r.fd, DATACACHE_IOC_QUERY, &q), ENODEV, "query");
  datacache_register request = good_register ();
  expect_errno (call (r.fd, DATACACHE_IOC_REGISTER, &request), ENODEV, "register");
  expect_errno (call (r.fd, 0, nullptr), ENODEV, "unknown request");
  fail_unless (open (kNodes[0], O_RDWR) < 0 && errno == ENOENT);
  fail_unless_equals_int (access (kNodes[1], F_OK), 0);
  q = query_for (other, &reply, 1, 0);
  fail_unless_equals_int (call (other.fd, DATACACHE_IOC_QUERY, &q).result, 0);

  fail_unless (syscall (SYS_delete_module, "datacache", O_NONBLOCK) != 0
      && errno == EWOULDBLOCK, "unloaded under open descriptors");

  dm::restore_device (0);
  q = query_for (r, &reply, 1, 0);
  expect_errno (call (r.fd, DATACACHE_IOC_QUERY, &q), ENODEV, "old descriptor");
  fail_unless_equals_int (close (r.fd), 0);
  Registered again = open_registered (0);
  q = query_for (again, &reply, 1, 0);
  fail_unless_equals_int (call (again.fd, DATACACHE_IOC_QUERY, &q).result, 0);
  close (again.fd);
  close (other.fd);
}
GST_END_TEST;

/* Many threads on one descriptor while the device goes away: every call
 * answers or fails with ENODEV, none hangs or crashes the kernel. */
GST_START_TEST (test_removal_under_load)
{
  Registered r = open_registered (0);
  std::atomic<bool> stop { false };
  std::atomic<unsigned> answered { 0 }, gone { 0 }, other { 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back ([&] {
      datacache_reply reply;
      for (uint32_t i = 0; !stop.load (); ++i) {
        datacache_query q = query_for (r, &reply, i % 20, 0);
        Outcome o = call (r.fd, DATACACHE_IOC_QUERY, &q);
        (o.result == 0 ? answered : o.error == ENODEV ? gone : other)++;
      }
    });
  /* Bounded waits: a driver that never answers or never lets go fails
   * here instead of hanging. */
  auto wait_for = [] (std::atomic<unsigned> &counter, unsigned target) {
    const gint64 deadline = g_get_monotonic_time () + 20 * G_USEC_PER_SEC;
    while (counter.load () < target && g_get_monotonic_time () < deadline)
      g_usleep (1000);
    return counter.load () >= target;
  };
  bool answering = wait_for (answered, 100);
  dm::remove_device (0);
  bool refusing = wait_for (gone, gone.load () + 100);
  stop = true;
  for (std::thread &t : threads)
    t.join ();
  fail_unless (answering, "no answers before the removal");
  fail_unless (refusing, "no ENODEV after the removal");
  fail_unless_equals_int (other.load (), 0);
  close (r.fd);
}
GST_END_TEST;

/* Opens, registrations, queries and closes racing the device's removal
 * and return, over and over: each call answers or fails as a removed or
 * absent device does, and the kernel neither warns nor oopses (either
 * panics the emulated system). */
GST_START_TEST (test_open_close_racing_removal)
{
  std::atomic<bool> stop { false };
  std::atomic<unsigned> opened { 0 }, unexpected { 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back ([&] {
      datacache_reply reply;
      while (!stop.load ()) {
        int fd = open (kNodes[0], O_RDWR | O_CLOEXEC);
        if (fd < 0) {
          /* Between the node's removal and its return. */
          if (errno != ENOENT && errno != ENODEV && errno != ENXIO)
            unexpected++;
          continue;
        }
        opened++;
        datacache_register request = good_register ();
        Outcome o = call (fd, DATACACHE_IOC_REGISTER, &request);
        if (o.result >= 0) {
          datacache_query q = { (int32_t) o.result, DATACACHE_QUERY_COUNT,
            &reply, 1, 0 };
          o = call (fd, DATACACHE_IOC_QUERY, &q);
        }
        if (o.result < 0 && o.error != ENODEV)
          unexpected++;
        if (close (fd) != 0)
          unexpected++;
      }
    });
  for (int i = 0; i < 30; ++i) {
    dm::remove_device (0);
    g_usleep (2000);
    dm::restore_device (0);
    g_usleep (2000);
  }
  stop = true;
  for (std::thread &t : threads)
    t.join ();
  fail_unless (opened.load () > 0);
  fail_unless_equals_int (unexpected.load (), 0);
}
GST_END_TEST;

static Suite *
device_abi_suite (void)
{
  Suite *s = suite_create ("device_abi");
  TCase *tc = tcase_create ("kernel");
  tcase_add_checked_fixture (tc, setup, nullptr);
  tcase_set_timeout (tc, 120);
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_register_and_query);
  tcase_add_test (tc, test_malformed_requests);
  tcase_add_test (tc, test_registration_per_descriptor);
  tcase_add_test (tc, test_faults);
  tcase_add_test (tc, test_values_table);
  tcase_add_test (tc, test_series_without_table);
  tcase_add_test (tc, test_device_removed_while_open);
  tcase_add_test (tc, test_removal_under_load);
  tcase_add_test (tc, test_open_close_racing_removal);
  return s;
}

/* Only a system with the module loaded can run these. */
int
main (int argc, char **argv)
{
  gst_check_init (&argc, &argv);
  if (!dm::loaded ()) {
    g_print ("device_abi: the datacache module is not loaded, skipped\n");
    return 77;
  }
  return gst_check_run_suite (device_abi_suite (), "device_abi", __FILE__);
}
