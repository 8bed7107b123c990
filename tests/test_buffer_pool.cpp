/* Frames from an upstream buffer pool, in system or DMA-buf memory: the
 * pool gets every buffer back as it gave it, so it never allocates more
 * than it may hold, while each output keeps its own bytes for as long as
 * it lives and reads its image from the pooled memory itself. */
#include "test_util.h"

#include <gst/allocators/gstdmabuf.h>
#include <sys/mman.h>
#include <unistd.h>
#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <deque>

using namespace test;

/* ---- A pool that counts the buffers it allocates ---------------------- */

struct CountingPool {
  GstBufferPool parent;
  gint allocated;
  /* Buffers of one DMA-buf block over a memfd each, instead of system
   * memory. */
  gboolean dmabuf;
  gsize size;
  /* When set, buffers of as many system memory blocks as a buffer holds
   * instead: the first 24 bytes in this many blocks, then the rest in
   * equal parts, every other block not to be shared. */
  guint head_blocks;
};

struct CountingPoolClass {
  GstBufferPoolClass parent_class;
};

GType counting_pool_get_type ();
G_DEFINE_TYPE (CountingPool, counting_pool, GST_TYPE_BUFFER_POOL)

static GstFlowReturn
counting_pool_alloc (GstBufferPool *pool, GstBuffer **buffer,
    GstBufferPoolAcquireParams *params)
{
  auto *self = reinterpret_cast<CountingPool *> (pool);
  g_atomic_int_inc (&self->allocated);
  if (const guint k = self->head_blocks) {
    *buffer = gst_buffer_new ();
    const guint n = gst_buffer_get_max_memory ();
    const gsize part = (self->size - 24) / (n - k);
    for (guint i = 0; i < n; i++) {
      GstAllocationParams no_share = { GST_MEMORY_FLAG_NO_SHARE, 0, 0, 0, { nullptr } };
      const gsize block = i < k ? 24 / k : i + 1 < n ? part : self->size - 24 - (n - k - 1) * part;
      gst_buffer_append_memory (*buffer, gst_allocator_alloc (nullptr, block,
          i % 2 ? &no_share : nullptr));
    }
    return GST_FLOW_OK;
  }
  if (!self->dmabuf)
    return GST_BUFFER_POOL_CLASS (counting_pool_parent_class)->alloc_buffer (pool, buffer,
        params);
  /* A memfd has no DMA-buf sync ioctl: GStreamer logs a warning on each
   * map, and maps it all the same. */
  const int fd = memfd_create ("exifmux-test-frame", MFD_CLOEXEC);
  fail_unless (fd >= 0 && ftruncate (fd, (off_t) self->size) == 0);
  /* One for the process, as GStreamer's own allocators: the leaks tracer
   * is told so. */
  static GstAllocator *allocator = [] {
    GstAllocator *made = gst_dmabuf_allocator_new ();
    GST_OBJECT_FLAG_SET (made, GST_OBJECT_FLAG_MAY_BE_LEAKED);
    return made;
  }();
  *buffer = gst_buffer_new ();
  gst_buffer_append_memory (*buffer, gst_dmabuf_allocator_alloc (allocator, fd, self->size));
  return GST_FLOW_OK;
}

static void
counting_pool_class_init (CountingPoolClass *klass)
{
  klass->parent_class.alloc_buffer = counting_pool_alloc;
}

static void
counting_pool_init (CountingPool *)
{
}

namespace {

/* An encoder's pool: min 2, max 4 buffers of `size` bytes. */
CountingPool *
new_pool (gsize size, bool dmabuf, guint head_blocks = 0)
{
  auto *pool = static_cast<CountingPool *> (g_object_new (counting_pool_get_type (), nullptr));
  gst_object_ref_sink (pool);
  pool->dmabuf = dmabuf;
  pool->head_blocks = head_blocks;
  pool->size = size;
  GstStructure *config = gst_buffer_pool_get_config (GST_BUFFER_POOL (pool));
  g_autoptr (GstCaps) caps = gst_caps_new_empty_simple ("image/jpeg");
  gst_buffer_pool_config_set_params (config, caps, (guint) size, 2, 4);
  fail_unless (gst_buffer_pool_set_config (GST_BUFFER_POOL (pool), config));
  fail_unless (gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), TRUE));
  return pool;
}

