/* exifmux: one streaming thread's bump allocator for a frame's EXIF data. */
#pragma once

#include <libexif/exif-data.h>

/* A data set whose every allocation, its entries' and its serialised
 * block's included, is a pointer move in the calling thread's arena. The
 * arena starts over once all it handed out is freed, so a frame's data set
 * costs no heap allocation once the arena has grown to a frame's size.
 * Settings as exif_data_new gives them. The data set, and blocks saved
 * from it, must be freed on the thread that made it. A new reference, NULL
 * when out of memory. */
ExifData *exif_mux_arena_data_new ();

/* The allocator behind `exif`: the arena's for a data set made by
 * exif_mux_arena_data_new on this thread, NULL for any other (libexif's
 * default). Not referenced for the caller. */
ExifMem *exif_mux_arena_mem_of (const ExifData *exif);

/* Frees a block that exif_data_save_data allocated for `exif`. */
void exif_mux_free_saved (const ExifData *exif, unsigned char *block);
