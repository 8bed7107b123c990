/* The device model: descriptors, registration and queries as the driver
 * answers them. */

#include "state.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace standin {

namespace {

/* The driver's ABI from the header its kernel module and the element
 * share: its layout asserts, the wire-image fixtures of the target ABI
 * test and the module's own tests in the emulated system hold it to what
 * the camera's driver decodes. */
using WireRegister = datacache_register;
using WireQuery = datacache_query;

constexpr unsigned kRequestRegister = DATACACHE_IOC_REGISTER;
constexpr unsigned kRequestQuery = DATACACHE_IOC_QUERY;
static_assert (kRequestRegister == 0x801C2B00u, "register request number");
static_assert (kRequestQuery
    == (sizeof (void *) == 4 ? 0x80142B03u : 0x80182B03u),
    "query request number");

constexpr char kRegisterName[DATACACHE_REGISTER_NAME_SIZE] = DATACACHE_REGISTER_NAME;
constexpr uint32_t kRegisterParams[4] = DATACACHE_REGISTER_PARAMS;
constexpr uint32_t kQueryCount = DATACACHE_QUERY_COUNT;

const char *const kPaths[kDevices] = {
  "/dev/" DATACACHE_DEVICE_PREFIX "0", "/dev/" DATACACHE_DEVICE_PREFIX "1" };

}  // namespace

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
      s.descriptors[c.fd] = { device, false, 0 };
      open_standins.fetch_add (1, std::memory_order_release);
    }
  }
  c.result = c.fd;
  record (s, c);
  char what[64];
  snprintf (what, sizeof what, "open %s flags=0x%x", kPaths[device], flags);
  log_result (s, what, c);
  if (c.fd < 0)
    errno = c.error;
  return c.fd;
}

namespace {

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
  if (s.register_error[d.device])
    return s.register_error[d.device];
  d.registered = true;
  d.id = s.registration_id;
  c.result = d.id;
  return 0;
}

bool
query_fault (State &s, uint32_t seconds, uint32_t microseconds, int &error)
{
  for (const TimeFault &f : s.query_faults) {
    if (f.seconds == seconds && f.microseconds == microseconds) {
      error = f.error;
      return true;
    }
  }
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
  if (!d.registered || q.id != d.id || q.count != kQueryCount
      || q.microseconds >= DATACACHE_MICROSECONDS_PER_SECOND)
    return EINVAL;
  if (q.reply == nullptr)
    return EFAULT;
  int error;
  if (query_fault (s, q.seconds, q.microseconds, error))
    return error;
  uint32_t words[4];
  if (!reply_locked (s, d.device, q.seconds, q.microseconds, words))
    return EIO;
  memcpy (q.reply, words, sizeof words);
  c.result = 0;
  return 0;
}

}  // namespace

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

  /* Formatting costs more than the query itself: only for a log. */
  if (!s.log_path.empty ()) {
    char what[128];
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
  }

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
  DatacacheStandinCall c = {};
  c.kind = DATACACHE_STANDIN_CLOSE;
  c.device = it->second.device;
  c.fd = fd;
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

}  // namespace standin
