/* exifmux: memory blocks that read an input buffer's bytes where they lie.
 *
 * A pool takes a buffer back only while its memory list is as it gave it
 * and every block is writable, that is, neither shared nor locked by
 * another buffer. gst_memory_share and adding a block to a second buffer
 * both lock it, so the output cannot hold the input's blocks themselves.
 * These blocks hold the input buffer instead, with its block mapped, and
 * the bytes are read through that mapping. The input is released only
 * after its block is unmapped, from the block's own free: a
 * GstParentBufferMeta would release it before the output's memories,
 * while a view still has the block mapped. The frame's head block is one
 * of ours too, so that it and the first view cost one allocation. */
#include "input_view.h"

namespace {

constexpr const char *kViewMemoryType = "ExifMuxView";

struct Pair;

struct ViewMemory {
  GstMemory mem;
  /* Where the bytes start: the input block's mapping, or a head's own. */
  guint8 *data;
  /* A root view's: the input buffer it holds and its mapped block; a
   * share holds its root as its parent instead. */
  GstBuffer *input;
  GstMapInfo map;
  /* Set for a head and the view made with it: the one allocation they
   * live in, which goes when both have. */
  Pair *pair;
};

/* A frame's head and the view behind it, and the head's bytes after. */
struct Pair {
  gint alive;
  ViewMemory head;
  ViewMemory view;
};

struct GstExifMuxViewAllocator {
  GstAllocator parent;
};

struct GstExifMuxViewAllocatorClass {
  GstAllocatorClass parent_class;
};

GType gst_exif_mux_view_allocator_get_type ();
G_DEFINE_TYPE (GstExifMuxViewAllocator, gst_exif_mux_view_allocator, GST_TYPE_ALLOCATOR)

GstAllocator *view_allocator ();

gpointer
view_map (GstMemory *mem, gsize, GstMapFlags)
{
  return reinterpret_cast<ViewMemory *> (mem)->data;
}

void
view_unmap (GstMemory *)
{
}

void
view_init (ViewMemory *view, GstMemoryFlags flags, GstMemory *parent, guint8 *data,
    gsize maxsize, gsize offset, gsize size)
{
  gst_memory_init (&view->mem, flags, view_allocator (), parent, maxsize, 0, offset, size);
  view->data = data;
  view->input = nullptr;
  view->pair = nullptr;
}

/* Maps `mem` for `view` over its bytes from `skip` on, holding `input`. */
gboolean
view_map_input (ViewMemory *view, GstBuffer *input, GstMemory *mem, gsize skip)
{
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return FALSE;
  view_init (view, GST_MEMORY_FLAG_READONLY, nullptr, map.data, map.size, skip,
      map.size - skip);
  view->input = gst_buffer_ref (input);
  view->map = map;
  return TRUE;
}

GstMemory *
view_share (GstMemory *mem, gssize offset, gssize size)
{
  GstMemory *root = mem->parent ? mem->parent : mem;
  if (size == -1)
    size = (gssize) mem->size - offset;
  auto *share = g_new (ViewMemory, 1);
  view_init (share, GST_MEMORY_FLAG_READONLY, root, reinterpret_cast<ViewMemory *> (mem)->data,
      mem->maxsize, mem->offset + offset, (gsize) size);
  return &share->mem;
}

gboolean
view_is_span (GstMemory *mem1, GstMemory *mem2, gsize *offset)
{
  if (offset)
    *offset = mem1->offset - mem1->parent->offset;
  return mem1->offset + mem1->size == mem2->offset;
}

void
view_free (GstAllocator *, GstMemory *mem)
{
  auto *view = reinterpret_cast<ViewMemory *> (mem);
  if (view->input) {
    gst_memory_unmap (view->map.memory, &view->map);
    gst_buffer_unref (view->input);
  }
  if (!view->pair)
    g_free (view);
  else if (g_atomic_int_dec_and_test (&view->pair->alive))
    g_free (view->pair);
}

void
gst_exif_mux_view_allocator_class_init (GstExifMuxViewAllocatorClass *klass)
{
  klass->parent_class.free = view_free;
}

void
gst_exif_mux_view_allocator_init (GstExifMuxViewAllocator *self)
{
  GstAllocator *allocator = GST_ALLOCATOR_CAST (self);
  allocator->mem_type = kViewMemoryType;
  allocator->mem_map = view_map;
  allocator->mem_unmap = view_unmap;
  allocator->mem_share = view_share;
  allocator->mem_is_span = view_is_span;
  /* Copies of a view come from the default allocator. */
  GST_OBJECT_FLAG_SET (allocator, GST_ALLOCATOR_FLAG_CUSTOM_ALLOC);
}

/* One for the process, as GStreamer's own system memory allocator. */
GstAllocator *
view_allocator ()
{
  static GstAllocator *allocator = [] {
    auto *a = static_cast<GstAllocator *> (
        g_object_new (gst_exif_mux_view_allocator_get_type (), nullptr));
    gst_object_ref_sink (a);
    GST_OBJECT_FLAG_SET (a, GST_OBJECT_FLAG_MAY_BE_LEAKED);
    return a;
  }();
  return allocator;
}

}  // namespace

GstMemory *
exif_mux_view_memory (GstBuffer *input, GstMemory *mem, gsize skip)
{
  auto *view = g_new (ViewMemory, 1);
  if (!view_map_input (view, input, mem, skip)) {
    g_free (view);
    return nullptr;
  }
  return &view->mem;
}

GstMemory *
exif_mux_head_and_view (gsize size, guint8 **data, GstBuffer *input, GstMemory *mem,
    gsize skip, GstMemory **view)
{
  auto *pair = static_cast<Pair *> (g_malloc (sizeof (Pair) + size));
  *data = reinterpret_cast<guint8 *> (pair + 1);
  view_init (&pair->head, (GstMemoryFlags) 0, nullptr, *data, size, 0, size);
  pair->head.pair = pair;
  pair->alive = 1;
  *view = nullptr;
  if (view_map_input (&pair->view, input, mem, skip)) {
    pair->view.pair = pair;
    pair->alive = 2;
    *view = &pair->view.mem;
  }
  return &pair->head.mem;
}
