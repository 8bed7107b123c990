/* The interposed entry points: open, ioctl and close of the device paths
 * and descriptors go to the device model, everything else to the next
 * definition (the C library, or a sanitizer's interceptor). */

#include "state.h"

#include <fcntl.h>

#include <cstdarg>

using standin::device_of;
using standin::next;
using standin::standin_close;
using standin::standin_ioctl;
using standin::standin_open;

namespace {

bool
needs_mode (int flags)
{
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t
mode_arg (int flags, va_list ap)
{
  return needs_mode (flags) ? va_arg (ap, mode_t) : 0;
}

}  // namespace

STANDIN_EXPORT int
open (const char *path, int flags, ...)
{
  int device = device_of (path);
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
