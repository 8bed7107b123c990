/* exifmux: memory blocks that read an input buffer's bytes where they lie. */
#pragma once

#include <gst/gst.h>

/* A read-only block over the bytes of `input`'s block `mem` from `skip`
 * on, without sharing or locking `mem`: it maps `mem` and holds a
 * reference to `input`, and gives both back, unmap first, when it dies.
 * So a pooled input goes back to its pool untouched once the last block
 * over it is gone. NULL when `mem` cannot be mapped. */
GstMemory *exif_mux_view_memory (GstBuffer *input, GstMemory *mem, gsize skip);

/* A new writable block of `size` bytes, at `*data`, and in the same
 * allocation the view above over `mem` from `skip` on, in `*view`: a
 * frame's head and the start of its image for one allocation. `*view` is
 * NULL when `mem` cannot be mapped. */
GstMemory *exif_mux_head_and_view (gsize size, guint8 **data, GstBuffer *input,
    GstMemory *mem, gsize skip, GstMemory **view);
