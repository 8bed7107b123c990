/* ThreadSanitizer annotations for GLib's own synchronisation, preloaded
 * into the tests of scripts/test-tsan.sh.
 *
 * GLib's GMutex, GRecMutex, GRWLock and GCond wait on futexes, and
 * g_once_init_leave publishes with an atomic store, all in code TSan does
 * not instrument: without this, every hand-over between threads that they
 * order looks like a race. Each wrapper calls GLib's own function and tells
 * TSan of the acquire or release it stands for. GLib's calls inside itself
 * do not come through here; GStreamer's and ours do. GAsyncQueue, which
 * locks inside GLib, gets the same treatment at its entry points. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>

/* From the TSan runtime of the program; weak, so that a process without it
 * (the shell that starts a test) loads this harmlessly. */
void __tsan_acquire (void *addr) __attribute__ ((weak));
void __tsan_release (void *addr) __attribute__ ((weak));

static void
acquire (const volatile void *addr)
{
  if (__tsan_acquire)
    __tsan_acquire ((void *) addr);
}

static void
release (const volatile void *addr)
{
  if (__tsan_release)
    __tsan_release ((void *) addr);
}

/* GLib's definition of `name`, looked up once. */
#define NEXT(name)                                               \
  static __typeof__ (&name) next;                                \
  if (!next)                                                     \
    next = (__typeof__ (&name)) dlsym (RTLD_NEXT, #name)

void
g_mutex_lock (GMutex *mutex)
{
  NEXT (g_mutex_lock);
  next (mutex);
  acquire (mutex);
}

gboolean
g_mutex_trylock (GMutex *mutex)
{
  NEXT (g_mutex_trylock);
  gboolean locked = next (mutex);
  if (locked)
    acquire (mutex);
  return locked;
}

void
g_mutex_unlock (GMutex *mutex)
{
  NEXT (g_mutex_unlock);
  release (mutex);
  next (mutex);
}

void
g_rec_mutex_lock (GRecMutex *mutex)
{
  NEXT (g_rec_mutex_lock);
  next (mutex);
  acquire (mutex);
}

gboolean
g_rec_mutex_trylock (GRecMutex *mutex)
{
  NEXT (g_rec_mutex_trylock);
  gboolean locked = next (mutex);
  if (locked)
    acquire (mutex);
  return locked;
}

void
g_rec_mutex_unlock (GRecMutex *mutex)
{
  NEXT (g_rec_mutex_unlock);
  release (mutex);
  next (mutex);
}

void
g_rw_lock_writer_lock (GRWLock *lock)
{
  NEXT (g_rw_lock_writer_lock);
  next (lock);
  acquire (lock);
}

gboolean
g_rw_lock_writer_trylock (GRWLock *lock)
{
  NEXT (g_rw_lock_writer_trylock);
  gboolean locked = next (lock);
  if (locked)
    acquire (lock);
  return locked;
}

void
g_rw_lock_writer_unlock (GRWLock *lock)
{
  NEXT (g_rw_lock_writer_unlock);
  release (lock);
  next (lock);
}

void
g_rw_lock_reader_lock (GRWLock *lock)
{
  NEXT (g_rw_lock_reader_lock);
  next (lock);
  acquire (lock);
}

gboolean
g_rw_lock_reader_trylock (GRWLock *lock)
{
  NEXT (g_rw_lock_reader_trylock);
  gboolean locked = next (lock);
  if (locked)
    acquire (lock);
  return locked;
}

void
g_rw_lock_reader_unlock (GRWLock *lock)
{
  NEXT (g_rw_lock_reader_unlock);
  release (lock);
  next (lock);
}

/* The mutex is given up while waiting and held again on return. */
void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  NEXT (g_cond_wait);
  release (mutex);
  next (cond, mutex);
  acquire (mutex);
}

gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  NEXT (g_cond_wait_until);
  release (mutex);
  gboolean signalled = next (cond, mutex, end_time);
  acquire (mutex);
  return signalled;
}

/* The header's g_once_init_enter is a macro: an atomic load, which TSan
 * sees in instrumented callers, and this function when it reads zero. */
#undef g_once_init_enter
gboolean
g_once_init_enter (volatile void *location)
{
  NEXT (g_once_init_enter);
  gboolean first = next (location);
  if (!first)
    acquire (location);
  return first;
}

#undef g_once_init_leave
void
g_once_init_leave (volatile void *location, gsize result)
{
  NEXT (g_once_init_leave);
  release (location);
  next (location, result);
}

void
g_async_queue_push (GAsyncQueue *queue, gpointer data)
{
  NEXT (g_async_queue_push);
  release (queue);
  next (queue, data);
}

gpointer
g_async_queue_pop (GAsyncQueue *queue)
{
  NEXT (g_async_queue_pop);
  gpointer data = next (queue);
  acquire (queue);
  return data;
}

gpointer
g_async_queue_try_pop (GAsyncQueue *queue)
{
  NEXT (g_async_queue_try_pop);
  gpointer data = next (queue);
  if (data)
    acquire (queue);
  return data;
}

gpointer
g_async_queue_timeout_pop (GAsyncQueue *queue, guint64 timeout)
{
  NEXT (g_async_queue_timeout_pop);
  gpointer data = next (queue, timeout);
  if (data)
    acquire (queue);
  return data;
}