/* An EXIF block from another writer, with an entry exifmux does not
 * write, as a complete APP1 segment. */
Bytes
old_segment ()
{
  ExifData *exif = exif_data_new ();
  ExifEntry *e = exif_entry_new ();
  const char artist[] = "an earlier writer";
  e->tag = EXIF_TAG_ARTIST;
  e->format = EXIF_FORMAT_ASCII;
  e->components = e->size = sizeof artist;
  e->data = static_cast<unsigned char *> (malloc (sizeof artist));
  memcpy (e->data, artist, sizeof artist);
  exif_content_add_entry (exif->ifd[EXIF_IFD_0], e);
  exif_entry_unref (e);
  unsigned char *data = nullptr;
  unsigned int size = 0;
  exif_data_save_data (exif, &data, &size);
  exif_data_unref (exif);
  Bytes segment (4 + size);
  segment[0] = 0xFF;
  segment[1] = 0xE1;
  segment[2] = (guint8) ((size + 2) >> 8);
  segment[3] = (guint8) (size + 2);
  memcpy (segment.data () + 4, data, size);
  free (data);
  return segment;
}

/* Frame `n`: SOI and APP0 (20 bytes), the old segment when given, then
 * bytes of its own pattern, so that a frame that shows another's bytes is
 * caught, and EOI. */
Bytes
frame_bytes (guint n, const Bytes &old)
{
  Bytes b = jpeg_bytes (0);
  b.insert (b.end (), old.begin (), old.end ());
  for (gsize i = 0; i < 3000; i++)
    b.push_back ((guint8) (i * (2 * n + 1) + n));
  b.push_back (0xFF);
  b.push_back (0xD9);
  return b;
}

/* The bytes of the output's block that holds byte `at`, as mapped. */
const guint8 *
mapped_at (GstBuffer *buffer, gsize at)
{
  guint idx, length;
  gsize skip;
  fail_unless (gst_buffer_find_memory (buffer, at, 1, &idx, &length, &skip));
  GstMemory *mem = gst_buffer_peek_memory (buffer, idx);
  GstMapInfo map;
  fail_unless (gst_memory_map (mem, &map, GST_MAP_READ));
  const guint8 *data = map.data + skip;
  gst_memory_unmap (mem, &map);
  return data;
}

enum class Downstream { kDropsAtOnce, kHoldsThree, kSecondOwner };

struct Held {
  GstBuffer *buffer;
  Bytes bytes;
};

/* Checks one output against its input: the same bytes with our APP1 in
 * the place of the old one (or after APP0), the image read from the
 * pooled block itself. */
void
check_output (GstBuffer *out, GstBuffer *in, const Bytes &sent, gsize old_length,
    bool dmabuf)
{
  const Bytes got = buffer_bytes (out);
  const Bytes payload = app1_payload (got, 20);
  const gsize image = 20 + 4 + payload.size ();
  fail_unless (exif_payloads (got).size () == 1, "not exactly one EXIF block");
  fail_unless (Bytes (got.begin (), got.begin () + 20) == Bytes (sent.begin (), sent.begin () + 20));
  fail_unless (Bytes (got.begin () + image, got.end ())
      == Bytes (sent.begin () + 20 + old_length, sent.end ()), "image bytes differ");
  if (old_length) {
    ExifPtr exif = parse_exif (payload);
    const Entry artist = entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST);
    fail_unless (artist.present && artist.data == ascii ("an earlier writer"),
        "the old block's entry is lost");
  }

  /* No copy: the output's image is the pooled block's mapping. The
   * output's view keeps that block mapped, so mapping it again here gives
   * the same address, DMA-buf included. */
  GstMemory *mem = gst_buffer_peek_memory (in, 0);
  GstMapInfo map;
  fail_unless (gst_memory_map (mem, &map, GST_MAP_READ));
  fail_unless (mapped_at (out, image) == map.data + 20 + old_length, "image copied");
  gst_memory_unmap (mem, &map);
  /* And what the device writes into the DMA-buf shows through. */
  if (dmabuf) {
    const int fd = gst_dmabuf_memory_get_fd (mem);
    const off_t at = (off_t) (20 + old_length + 100);
    const guint8 poked = (guint8) ~sent[at];
    fail_unless (pwrite (fd, &poked, 1, at) == 1);
    fail_unless_equals_int (buffer_bytes (out)[image + 100], poked);
    fail_unless (pwrite (fd, &sent[at], 1, at) == 1);
  }
}

}  // namespace

