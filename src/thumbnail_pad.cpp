/* exifmux: the `thumbnail` request pad, feeding the thumbnail queue. The
 * threading model is described with the queue, in thumbnail_queue.h. */
#include "thumbnail_pad.h"

#include "thumbnail_queue.h"

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

ThumbnailQueue &
queue_of (GstObject *parent)
{
  return *GST_EXIF_MUX (parent)->priv->thumbnails;
}

GstFlowReturn
thumbnail_chain (GstPad *, GstObject *parent, GstBuffer *buffer)
{
  return queue_of (parent).push (buffer);
}

/* The thumbnail stream ends here: none of its events goes downstream.
 * Caps other than the template's are refused before they get here. */
gboolean
thumbnail_event (GstPad *, GstObject *parent, GstEvent *event)
{
  ThumbnailQueue &queue = queue_of (parent);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      queue.thumbnail_segment (*segment);
      break;
    }
    case GST_EVENT_GAP: {
      GstClockTime timestamp, duration;
      gst_event_parse_gap (event, &timestamp, &duration);
      queue.thumbnail_gap (timestamp, duration);
      break;
    }
    case GST_EVENT_FLUSH_START:
      queue.thumbnail_flush (true);
      break;
    case GST_EVENT_FLUSH_STOP:
      queue.thumbnail_flush (false);
      break;
    case GST_EVENT_EOS:
      queue.thumbnail_eos ();
      break;
    default:
      break;
  }
  gst_event_unref (event);
  return TRUE;
}

/* The thumbnail stream's queries end here too: the main source pad's
 * peer is not the thumbnail branch's to ask, least of all a serialized
 * query from the branch's thread. */
gboolean
thumbnail_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_CAPS: {
      GstCaps *filter;
      gst_query_parse_caps (query, &filter);
      g_autoptr (GstCaps) templ = gst_pad_get_pad_template_caps (pad);
      g_autoptr (GstCaps) caps = filter
          ? gst_caps_intersect_full (filter, templ, GST_CAPS_INTERSECT_FIRST)
          : gst_caps_ref (templ);
      gst_query_set_caps_result (query, caps);
      return TRUE;
    }
    case GST_QUERY_ACCEPT_CAPS: {
      GstCaps *caps;
      gst_query_parse_accept_caps (query, &caps);
      g_autoptr (GstCaps) templ = gst_pad_get_pad_template_caps (pad);
      gst_query_set_accept_caps_result (query, gst_caps_is_subset (caps, templ));
      return TRUE;
    }
    case GST_QUERY_DRAIN:
      /* Drained once every thumbnail held went to its frame. */
      return queue_of (parent).drain ();
    default:
      return FALSE;
  }
}

/* Frames wait only while a branch can deliver: the pad is there and
 * linked. Asked outside the queue's lock, which pad locks never nest in. */
bool
thumbnail_pad_linked (GstExifMux *self)
{
  GST_OBJECT_LOCK (self);
  GstPad *pad = self->priv->thumbnail_pad
      ? GST_PAD (gst_object_ref (self->priv->thumbnail_pad)) : nullptr;
  GST_OBJECT_UNLOCK (self);
  if (!pad)
    return false;
  const bool linked = gst_pad_is_linked (pad);
  gst_object_unref (pad);
  return linked;
}

}  // namespace

GstPad *
gst_exif_mux_request_new_pad (GstElement *element, GstPadTemplate *templ,
    const gchar *name, const GstCaps *)
{
  GstExifMux *self = GST_EXIF_MUX (element);
  if (name && !g_str_equal (name, "thumbnail")) {
    GST_DEBUG_OBJECT (self, "no request pad named %s", name);
    return nullptr;
  }

  GstPad *pad = gst_pad_new_from_template (templ, "thumbnail");
  gst_pad_set_chain_function (pad, GST_DEBUG_FUNCPTR (thumbnail_chain));
  gst_pad_set_event_function (pad, GST_DEBUG_FUNCPTR (thumbnail_event));
  gst_pad_set_query_function (pad, GST_DEBUG_FUNCPTR (thumbnail_query));
  GST_PAD_SET_ACCEPT_TEMPLATE (pad);

  /* Until a release is over, the released pad still holds the name, and
   * its branch may still reach the queue. The queue follows the pointer
   * under the same lock, so a release never detaches a newer pad. */
  GST_OBJECT_LOCK (self);
  const bool taken = self->priv->thumbnail_pad != nullptr || self->priv->thumbnail_releasing;
  if (!taken) {
    self->priv->thumbnail_pad = pad;
    self->priv->thumbnails->attach ();
  }
  GST_OBJECT_UNLOCK (self);
  if (taken) {
    GST_DEBUG_OBJECT (self, "there is a thumbnail pad already");
    gst_object_unref (gst_object_ref_sink (pad));
    return nullptr;
  }
  gst_element_add_pad (element, pad);
  gst_exif_mux_thumbnail_latency_changed (self);
  return pad;
}

