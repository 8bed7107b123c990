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
 * while a view still has the block mapped. */
#include "input_view.h"

namespace {

constexpr const char *kViewMemoryType = "ExifMuxView";

struct ViewMemory {
  GstMemory mem;
  /* Where the bytes start: the input block's mapping. */
  guint8 *data;
  /* The root view's: the input buffer it holds and its mapped block; a
   * share of a view holds the root view as its parent instead. */
  GstBuffer *input;
  GstMapInfo map;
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

ViewMemory *
view_new (GstMemory *parent, guint8 *data, gsize maxsize, gsize offset, gsize size)
{
  auto *view = g_new (ViewMemory, 1);
  gst_memory_init (&view->mem, GST_MEMORY_FLAG_READONLY, view_allocator (),
      parent, maxsize, 0, offset, size);
  view->data = data;
  view->input = nullptr;
  return view;
}

GstMemory *
view_share (GstMemory *mem, gssize offset, gssize size)
{
  GstMemory *root = mem->parent ? mem->parent : mem;
  if (size == -1)
    size = (gssize) mem->size - offset;
  return &view_new (root, reinterpret_cast<ViewMemory *> (mem)->data, mem->maxsize,
      mem->offset + offset, size)->mem;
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
  g_free (view);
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
  GstMapInfo map;
  if (!gst_memory_map (mem, &map, GST_MAP_READ))
    return nullptr;
  ViewMemory *view = view_new (nullptr, map.data, map.size, skip, map.size - skip);
  view->input = gst_buffer_ref (input);
  view->map = map;
  return &view->mem;
}