/* Twelve frames through a pool of at most four buffers, each filled with
 * its own bytes, for each way the outputs are kept downstream, with and
 * without an old EXIF block to replace. */
static void
run_pooled_frames (bool dmabuf)
{
  struct Case {
    const char *name;
    Downstream downstream;
    bool old_block;
  };
  const Case cases[] = {
    { "outputs dropped at once", Downstream::kDropsAtOnce, false },
    { "last three outputs held", Downstream::kHoldsThree, false },
    { "inputs also held by a second owner", Downstream::kSecondOwner, false },
    { "old block, outputs dropped at once", Downstream::kDropsAtOnce, true },
    { "old block, last three outputs held", Downstream::kHoldsThree, true },
    { "old block, inputs also held by a second owner", Downstream::kSecondOwner, true },
  };
  const Bytes old = old_segment ();
  for (const Case &c : cases) {
    const Bytes no_old;
    const Bytes &old_bytes = c.old_block ? old : no_old;
    CountingPool *pool = new_pool (frame_bytes (0, old_bytes).size (), dmabuf);
    GstHarness *h = new_harness ();
    std::deque<Held> held;
    /* A pool that runs dry says so at once rather than waiting. */
    GstBufferPoolAcquireParams dontwait = { GST_FORMAT_UNDEFINED, 0, 0,
      GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT, { nullptr } };
    for (guint n = 0; n < 12; n++) {
      GstBuffer *in = nullptr;
      fail_unless_equals_int (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &in,
          &dontwait), GST_FLOW_OK);
      const Bytes sent = frame_bytes (n, old_bytes);
      fail_unless_equals_int (gst_buffer_fill (in, 0, sent.data (), sent.size ()),
          sent.size ());
      GST_BUFFER_PTS (in) = n * GST_SECOND;

      GstBuffer *second_owner =
          c.downstream == Downstream::kSecondOwner ? gst_buffer_ref (in) : nullptr;

      /* No reference of the test's own: `in` lives on in the output. */
      fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull (h);
      fail_unless_equals_uint64 (GST_BUFFER_PTS (out), n * GST_SECOND);
      check_output (out, in, sent, old_bytes.size (), dmabuf);
      /* The second owner lets go while the output lives on, with its bytes
       * as they were. */
      if (second_owner) {
        fail_unless (buffer_bytes (second_owner) == sent, "%s: %u", c.name, n);
        gst_buffer_unref (second_owner);
      }

      held.push_back ({ out, buffer_bytes (out) });
      const gsize keep_outputs = c.downstream == Downstream::kHoldsThree ? 3 : 0;
      while (held.size () > keep_outputs) {
        gst_buffer_unref (held.front ().buffer);
        held.pop_front ();
      }
      for (const Held &o : held)
        fail_unless (buffer_bytes (o.buffer) == o.bytes, "%s: an output changed", c.name);
    }
    for (const Held &o : held)
      gst_buffer_unref (o.buffer);
    gst_harness_teardown (h);

    const gint allocated = g_atomic_int_get (&pool->allocated);
    fail_unless (allocated <= 4, "%s: the pool allocated %d buffers for 12 frames", c.name,
        allocated);
    /* Four can be had at once, still without a fifth allocation: the last
     * frames' buffers came back too. */
    GstBuffer *all[4];
    for (GstBuffer *&b : all)
      fail_unless_equals_int (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &b,
          &dontwait), GST_FLOW_OK);
    for (GstBuffer *b : all)
      gst_buffer_unref (b);
    fail_unless (g_atomic_int_get (&pool->allocated) <= 4, "%s: a buffer was thrown away",
        c.name);
    gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), FALSE);
    gst_object_unref (pool);
  }
}

