/* exifmux: building the APP1 segment and splicing it into the frame. */
#include "app1_segment.h"

#include "exif_entries.h"
#include "exif_thumbnail.h"
#include "extra_entries.h"
#include "input_view.h"
#include "tag_mapping.h"

#include <libexif/exif-log.h>

#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <cstring>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

/* Removes the largest free-length string entry, a tag's or an extra
 * entry's, from a block of `block_size` bytes, noting it in `left_out`;
 * FALSE when none is left. */
gboolean
drop_largest_string_entry (ExifData *exif, unsigned int block_size,
    std::vector<LeftOutEntry> *left_out)
{
  ExifEntry *largest = nullptr, *second = nullptr;
  unsigned int strings = 0;
  for (ExifContent *content : exif->ifd) {
    for (unsigned i = 0; i < content->count; i++) {
      ExifEntry *e = content->entries[i];
      const ExifIfd ifd = exif_content_get_ifd (content);
      if (!tag_mapping_is_string_entry (ifd, e->tag) && !extra_entries_is_string_entry (ifd, e->tag))
        continue;
      strings += e->size;
      if (!largest || e->size > largest->size) {
        second = largest;
        largest = e;
      } else if (!second || e->size > second->size) {
        second = e;
      }
    }
  }
  if (!largest)
    return FALSE;
  GST_DEBUG ("EXIF block too large: leaving out %s (%u bytes)",
      exif_tag_get_name (largest->tag), largest->size);
  left_out->push_back ({ exif_content_get_ifd (largest->parent), largest->tag,
      largest->size, block_size, strings - largest->size,
      second ? exif_content_get_ifd (second->parent) : EXIF_IFD_0,
      second ? second->tag : (ExifTag) 0, second ? second->size : 0 });
  exif_content_remove_entry (largest->parent, largest);
  return TRUE;
}

/* libexif tells of an allocation that failed while saving only through
 * the data set's log, and carries on with a block that has entries
 * missing or pointing at other entries' values. A log of its own for each
 * save, so that its counts are never shared between streaming threads. */
void note_no_memory (ExifLog *, ExifLogCode code, const char *, const char *, va_list,
    void *user);

struct SaveLog {
  ExifLog *log = exif_log_new ();
  bool out_of_memory = false;
  SaveLog ()
  {
    if (log)
      exif_log_set_func (log, note_no_memory, this);
  }
  ~SaveLog () { exif_log_unref (log); }
};

void
note_no_memory (ExifLog *, ExifLogCode code, const char *, const char *, va_list,
    void *user)
{
  if (code == EXIF_LOG_CODE_NO_MEMORY)
    static_cast<SaveLog *> (user)->out_of_memory = true;
}

/* FF E1 and the length field of a segment around `n` payload bytes. */
void
write_marker (guint8 *segment, gsize n)
{
  segment[0] = 0xFF;
  segment[1] = 0xE1;
  segment[2] = (guint8) ((n + 2) >> 8);
  segment[3] = (guint8) ((n + 2) & 0xFF);
}

/* The bytes of [from, to) but those of the holes (ascending, apart),
 * into `out`; returns how many. */
gsize
extract_around (GstBuffer *buffer, gsize from, gsize to,
    const std::vector<std::pair<gsize, gsize>> &holes, guint8 *out)
{
  gsize n = 0;
  for (const auto &hole : holes) {
    const gsize cut = std::min (std::max (hole.first, from), to);
    n += gst_buffer_extract (buffer, from, out + n, cut - from);
    from = std::min (std::max (hole.first + hole.second, from), to);
  }
  n += gst_buffer_extract (buffer, from, out + n, to - from);
  return n;
}

/* The head up to `end`, the bytes that the frame's first block takes:
 * the bytes before `offset`, the EXIF segment in the place of `removed`
 * bytes, the extra segment behind it, the bytes up to `end`, and the
 * dropped segment left out. Without extras, `end` is offset + removed. */
struct HeadLayout {
  gsize offset, removed, end;
  const HeadExtra &extra;
  gsize size (gsize payload) const
  {
    gsize dropped = 0;
    for (const auto &drop : extra.drops)
      dropped += drop.second;
    return end - removed - dropped + 4 + payload + extra.size;
  }
  void write (guint8 *head, GstBuffer *buffer, const guint8 *payload, gsize size) const
  {
    gsize n = extract_around (buffer, 0, offset, extra.drops, head);
    write_marker (head + n, size);
    if (size)
      memcpy (head + n + 4, payload, size);
    n += 4 + size;
    if (extra.size)
      memcpy (head + n, extra.segment, extra.size);
    n += extra.size;
    extract_around (buffer, offset + removed, end, extra.drops, head + n);
  }
};

