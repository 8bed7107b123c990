/* exifmux: thumbnails from the second sink pad, waiting for their frames.
 *
 * Threading model. Two streaming threads meet here, under one mutex:
 *
 * - The thumbnail pad's thread calls push(). It keeps thumbnails sorted by
 *   running time, on the thumbnail pad's own segment, at most kCapacity of
 *   them. When they are all waiting for frames it waits for room for as
 *   long as that takes: the branch is held back, as a muxer holds back
 *   the pad that runs ahead, so that a paused sink on the main path loses
 *   no thumbnails. Only a frame (taking one or dropping older ones), a
 *   flush, an EOS, a stop or the pad's release ends that wait; no clock
 *   does. A DRAIN query waits the same way until every thumbnail it holds
 *   went to its frame or was dropped.
 * - The main pad's thread calls take() for every frame, with the frame's
 *   running time on the main pad's segment. It drops the thumbnails older
 *   than the frame, takes the one of the frame's running time, and while
 *   none is there yet (and none newer either, and no GAP on the thumbnail
 *   pad said the branch is past that time) it waits until the frame's
 *   deadline: its arrival plus the `thumbnail-timeout` property.
 *
 * A branch that is linked but silent (a valve closed, a leaky queue
 * starved, an upstream stopped without EOS) would cost every frame that
 * whole wait. So after kStallMisses frames in a row waited in vain, with
 * no thumbnail or GAP arriving in between, take() stops waiting and only
 * takes what is there already; the next thumbnail or GAP that the pad
 * sees, even one too late for its frame, makes frames wait again. A
 * branch that is late but still feeding never trips this: each arrival
 * starts the count over. The count also starts over, and a stall ends,
 * where a stream does: at the end of a flush on either pad, in start()
 * and in attach().
 *
 * Neither wait outlives the reason for it. Each of these ends both and
 * makes the next calls return at once, until it is undone; an EOS ends
 * only the other pad's wait, since the pad's own EOS comes behind its
 * waiting chain function or DRAIN, under the pad's stream lock:
 *   thumbnail pad released              detach()
 *   flush on the thumbnail pad          thumbnail_flush()  (queue cleared)
 *   EOS on the thumbnail pad            thumbnail_eos()    (main stops waiting)
 *   flush on the main pad               main_flush()
 *   EOS on the main pad                 main_eos()         (queue cleared)
 *   PAUSED to READY                     stop()             (queue cleared)
 * The element calls stop() before its pads are deactivated: deactivation
 * takes each pad's stream lock, which a waiting chain function holds.
 * PLAYING to PAUSED ends neither wait: a frame held by a paused sink
 * comes later, and its thumbnail waits for it.
 *
 * Nothing here calls out of the queue while holding the mutex, except
 * releasing buffers, so it nests under any lock of the caller's. */
#pragma once

#include <gst/gst.h>

#include <deque>

class ThumbnailQueue {
 public:
  static constexpr gsize kCapacity = 4;
  static constexpr GstClockTime kDefaultTimeout = GST_SECOND / 30;
  /* Frames in a row that waited in vain before frames stop waiting. */
  static constexpr guint kStallMisses = 3;

  explicit ThumbnailQueue (GstObject *owner);
  ~ThumbnailQueue ();
  ThumbnailQueue (const ThumbnailQueue &) = delete;
  ThumbnailQueue &operator= (const ThumbnailQueue &) = delete;

  /* The thumbnail pad's side. push() takes the buffer over. */
  GstFlowReturn push (GstBuffer *thumbnail);
  void attach ();
  void detach ();
  /* The pad's SEGMENT, which its thumbnails' and GAPs' times are on. */
  void thumbnail_segment (const GstSegment &segment);
  /* A GAP: the branch brings no thumbnail up to its end. */
  void thumbnail_gap (GstClockTime timestamp, GstClockTime duration);
  /* Waits until every thumbnail held went to its frame or was dropped;
   * false when a flush or a stop ended the wait first. */
  bool drain ();
  void thumbnail_flush (bool flushing);
  void thumbnail_eos ();

  /* The main pad's side: the thumbnail for a frame of running time
   * `running_time` that arrived at `arrival` (monotonic microseconds), or
   * NULL. It waits only when `may_wait`: the pad is linked, so a
   * thumbnail can come. */
  GstBuffer *take (GstClockTime running_time, gint64 arrival, bool may_wait);
  void main_flush (bool flushing);
  void main_eos ();

  /* The element's state: running from READY to PAUSED on. */
  void start ();
  void stop ();

  void set_timeout (GstClockTime timeout);
  GstClockTime timeout ();

 private:
  /* Whether the main path may wait for a thumbnail at all. */
  bool can_wait () const;
  /* Whether push() can accept anything; the flow return when not. */
  GstFlowReturn refusal () const;
  void clear ();
  /* Frames wait again, if they had stopped; `why` for the log. */
  void rearm (const char *why);
  /* What a new stream on either pad starts over with. */
  void restart_times ();
  /* `time` on the thumbnail pad's segment as a running time, or NONE. */
  GstClockTime running_time (GstClockTime time) const;

  struct Waiting {
    GstClockTime time;  /* running time */
    GstBuffer *buffer;
  };

  GstObject *owner_;  /* for the debug log; not a reference */
  GMutex lock_;
  GCond changed_;
  std::deque<Waiting> queue_;  /* ascending running time */
  GstSegment segment_;  /* the thumbnail pad's */
  GstClockTime timeout_ = kDefaultTimeout;
  /* The last frame that took or gave up its thumbnail: anything up to
   * its running time is of no use any more. */
  GstClockTime done_time_ = GST_CLOCK_TIME_NONE;
  /* GAPs on the thumbnail pad reached this running time: a frame before
   * it whose thumbnail is not here has none coming. */
  GstClockTime gap_end_ = GST_CLOCK_TIME_NONE;
  bool attached_ = false;
  bool running_ = false;
  bool thumbnail_flushing_ = false;
  bool thumbnail_eos_ = false;
  bool main_flushing_ = false;
  bool main_eos_ = false;
  /* Frames in a row that waited their whole bound for nothing, since the
   * last thumbnail arrived; at kStallMisses, frames no longer wait. */
  guint misses_ = 0;
};
