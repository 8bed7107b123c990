/* exifmux: gives every JPEG frame its EXIF block.
 * Copyright (C) 2026 the exifmux authors. LGPL-2.1-or-later. */

/**
 * SECTION:element-exifmux
 * @title: exifmux
 * @short_description: gives every JPEG frame an EXIF block from its tags,
 * capture time and sensor exposure
 *
 * Sits behind the JPEG encoder and inserts an APP1 EXIF segment into every
 * frame, right after the JFIF header, without copying the image. The EXIF
 * block holds the tags set on the element (make, model, software, serial,
 * exposure mode, GPS position and heading), the capture time of the
 * buffer's "timestamp/x-utc" reference timestamp in local time, and the
 * exposure that the data-cache driver reports for the frame's PTS.
 * `extra-entries` adds entries by libexif's tag names that none of these
 * write, and `image-unique-id` gives each frame an ImageUniqueID of its own.
 *
 * The element registers two tags of its own: `exif-mux-serial` (a string,
 * written as EXIF BodySerialNumber) and `exif-mux-exposure-mode` (a uint,
 * written as EXIF ExposureMode: 0 auto, 1 manual, 2 auto bracket; it wins
 * over `capturing-exposure-mode`).
 *
 * Tags come from tag events and from the #GstTagSetter interface. Tag
 * events are serialized with the frames and are the way to change tags
 * while the pipeline runs. Call the #GstTagSetter functions before the
 * element goes to PAUSED, or, while it streams, hold the element's object
 * lock around them: the streaming thread reads the list under that lock.
 * Tags accumulate across streams until the application calls
 * gst_tag_setter_reset_tags(). The data-cache device of `channel` is
 * opened when the element is made, not when it starts.
 *
 * Values that belong to one frame go on that frame's buffer, raw or
 * encoded, in a #GstCustomMeta named "GstExifMuxFrameMeta" (registered
 * with no meta tags when the plugin loads, so that converters, encoders,
 * queues and tees copy it along): fields named as tags or as EXIF entries,
 * valued as tags and `extra-entries` take them, which win over every other
 * source for that frame. Bindings attach it through the `add-frame-meta`
 * action signal.
 *
 * Tags that EXIF cannot hold (keywords, title, rating, location names)
 * go into an XMP packet behind the EXIF block, made by GStreamer's tag
 * library; through the #GstTagXmpWriter interface an application chooses
 * its schemas and asks for XMP in every frame.
 *
 * A second, small JPEG encoder branch can feed the `thumbnail` request
 * pad: each frame then carries, in IFD1, the thumbnail of its own running
 * time, which it waits for at most `thumbnail-timeout`. When three frames in a
 * row have waited that long in vain, the branch counts as stalled: frames
 * pass at once, taking a thumbnail only if it is there already, until a
 * thumbnail arrives again (or a flush or a restart), and from then on
 * they wait as before. The debug log says so once at WARNING, and once at
 * INFO when frames wait again.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 videotestsrc num-buffers=5 ! jpegenc ! \
 *     taginject tags="device-model=\"X1\"" ! exifmux ! \
 *     multifilesink location=frame-%03d.jpg
 * gst-launch-1.0 videotestsrc num-buffers=5 ! video/x-raw,width=640,height=480 ! \
 *     tee name=t \
 *     t. ! queue ! jpegenc ! exifmux name=m ! multifilesink location=frame-%03d.jpg \
 *     t. ! queue ! videoscale ! video/x-raw,width=160,height=120 ! \
 *     jpegenc quality=75 ! m.thumbnail
 * ]|
 */
#include "gstexifmux.h"

#include "app1_segment.h"
#include "block_template.h"
#include "drop_reports.h"
#include "frame_shortcut.h"
#include "frame_sources.h"
#include "exif_frame.h"
#include "exif_sensor_data.h"
#include "extra_entries.h"
#include "jpeg_head.h"
#include "exif_thumbnail.h"
#include "old_block.h"
#include "tag_mapping.h"
#include "thumbnail_pad.h"
#include "thumbnail_queue.h"
#include "xmp_packet.h"

#include <gst/tag/xmpwriter.h>

GST_DEBUG_CATEGORY (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

enum {
  PROP_0,
  PROP_CHANNEL,
  PROP_GEOLOCATION_VALID_POS,
  PROP_GEOLOCATION_VALID_HEADING,
  PROP_CAPTURE_TIME_FROM_CLOCK,
  PROP_THUMBNAIL_TIMEOUT,
  PROP_EXTRA_ENTRIES,
  PROP_IMAGE_UNIQUE_ID,
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS ("image/jpeg"));
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS ("image/jpeg"));
static GstStaticPadTemplate thumbnail_template = GST_STATIC_PAD_TEMPLATE ("thumbnail",
    GST_PAD_SINK, GST_PAD_REQUEST, GST_STATIC_CAPS ("image/jpeg"));

