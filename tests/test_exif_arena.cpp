/* The streaming thread's arena behind libexif: a data set made in it saves
 * to the bytes a data set on the heap saves to, frame after frame, and once
 * it has grown to a frame's size a frame takes its blocks from the same
 * places as the frame before, with none of them overlapping another.
 *
 * And a table of rounds of allocations driven through libexif's allocator,
 * each case on a thread of its own: every block aligned, zeroed and apart
 * from the others, a block that grows or moves keeps its bytes, a round
 * that fits costs no heap allocation, it all starts over once all is freed,
 * and a thread's arena gives back all it took from the heap when the
 * thread ends. The program is linked with malloc and free wrapped
 * (-Wl,--wrap), which reaches the calls of our own objects only, not
 * libexif's or GLib's: on a case's thread they count, zero and keep what
 * the arena takes from the heap. */
#include "test_util.h"

#include "exif_arena.h"
#include "exif_entries.h"

#include <libexif/exif-mem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace test;

namespace {

/* A frame's worth of entries, in `exif`; its saved block, freed the way
 * the frame path frees it. */
Bytes
saved (ExifData *exif, guint8 seed)
{
  exif_data_set_byte_order (exif, kExifMuxByteOrder);
  exif_mux_set_ascii (exif, EXIF_IFD_0, EXIF_TAG_MAKE, "Example Optics");
  exif_mux_set_short (exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, seed);
  exif_mux_set_rational (exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, { seed, 1000 });
  unsigned char *data = nullptr;
  unsigned int size = 0;
  exif_data_save_data (exif, &data, &size);
  fail_unless (data && size > 20);
  Bytes bytes (data, data + size);
  exif_mux_free_saved (exif, data);
  return bytes;
}

bool
all (const guint8 *p, gsize n, guint8 value)
{
  for (gsize i = 0; i < n; i++)
    if (p[i] != value)
      return false;
  return true;
}

/* The arena's allocator, with nothing of it in use: the data set that set
 * it up, and its saved block, are gone. */
ExifMem *
idle_arena ()
{
  ExifData *exif = exif_mux_arena_data_new ();
  ExifMem *mem = exif_mux_arena_mem_of (exif);
  fail_unless (mem != nullptr);
  exif_mem_ref (mem);
  saved (exif, 1);
  exif_data_unref (exif);
  return mem;
}

}  // namespace

/* Data sets one after another, each the arena's, against libexif's own
 * allocator; and one on a thread of its own, whose arena goes with it. */
GST_START_TEST (test_data_sets_save_as_on_the_heap)
{
  for (guint8 frame = 1; frame <= 8; frame++) {
    ExifData *exif = exif_mux_arena_data_new ();
    fail_unless (exif_mux_arena_mem_of (exif) != nullptr, "frame %u: not the arena's", frame);
    ExifData *heap = exif_data_new ();
    fail_unless (exif_mux_arena_mem_of (heap) == nullptr);
    fail_unless (saved (exif, frame) == saved (heap, frame), "frame %u: other bytes", frame);
    exif_data_unref (heap);
    exif_data_unref (exif);
  }
  GThread *thread = g_thread_new ("frames", [] (gpointer) -> gpointer {
    ExifData *exif = exif_mux_arena_data_new ();
    const bool arena = exif_mux_arena_mem_of (exif) != nullptr;
    saved (exif, 9);
    exif_data_unref (exif);
    return GINT_TO_POINTER (arena);
  }, nullptr);
  fail_unless (g_thread_join (thread) != nullptr, "the thread's data set not its arena's");
}
GST_END_TEST;

/* The blocks libexif asks for while a frame is composed: the newest goes
 * back or grows where it is, a round that frees all starts over at the
 * front, and one too large for the arena has it grow for the next. */