/* A new block with the head as `layout` lays it out. */
GstMemory *
new_front (GstBuffer *buffer, const HeadLayout &layout, const guint8 *payload, gsize size)
{
  GstMemory *front = gst_allocator_alloc (nullptr, layout.size (size), nullptr);
  GstMapInfo map;
  gst_memory_map (front, &map, GST_MAP_WRITE);
  layout.write (map.data, buffer, payload, size);
  gst_memory_unmap (front, &map);
  return front;
}

/* Removes the bytes [offset, offset + length) without copying the image:
 * the blocks on either side are trimmed or shared around the cut. */
GstBuffer *
cut_in_place (GstBuffer *buffer, gsize offset, gsize length)
{
  buffer = gst_buffer_make_writable (buffer);
  /* The tail shares the blocks behind the cut (sub-memories, as the
   * splice makes); the buffer keeps its metadata and the bytes before. */
  GstBuffer *tail = gst_buffer_copy_region (buffer, GST_BUFFER_COPY_MEMORY,
      offset + length, gst_buffer_get_size (buffer) - offset - length);
  gst_buffer_resize (buffer, 0, (gssize) offset);
  return gst_buffer_append (buffer, tail);
}

GstBuffer *
splice_in_place (GstBuffer *buffer, const HeadLayout &layout, const guint8 *payload,
    gsize size)
{
  /* Made before the cut, from the bytes where the layout finds them. */
  GstMemory *front = new_front (buffer, layout, payload, size);
  const gsize offset = layout.offset, removed = layout.end - layout.offset;
  if (removed)
    buffer = cut_in_place (buffer, offset, removed);
  buffer = gst_buffer_make_writable (buffer);

  /* The head and the segment go into one new block; the image stays
   * where it is. gst_buffer_resize moves the start of a block of ours in
   * place, cuts a block that another holder shares into a sub-memory over
   * the same bytes (gst_memory_share), and copies only a block that
   * refuses to be shared. Blocks of head bytes alone are dropped. */
  gst_buffer_resize (buffer, (gssize) offset, -1);
  /* A full buffer is merged by GStreamer on insertion. */
  gst_buffer_prepend_memory (buffer, front);
  return buffer;
}

/* One of the pooled buffer's blocks for the frame, from `skip` on. */
GstMemory *
image_block (GstBuffer *pooled, GstMemory *mem, gsize skip)
{
  if (GST_MEMORY_IS_NO_SHARE (mem))
    return gst_memory_copy (mem, (gssize) skip, -1);
  if (GstMemory *view = exif_mux_view_memory (pooled, mem, skip))
    return view;
  /* Its bytes cannot be read here: a sub-memory still keeps them, though
   * the pool will not take the buffer back while it lives. */
  return gst_memory_share (mem, (gssize) skip, -1);
}

/* The frame as a new buffer; `pooled` itself is only read, and released
 * when its last view dies. */
GstBuffer *
splice_around (GstBuffer *pooled, const HeadLayout &layout, const guint8 *payload,
    gsize size)
{
  GstBuffer *out = gst_buffer_new ();
  gst_buffer_copy_into (out, pooled, GST_BUFFER_COPY_METADATA, 0, -1);

  /* The first block with bytes behind the cut, and how far into it. */
  const guint n = gst_buffer_n_memory (pooled);
  guint i = 0;
  gsize at = 0, skip = layout.end;
  for (; i < n && skip >= gst_buffer_peek_memory (pooled, i)->size; i++) {
    skip -= gst_buffer_peek_memory (pooled, i)->size;
    at += gst_buffer_peek_memory (pooled, i)->size;
  }

  /* The head, and the view of that block in the same allocation. */
  GstMemory *view = nullptr;
  if (i < n && !GST_MEMORY_IS_NO_SHARE (gst_buffer_peek_memory (pooled, i))) {
    guint8 *head;
    GstMemory *front = exif_mux_head_and_view (layout.size (size), &head, pooled,
        gst_buffer_peek_memory (pooled, i), skip, &view);
    layout.write (head, pooled, payload, size);
    gst_buffer_append_memory (out, front);
  } else {
    gst_buffer_append_memory (out, new_front (pooled, layout, payload, size));
  }
  if (view) {
    gst_buffer_append_memory (out, view);
    at += gst_buffer_peek_memory (pooled, i++)->size;
    skip = 0;
  }

  for (; i < n; i++, skip = 0) {
    GstMemory *mem = gst_buffer_peek_memory (pooled, i);
    if (i + 1 < n && gst_buffer_n_memory (out) + 1 == gst_buffer_get_max_memory ()) {
      /* One block left in the frame: the rest of the bytes go into it. */
      const gsize left = gst_buffer_get_size (pooled) - at - skip;
      GstMemory *rest = gst_allocator_alloc (nullptr, left, nullptr);
      GstMapInfo map;
      gst_memory_map (rest, &map, GST_MAP_WRITE);
      gst_buffer_extract (pooled, at + skip, map.data, left);
      gst_memory_unmap (rest, &map);
      gst_buffer_append_memory (out, rest);
      break;
    }
    if (GstMemory *image = image_block (pooled, mem, skip))
      gst_buffer_append_memory (out, image);
    at += mem->size;
  }
  gst_buffer_unref (pooled);
  return out;
}

}  // namespace