static void gst_exif_mux_finalize (GObject *object);
static void gst_exif_mux_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec);
static void gst_exif_mux_get_property (GObject *object, guint prop_id,
    GValue *value, GParamSpec *pspec);
static gboolean gst_exif_mux_sink_event (GstPad *pad, GstObject *parent,
    GstEvent *event);
static GstFlowReturn gst_exif_mux_chain (GstPad *pad, GstObject *parent,
    GstBuffer *buffer);
static GstStateChangeReturn gst_exif_mux_change_state (GstElement *element,
    GstStateChange transition);
static GstBuffer *gst_exif_mux_add_frame_meta (GstExifMux *self, GstBuffer *buffer,
    GstStructure *values);

G_DEFINE_TYPE_WITH_CODE (GstExifMux, gst_exif_mux, GST_TYPE_ELEMENT,
    G_ADD_PRIVATE (GstExifMux)
    G_IMPLEMENT_INTERFACE (GST_TYPE_TAG_SETTER, NULL)
    G_IMPLEMENT_INTERFACE (GST_TYPE_TAG_XMP_WRITER, NULL)
    GST_DEBUG_CATEGORY_INIT (gst_exif_mux_debug, "exifmux", 0,
        "EXIF writer for JPEG frames"));

static void
gst_exif_mux_class_init (GstExifMuxClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = gst_exif_mux_set_property;
  gobject_class->get_property = gst_exif_mux_get_property;
  gobject_class->finalize = gst_exif_mux_finalize;

  gst_element_class_set_static_metadata (element_class, "Exif Mux",
      "Video/Formatter", "Adds exif data to JPEG image",
      "Camera Platform Team <camera-platform@example.com>");
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &thumbnail_template);
  element_class->request_new_pad = GST_DEBUG_FUNCPTR (gst_exif_mux_request_new_pad);
  element_class->release_pad = GST_DEBUG_FUNCPTR (gst_exif_mux_release_pad);
  element_class->change_state = GST_DEBUG_FUNCPTR (gst_exif_mux_change_state);

  /* The first three keep the words and flags they were published with;
   * they take a change while playing all the same. */
  /**
   * GstExifMux:channel:
   *
   * The sensor channel whose exposure the frames get from the data-cache
   * driver: exposure time, f-number and ISO, with the APEX values of the
   * first two. Channels 0 and 1 are read from /dev/datacache0, 2 from
   * /dev/datacache1. Setting it opens the new channel's device before
   * letting go of the old one. Any other number is kept and reads back as
   * set, but its frames get no exposure entries; the element warns once,
   * when it is set. May be changed while playing: the next frame uses it.
   */
  g_object_class_install_property (gobject_class, PROP_CHANNEL,
      g_param_spec_uint ("channel", "channel", "Video channel to stream from", 0,
          G_MAXUINT, 1, (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  /**
   * GstExifMux:geolocation-valid-pos:
   *
   * Whether the position in the geo-location tags can be trusted: only then
   * are GPS latitude, longitude, altitude, speed, track, horizontal
   * position error and the GPS time written. May be changed while playing.
   */
  g_object_class_install_property (gobject_class, PROP_GEOLOCATION_VALID_POS,
      g_param_spec_boolean ("geolocation-valid-pos", "Geolocation valid position",
          "Geolocation valid position", FALSE, G_PARAM_READWRITE));
  /**
   * GstExifMux:geolocation-valid-heading:
   *
   * Whether the geo-location-capture-direction tag can be trusted: only then
   * are GPSImgDirection and GPSDestBearing written. May be changed while
   * playing.
   */
  g_object_class_install_property (gobject_class, PROP_GEOLOCATION_VALID_HEADING,
      g_param_spec_boolean ("geolocation-valid-heading", "Geolocation valid heading",
          "Geolocation valid heading", FALSE, G_PARAM_READWRITE));
  /* The element's own: the next frame uses a change. */
  const auto flags = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS
      | GST_PARAM_MUTABLE_PLAYING);
  /**
   * GstExifMux:capture-time-from-clock:
   *
   * Date frames that carry no "timestamp/x-utc" reference timestamp from
   * their PTS on the pipeline clock, mapped to the system's real-time clock.
   * A frame's own reference timestamp always wins.
   */
  g_object_class_install_property (gobject_class, PROP_CAPTURE_TIME_FROM_CLOCK,
      g_param_spec_boolean ("capture-time-from-clock", "Capture time from clock",
          "Date frames without a timestamp/x-utc reference timestamp from their PTS "
          "on the pipeline clock, mapped to the system's real-time clock", FALSE,
          flags));
  /**
   * GstExifMux:thumbnail-timeout:
   *
   * How long, in nanoseconds, a frame waits for its thumbnail on the
   * `thumbnail` pad before it is written without one; 0: never wait.
   */
  g_object_class_install_property (gobject_class, PROP_THUMBNAIL_TIMEOUT,
      g_param_spec_uint64 ("thumbnail-timeout", "Thumbnail timeout",
          "Longest time a frame waits for its thumbnail on the thumbnail pad, in "
          "nanoseconds; a frame whose thumbnail is not there by then goes without. "
          "After 3 such frames in a row, frames stop waiting until a thumbnail arrives",
          0, G_MAXUINT64, ThumbnailQueue::kDefaultTimeout, flags));
  /**
   * GstExifMux:extra-entries:
   *
   * More EXIF entries for every frame: each field of the structure is an
   * EXIF tag name as libexif knows it, with its value. An entry the element
   * writes itself, or one a tag writes, is left out with a warning, as is a
   * name or value that does not convert.
   */
  g_object_class_install_property (gobject_class, PROP_EXTRA_ENTRIES,
      g_param_spec_boxed ("extra-entries", "Extra entries",
          "More EXIF entries for every frame, by libexif's tag names, such as "
          "\"e,LensModel=(string)\\\"Acme 4mm F2\\\",FocalLength=(double)4.0\". "
          "An entry the element writes itself, or one a tag writes, is left out "
          "with a warning, as is a name or value that does not convert",
          GST_TYPE_STRUCTURE, flags));
  /**
   * GstExifMux:image-unique-id:
   *
   * Give every frame an EXIF ImageUniqueID of 32 hexadecimal digits that no
   * other frame shares, of this element, another or another run.
   */
  g_object_class_install_property (gobject_class, PROP_IMAGE_UNIQUE_ID,
      g_param_spec_boolean ("image-unique-id", "Image unique ID",
          "Give every frame an EXIF ImageUniqueID of 32 hexadecimal digits that no "
          "other frame shares, of this element, another or another run",
          FALSE, flags));

  /**
   * GstExifMux::add-frame-meta:
   * @exifmux: the element
   * @buffer: (transfer none): a frame, raw or encoded
   * @values: the frame's values, named as the frame meta's fields are
   *
   * Sets @values in @buffer's "GstExifMuxFrameMeta", adding the meta where
   * there is none, for bindings in which a custom meta's structure is a
   * copy (PyGObject). A buffer that is not writable is left as it is, and a
   * copy of it (its memory shared) gets the values.
   *
   * Returns: (transfer full): the buffer that holds the values, to push in
   * the place of @buffer
   */
  g_signal_new_class_handler ("add-frame-meta", G_TYPE_FROM_CLASS (klass),
      (GSignalFlags) (G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
      G_CALLBACK (gst_exif_mux_add_frame_meta), nullptr, nullptr, nullptr, GST_TYPE_BUFFER, 2,
      GST_TYPE_BUFFER | G_SIGNAL_TYPE_STATIC_SCOPE, GST_TYPE_STRUCTURE);

  gst_tag_register (GST_EXIF_MUX_TAG_SERIAL, GST_TAG_FLAG_META, G_TYPE_STRING,
      "Serial", "Serial number of the device used to create the media", NULL);
  gst_tag_register (GST_EXIF_MUX_TAG_EXPOSURE_MODE, GST_TAG_FLAG_META, G_TYPE_UINT,
      "NORVEX capturing exposure mode", "The exposure mode used when capturing an image",
      NULL);
  tag_mapping_register_tags ();
}

static void
gst_exif_mux_init (GstExifMux *self)
{
  GstPad *sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_event_function (sinkpad, GST_DEBUG_FUNCPTR (gst_exif_mux_sink_event));
  gst_pad_set_chain_function (sinkpad, GST_DEBUG_FUNCPTR (gst_exif_mux_chain));
  GST_PAD_SET_PROXY_CAPS (sinkpad);
  gst_element_add_pad (GST_ELEMENT (self), sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  GST_PAD_SET_PROXY_CAPS (self->srcpad);
  gst_pad_set_query_function (self->srcpad, GST_DEBUG_FUNCPTR (gst_exif_mux_src_query));
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);

  GstExifMuxPrivate *priv =
      static_cast<GstExifMuxPrivate *> (gst_exif_mux_get_instance_private (self));
  self->priv = priv;
  priv->channel = 1;
  priv->geolocation_valid_pos = FALSE;
  priv->geolocation_valid_heading = FALSE;
  priv->capture_time_from_clock = FALSE;
  priv->image_unique_id = FALSE;
  priv->extra_entries = new ExtraEntries ();
  gst_segment_init (&priv->segment, GST_FORMAT_TIME);
  priv->timestamp_caps = gst_caps_new_empty_simple ("timestamp/x-utc");
  priv->tag_table = tag_mapping_new_index ();
  /* The tag setter's list is made now rather than by the first frame, so
   * that a streaming thread never grows the object's data list: GLib
   * guards that with a bit lock of its own, which ThreadSanitizer cannot
   * see. */
  gst_tag_setter_reset_tags (GST_TAG_SETTER (self));
  priv->block_template = new BlockTemplate ();
  priv->drop_reports = new DropReports ();
  priv->frame_shortcut = new FrameShortcut ();
  priv->thumbnail_pad = nullptr;
  priv->thumbnail_releasing = false;
  priv->thumbnails = new ThumbnailQueue (GST_OBJECT (self));
  priv->frame_meta_names = new FrameMetaNames ();
  priv->xmp = new XmpPacket ();
  XmpPacket::init_writer (self);

  priv->held_channel = priv->channel;
  priv->acquire_fault = {};
  priv->holds_channel = exif_sensor_data_acquire (priv->held_channel, &priv->acquire_fault);
  priv->channel_warning_pending = FALSE;
  priv->fault_epoch = 0;
  priv->device_report = {};
}

static void
gst_exif_mux_finalize (GObject *object)
{
  GstExifMux *self = GST_EXIF_MUX (object);

  /* Only the reference held, if any: a failed acquisition must not drop
   * another element's. */
  if (self->priv->holds_channel)
    exif_sensor_data_destroy (self->priv->held_channel);
  g_hash_table_unref (self->priv->tag_table);
  delete self->priv->frame_shortcut;
  delete self->priv->extra_entries;
  delete self->priv->block_template;
  delete self->priv->drop_reports;
  delete self->priv->thumbnails;
  delete self->priv->frame_meta_names;
  delete self->priv->xmp;
  gst_caps_unref (self->priv->timestamp_caps);

  G_OBJECT_CLASS (gst_exif_mux_parent_class)->finalize (object);
}

/* Moves the element's one reference to `channel`: the new one is acquired
 * before the old one is released, so a device that other elements share is
 * never closed under them. A channel that does not exist keeps the
 * reference held; its frames look nothing up. Called under the object
 * lock. */
static void
gst_exif_mux_switch_channel (GstExifMux *self, guint channel)
{
  GstExifMuxPrivate *priv = self->priv;
  if (channel > IMAGE_CHANNELS || (priv->holds_channel && channel == priv->held_channel)) {
    g_atomic_int_set ((gint *) &priv->channel, (gint) channel);
    return;
  }
  SensorFault fault = {};
  const gboolean taken = exif_sensor_data_acquire (channel, &fault);
  /* Frames from now on look up the new channel; one being built on the
   * old channel is serialised with its release by the channel's mutex. */
  g_atomic_int_set ((gint *) &priv->channel, (gint) channel);
  priv->acquire_fault = fault;
  /* A device of its own: its faults are said afresh. */
  g_atomic_int_inc (&priv->fault_epoch);
  if (priv->holds_channel)
    exif_sensor_data_destroy (priv->held_channel);
  priv->held_channel = channel;
  priv->holds_channel = taken;
  GST_DEBUG_OBJECT (self, "channel %u %s", channel, taken ? "acquired" : "not available");
}

/* A channel that does not exist is said once, when it is set: on the bus
 * and in the debug log then or, when the element has no bus yet (as
 * gst-launch sets properties), once it starts. The value is kept, and its
 * frames simply go without exposure. */
static void
gst_exif_mux_post_channel_warning (GstExifMux *self, guint channel)
{
  GST_ELEMENT_WARNING (self, RESOURCE, SETTINGS,
      ("Sensor channel %u does not exist: frames get no exposure entries", channel),
      ("channel must be 0, 1 or 2; %u was set", channel));
}

static void
gst_exif_mux_post_pending_warnings (GstExifMux *self)
{
  GST_OBJECT_LOCK (self);
  const gboolean pending = self->priv->channel_warning_pending;
  self->priv->channel_warning_pending = FALSE;
  const guint channel = self->priv->channel;
  GST_OBJECT_UNLOCK (self);
  if (pending && channel > IMAGE_CHANNELS)
    gst_exif_mux_post_channel_warning (self, channel);
}

static void
gst_exif_mux_set_property (GObject *object, guint prop_id, const GValue *value,
    GParamSpec *pspec)
{
  GstExifMux *self = GST_EXIF_MUX (object);
  GstExifMuxPrivate *priv = self->priv;

  /* Atomic stores: the streaming thread reads these without the lock. */
  bool latency_changed = false;
  bool warn_channel = false;
  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_CHANNEL: {
      const guint channel = g_value_get_uint (value);
      /* Once per value, not per frame and not when set again. */
      if (channel > IMAGE_CHANNELS && channel != priv->channel) {
        const gboolean has_bus = GST_ELEMENT_BUS (self) != nullptr;
        priv->channel_warning_pending = !has_bus;
        warn_channel = has_bus;
      }
      gst_exif_mux_switch_channel (self, channel);
      break;
    }
    case PROP_GEOLOCATION_VALID_POS:
      g_atomic_int_set (&priv->geolocation_valid_pos, g_value_get_boolean (value));
      break;
    case PROP_GEOLOCATION_VALID_HEADING:
      g_atomic_int_set (&priv->geolocation_valid_heading, g_value_get_boolean (value));
      break;
    case PROP_CAPTURE_TIME_FROM_CLOCK:
      g_atomic_int_set (&priv->capture_time_from_clock, g_value_get_boolean (value));
      break;
    case PROP_THUMBNAIL_TIMEOUT:
      priv->thumbnails->set_timeout (g_value_get_uint64 (value));
      latency_changed = true;
      break;
    case PROP_EXTRA_ENTRIES:
      priv->extra_entries->set (GST_OBJECT (self),
          static_cast<const GstStructure *> (g_value_get_boxed (value)));
      break;
    case PROP_IMAGE_UNIQUE_ID:
      g_atomic_int_set (&priv->image_unique_id, g_value_get_boolean (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
  /* Posting takes the object lock. */
  if (latency_changed)
    gst_exif_mux_thumbnail_latency_changed (self);
  if (warn_channel)
    gst_exif_mux_post_channel_warning (self, g_value_get_uint (value));
}

static void
gst_exif_mux_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  GstExifMux *self = GST_EXIF_MUX (object);
  GstExifMuxPrivate *priv = self->priv;

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_CHANNEL:
      g_value_set_uint (value, priv->channel);
      break;
    case PROP_GEOLOCATION_VALID_POS:
      g_value_set_boolean (value, priv->geolocation_valid_pos);
      break;
    case PROP_GEOLOCATION_VALID_HEADING:
      g_value_set_boolean (value, priv->geolocation_valid_heading);
      break;
    case PROP_CAPTURE_TIME_FROM_CLOCK:
      g_value_set_boolean (value, priv->capture_time_from_clock);
      break;
    case PROP_THUMBNAIL_TIMEOUT:
      g_value_set_uint64 (value, priv->thumbnails->timeout ());
      break;
    case PROP_EXTRA_ENTRIES:
      g_value_take_boxed (value, priv->extra_entries->structure ());
      break;
    case PROP_IMAGE_UNIQUE_ID:
      g_value_set_boolean (value, priv->image_unique_id);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

/* `list` less the tags that hold a value of another type than the tag's
 * own, as taginject's parsing can make them: no converter reads such a
 * value, and once merged it would make GStreamer complain at every later
 * merge of that tag. Less tags GStreamer does not know, too, which it
 * warns about when they are merged into tags already set. NULL when there
 * is nothing to drop. */
static GstTagList *
gst_exif_mux_drop_mistyped_tags (GstExifMux *self, const GstTagList *list)
{
  GstTagList *clean = nullptr;
  const gint n = gst_tag_list_n_tags (list);
  for (gint i = 0; i < n; i++) {
    const gchar *tag = gst_tag_list_nth_tag_name (list, i);
    const GType type = gst_tag_exists (tag) ? gst_tag_get_type (tag) : G_TYPE_INVALID;
    if (type == G_TYPE_INVALID) {
      if (self->priv->drop_reports->first (tag, DropCause::kUnknownTag))
        GST_WARNING_OBJECT (self, "%s left out: GStreamer knows no tag of that name", tag);
      if (!clean)
        clean = gst_tag_list_copy (list);
      gst_tag_list_remove_tag (clean, tag);
      continue;
    }
    const guint values = gst_tag_list_get_tag_size (list, tag);
    for (guint j = 0; j < values; j++) {
      const GValue *value = gst_tag_list_get_value_index (list, tag, j);
      if (G_VALUE_TYPE (value) == type)
        continue;
      tag_mapping_report_wrong_type (self, tag, value);
      if (!clean)
        clean = gst_tag_list_copy (list);
      gst_tag_list_remove_tag (clean, tag);
      break;
    }
  }
  return clean;
}

static gboolean
gst_exif_mux_sink_event (GstPad *pad, GstObject *parent, GstEvent *event)
{
  const GstEventType type = GST_EVENT_TYPE (event);
  if (GST_EVENT_TYPE (event) == GST_EVENT_TAG) {
    GstTagSetter *setter = GST_TAG_SETTER (parent);
    GstTagList *list;
    gst_event_parse_tag (event, &list);
    GST_DEBUG_OBJECT (parent, "merging tags %" GST_PTR_FORMAT, list);
    /* Only our copy is cleaned: the event goes downstream as it came. */
    g_autoptr (GstTagList) clean = gst_exif_mux_drop_mistyped_tags (GST_EXIF_MUX (parent), list);
    /* The lock that frames and applications hold while reading the list. */
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED =
        g_mutex_locker_new (GST_OBJECT_GET_LOCK (parent));
    gst_tag_setter_merge_tags (setter, clean ? clean : list,
        gst_tag_setter_get_tag_merge_mode (setter));
  } else if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
    gst_event_copy_segment (event, &GST_EXIF_MUX (parent)->priv->segment);
  } else if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP) {
    gst_segment_init (&GST_EXIF_MUX (parent)->priv->segment, GST_FORMAT_TIME);
  }
  const gboolean ret = gst_pad_event_default (pad, parent, event);
  /* Once it went downstream: a frame that a flush stops from waiting then
   * meets a flushing source pad. */
  gst_exif_mux_thumbnail_main_event (GST_EXIF_MUX (parent), type);
  return ret;
}

/* Who gave a string entry: its tag, or the extra-entries field. */
static std::string
gst_exif_mux_string_entry_source (ExifIfd ifd, ExifTag tag)
{
  const gchar *name = tag_mapping_string_tag (ifd, tag);
  return name ? name : std::string ("extra-entries: ") + exif_tag_get_name_in_ifd (tag, ifd);
}

/* Entries that did not fit the segment, said once per tag: one too large
 * for any block as such, one that fits alone with what the block held
 * beside it and all that went to make room. */
static void
gst_exif_mux_report_left_out (GstExifMux *self, const std::vector<LeftOutEntry> &entries)
{
  std::string dropped;
  for (const LeftOutEntry &e : entries) {
    g_autofree gchar *one = g_strdup_printf ("%s%s (%u bytes)", dropped.empty () ? "" : ", ",
        gst_exif_mux_string_entry_source (e.ifd, e.tag).c_str (), e.size);
    dropped += one;
  }
  for (const LeftOutEntry &e : entries) {
    const gchar *name = exif_tag_get_name_in_ifd (e.tag, e.ifd);
    const std::string who = gst_exif_mux_string_entry_source (e.ifd, e.tag);
    if (!self->priv->drop_reports->first (who.c_str (), DropCause::kTooLarge))
      continue;
    if (e.block_size - e.other_strings > kMaxExifBlock || e.largest_other_size == 0) {
      GST_WARNING_OBJECT (self, "%s left out: its %u-byte EXIF %s entry does not fit in "
          "the EXIF block, which holds %u bytes at most", who.c_str (), e.size, name,
          (unsigned) kMaxExifBlock);
      continue;
    }
    const unsigned more = e.other_strings - e.largest_other_size;
    g_autofree gchar *rest = more ? g_strdup_printf (" and %u bytes of other text", more)
                                  : g_strdup ("");
    const gchar *beside = tag_mapping_string_tag (e.largest_other_ifd, e.largest_other_tag);
    GST_WARNING_OBJECT (self, "%s left out: the EXIF block holds %u bytes at most and held "
        "%u with its %u-byte %s entry, beside the %u-byte %s entry of %s%s; left out to make "
        "room, largest first: %s", who.c_str (), (unsigned) kMaxExifBlock, e.block_size,
        e.size, name, e.largest_other_size,
        exif_tag_get_name_in_ifd (e.largest_other_tag, e.largest_other_ifd),
        beside ? beside : "extra-entries", rest, dropped.c_str ());
  }
}

/* The frame's EXIF payload, with what `old` holds beyond it; valid until
 * the next frame. NULL when it would not fit one segment with all of
 * `old`. */
static const guint8 *
gst_exif_mux_compose (GstExifMux *self, GstBuffer *buffer, const JpegHead &head,
    const ExifData *old, gint64 arrival, GstBuffer **thumbnail, gboolean *asked,
    gsize *size)
{
  GstExifMuxPrivate *priv = self->priv;
  const unsigned failures = exif_mux_allocation_failures ();
  /* Which source gives which value, for this frame. */
  const FrameSources sources (self, buffer);
  FrameValues frame;
  exif_mux_frame_values (self, buffer, sources, &frame);
  priv->xmp->frame_dated (frame.holds (EXIF_IFD_0, EXIF_TAG_DATE_TIME));
  /* Taken after the frame's own entries, which the thumbnail's wait
   * overlaps, and once per frame. A fresh thumbnail wins over one carried
   * over. */
  if (!*asked) {
    *thumbnail = gst_exif_mux_thumbnail_for (self, buffer, arrival);
    *asked = TRUE;
  }
  /* The thumbnail, with its IFD1, is the frame's own too. */
  const ThumbnailBytes frame_thumbnail (*thumbnail);
  /* Only the frame's own entries changed: the last block with them written
   * in. Otherwise libexif makes a new one. */
  if (!old) {
    const guint64 located = priv->frame_shortcut->location_patches ();
    if (const guint8 *payload = priv->frame_shortcut->patch (self, head, sources, frame,
            frame_thumbnail, priv->block_template, size)) {
      if (priv->frame_shortcut->location_patches () != located)
        priv->xmp->tags_moved (self, sources);
      return payload;
    }
  }

  bool all_added;
  TagStageInputs seen;
  ExifDataPtr exif = exif_mux_compose_frame_from (self, head, sources, frame, &all_added,
      &seen);
  priv->xmp->tags_changed (&seen);
  if (exif && old)
    exif_mux_carry_over (exif.get (), old, exif_mux_mandatory_entries ().get ());
  ThumbnailLoan loan (exif.get (), *thumbnail);
  if (exif && old) {
    /* Making it fit one segment would cost part of the old block (its
     * thumbnail or strings go first): then the old block stays. */
    SavedBlock whole;
    whole.save (exif.get ());
    if (whole.size > kMaxExifBlock) {
      priv->frame_shortcut->forget ();
      return nullptr;
    }
  }
  const guint8 *payload = priv->block_template->serialise (exif.get (), size);
  /* A block the shortcut repeats left out what this one did. */
  gst_exif_mux_report_left_out (self, priv->block_template->left_out ());
  /* A block that lost entries to a failed allocation is no model. */
  if (!old && all_added && exif_mux_allocation_failures () == failures)
    priv->frame_shortcut->remember (self, head, frame, frame_thumbnail, &seen,
        *priv->block_template);
  else
    priv->frame_shortcut->forget ();
  return payload;
}

/* The frame's XMP segment, right behind the EXIF one, in the place of
 * the frame's own when it has one; NULL: none, and the frame's own, if
 * any, stays where it is. A frame keeps one packet: further ones go
 * either way, unread. */
static const guint8 *
gst_exif_mux_xmp_segment (GstExifMux *self, GstBuffer *buffer, const JpegHead &head,
    HeadExtra *extra)
{
  if (head.xmp_offset < 0)
    return self->priv->xmp->segment (self, nullptr, &extra->size);
  std::vector<guint8> old (head.xmp_length - 4 - kXmpIdSize);
  gst_buffer_extract (buffer, (gsize) head.xmp_offset + 4 + kXmpIdSize, old.data (),
      old.size ());
  const guint8 *segment = self->priv->xmp->segment (self, &old, &extra->size);
  if (segment)
    extra->drops.emplace_back ((gsize) head.xmp_offset, head.xmp_length);
  if (!head.xmp_more.empty ()) {
    extra->drops.insert (extra->drops.end (), head.xmp_more.begin (), head.xmp_more.end ());
    if (self->priv->drop_reports->first ("XMP packet", DropCause::kXmpExtraPacket))
      GST_WARNING_OBJECT (self, "%" G_GSIZE_FORMAT " more XMP packet%s of the frame "
          "dropped unread: a frame keeps one, %s", head.xmp_more.size (),
          head.xmp_more.size () == 1 ? "" : "s",
          segment ? "the element's, with what the first one held"
                  : "the first one, as it was");
  }
  return segment;
}

static GstFlowReturn
gst_exif_mux_chain (GstPad *, GstObject *parent, GstBuffer *buffer)
{
  /* The sink pad's parent is the element: no checked cast per frame. */
  GstExifMux *self = reinterpret_cast<GstExifMux *> (parent);
  const gint64 arrival = g_get_monotonic_time ();

  const JpegHead head = exif_mux_read_jpeg_head (buffer);
  const gssize offset = head.insert_offset;
  if (offset < 0) {
    GST_DEBUG_OBJECT (self, "no JPEG head in %" GST_PTR_FORMAT ", passing it on", buffer);
    return gst_pad_push (self->srcpad, buffer);
  }

  /* An EXIF block that the frame carries already: ours takes its place and
   * keeps what it held. One that cannot be read stays as it is. */
  ExifDataPtr old;
  if (head.exif_offset >= 0) {
    const char *why = nullptr;
    old = exif_mux_read_old_block (buffer, (gsize) head.exif_offset, head.exif_length, &why);
    if (!old)
      GST_DEBUG_OBJECT (self, "EXIF block at offset %" G_GSSIZE_FORMAT " left in place: %s",
          head.exif_offset, why);
  } else if (head.exif_fault) {
    GST_DEBUG_OBJECT (self, "EXIF block left in place: %s", head.exif_fault);
  }

  gsize size;
  g_autoptr (GstBuffer) thumbnail = nullptr;
  gboolean asked = FALSE;
  const guint8 *payload = gst_exif_mux_compose (self, buffer, head, old.get (), arrival,
      &thumbnail, &asked, &size);
  if (old && (!payload || size == 0)) {
    GST_DEBUG_OBJECT (self, "no room for all of the old block: it stays in place");
    old.reset ();
    payload = gst_exif_mux_compose (self, buffer, head, nullptr, arrival, &thumbnail,
        &asked, &size);
  }
  const gsize at = old ? (gsize) head.exif_offset : (gsize) offset;
  GST_LOG_OBJECT (self, "inserting %" G_GSIZE_FORMAT "-byte EXIF block at offset %"
      G_GSIZE_FORMAT "%s", size, at, old ? ", in the old one's place" : "");
  HeadExtra xmp;
  xmp.segment = gst_exif_mux_xmp_segment (self, buffer, head, &xmp);
  buffer = exif_mux_splice_with (buffer, at, old ? head.exif_length : 0, payload, size, xmp);
  return gst_pad_push (self->srcpad, buffer);
}

static GstStateChangeReturn
gst_exif_mux_change_state (GstElement *element, GstStateChange transition)
{
  ThumbnailQueue *thumbnails = GST_EXIF_MUX (element)->priv->thumbnails;
  if (transition == GST_STATE_CHANGE_NULL_TO_READY
      || transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_exif_mux_post_pending_warnings (GST_EXIF_MUX (element));
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    thumbnails->start ();
  /* Before the pads are deactivated: that takes the stream locks, which
   * chain functions waiting for thumbnails or for room hold. */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    thumbnails->stop ();
    /* A restart says a fault that persists once more, and what is left
     * out. */
    g_atomic_int_inc (&GST_EXIF_MUX (element)->priv->fault_epoch);
    GST_EXIF_MUX (element)->priv->drop_reports->reset ();
  }
  return GST_ELEMENT_CLASS (gst_exif_mux_parent_class)->change_state (element, transition);
}

/* The "add-frame-meta" action signal: a reference to `buffer` with the
 * values in its frame meta when it is writable, else to a copy of it (its
 * memory shared) with them. A binding's value holds a reference of its
 * own, so that a buffer that reaches the handler from Python is never
 * writable. */
static GstBuffer *
gst_exif_mux_add_frame_meta (GstExifMux *, GstBuffer *buffer, GstStructure *values)
{
  g_return_val_if_fail (GST_IS_BUFFER (buffer), nullptr);
  g_return_val_if_fail (values != nullptr, nullptr);
  if (gst_buffer_is_writable (buffer)) {
    exif_mux_frame_meta_attach (buffer, values);
    return gst_buffer_ref (buffer);
  }
  GstBuffer *copy = gst_buffer_copy (buffer);
  exif_mux_frame_meta_attach (copy, values);
  return copy;
}

GST_ELEMENT_REGISTER_DEFINE (exifmux, "exifmux", GST_RANK_NONE, GST_TYPE_EXIF_MUX);