GST_START_TEST (test_pooled_input_comes_back)
{
  run_pooled_frames (false);
}
GST_END_TEST;

GST_START_TEST (test_pooled_dmabuf_input_comes_back)
{
  run_pooled_frames (true);
}
GST_END_TEST;

/* A DMA-buf frame of its own, from no pool: its block is the output's
 * image block, moved past the head, with what the device writes showing
 * through. */
GST_START_TEST (test_dmabuf_input_not_copied)
{
  const Bytes sent = frame_bytes (1, {});
  const int fd = memfd_create ("exifmux-test-frame", MFD_CLOEXEC);
  fail_unless (fd >= 0 && write (fd, sent.data (), sent.size ()) == (ssize_t) sent.size ());
  GstAllocator *allocator = gst_dmabuf_allocator_new ();
  GstBuffer *in = gst_buffer_new ();
  GstMemory *mem = gst_dmabuf_allocator_alloc (allocator, fd, sent.size ());
  gst_buffer_append_memory (in, mem);
  gst_object_unref (allocator);

  GstHarness *h = new_harness ();
  fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes got = buffer_bytes (out);
  const gsize image = 20 + 4 + app1_payload (got, 20).size ();
  fail_unless (Bytes (got.begin () + image, got.end ()) == Bytes (sent.begin () + 20, sent.end ()));
  guint idx, length;
  gsize skip;
  fail_unless (gst_buffer_find_memory (out, image, 1, &idx, &length, &skip));
  fail_unless (gst_buffer_peek_memory (out, idx) == mem && skip == 0, "image copied");
  fail_unless (gst_is_dmabuf_memory (gst_buffer_peek_memory (out, idx)));
  const guint8 poked = (guint8) ~sent[120];
  fail_unless (pwrite (fd, &poked, 1, 120) == 1);
  fail_unless_equals_int (buffer_bytes (out)[image + 100], poked);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Pooled buffers of as many blocks as a buffer holds, every other block
 * not to be shared, the head in one block (the frame then has one block
 * too many to view them all) or across three, with and without an old
 * block to replace: the bytes come out right and the pool gets its
 * buffers back. */
GST_START_TEST (test_pooled_many_blocks)
{
  const Bytes olds[] = { Bytes (), old_segment () };
  for (const guint head_blocks : { 1u, 3u })
  for (const Bytes &old_bytes : olds) {
    CountingPool *pool = new_pool (frame_bytes (0, old_bytes).size (), false, head_blocks);
    GstHarness *h = new_harness ();
    for (guint n = 0; n < 6; n++) {
      GstBuffer *in = nullptr;
      fail_unless_equals_int (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &in,
          nullptr), GST_FLOW_OK);
      fail_unless_equals_int (gst_buffer_n_memory (in), gst_buffer_get_max_memory ());
      const Bytes sent = frame_bytes (n, old_bytes);
      gst_buffer_fill (in, 0, sent.data (), sent.size ());
      fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull (h);
      const Bytes got = buffer_bytes (out);
      const gsize image = 20 + 4 + app1_payload (got, 20).size ();
      fail_unless (Bytes (got.begin (), got.begin () + 20)
          == Bytes (sent.begin (), sent.begin () + 20));
      fail_unless (Bytes (got.begin () + image, got.end ())
          == Bytes (sent.begin () + 20 + old_bytes.size (), sent.end ()), "image bytes differ");
      fail_unless (gst_buffer_n_memory (out) <= gst_buffer_get_max_memory ());
      gst_buffer_unref (out);
    }
    gst_harness_teardown (h);
    fail_unless (g_atomic_int_get (&pool->allocated) <= 2, "the pool allocated %d buffers",
        g_atomic_int_get (&pool->allocated));
    gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), FALSE);
    gst_object_unref (pool);
  }
}
GST_END_TEST;

