/* exifmux: composing the EXIF data of one frame. */
#pragma once

#include "gstexifmux.h"

#include <libexif/exif-data.h>
#include <memory>

struct ExifDataUnref {
  void operator() (ExifData *data) const { exif_data_unref (data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

/* Adds a zero-filled entry to an IFD that does not hold `tag` yet and
 * returns it for filling, or NULL when libexif could not allocate it. */
ExifEntry *exif_mux_add_entry (ExifData *exif, ExifIfd ifd, ExifTag tag,
    ExifFormat format, unsigned long components);

/* One-component entries, and ASCII with its NUL, in Intel byte order. */
void exif_mux_set_ascii (ExifData *exif, ExifIfd ifd, ExifTag tag, const char *text);
void exif_mux_set_short (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifShort value);
void exif_mux_set_rational (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifRational value);

/* The whole EXIF content of one frame: mandatory entries, tags, fixed
 * values, capture time and sensor exposure. NULL only when libexif could
 * not allocate the data set itself. */
ExifDataPtr exif_mux_compose_frame (GstExifMux *self, GstBuffer *buffer);

/* The same content made the direct way, exif_data_fix on the frame's own
 * data set. The element does not use it: it is what the frame path must
 * equal, byte for byte, once serialised. */
ExifDataPtr exif_mux_compose_frame_direct (GstExifMux *self, GstBuffer *buffer);
