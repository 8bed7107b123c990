/* Preloaded by the fork tests: getrandom and the data-cache query ioctl
 * take half a second, so that a test can fork while another thread is
 * inside one; slow_calls_inside () says how many threads are. Each call
 * then goes on to the next definition (the stand-in, or the C library). */
#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ctime>

#include "datacache_abi.h"

#define SLOW_CALLS_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace {

std::atomic<int> inside { 0 };

void
wait_a_while ()
{
  const struct timespec delay = { 0, 500 * 1000 * 1000 };
  inside++;
  nanosleep (&delay, nullptr);
  inside--;
}

using IoctlFn = int (*) (int, unsigned long, ...);

int
slow_ioctl (const char *name, std::atomic<IoctlFn> *next, int fd, unsigned long request,
    void *arg)
{
  if (!next->load ())
    next->store ((IoctlFn) dlsym (RTLD_NEXT, name));
  if (request == DATACACHE_IOC_QUERY)
    wait_a_while ();
  return next->load () (fd, request, arg);
}

}  // namespace

SLOW_CALLS_EXPORT int
slow_calls_inside ()
{
  return inside.load ();
}

SLOW_CALLS_EXPORT ssize_t
getrandom (void *buf, size_t length, unsigned int flags)
{
  using GetrandomFn = ssize_t (*) (void *, size_t, unsigned int);
  static std::atomic<GetrandomFn> next;
  if (!next.load ())
    next.store ((GetrandomFn) dlsym (RTLD_NEXT, "getrandom"));
  wait_a_while ();
  return next.load () (buf, length, flags);
}

SLOW_CALLS_EXPORT int
ioctl (int fd, unsigned long request, ...)
{
  static std::atomic<IoctlFn> next;
  va_list ap;
  va_start (ap, request);
  void *arg = va_arg (ap, void *);
  va_end (ap);
  return slow_ioctl ("ioctl", &next, fd, request, arg);
}

/* Where ioctl goes on 32-bit systems built with 64-bit time_t. */
SLOW_CALLS_EXPORT int
__ioctl_time64 (int fd, unsigned long request, ...)
{
  static std::atomic<IoctlFn> next;
  va_list ap;
  va_start (ap, request);
  void *arg = va_arg (ap, void *);
  va_end (ap);
  return slow_ioctl ("__ioctl_time64", &next, fd, request, arg);
}