SavedBlock::~SavedBlock ()
{
  release ();
}

void
SavedBlock::release ()
{
  if (data)
    free (data);  /* libexif's default allocator */
  data = nullptr;
  size = 0;
}

void
SavedBlock::save (ExifData *exif)
{
  release ();
  SaveLog log;
  log.out_of_memory = false;
  exif_data_log (exif, log.log);
  exif_data_save_data (exif, &data, &size);
  exif_data_log (exif, nullptr);
  out_of_memory = !data || log.out_of_memory;
  if (out_of_memory) {
    exif_mux_note_allocation_failure ();
    GST_DEBUG ("out of memory while saving the EXIF block: none this frame");
    release ();
  }
}

void
exif_mux_save_fitting (ExifData *exif, SavedBlock *block)
{
  block->release ();
  block->left_out.clear ();
  if (!exif)
    return;
  block->save (exif);
  /* Hidden, not freed: whoever gave the data set its thumbnail owns it. */
  ThumbnailLoan hidden (exif, nullptr);
  if (!block->out_of_memory && block->size > kMaxExifBlock) {
    const unsigned int with = block->size;
    if (const unsigned int size = hidden.withdraw ()) {
      GST_DEBUG ("EXIF block of %u bytes too large: leaving out the %u-byte thumbnail",
          with, size);
      block->save (exif);
    }
  }
  while (!block->out_of_memory && block->size > kMaxExifBlock
      && drop_largest_string_entry (exif, block->size, &block->left_out))
    block->save (exif);
  /* Nothing above 65533 bytes is left once the strings are gone, but a
   * length field must never disagree with its segment. */
  if (block->size > kMaxExifBlock)
    block->release ();
}

GstMemory *
exif_mux_build_app1 (ExifData *exif, GstBuffer *thumbnail)
{
  ThumbnailLoan loan (exif, thumbnail);
  SavedBlock block;
  exif_mux_save_fitting (exif, &block);
  const gsize n = block.size;
  auto *segment = static_cast<guint8 *> (g_malloc (n + 4));
  write_marker (segment, n);
  if (n)
    memcpy (segment + 4, block.data, n);
  return gst_memory_new_wrapped ((GstMemoryFlags) 0, segment, n + 4, 0, n + 4,
      segment, g_free);
}

GstBuffer *
exif_mux_splice (GstBuffer *buffer, gsize offset, gsize removed, const guint8 *payload,
    gsize size)
{
  return exif_mux_splice_with (buffer, offset, removed, payload, size, HeadExtra ());
}

GstBuffer *
exif_mux_splice_with (GstBuffer *buffer, gsize offset, gsize removed, const guint8 *payload,
    gsize size, const HeadExtra &extra)
{
  /* Segments dropped behind the EXIF one: the head's block reaches to
   * the last one's end. Those in front lie within the bytes before
   * `offset`. */
  gsize end = offset + removed;
  for (const auto &drop : extra.drops)
    if (drop.first >= end)
      end = drop.first + drop.second;
  const HeadLayout layout = { offset, removed, end, extra };
  if (buffer->pool)
    return splice_around (buffer, layout, payload, size);
  return splice_in_place (buffer, layout, payload, size);
}
