/* exifmux: gives every JPEG frame its EXIF block.
 * Copyright (C) 2026 the exifmux authors. LGPL-2.1-or-later. */
#pragma once

#include <gst/gst.h>

#include <utility>
#include <vector>

#include "exif_sensor_data.h"

G_BEGIN_DECLS

#define GST_TYPE_EXIF_MUX (gst_exif_mux_get_type ())
#define GST_EXIF_MUX(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_EXIF_MUX, GstExifMux))
#define GST_IS_EXIF_MUX(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_EXIF_MUX))

/* Custom tags, registered with the element class. */
#define GST_EXIF_MUX_TAG_SERIAL "exif-mux-serial"
#define GST_EXIF_MUX_TAG_EXPOSURE_MODE "exif-mux-exposure-mode"

class BlockTemplate;
class DropReports;
class ExtraEntries;
class FrameMetaNames;
class FrameShortcut;
class ThumbnailQueue;
class XmpPacket;

struct GstExifMuxPrivate {
  /* The three property values: written under the object lock, read by the
   * streaming thread with single atomic loads. */
  guint channel;
  gboolean geolocation_valid_pos;
  gboolean geolocation_valid_heading;
  gboolean capture_time_from_clock;
  gboolean image_unique_id;
  /* `extra-entries`, converted; guarded by the object lock. */
  ExtraEntries *extra_entries;
  GHashTable *tag_table;    /* tag name -> TagMapping row, built once */
  GstCaps *timestamp_caps;  /* "timestamp/x-utc" */
  /* Not a property: the one channel the element holds a reference on, and
   * whether it holds one (an acquisition can fail). Changed under the
   * object lock by `channel`, released at finalization. */
  guint held_channel;
  gboolean holds_channel;
  /* A `channel` that does not exist was set while the element had no bus
   * to post the warning on: it goes out when the element starts. Under the
   * object lock. */
  gboolean channel_warning_pending;
  /* Why the held channel could not be acquired, when it could not (under
   * the object lock), and a count that moves whenever what the device
   * reports were about changes: a new channel, a stop. */
  SensorFault acquire_fault;
  guint fault_epoch;
  /* The streaming thread's: whether a device fault was said in this epoch,
   * and how many lookups have answered in a row since. */
  struct {
    gboolean said;
    guint epoch;
    guint answered;
  } device_report;
  /* The streaming thread's: the last EXIF block, patched frame by frame. */
  BlockTemplate *block_template;
  /* The streaming thread's too: when the last block can be repeated. */
  FrameShortcut *frame_shortcut;
  /* The stream's last segment, to map PTS to running time. Written and
   * read in the streaming thread only: segment events are serialized. */
  GstSegment segment;
  /* What was said about tags and entries left out, once each. */
  DropReports *drop_reports;
  /* The `thumbnail` request pad, if requested (under the object lock),
   * and the thumbnails it brings, with their own lock. */
  GstPad *thumbnail_pad;
  /* Under the object lock too: a released pad is still among the
   * element's pads, and its branch may still feed the queue. */
  bool thumbnail_releasing;
  ThumbnailQueue *thumbnails;
  /* What the frame meta's field names are; under the object lock. */
  FrameMetaNames *frame_meta_names;
  /* The streaming thread's: the XMP segment, made when the tags change. */
  XmpPacket *xmp;
};

struct GstExifMux {
  GstElement parent;
  GstPad *srcpad;
  GstExifMuxPrivate *priv;
};

struct GstExifMuxClass {
  GstElementClass parent_class;
};

GType gst_exif_mux_get_type (void);

/* Registers the element factory with a plugin (the plugin's init function). */
GST_ELEMENT_REGISTER_DECLARE (exifmux);

G_END_DECLS

G_DEFINE_AUTOPTR_CLEANUP_FUNC (GstExifMux, gst_object_unref)

/* Atomic reads of the property values from the streaming thread. */
static inline gboolean
gst_exif_mux_valid_pos (const GstExifMux *self)
{
  return g_atomic_int_get (&self->priv->geolocation_valid_pos);
}

static inline gboolean
gst_exif_mux_capture_time_from_clock (const GstExifMux *self)
{
  return g_atomic_int_get (&self->priv->capture_time_from_clock);
}

static inline gboolean
gst_exif_mux_image_unique_id (const GstExifMux *self)
{
  return g_atomic_int_get (&self->priv->image_unique_id);
}

static inline gboolean
gst_exif_mux_valid_heading (const GstExifMux *self)
{
  return g_atomic_int_get (&self->priv->geolocation_valid_heading);
}