GST_START_TEST (test_blocks)
{
  ExifMem *mem = idle_arena ();

  /* All freed, whichever went first: the front again. */
  auto *p1 = static_cast<guint8 *> (exif_mem_alloc (mem, 64));
  auto *p2 = static_cast<guint8 *> (exif_mem_alloc (mem, 64));
  exif_mem_free (mem, p1);
  exif_mem_free (mem, p2);
  auto *q = static_cast<guint8 *> (exif_mem_alloc (mem, 3000));
  fail_unless (q == p1, "a round that freed all does not start over");
  fail_unless (all (q, 3000, 0), "a block not cleared");

  /* The newest block freed: the next takes its place. */
  auto *b = static_cast<guint8 *> (exif_mem_alloc (mem, 64));
  exif_mem_free (mem, b);
  auto *c = static_cast<guint8 *> (exif_mem_alloc (mem, 2000));
  fail_unless (c == b, "the newest block's place not taken back");

  /* The newest block grows in place and keeps its bytes; the next one lies
   * behind it. */
  memset (c, 0x11, 2000);
  auto *grown = static_cast<guint8 *> (exif_mem_realloc (mem, c, 4000));
  fail_unless (grown == c, "the newest block moved to grow");
  fail_unless (all (grown, 2000, 0x11), "a grown block lost its bytes");
  memset (grown, 0x22, 4000);
  auto *after = static_cast<guint8 *> (exif_mem_alloc (mem, 64));
  memset (after, 0x33, 64);
  fail_unless (all (grown, 4000, 0x22), "a block overlaps the one grown before it");
  fail_unless (all (q, 3000, 0), "a block overlaps an older one");
  exif_mem_free (mem, after);
  exif_mem_free (mem, grown);
  exif_mem_free (mem, q);

  /* Rounds larger than the first chunk: from the second on, every block
   * where it was the round before. */
  constexpr int kBlocks = 40;
  guint8 *first[kBlocks] = {};
  for (int round = 1; round <= 4; round++) {
    guint8 *blocks[kBlocks];
    for (int i = 0; i < kBlocks; i++)
      blocks[i] = static_cast<guint8 *> (exif_mem_alloc (mem, 1000));
    for (int i = 0; i < kBlocks; i++) {
      if (round > 2)
        fail_unless (blocks[i] == first[i], "round %d: block %d elsewhere", round, i);
      first[i] = blocks[i];
      exif_mem_free (mem, blocks[i]);
    }
  }
  exif_mem_unref (mem);
}
GST_END_TEST;

namespace {

thread_local bool watched;  /* on for a case's thread */
unsigned mallocs;           /* the watched thread's, since the last look */
void *held[64];             /* taken by it and not given back */
bool held_overflow;

}  // namespace

extern "C" void *__real_malloc (size_t size);
extern "C" void __real_free (void *p);

extern "C" void *
__wrap_malloc (size_t size)
{
  void *p = __real_malloc (size);
  if (watched && p) {
    /* As a fresh page comes: a field the arena forgot to set reads 0. */
    memset (p, 0, size);
    mallocs++;
    bool kept = false;
    for (void *&slot : held)
      if (!slot && !kept) {
        slot = p;
        kept = true;
      }
    held_overflow |= !kept;
  }
  return p;
}

extern "C" void
__wrap_free (void *p)
{
  if (watched && p)
    for (void *&slot : held)
      if (slot == p)
        slot = nullptr;
  __real_free (p);
}

