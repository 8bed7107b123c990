/* exifmux: the APP1 segment and its splice into a JPEG buffer. */
#pragma once

#include <gst/gst.h>
#include <libexif/exif-data.h>

/* Largest EXIF block one APP1 segment can carry: its 16-bit length field
 * counts itself too. */
constexpr gsize kMaxExifBlock = 65533;

/* Serialises `exif` into a wrapped FF E1 segment. Free-length string
 * entries are dropped, largest first, until the block fits. */
GstMemory *exif_mux_build_app1 (ExifData *exif);

/* Inserts `app1` (taken over) at `offset` without copying the image: only
 * a shared block that must be split is copied, once. */
GstBuffer *exif_mux_splice (GstBuffer *buffer, gsize offset, GstMemory *app1);
