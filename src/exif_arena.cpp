/* exifmux: a bump arena per streaming thread behind libexif's ExifMem. */
#include "exif_arena.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define EXIFMUX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXIFMUX_ASAN 1
#endif
#endif
#ifdef EXIFMUX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct Arena;

/* In front of every block: its size, its arena, and whether it came from
 * the heap because the arena was full. 16 bytes keep the payload aligned. */
struct alignas (16) Header {
  ExifLong size;
  ExifLong from_heap;
  Arena *arena;
};

constexpr size_t kFirstChunk = 16 * 1024;
constexpr int kMaxDataSets = 4;

size_t
round_up (size_t n)
{
  return (n + 15) & ~(size_t) 15;
}

struct Arena {
  unsigned char *chunk = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  size_t live = 0;          /* blocks in the chunk not freed yet */
  size_t wanted = 0;        /* what this round asked for, heap included */
  Header *last = nullptr;   /* the newest block in the chunk */
  ExifMem *mem = nullptr;
  bool making_mem = false;  /* the ExifMem itself lives on the heap */
  const ExifData *data[kMaxDataSets] = {};

  ~Arena ()
  {
    if (mem)
      exif_mem_unref (mem);
    /* A block still out would point into it: then it stays. */
    if (live == 0)
      free (chunk);
  }

  /* All handed out is back: start over, in a chunk that holds what the
   * round just ended needed. */
  void restart ()
  {
    if (wanted > capacity) {
      const size_t grown = round_up (wanted + wanted / 4);
      if (auto *bigger = static_cast<unsigned char *> (malloc (grown))) {
        free (chunk);
        chunk = bigger;
        capacity = grown;
      }
    }
    used = 0;
    wanted = 0;
    last = nullptr;
  }
};

/* A plain pointer per thread: a thread_local object with a destructor
 * would cost a call through its guard on every use. The GPrivate frees the
 * arena when its thread ends. */
thread_local Arena *tls_arena;

void
free_arena (gpointer arena)
{
  delete static_cast<Arena *> (arena);
  tls_arena = nullptr;
}

GPrivate arena_owner = G_PRIVATE_INIT (free_arena);

Arena &
this_arena ()
{
  Arena *a = tls_arena;
  if (G_UNLIKELY (!a)) {
    a = new Arena;
    tls_arena = a;
    g_private_set (&arena_owner, a);
  }
  return *a;
}

/* Under AddressSanitizer a block's rounding tail is poisoned, so that an
 * entry written past its end is reported as it would be on the heap. */
void
expose (Header *h, size_t size)
{
#ifdef EXIFMUX_ASAN
  unsigned char *payload = reinterpret_cast<unsigned char *> (h + 1);
  ASAN_UNPOISON_MEMORY_REGION (h, sizeof (Header) + round_up (size));
  ASAN_POISON_MEMORY_REGION (payload + size, round_up (size) - size);
#else
  (void) h;
  (void) size;
#endif
}

Header *
header_of (void *p)
{
  return static_cast<Header *> (p) - 1;
}

void *
arena_alloc (ExifLong size)
{
  Arena &arena = this_arena ();
  const size_t need = sizeof (Header) + round_up (size);
  Header *h;
  if (!arena.making_mem && arena.used + need <= arena.capacity) {
    h = reinterpret_cast<Header *> (arena.chunk + arena.used);
    expose (h, size);
    arena.used += need;
    arena.live++;
    arena.last = h;
    h->from_heap = 0;
  } else {
    h = static_cast<Header *> (malloc (need));
    if (!h)
      return nullptr;
    h->from_heap = 1;
  }
  h->arena = &arena;
  if (!arena.making_mem)
    arena.wanted += need;
  h->size = size;
  /* libexif's own allocator is calloc, and libexif counts on zeroes. */
  memset (h + 1, 0, size);
  return h + 1;
}

void
arena_free (void *p)
{
  if (!p)
    return;
  Header *h = header_of (p);
  Arena &arena = *h->arena;
  for (const ExifData *&d : arena.data)
    if (d == p)
      d = nullptr;
  if (h->from_heap) {
    free (h);
    return;
  }
  if (h == arena.last) {
    arena.used = (size_t) (reinterpret_cast<unsigned char *> (h) - arena.chunk);
    arena.last = nullptr;
  }
  if (--arena.live == 0)
    arena.restart ();
}

void *
arena_realloc (void *p, ExifLong size)
{
  if (!p)
    return arena_alloc (size);
  if (size == 0) {  /* as realloc (p, 0) does */
    arena_free (p);
    return nullptr;
  }
  Header *h = header_of (p);
  Arena &arena = *h->arena;
  /* The newest block grows or shrinks where it is. */
  if (h == arena.last) {
    const size_t start = (size_t) (reinterpret_cast<unsigned char *> (h) - arena.chunk);
    const size_t need = sizeof (Header) + round_up (size);
    if (start + need <= arena.capacity) {
      expose (h, size);
      if (size > h->size)
        memset (static_cast<unsigned char *> (p) + h->size, 0, size - h->size);
      arena.wanted += need - (arena.used - start);
      arena.used = start + need;
      h->size = size;
      return p;
    }
  }
  void *moved = arena_alloc (size);
  if (!moved)
    return nullptr;
  memcpy (moved, p, h->size < size ? h->size : size);
  arena_free (p);
  return moved;
}

ExifMem *
arena_mem (Arena &arena)
{
  if (!arena.mem) {
    arena.making_mem = true;
    arena.mem = exif_mem_new (arena_alloc, arena_realloc, arena_free);
    arena.making_mem = false;
    if (!arena.chunk) {
      arena.chunk = static_cast<unsigned char *> (malloc (kFirstChunk));
      arena.capacity = arena.chunk ? kFirstChunk : 0;
    }
  }
  return arena.mem;
}

}  // namespace

ExifData *
exif_mux_arena_data_new ()
{
  Arena &arena = this_arena ();
  for (const ExifData *&slot : arena.data) {
    if (slot)
      continue;
    ExifMem *mem = arena_mem (arena);
    ExifData *exif = mem ? exif_data_new_mem (mem) : nullptr;
    slot = exif;
    return exif;
  }
  /* More data sets alive on this thread than expected: the heap. */
  return exif_data_new ();
}

ExifMem *
exif_mux_arena_mem_of (const ExifData *exif)
{
  const Arena *arena = tls_arena;
  if (exif && arena)
    for (const ExifData *d : arena->data)
      if (d == exif)
        return arena->mem;
  return nullptr;
}

void
exif_mux_free_saved (const ExifData *exif, unsigned char *block)
{
  if (ExifMem *mem = exif_mux_arena_mem_of (exif))
    exif_mem_free (mem, block);
  else
    free (block);  /* libexif's default allocator */
}
