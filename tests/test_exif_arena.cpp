/* The streaming thread's arena behind libexif: a data set made in it saves
 * to the bytes a data set on the heap saves to, frame after frame, and once
 * it has grown to a frame's size a frame takes its blocks from the same
 * places as the frame before, with none of them overlapping another. */
#include "test_util.h"

#include "exif_arena.h"
#include "exif_entries.h"

#include <libexif/exif-mem.h>

#include <cstring>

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

static Suite *
exif_arena_suite ()
{
  Suite *s = suite_create ("exifmux arena");
  TCase *tc = tcase_create ("arena");
  tcase_add_test (tc, test_data_sets_save_as_on_the_heap);
  tcase_add_test (tc, test_blocks);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (exif_arena);
