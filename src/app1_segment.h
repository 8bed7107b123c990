/* exifmux: the APP1 segment and its splice into a JPEG buffer. */
#pragma once

#include <gst/gst.h>
#include <libexif/exif-data.h>

#include <utility>
#include <vector>

/* Largest EXIF block one APP1 segment can carry: its 16-bit length field
 * counts itself too. */
constexpr gsize kMaxExifBlock = 65533;

/* A string entry dropped to make a block fit, with what the block held
 * beside it then: its size with the entry, the bytes of the other
 * entries that could have gone instead, and the largest of those (size 0:
 * none). */
struct LeftOutEntry {
  ExifIfd ifd;
  ExifTag tag;
  unsigned int size;
  unsigned int block_size;
  unsigned int other_strings;
  ExifIfd largest_other_ifd;
  ExifTag largest_other_tag;
  unsigned int largest_other_size;
};

/* A block that exif_data_save_data wrote. */
struct SavedBlock {
  unsigned char *data = nullptr;
  unsigned int size = 0;
  /* libexif ran out of memory while saving: the block is gone, and the
   * same data set may well save another time. */
  bool out_of_memory = false;
  /* What exif_mux_save_fitting dropped from the data set, in order. */
  std::vector<LeftOutEntry> left_out;
  SavedBlock () = default;
  SavedBlock (const SavedBlock &) = delete;
  SavedBlock &operator= (const SavedBlock &) = delete;
  ~SavedBlock ();
  void release ();
  void save (ExifData *exif);
};

/* Serialises `exif` (NULL: nothing) into `block`. When the block does not
 * fit one segment, the thumbnail (ExifData.data) is left out first, then
 * free-length string entries are dropped from `exif`, largest first,
 * until it fits; empty when it cannot, or when libexif ran out of memory.
 * A thumbnail left out stays with `exif`, without its IFD1 entries. */
void exif_mux_save_fitting (ExifData *exif, SavedBlock *block);

/* The same block in a wrapped FF E1 segment, with `thumbnail` lent to
 * `exif` for it when one is given. */
GstMemory *exif_mux_build_app1 (ExifData *exif, GstBuffer *thumbnail = nullptr);

/* Puts an FF E1 segment around `size` payload bytes in the place of the
 * bytes [offset, offset + removed) without copying the image. A buffer of
 * a pool is left as it is, for the pool to take back: the frame is a new
 * buffer with its metadata, whose image blocks read the pooled buffer's
 * bytes and hold it until they die. Any other buffer is edited in place:
 * a block that another holder shares is cut into a sub-memory, only one
 * that refuses to be shared is copied. */
GstBuffer *exif_mux_splice (GstBuffer *buffer, gsize offset, gsize removed,
    const guint8 *payload, gsize size);

/* What else changes in the head, beside the EXIF segment: a ready-made
 * segment (`size` bytes, marker included) that goes right behind it, and
 * old segments of the head that go away, as offset and length, in the
 * order of the head and outside the bytes the EXIF segment replaces. */
struct HeadExtra {
  const guint8 *segment = nullptr;
  gsize size = 0;
  std::vector<std::pair<gsize, gsize>> drops;
};

/* exif_mux_splice with `extra` too; the image still is not copied, but
 * the head's segments between the EXIF one and the last dropped one
 * behind it are. */
GstBuffer *exif_mux_splice_with (GstBuffer *buffer, gsize offset, gsize removed,
    const guint8 *payload, gsize size, const HeadExtra &extra);