void
gst_exif_mux_release_pad (GstElement *element, GstPad *pad)
{
  GstExifMux *self = GST_EXIF_MUX (element);
  /* Cleared first, under the lock that the main streaming thread takes
   * its reference under: once the pad is removed, its last reference may
   * go with it. */
  GST_OBJECT_LOCK (self);
  const bool ours = self->priv->thumbnail_pad == pad;
  if (ours) {
    self->priv->thumbnail_pad = nullptr;
    self->priv->thumbnail_releasing = true;
    /* Wakes a chain function waiting for room, so that deactivating the
     * pad, which takes its stream lock, does not wait for it. */
    self->priv->thumbnails->detach ();
  }
  GST_OBJECT_UNLOCK (self);
  if (!ours)
    return;

  gst_pad_set_active (pad, FALSE);
  gst_element_remove_pad (element, pad);
  GST_OBJECT_LOCK (self);
  self->priv->thumbnail_releasing = false;
  GST_OBJECT_UNLOCK (self);
  gst_exif_mux_thumbnail_latency_changed (self);
}

gboolean
gst_exif_mux_src_query (GstPad *pad, GstObject *parent, GstQuery *query)
{
  if (GST_QUERY_TYPE (query) != GST_QUERY_LATENCY)
    return gst_pad_query_default (pad, parent, query);
  if (!gst_pad_query_default (pad, parent, query))
    return FALSE;
  const GstClockTime wait =
      thumbnail_pad_linked (GST_EXIF_MUX (parent)) ? queue_of (parent).timeout () : 0;
  if (wait) {
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency (query, &live, &min, &max);
    /* Saturated: the largest bound is the largest valid time as the
     * minimum, and no maximum. */
    constexpr GstClockTime kLongest = GST_CLOCK_TIME_NONE - 1;
    min = wait > kLongest - min ? kLongest : min + wait;
    if (GST_CLOCK_TIME_IS_VALID (max))
      max = wait > kLongest - max ? GST_CLOCK_TIME_NONE : max + wait;
    gst_query_set_latency (query, live, min, max);
  }
  return TRUE;
}

void
gst_exif_mux_thumbnail_latency_changed (GstExifMux *self)
{
  gst_element_post_message (GST_ELEMENT (self), gst_message_new_latency (GST_OBJECT (self)));
}

void
gst_exif_mux_thumbnail_main_event (GstExifMux *self, GstEventType type)
{
  ThumbnailQueue &queue = *self->priv->thumbnails;
  switch (type) {
    case GST_EVENT_FLUSH_START:
      queue.main_flush (true);
      break;
    case GST_EVENT_FLUSH_STOP:
      queue.main_flush (false);
      break;
    case GST_EVENT_EOS:
      queue.main_eos ();
      break;
    default:
      break;
  }
}

GstBuffer *
gst_exif_mux_thumbnail_for (GstExifMux *self, GstBuffer *frame, gint64 arrival)
{
  /* Matched in running time, each pad on its own segment. */
  const GstSegment &segment = self->priv->segment;
  const GstClockTime pts = GST_BUFFER_PTS (frame);
  const GstClockTime time = segment.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (pts)
      ? gst_segment_to_running_time (&segment, GST_FORMAT_TIME, pts) : GST_CLOCK_TIME_NONE;
  return self->priv->thumbnails->take (time, arrival, thumbnail_pad_linked (self));
}
