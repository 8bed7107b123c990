/* exifmux: the thumbnail in IFD1 of a frame's EXIF block. */
#pragma once

#include <gst/gst.h>
#include <libexif/exif-data.h>

/* A thumbnail's bytes, mapped for reading while this lives: none (size
 * 0) when the buffer does not start with SOI or cannot be mapped. */
class ThumbnailBytes {
 public:
  explicit ThumbnailBytes (GstBuffer *thumbnail);
  ~ThumbnailBytes ();
  ThumbnailBytes (const ThumbnailBytes &) = delete;
  ThumbnailBytes &operator= (const ThumbnailBytes &) = delete;

  const guint8 *data () const { return thumbnail_ ? map_.data : nullptr; }
  unsigned int size () const { return thumbnail_ ? (unsigned int) map_.size : 0; }

 private:
  GstBuffer *thumbnail_ = nullptr;
  GstMapInfo map_ = {};
};

/* Lends a thumbnail's bytes to `exif` for serialising, with the IFD1
 * entries that describe it: Compression 6 (JPEG), 72 dpi in both
 * directions. libexif adds JPEGInterchangeFormat and its Length from
 * ExifData.data and size when it saves.
 *
 * The data set never owns the lent bytes, whichever allocator it uses:
 * whatever ExifData.data held before is put back when the loan ends, and
 * the loan must end before the data set is freed. A buffer that does not
 * start with SOI, or cannot be mapped, is not lent. */
class ThumbnailLoan {
 public:
  ThumbnailLoan (ExifData *exif, GstBuffer *thumbnail);
  ~ThumbnailLoan ();
  ThumbnailLoan (const ThumbnailLoan &) = delete;
  ThumbnailLoan &operator= (const ThumbnailLoan &) = delete;

  /* Leaves out whatever thumbnail `exif` carries now, lent or its own,
   * with IFD1, until the loan ends. Its size; 0 when it carries none. */
  unsigned int withdraw ();

 private:
  ExifData *exif_;
  ThumbnailBytes bytes_;
  unsigned char *saved_data_;
  unsigned int saved_size_;
};
