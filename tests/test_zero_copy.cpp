/* The image bytes of a frame are never copied: the output's image is the
 * input's memory with its start moved, or, for a first block that another
 * holder shares or that may not be written, a sub-memory over the same
 * bytes. Only a block that refuses to be shared is copied. */
#include "test_util.h"

#include <gst/gst.h>

using namespace test;

namespace {

/* One memory block of a buffer as it was before the push. */
struct Block {
  GstMemory *mem;     /* identity only; the buffer holds the reference */
  const guint8 *data; /* where its bytes are mapped */
  gsize start;        /* its offset in the buffer */
  gsize size;
  gsize offset;       /* its offset in its own allocation */
};

std::vector<Block>
blocks_of (GstBuffer *buffer)
{
  std::vector<Block> blocks;
  gsize start = 0;
  for (guint i = 0; i < gst_buffer_n_memory (buffer); i++) {
    GstMemory *mem = gst_buffer_peek_memory (buffer, i);
    GstMapInfo map;
    fail_unless (gst_memory_map (mem, &map, GST_MAP_READ));
    blocks.push_back ({ mem, map.data, start, mem->size, mem->offset });
    gst_memory_unmap (mem, &map);
    start += mem->size;
  }
  return blocks;
}

/* The block of `blocks` that holds byte `at`, and how far into it. */
std::pair<gsize, gsize>
holding (const std::vector<Block> &blocks, gsize at)
{
  for (gsize i = 0; i < blocks.size (); i++)
    if (at >= blocks[i].start && at < blocks[i].start + blocks[i].size)
      return { i, at - blocks[i].start };
  fail ("no block holds byte %zu", at);
  return { 0, 0 };
}

/* Where the image starts in the output: behind the head and the APP1. */
gsize
image_start (GstBuffer *out)
{
  return 20 + 4 + app1_payload (buffer_bytes (out)).size ();
}

}  // namespace

/* Unshared blocks: the output's image block is the input's block itself,
 * mapped at the same address, and every later block is the input's too. */
