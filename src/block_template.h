/* exifmux: the serialised EXIF block kept between frames, and where its values lie. */
#pragma once

#include "app1_segment.h"

#include <glib.h>
#include <libexif/exif-data.h>

#include <vector>

/* libexif lays a block out from the entries' tags, formats and sizes, in
 * the order they were added, and the thumbnail's size; values only fill
 * it, and the thumbnail comes last. So the last block, which libexif made
 * (the bytes of exif_mux_save_fitting), is kept with the places of its
 * values, found when it was made, for the frame shortcut to write a new
 * frame's values into. A block that libexif would not write from its
 * entries' bytes alone is not patchable. One per element; not
 * thread-safe. */
class BlockTemplate {
 public:
  /* The EXIF payload for `exif` (NULL: none), valid until the next call.
   * Strings may be dropped from `exif` to make it fit, as
   * exif_mux_save_fitting does. */
  const guint8 *serialise (ExifData *exif, gsize *size);

  /* Whether the last block can be patched, and where the value of an
   * entry of that IFD, tag, format and size lies in it (-1: nowhere). */
  bool usable () const { return valid_ && patchable_; }
  gssize value_at (int ifd, ExifTag tag, ExifFormat format, unsigned long components,
      unsigned int size) const;
  /* Puts `size` thumbnail bytes in place of the last block's, which must
   * have one; FALSE when the block cannot take them without a new layout. */
  bool replace_thumbnail (const guint8 *data, unsigned int size);

  /* The last block, for writing values into. */
  guint8 *block () { return block_.data (); }
  const guint8 *block () const { return block_.data (); }
  gsize block_size () const { return block_.size (); }

  /* The string entries that the last block left out to fit; patched
   * blocks leave out the same. */
  const std::vector<LeftOutEntry> &left_out () const { return left_out_; }

  /* Blocks made by libexif. */
  guint64 rebuilt () const { return rebuilt_; }

 private:
  struct Slot {
    ExifTag tag;
    ExifFormat format;
    unsigned long components;
    unsigned int size;
    gssize at;  /* of the value in the block; -1: left out to fit */
  };

  void rebuild (ExifData *exif);
  bool locate (const ExifData *exif);

  bool valid_ = false;      /* block_ was made for the shape below */
  bool patchable_ = false;  /* and its values sit where slots_ say */
  ExifByteOrder order_ = EXIF_BYTE_ORDER_INTEL;
  unsigned int counts_[EXIF_IFD_COUNT] = {};
  std::vector<Slot> slots_;  /* every IFD's entries, in order */
  unsigned int thumbnail_size_ = 0;
  gssize thumbnail_at_ = -1;
  gssize thumbnail_length_at_ = -1;  /* JPEGInterchangeFormatLength's value */
  bool thumbnail_last_ = false;      /* at the block's end, nothing left out */
  std::vector<guint8> block_;
  std::vector<LeftOutEntry> left_out_;
  guint64 rebuilt_ = 0;
};
