/* The image bytes of a frame are never copied: the output's image is the
 * input's memory with its start moved, except for a first block that
 * another holder shares, which is copied once, whole. */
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

/* A first block shared with another holder (a second buffer over the same
 * memory, or the whole buffer referenced twice as a tee does) is copied
 * once, whole: the holder's memory keeps its place, size and bytes, the
 * output's image block is a different memory that starts 20 bytes into a
 * block as large as the original, and the other blocks are not copied. */
GST_START_TEST (test_shared_first_block_copied_once)
{
  enum class Holder { kOtherBuffer, kSameBuffer };
  struct Case {
    const char *name;
    Holder holder;
    std::vector<gsize> splits;
  };
  const Case cases[] = {
    { "memory in another buffer", Holder::kOtherBuffer, {} },
    { "memory in another buffer, several blocks", Holder::kOtherBuffer, { 500, 800 } },
    { "buffer referenced twice", Holder::kSameBuffer, {} },
    { "buffer referenced twice, several blocks", Holder::kSameBuffer, { 600 } },
  };
  const Bytes in = jpeg_bytes (980);
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    GstBuffer *buffer = buffer_from (in, c.splits);
    GstBuffer *other;
    if (c.holder == Holder::kOtherBuffer) {
      other = gst_buffer_new ();
      gst_buffer_append_memory (other, gst_buffer_get_memory (buffer, 0));
    } else {
      other = gst_buffer_ref (buffer);
    }
    const std::vector<Block> before = blocks_of (buffer);
    const Block shared = before[0];
    const Bytes other_bytes = buffer_bytes (other);

    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const std::vector<Block> after = blocks_of (out);

    /* The other holder sees its block as it was. */
    const Block kept = blocks_of (other)[0];
    fail_unless (kept.mem == shared.mem && kept.data == shared.data, "%s", c.name);
    fail_unless_equals_int (kept.size, shared.size);
    fail_unless_equals_int (kept.offset, shared.offset);
    fail_unless (buffer_bytes (other) == other_bytes, "%s: holder's bytes changed", c.name);

    const auto [first_out, skip_out] = holding (after, image_start (out));
    fail_unless_equals_int (skip_out, 0);
    const Block &image = after[first_out];
    fail_unless (image.mem != shared.mem, "%s: shared block changed in place", c.name);
    fail_unless (image.data != shared.data + 20, "%s", c.name);
    fail_unless_equals_int (image.offset, shared.offset + 20);
    fail_unless_equals_int (image.size, shared.size - 20);
    fail_unless (image.mem->maxsize >= shared.size, "%s: not a whole copy", c.name);
    for (gsize k = 1; k < before.size (); k++)
      fail_unless (after[first_out + k].mem == before[k].mem, "%s: block %zu copied", c.name, k);
    const Bytes bytes = buffer_bytes (out);
    fail_unless (Bytes (bytes.begin () + image_start (out), bytes.end ())
        == Bytes (in.begin () + 20, in.end ()), "%s: image bytes", c.name);

    gst_buffer_unref (out);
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
  tcase_add_test (tc, test_shared_first_block_copied_once);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (zero_copy);