/* What the sink's thread holds and found: the last three frames, kept
 * while the encoder's thread fills the pool again. */
struct Downstream3 {
  std::deque<Held> held;
  guint frames = 0;
  guint wrong = 0;
};

static void
on_handoff (GstElement *, GstBuffer *buffer, GstPad *, gpointer user)
{
  auto *d = static_cast<Downstream3 *> (user);
  const Bytes sent = frame_bytes ((guint) (GST_BUFFER_PTS (buffer) / GST_SECOND), {});
  const Bytes got = buffer_bytes (buffer);
  const gsize image = got.size () >= 24 ? 20 + 2 + ((gsize) got[22] << 8 | got[23]) : 0;
  if (!image || Bytes (got.begin () + image, got.end ()) != Bytes (sent.begin () + 20, sent.end ()))
    d->wrong++;
  d->frames++;
  d->held.push_back ({ gst_buffer_ref (buffer), got });
  if (d->held.size () > 3) {
    if (buffer_bytes (d->held.front ().buffer) != d->held.front ().bytes)
      d->wrong++;
    gst_buffer_unref (d->held.front ().buffer);
    d->held.pop_front ();
  }
}

/* The same in a pipeline, with the pool filled in one thread and the
 * frames held and let go in the sink's: the pool waits for a buffer
 * rather than allocating a fifth. */
GST_START_TEST (test_pooled_pipeline)
{
  register_element ();
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch ("appsrc name=src caps=image/jpeg format=time "
      "! queue max-size-buffers=2 ! exifmux ! fakesink name=sink signal-handoffs=true "
      "sync=false", &error);
  fail_unless (pipeline, "%s", error ? error->message : "");
  Downstream3 downstream;
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_signal_connect (sink, "handoff", G_CALLBACK (on_handoff), &downstream);
  gst_object_unref (sink);
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  CountingPool *pool = new_pool (frame_bytes (0, {}).size (), false);
  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);

  const guint frames = 40;
  for (guint n = 0; n < frames; n++) {
    GstBuffer *in = nullptr;
    fail_unless_equals_int (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &in,
        nullptr), GST_FLOW_OK);
    const Bytes sent = frame_bytes (n, {});
    gst_buffer_fill (in, 0, sent.data (), sent.size ());
    GST_BUFFER_PTS (in) = n * GST_SECOND;
    GstFlowReturn ret;
    g_signal_emit_by_name (src, "push-buffer", in, &ret);
    gst_buffer_unref (in);
    fail_unless_equals_int (ret, GST_FLOW_OK);
  }
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, GST_CLOCK_TIME_NONE,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless_equals_int (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (src);
  gst_object_unref (pipeline);

  fail_unless_equals_int (downstream.frames, frames);
  fail_unless_equals_int (downstream.wrong, 0);
  for (const Held &o : downstream.held) {
    fail_unless (buffer_bytes (o.buffer) == o.bytes);
    gst_buffer_unref (o.buffer);
  }
  fail_unless (g_atomic_int_get (&pool->allocated) <= 4, "the pool allocated %d buffers",
      g_atomic_int_get (&pool->allocated));
  gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), FALSE);
  gst_object_unref (pool);
}
GST_END_TEST;

static Suite *
buffer_pool_suite ()
{
  Suite *s = suite_create ("exifmux buffer pool");
  TCase *tc = tcase_create ("pool");
  tcase_add_test (tc, test_pooled_input_comes_back);
  tcase_add_test (tc, test_pooled_many_blocks);
  tcase_add_test (tc, test_pooled_pipeline);
  tcase_add_test (tc, test_pooled_dmabuf_input_comes_back);
  tcase_add_test (tc, test_dmabuf_input_not_copied);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (buffer_pool);
