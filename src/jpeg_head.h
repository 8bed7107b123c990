/* exifmux: one walk over a JPEG frame's head, and what it found there. */
#pragma once

#include <gst/gst.h>

#include <utility>
#include <vector>

/* What the marker segments in front of the image data hold, read once
 * per frame for the composer and the splice. */
struct JpegHead {
  /* Where the APP1 segment goes: after SOI and the APP0 segment that
   * follows it, after SOI alone when no APP0 follows; -1 when the buffer
   * is no JPEG head we can splice into safely. */
  gssize insert_offset = -1;

  /* The start-of-frame's sample lines and samples per line; FALSE when no
   * well-formed SOF comes before SOS, or the walk stopped at a fault first.
   * A height of 0 (given later by a DNL marker) counts as not found. */
  gboolean has_size = FALSE;
  guint16 width = 0;
  guint16 height = 0;

  /* The first APP1 segment whose payload starts with "Exif\0\0" before
   * the first SOF or SOS: the offset of its FF E1 marker and its whole
   * length, marker and length field included; -1 and 0 when there is
   * none. Its bytes lie within the buffer. */
  gssize exif_offset = -1;
  gsize exif_length = 0;

  /* Why an APP1 segment that starts like an EXIF block is not the one
   * above (its length runs past the frame); NULL when there is none. */
  const char *exif_fault = nullptr;

  /* The first APP1 segment whose payload starts with XMP's namespace,
   * before the first SOF or SOS, as for EXIF above; -1 and 0 when there
   * is none. */
  gssize xmp_offset = -1;
  gsize xmp_length = 0;

  /* Further APP1 segments with XMP's namespace there, as offset and
   * length in the order of the head: a frame keeps one packet at most. */
  std::vector<std::pair<gsize, gsize>> xmp_more;
};

/* Walks the marker segments from SOI up to the first SOFn or SOS, across
 * memory blocks, reading only a few bytes of each segment. */
JpegHead exif_mux_read_jpeg_head (GstBuffer *buffer);
