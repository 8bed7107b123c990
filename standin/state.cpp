/* The stand-in's state, and the C library's definitions it passes
 * everything else on to. */

#include "state.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace standin {

namespace {

template <typename Fn>
Fn
lookup (const char *name, Fn fallback)
{
  void *sym = dlsym (RTLD_NEXT, name);
  return sym ? reinterpret_cast<Fn> (sym) : fallback;
}

}  // namespace

const Next &
next ()
{
  /* The 64-bit variants are missing where they are plain aliases or where
   * time_t has always been 64-bit; the base entry does the same there. */
  static const Next n = [] {
    Next r;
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

namespace {

/* Made when the library is loaded, before any program code runs, so that
 * its fork handler is registered before those of its callers: fork ()
 * takes the callers' locks first and this one last, the order in which
 * a caller inside a query holds them. */
[[maybe_unused]] const State &made_at_load = state ();

}  // namespace

void
report (const char *fmt, ...)
{
  char line[512];
  va_list ap;
  va_start (ap, fmt);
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
  const char *name = strerrorname_np (error);
  return name ? name : "?";
}

}  // namespace standin
