/* exifmux: building the APP1 segment and splicing it into the frame. */
#include "app1_segment.h"

#include "tag_mapping.h"

#include <cstdlib>
#include <cstring>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

struct SavedBlock {
  unsigned char *data = nullptr;
  unsigned int size = 0;
  ~SavedBlock () { free (data); }  /* libexif's default allocator */
  void save (ExifData *exif)
  {
    free (data);
    data = nullptr;
    size = 0;
    exif_data_save_data (exif, &data, &size);
  }
};

/* Removes the largest free-length string entry; FALSE when none is left. */
gboolean
drop_largest_string_entry (ExifData *exif)
{
  ExifEntry *largest = nullptr;
  for (ExifContent *content : exif->ifd) {
    for (unsigned i = 0; i < content->count; i++) {
      ExifEntry *e = content->entries[i];
      if (tag_mapping_is_string_entry (exif_content_get_ifd (content), e->tag)
          && (!largest || e->size > largest->size))
        largest = e;
    }
  }
  if (!largest)
    return FALSE;
  GST_DEBUG ("EXIF block too large: leaving out %s (%u bytes)",
      exif_tag_get_name (largest->tag), largest->size);
  exif_content_remove_entry (largest->parent, largest);
  return TRUE;
}

}  // namespace

gssize
exif_mux_find_insert_offset (GstBuffer *buffer)
{
  guint8 head[6];
  const gsize got = gst_buffer_extract (buffer, 0, head, sizeof head);
  if (got < 2 || head[0] != 0xFF || head[1] != 0xD8)
    return -1;
  if (got < 4 || head[2] != 0xFF || head[3] != 0xE0)
    return 2;
  if (got < 6)
    return -1;
  const gsize length = (gsize) head[4] << 8 | head[5];
  const gsize end = 4 + length;
  if (length < 2 || end > gst_buffer_get_size (buffer))
    return -1;
  return (gssize) end;
}

GstMemory *
exif_mux_build_app1 (ExifData *exif)
{
  SavedBlock block;
  if (exif) {
    block.save (exif);
    while (block.size > kMaxExifBlock && drop_largest_string_entry (exif))
      block.save (exif);
  }
  /* Nothing above 65533 bytes is left once the strings are gone, but a
   * length field must never disagree with its segment. */
  const gsize n = block.size <= kMaxExifBlock ? block.size : 0;

  auto *segment = static_cast<guint8 *> (g_malloc (n + 4));
  segment[0] = 0xFF;
  segment[1] = 0xE1;
  segment[2] = (guint8) ((n + 2) >> 8);
  segment[3] = (guint8) ((n + 2) & 0xFF);
  if (n)
    memcpy (segment + 4, block.data, n);
  return gst_memory_new_wrapped ((GstMemoryFlags) 0, segment, n + 4, 0, n + 4,
      segment, g_free);
}

GstBuffer *
exif_mux_splice (GstBuffer *buffer, gsize offset, GstMemory *app1)
{
  buffer = gst_buffer_make_writable (buffer);

  /* Two blocks are added; a full buffer is merged first, as GStreamer
   * would do on insertion, so the indices below stay valid. */
  if (gst_buffer_n_memory (buffer) + 2 > gst_buffer_get_max_memory ())
    gst_buffer_replace_all_memory (buffer, gst_buffer_get_all_memory (buffer));

  /* The block that holds the last head byte, and how far into it. */
  guint idx, length;
  gsize skip;
  gst_buffer_find_memory (buffer, offset - 1, 1, &idx, &length, &skip);
  GstMemory *mem = gst_buffer_peek_memory (buffer, idx);
  const gsize split = skip + 1;

  if (split < mem->size) {
    if (!gst_memory_is_writable (mem)) {
      GST_LOG ("first block is shared: splicing on a private copy");
      mem = gst_memory_copy (mem, 0, -1);
      gst_buffer_replace_memory (buffer, idx, mem);
    }
    GstMemory *head = gst_memory_copy (mem, 0, split);
    gst_memory_resize (mem, split, mem->size - split);
    gst_buffer_insert_memory (buffer, idx, head);
  }
  /* Behind the head: the copied piece, or the block that ends with it. */
  gst_buffer_insert_memory (buffer, idx + 1, app1);
  return buffer;
}