GST_START_TEST (test_unshared_blocks_not_copied)
{
  struct Case {
    const char *name;
    std::vector<gsize> splits;
  };
  const Case cases[] = {
    { "one block", {} },
    { "several blocks", { 500, 800 } },
    { "head over two blocks", { 10 } },
    { "head ends at a block end", { 20 } },
  };
  const Bytes in = jpeg_bytes (980);
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    GstBuffer *buffer = buffer_from (in, c.splits);
    const std::vector<Block> before = blocks_of (buffer);
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const std::vector<Block> after = blocks_of (out);

    const auto [first_in, skip_in] = holding (before, 20);
    const auto [first_out, skip_out] = holding (after, image_start (out));
    fail_unless_equals_int (skip_out, 0);
    fail_unless (after[first_out].mem == before[first_in].mem,
        "%s: image block is not the input's", c.name);
    fail_unless (after[first_out].data == before[first_in].data + skip_in,
        "%s: image mapped elsewhere: copied", c.name);
    fail_unless_equals_int (after.size () - first_out, before.size () - first_in);
    for (gsize k = 1; first_in + k < before.size (); k++)
      fail_unless (after[first_out + k].mem == before[first_in + k].mem,
          "%s: block %zu replaced", c.name, first_in + k);
    const Bytes bytes = buffer_bytes (out);
    fail_unless (Bytes (bytes.begin () + image_start (out), bytes.end ())
        == Bytes (in.begin () + 20, in.end ()), "%s: image bytes", c.name);
    gst_buffer_unref (out);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* The input's first block replaced by one over the same bytes with
 * `flags`. */
void
flag_first_block (GstBuffer *buffer, GstMemoryFlags flags)
{
  GstMemory *mem = gst_buffer_peek_memory (buffer, 0);
  GstMapInfo map;
  fail_unless (gst_memory_map (mem, &map, GST_MAP_READ));
  gpointer copy = g_memdup2 (map.data, map.size);
  GstMemory *flagged = gst_memory_new_wrapped (flags, copy, map.size, 0, map.size,
      copy, g_free);
  gst_memory_unmap (mem, &map);
  gst_buffer_replace_memory (buffer, 0, flagged);
}

/* A first block shared with another holder (a second buffer over the
 * same memory, or the whole buffer referenced twice as a tee does), or
 * read-only. The holder's memory keeps its place, size and bytes; the
 * output's image is a sub-memory over the same bytes, or for a read-only
 * block of ours alone the block itself with its start moved; the other
 * blocks are the input's. A shared block that refuses to be shared is the
 * one case that must be copied. */
GST_START_TEST (test_unwritable_first_block_not_copied)
{
  enum class Holder { kNone, kOtherBuffer, kSameBuffer };
  enum class Image { kSameBlock, kSubMemory, kCopy };
  struct Case {
    const char *name;
    Holder holder;
    GstMemoryFlags flags;
    std::vector<gsize> splits;
    Image image;
  };
  const auto none = (GstMemoryFlags) 0;
  const auto readonly = GST_MEMORY_FLAG_READONLY;
  const Case cases[] = {
    { "memory in another buffer", Holder::kOtherBuffer, none, {}, Image::kSubMemory },
    { "memory in another buffer, several blocks", Holder::kOtherBuffer, none, { 500, 800 },
      Image::kSubMemory },
    { "buffer referenced twice", Holder::kSameBuffer, none, {}, Image::kSubMemory },
    { "buffer referenced twice, several blocks", Holder::kSameBuffer, none, { 600 },
      Image::kSubMemory },
    { "read-only block", Holder::kNone, readonly, {}, Image::kSameBlock },
    { "read-only block, buffer referenced twice", Holder::kSameBuffer, readonly, { 600 },
      Image::kSubMemory },
    { "unshareable block in another buffer", Holder::kOtherBuffer, GST_MEMORY_FLAG_NO_SHARE,
      { 700 }, Image::kCopy },
  };
  const Bytes in = jpeg_bytes (980);
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    GstBuffer *buffer = buffer_from (in, c.splits);
    if (c.flags)
      flag_first_block (buffer, c.flags);
    GstBuffer *other = nullptr;
    if (c.holder == Holder::kOtherBuffer) {
      other = gst_buffer_new ();
      gst_buffer_append_memory (other, gst_buffer_get_memory (buffer, 0));
    } else if (c.holder == Holder::kSameBuffer) {
      other = gst_buffer_ref (buffer);
    }
    const std::vector<Block> before = blocks_of (buffer);
    const Block shared = before[0];
    const Bytes other_bytes = other ? buffer_bytes (other) : Bytes ();

    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const std::vector<Block> after = blocks_of (out);

    /* The other holder sees its block as it was. */
    if (other) {
      const Block kept = blocks_of (other)[0];
      fail_unless (kept.mem == shared.mem && kept.data == shared.data, "%s", c.name);
      fail_unless_equals_int (kept.size, shared.size);
      fail_unless_equals_int (kept.offset, shared.offset);
      fail_unless (buffer_bytes (other) == other_bytes, "%s: holder's bytes changed", c.name);
    }

    const auto [first_out, skip_out] = holding (after, image_start (out));
    fail_unless_equals_int (skip_out, 0);
    const Block &image = after[first_out];
    fail_unless_equals_int (image.size, shared.size - 20);
    fail_unless ((image.mem == shared.mem) == (c.image == Image::kSameBlock),
        "%s: %s", c.name, c.image == Image::kSameBlock ? "block replaced" : "block changed in place");
    fail_unless ((image.data == shared.data + 20) == (c.image != Image::kCopy),
        "%s: %s", c.name, c.image == Image::kCopy ? "unshareable block shared" : "image copied");
    fail_unless_equals_int (after.size () - first_out, before.size ());
    for (gsize k = 1; k < before.size (); k++)
      fail_unless (after[first_out + k].mem == before[k].mem, "%s: block %zu copied", c.name, k);
    const Bytes bytes = buffer_bytes (out);
    fail_unless (Bytes (bytes.begin () + image_start (out), bytes.end ())
        == Bytes (in.begin () + 20, in.end ()), "%s: image bytes", c.name);

    gst_buffer_unref (out);
    if (other)
      gst_buffer_unref (other);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

static Suite *
zero_copy_suite ()
{
  Suite *s = suite_create ("exifmux zero copy");
  TCase *tc = tcase_create ("splice");
  tcase_add_test (tc, test_unshared_blocks_not_copied);
  tcase_add_test (tc, test_unwritable_first_block_not_copied);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (zero_copy);
