/* exifmux: the `thumbnail` request pad. */
#pragma once

#include "gstexifmux.h"

/* The element's request and release functions for the one `thumbnail`
 * pad, from the template that the class adds. */
GstPad *gst_exif_mux_request_new_pad (GstElement *element, GstPadTemplate *templ,
    const gchar *name, const GstCaps *caps);
void gst_exif_mux_release_pad (GstElement *element, GstPad *pad);

/* The source pad's queries: while a thumbnail pad is linked, a frame may
 * wait `thumbnail-timeout` for its thumbnail, which the latency counts. */
gboolean gst_exif_mux_src_query (GstPad *pad, GstObject *parent, GstQuery *query);

/* Tells the pipeline that the latency changed: the pad was linked or
 * unlinked, or the bound changed. */
void gst_exif_mux_thumbnail_latency_changed (GstExifMux *self);

/* What the thumbnails must know of the main pad's flushes and EOS. */
void gst_exif_mux_thumbnail_main_event (GstExifMux *self, GstEventType type);

/* The thumbnail for a frame, waiting as long as the element allows; NULL
 * when there is none. `arrival` is g_get_monotonic_time () at its arrival. */
GstBuffer *gst_exif_mux_thumbnail_for (GstExifMux *self, GstBuffer *frame, gint64 arrival);
