/* exifmux: the EXIF block that a frame already carries, read and carried
 * over into the frame's own. */
#pragma once

#include "exif_entries.h"

#include <gst/gst.h>

/* libexif's reading of the EXIF block at [offset, offset + length) of the
 * buffer (the whole APP1 segment, marker included), with nothing fixed or
 * left out. NULL when the block is damaged (a TIFF header that does not
 * hold, or data that libexif reports as corrupt), with `why` saying what. */
ExifDataPtr exif_mux_read_old_block (GstBuffer *buffer, gsize offset, gsize length,
    const char **why);

/* Carries into `exif` what the old block holds that `exif` does not: each
 * entry whose tag the IFD lacks, each entry that `exif` holds only as the
 * mandatory placeholder of `placeholders` (may be NULL), and the thumbnail
 * with its IFD unless `exif` has one of its own. Values are turned into
 * `exif`'s byte order. */
void exif_mux_carry_over (ExifData *exif, const ExifData *old, const ExifData *placeholders);
