/* exifmux: composing the EXIF data of one frame. */
#pragma once

#include "exif_entries.h"
#include "gstexifmux.h"
#include "jpeg_head.h"

/* The whole EXIF content of one frame: mandatory entries, the image size
 * found in its head, tags, fixed values, capture time and sensor exposure.
 * NULL only when libexif could not allocate the data set itself. */
ExifDataPtr exif_mux_compose_frame (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);

/* The entries that libexif makes mandatory, with its default values, as
 * every frame starts with them; NULL when they could not be made. */
const ExifData *exif_mux_mandatory_entries ();

/* The same content made the direct way, exif_data_fix on the frame's own
 * data set. The element does not use it: it is what the frame path must
 * equal, byte for byte, once serialised. */
ExifDataPtr exif_mux_compose_frame_direct (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);