namespace {

enum Op {
  kAlloc,     /* block, size bytes */
  kRealloc,   /* block to size bytes (0: frees it, and NULL comes back) */
  kFree,      /* block, whichever kind it is */
  kData,      /* block: a data set, fixed, which must be the arena's */
  kAnyData,   /* the same, possibly on the heap */
  kSave,      /* block: the saved block of data set `other` */
};

struct Step {
  Op op;
  int block;
  ExifLong size;
  int mallocs;     /* heap allocations the step makes */
  int other = -1;  /* kAlloc, kRealloc, kData: must start where this block first did */
};

struct Case {
  const char *name;
  std::vector<Step> steps;
  bool data_set_at_exit;  /* a later thread-exit destructor makes one */
};

/* A block must do for any type, as malloc's do. */
constexpr uintptr_t kAlign = alignof (std::max_align_t);

/* What a case holds in one of its slots. */
struct Block {
  enum Kind { kNone, kRaw, kDataSet, kSaved } kind = kNone;
  unsigned char *p = nullptr;
  unsigned char *first = nullptr;
  ExifLong size = 0;
  int owner = -1;
  bool in_chunk = false;  /* made without a heap allocation */
};

guint8
pattern (int block, ExifLong i)
{
  return (guint8) (block * 29 + 1 + i * 7);
}

void
fill (const Block &b, int index)
{
  for (ExifLong i = 0; i < b.size; i++)
    b.p[i] = pattern (index, i);
}

bool
keeps (const Block &b, int index, ExifLong n)
{
  for (ExifLong i = 0; i < n; i++)
    if (b.p[i] != pattern (index, i))
      return false;
  return true;
}

bool
zero (const unsigned char *p, ExifLong from, ExifLong to)
{
  for (ExifLong i = from; i < to; i++)
    if (p[i])
      return false;
  return true;
}

/* Under AddressSanitizer a chunk block's payload is open and the rounding
 * tail after it poisoned. */
bool
poisoned_as_heap (const Block &b)
{
#ifdef TEST_ASAN
  constexpr ExifLong kRounding = 16;  /* the arena's; past it lies the next block */
  if (!b.in_chunk)
    return true;
  if (__asan_region_is_poisoned (b.p, b.size))
    return false;
  return b.size % kRounding == 0 || __asan_address_is_poisoned (b.p + b.size);
#else
  (void) b;
  return true;
#endif
}

ExifData *
new_data_set ()
{
  ExifData *d = exif_mux_arena_data_new ();
  if (d)
    exif_data_fix (d);
  return d;
}

/* The first failure, else empty. */
std::string
run_steps (const Case &c, ExifMem *mem)
{
  std::vector<Block> blocks (8);
  auto failed = [&] (size_t n, const char *what) {
    return std::string (c.name) + ", step " + std::to_string (n) + ": " + what;
  };
  for (size_t n = 0; n < c.steps.size (); n++) {
    const Step &s = c.steps[n];
    Block &b = blocks[s.block];
    mallocs = 0;
    switch (s.op) {
      case kAlloc:
        b = {Block::kRaw, static_cast<unsigned char *> (exif_mem_alloc (mem, s.size)), nullptr, s.size};
        b.first = b.p;
        if (!b.p)
          return failed (n, "no block");
        if (!zero (b.p, 0, b.size))
          return failed (n, "a new block is not zeroed");
        break;
      case kRealloc: {
        unsigned char *p = static_cast<unsigned char *> (exif_mem_realloc (mem, b.p, s.size));
        if (s.size == 0) {
          if (p)
            return failed (n, "realloc to nothing gave a block");
          b = {Block::kNone, nullptr, b.first};
          break;
        }
        if (!p)
          return failed (n, "no block");
        const ExifLong old = b.size;
        b.p = p;
        b.size = s.size;
        if (!keeps (b, s.block, old < s.size ? old : s.size))
          return failed (n, "the block lost its bytes");
        if (!zero (p, old, s.size))
          return failed (n, "the grown bytes are not zero");
        break;
      }
      case kFree:
        if (b.kind == Block::kRaw)
          exif_mem_free (mem, b.p);
        else if (b.kind == Block::kDataSet)
          exif_data_unref (reinterpret_cast<ExifData *> (b.p));
        else
          exif_mux_free_saved (reinterpret_cast<ExifData *> (blocks[b.owner].p), b.p);
        b = {Block::kNone, nullptr, b.first};
        break;
      case kData:
      case kAnyData: {
        ExifData *d = new_data_set ();
        if (!d)
          return failed (n, "no data set");
        if (s.op == kData && !exif_mux_arena_mem_of (d))
          return failed (n, "the data set is not the arena's");
        b = {Block::kDataSet, reinterpret_cast<unsigned char *> (d), nullptr, 0};
        b.first = b.p;
        break;
      }
      case kSave: {
        unsigned char *saved = nullptr;
        unsigned int size = 0;
        exif_data_save_data (reinterpret_cast<ExifData *> (blocks[s.other].p), &saved, &size);
        if (!saved || size < 14 || memcmp (saved, "Exif\0\0", 6) != 0)
          return failed (n, "no EXIF block saved");
        b = {Block::kSaved, saved, saved, 0, s.other};
        break;
      }
    }
    if ((int) mallocs != s.mallocs)
      return failed (n, ("heap allocations: " + std::to_string (mallocs)).c_str ());
    if (b.p && (uintptr_t) b.p % kAlign != 0)
      return failed (n, "a block is not aligned");
    if (s.op != kSave && s.other >= 0 && b.p != blocks[s.other].first)
      return failed (n, "the block is not where expected");
    if (b.kind == Block::kRaw) {
      b.in_chunk = s.mallocs == 0;
      fill (b, s.block);
    }
    for (size_t i = 0; i < blocks.size (); i++) {
      if (blocks[i].kind != Block::kRaw)
        continue;
      if (!keeps (blocks[i], (int) i, blocks[i].size))
        return failed (n, ("block " + std::to_string (i) + " was overwritten").c_str ());
      if (!poisoned_as_heap (blocks[i]))
        return failed (n, ("block " + std::to_string (i) + " is poisoned wrong").c_str ());
    }
  }
  for (const Block &b : blocks)
    if (b.kind != Block::kNone)
      return std::string (c.name) + ": a block is left over";
  return {};
}

std::string at_exit_failure;

/* Run by GLib at thread exit after the arena's own destructor, whose key
 * was made first. */
void
make_data_set_at_exit (gpointer)
{
  ExifData *d = new_data_set ();
  unsigned char *saved = nullptr;
  unsigned int size = 0;
  if (d)
    exif_data_save_data (d, &saved, &size);
  if (!d || !exif_mux_arena_mem_of (d) || !saved)
    at_exit_failure = "no data set of the arena's at thread exit";
  if (d)
    exif_mux_free_saved (d, saved);
  exif_data_unref (d);
}

GPrivate at_exit = G_PRIVATE_INIT (make_data_set_at_exit);

gpointer
run_case (gpointer data)
{
  const Case &c = *static_cast<const Case *> (data);
  watched = true;
  /* A fresh arena: the allocator comes with its first data set. */
  ExifData *d = new_data_set ();
  ExifMem *mem = d ? exif_mux_arena_mem_of (d) : nullptr;
  std::string failure;
  if (!mem)
    failure = std::string (c.name) + ": no data set of the arena's";
  else if ((uintptr_t) d % kAlign != 0)
    failure = std::string (c.name) + ": the first data set is not aligned";
  exif_data_unref (d);
  if (failure.empty ())
    failure = run_steps (c, mem);
  if (c.data_set_at_exit)
    g_private_set (&at_exit, GINT_TO_POINTER (1));
  return new std::string (failure);
}

const Case kCases[] = {
  {"a round freed in full starts over at the start", {
    {kAlloc, 0, 100, 0}, {kAlloc, 1, 200, 0}, {kFree, 0, 0, 0}, {kFree, 1, 0, 0},
    {kAlloc, 2, 100, 0, 0}, {kFree, 2, 0, 0},
  }},
  {"the newest block freed gives its room back", {
    {kAlloc, 0, 64, 0}, {kAlloc, 1, 40, 0}, {kFree, 1, 0, 0},
    {kAlloc, 2, 24, 0, 1}, {kFree, 2, 0, 0}, {kFree, 0, 0, 0},
  }},
  {"the newest block grows and shrinks where it is", {
    {kAlloc, 0, 40, 0}, {kRealloc, 0, 400, 0, 0}, {kAlloc, 1, 33, 0},
    {kRealloc, 1, 8, 0, 1}, {kRealloc, 1, 3000, 0, 1}, {kAlloc, 2, 10, 0},
    {kFree, 0, 0, 0}, {kFree, 1, 0, 0}, {kFree, 2, 0, 0},
  }},
  {"a block that moves leaves its old place free", {
    {kAlloc, 0, 100, 0}, {kAlloc, 1, 100, 0}, {kRealloc, 0, 300, 0},
    {kFree, 1, 0, 0}, {kFree, 0, 0, 0}, {kAlloc, 2, 100, 0, 0}, {kFree, 2, 0, 0},
  }},
  {"realloc to one byte keeps it, to none frees it", {
    {kAlloc, 0, 10, 0}, {kRealloc, 0, 1, 0, 0}, {kRealloc, 0, 0, 0},
    {kAlloc, 1, 16, 0, 0}, {kFree, 1, 0, 0},
  }},
  {"a round too big spills to the heap and sizes the next chunk", {
    {kAlloc, 0, 12000, 0}, {kAlloc, 1, 12000, 1}, {kFree, 1, 0, 0}, {kFree, 0, 0, 1},
    {kAlloc, 2, 12000, 0}, {kAlloc, 3, 12000, 0}, {kFree, 2, 0, 0}, {kFree, 3, 0, 0},
  }},
  {"growing in place counts toward the next chunk", {
    {kAlloc, 0, 100, 0}, {kRealloc, 0, 12000, 0, 0}, {kAlloc, 1, 8000, 1},
    {kFree, 1, 0, 0}, {kFree, 0, 0, 1},
    {kAlloc, 2, 100, 0}, {kRealloc, 2, 12000, 0, 2}, {kAlloc, 3, 8000, 0},
    {kFree, 3, 0, 0}, {kFree, 2, 0, 0},
  }},
  {"a block bigger than the chunk leaves the chunk's blocks alone", {
    {kAlloc, 0, 100, 0}, {kAlloc, 1, 300000, 1}, {kFree, 1, 0, 0},
    {kAlloc, 2, 100, 0}, {kFree, 2, 0, 0}, {kFree, 0, 0, 1},
    {kAlloc, 3, 300000, 0}, {kFree, 3, 0, 0},
  }},
  {"data sets one after another are the arena's, in one place", {
    {kData, 0, 0, 0}, {kFree, 0, 0, 0}, {kData, 1, 0, 0, 0}, {kFree, 1, 0, 0},
    {kData, 2, 0, 0, 0}, {kFree, 2, 0, 0}, {kData, 3, 0, 0, 0}, {kFree, 3, 0, 0},
    {kData, 4, 0, 0, 0}, {kFree, 4, 0, 0}, {kData, 5, 0, 0, 0}, {kFree, 5, 0, 0},
  }},
  {"a saved block goes back to the arena", {
    {kData, 0, 0, 0}, {kSave, 1, 0, 0, 0}, {kFree, 1, 0, 0}, {kFree, 0, 0, 0},
    {kData, 2, 0, 0, 0}, {kFree, 2, 0, 0},
  }},
  {"five data sets alive at once", {
    {kData, 0, 0, 0}, {kData, 1, 0, 0}, {kData, 2, 0, 0}, {kData, 3, 0, 0},
    {kAnyData, 4, 0, 0}, {kSave, 5, 0, 0, 4}, {kSave, 6, 0, 0, 0},
    {kFree, 5, 0, 0}, {kFree, 6, 0, 0}, {kFree, 4, 0, 0}, {kFree, 3, 0, 0},
    {kFree, 2, 0, 0}, {kFree, 1, 0, 0}, {kFree, 0, 0, 0}, {kData, 7, 0, 0, 0},
    {kFree, 7, 0, 0},
  }},
  {"a data set made while the thread ends", {
    {kData, 0, 0, 0}, {kFree, 0, 0, 0},
  }, true},
};

}  // namespace

GST_START_TEST (test_rounds)
{
  const Case &c = kCases[__i__];
  at_exit_failure.clear ();
  GThread *thread = g_thread_new ("arena", run_case, const_cast<Case *> (&c));
  std::string *failure = static_cast<std::string *> (g_thread_join (thread));
  const std::string message = *failure;
  delete failure;
  fail_unless (message.empty (), "%s", message.c_str ());
  fail_unless (at_exit_failure.empty (), "%s: %s", c.name, at_exit_failure.c_str ());
  fail_if (held_overflow, "%s: more heap blocks than the test keeps", c.name);
  for (void *p : held)
    fail_unless (p == nullptr, "%s: the thread's arena kept %p from the heap", c.name, p);
}
GST_END_TEST;

static Suite *
exif_arena_suite ()
{
  Suite *s = suite_create ("exifmux arena");
  TCase *tc = tcase_create ("arena");
  tcase_add_test (tc, test_data_sets_save_as_on_the_heap);
  tcase_add_test (tc, test_blocks);
  tcase_add_loop_test (tc, test_rounds, 0, G_N_ELEMENTS (kCases));
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (exif_arena);
