/* exifmux: ImageUniqueID, a random per-process half and a counter. */
#include "image_unique_id.h"

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> prefix { 0 };
std::atomic<bool> drawn { false };
std::atomic<uint64_t> counter { 0 };
GMutex draw_lock;

/* getrandom never blocks with GRND_NONBLOCK; before the kernel's pool is
 * ready (early boot), /dev/urandom's bytes with the time and the process
 * id still set processes apart. */
uint64_t
random_half ()
{
  uint64_t value = 0;
  if (getrandom (&value, sizeof value, GRND_NONBLOCK) == (ssize_t) sizeof value)
    return value;
  const int fd = open ("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read (fd, &value, sizeof value) != (ssize_t) sizeof value)
      value = 0;
    close (fd);
  }
  struct timespec ts;
  clock_gettime (CLOCK_REALTIME, &ts);
  return value ^ ((uint64_t) ts.tv_sec << 32) ^ (uint64_t) ts.tv_nsec ^ ((uint64_t) getpid () << 48);
}

void
draw_once ()
{
  g_mutex_lock (&draw_lock);
  if (!drawn.load (std::memory_order_acquire)) {
    prefix.store (random_half (), std::memory_order_relaxed);
    drawn.store (true, std::memory_order_release);
  }
  g_mutex_unlock (&draw_lock);
}

/* fork () waits for a draw under way, so that the child never inherits
 * the lock taken; a child must not repeat its parent's IDs, so one that
 * had them draws its own half (it has one thread: nothing races it). */
void
hold_for_fork ()
{
  g_mutex_lock (&draw_lock);
}

void
release_in_parent ()
{
  g_mutex_unlock (&draw_lock);
}

void
release_in_child ()
{
  if (drawn.load (std::memory_order_acquire))
    prefix.store (random_half (), std::memory_order_relaxed);
  g_mutex_unlock (&draw_lock);
}

void
hex (uint64_t value, char *out)
{
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; i--, value >>= 4)
    out[i] = kDigits[value & 0xF];
}

}  // namespace

void
exif_mux_next_image_unique_id (char (&out)[33])
{
  if (G_UNLIKELY (!drawn.load (std::memory_order_acquire)))
    draw_once ();
  const uint64_t n = counter.fetch_add (1, std::memory_order_relaxed);
  hex (prefix.load (std::memory_order_relaxed), out);
  hex (n, out + 16);
  out[32] = '\0';
}

void
exif_mux_image_unique_id_register_fork_handlers ()
{
  static std::once_flag once;
  std::call_once (once, [] { pthread_atfork (hold_for_fork, release_in_parent, release_in_child); });
}
