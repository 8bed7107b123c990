/* exifmux: reading the marker segments of a JPEG frame's head. */
#include "jpeg_head.h"

#include <cstring>

namespace {

constexpr guint8 kSoi = 0xD8;
constexpr guint8 kEoi = 0xD9;
constexpr guint8 kSos = 0xDA;
constexpr guint8 kApp0 = 0xE0;
constexpr guint8 kApp1 = 0xE1;

/* Bytes at [pos, pos + n) of the buffer, copied out of whichever blocks
 * hold them; FALSE when they are not all there. The first block, where a
 * head almost always lies whole, is mapped once for the whole walk rather
 * than once for every read. */
class HeadReader {
 public:
  GstBuffer *const buffer;
  const gsize size;

  explicit HeadReader (GstBuffer *b) : buffer (b), size (gst_buffer_get_size (b))
  {
    GstMemory *first = gst_buffer_n_memory (b) > 0 ? gst_buffer_peek_memory (b, 0) : nullptr;
    if (first && gst_memory_map (first, &map_, GST_MAP_READ))
      first_ = first;
  }
  HeadReader (const HeadReader &) = delete;
  HeadReader &operator= (const HeadReader &) = delete;
  ~HeadReader ()
  {
    if (first_)
      gst_memory_unmap (first_, &map_);
  }

  bool read (gsize pos, guint8 *out, gsize n) const
  {
    if (pos > size || n > size - pos)
      return false;
    if (first_ && n <= map_.size && pos <= map_.size - n) {
      memcpy (out, map_.data + pos, n);
      return true;
    }
    return gst_buffer_extract (buffer, pos, out, n) == n;
  }

  /* A segment's 16-bit length field at `pos`; 0 when it is cut off. */
  guint16 length_at (gsize pos) const
  {
    guint8 b[2];
    return read (pos, b, 2) ? (guint16) (b[0] << 8 | b[1]) : 0;
  }

 private:
  GstMemory *first_ = nullptr;
  GstMapInfo map_ = GST_MAP_INFO_INIT;
};

/* Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8), DAC (CC). */
bool
is_sof (guint8 marker)
{
  return (marker & 0xF0) == 0xC0 && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

/* Markers that stand alone, without a length field: TEM and RST0-7. */
bool
is_standalone (guint8 marker)
{
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

/* Today's splice rule, kept apart from the walk: only the first segment
 * after SOI matters, and only when it is an APP0. */
gssize
insert_offset (const HeadReader &r)
{
  guint8 head[4];
  if (!r.read (2, head, 2) || head[0] != 0xFF || head[1] != kApp0)
    return 2;
  if (!r.read (4, head + 2, 2))
    return -1;
  const gsize length = (gsize) head[2] << 8 | head[3];
  if (length < 2 || 4 + length > r.size)
    return -1;
  return (gssize) (4 + length);
}

/* The SOF segment whose length field is at `pos`: precision, then height
 * and width, then the components. */
void
read_sof (const HeadReader &r, gsize pos, JpegHead &head)
{
  guint8 b[7];
  if (!r.read (pos, b, sizeof b))
    return;
  const gsize length = (gsize) b[0] << 8 | b[1];
  if (length < 8 || length > r.size - pos)
    return;
  const guint16 height = (guint16) (b[3] << 8 | b[4]);
  const guint16 width = (guint16) (b[5] << 8 | b[6]);
  if (width == 0 || height == 0)
    return;
  head.has_size = TRUE;
  head.width = width;
  head.height = height;
}

bool
is_exif_payload (const HeadReader &r, gsize pos, gsize length)
{
  static const guint8 kExifId[6] = { 'E', 'x', 'i', 'f', 0, 0 };
  guint8 id[sizeof kExifId];
  return length >= 2 + sizeof id && r.read (pos, id, sizeof id)
      && memcmp (id, kExifId, sizeof id) == 0;
}

bool
is_xmp_payload (const HeadReader &r, gsize pos, gsize length)
{
  static const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";
  guint8 id[sizeof kXmpId];
  return length >= 2 + sizeof id && r.read (pos, id, sizeof id)
      && memcmp (id, kXmpId, sizeof id) == 0;
}

/* From the first marker after SOI on, segment by segment. Every fault
 * (no marker where one belongs, a length past the end) ends the walk. */
void
walk_segments (const HeadReader &r, JpegHead &head)
{
  gsize pos = 2;
  for (;;) {
    guint8 b;
    if (!r.read (pos, &b, 1) || b != 0xFF)
      return;
    /* Fill bytes may come before any marker. */
    do {
      if (!r.read (++pos, &b, 1))
        return;
    } while (b == 0xFF);
    const gsize marker_at = pos - 1;
    pos++;  /* to the length field */

    if (b == kSos || b == kEoi || b == kSoi || b == 0x00)
      return;
    if (is_standalone (b))
      continue;
    if (is_sof (b)) {
      read_sof (r, pos, head);
      return;
    }
    const guint16 length = r.length_at (pos);
    if (length < 2 || length > r.size - pos) {
      if (b == kApp1 && head.exif_offset < 0 && is_exif_payload (r, pos + 2, r.size - pos))
        head.exif_fault = "its length runs past the end of the frame";
      return;
    }
    if (b == kApp1 && head.exif_offset < 0 && is_exif_payload (r, pos + 2, length)) {
      head.exif_offset = (gssize) marker_at;
      head.exif_length = 2 + (gsize) length;
    } else if (b == kApp1 && is_xmp_payload (r, pos + 2, length)) {
      if (head.xmp_offset < 0) {
        head.xmp_offset = (gssize) marker_at;
        head.xmp_length = 2 + (gsize) length;
      } else {
        head.xmp_more.emplace_back (marker_at, 2 + (gsize) length);
      }
    }
    pos += length;
  }
}

}  // namespace

JpegHead
exif_mux_read_jpeg_head (GstBuffer *buffer)
{
  JpegHead head;
  const HeadReader r (buffer);
  guint8 soi[2];
  if (!r.read (0, soi, 2) || soi[0] != 0xFF || soi[1] != kSoi)
    return head;
  head.insert_offset = insert_offset (r);
  walk_segments (r, head);
  return head;
}
