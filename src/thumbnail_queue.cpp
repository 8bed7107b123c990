/* exifmux: thumbnails waiting for their frames, matched by running time. */
#include "thumbnail_queue.h"

#include <algorithm>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

ThumbnailQueue::ThumbnailQueue (GstObject *owner) : owner_ (owner)
{
  g_mutex_init (&lock_);
  g_cond_init (&changed_);
  gst_segment_init (&segment_, GST_FORMAT_TIME);
}

ThumbnailQueue::~ThumbnailQueue ()
{
  // No lock is taken here: no thread may still be inside push() or take(), since the mutex and
  // condition are about to be destroyed.
  clear ();
  g_cond_clear (&changed_);
  g_mutex_clear (&lock_);
}

void
ThumbnailQueue::clear ()
{
  for (const Waiting &w : queue_)
    gst_buffer_unref (w.buffer);
  queue_.clear ();
}

void
ThumbnailQueue::restart_times ()
{
  done_time_ = GST_CLOCK_TIME_NONE;
  gap_end_ = GST_CLOCK_TIME_NONE;
}

GstClockTime
ThumbnailQueue::running_time (GstClockTime time) const
{
  if (segment_.format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID (time))
    return GST_CLOCK_TIME_NONE;
  return gst_segment_to_running_time (&segment_, GST_FORMAT_TIME, time);
}

bool
ThumbnailQueue::can_wait () const
{
  return attached_ && running_ && !thumbnail_flushing_ && !thumbnail_eos_
      && !main_flushing_ && !main_eos_;
}

GstFlowReturn
ThumbnailQueue::refusal () const
{
  // Tested before EOS, so a branch that is both flushing and at EOS gets FLUSHING.
  if (!attached_ || !running_ || thumbnail_flushing_)
    return GST_FLOW_FLUSHING;
  /* Not an EOS on the main pad that a flush is undoing: after a seek the
   * thumbnails of the new segment may come before the main pad's
   * flush-stop does, and an EOS would stop their branch for good. */
  if (thumbnail_eos_ || (main_eos_ && !main_flushing_))
    return GST_FLOW_EOS;
  return GST_FLOW_OK;
}

GstFlowReturn
ThumbnailQueue::push (GstBuffer *thumbnail)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  const GstClockTime pts = GST_BUFFER_PTS (thumbnail);
  const GstClockTime time = running_time (pts);
  /* The branch feeds again, if only too late for this one's frame. */
  if (refusal () == GST_FLOW_OK && GST_CLOCK_TIME_IS_VALID (time))
    rearm ("a thumbnail arrived");

  /* Full of thumbnails that no frame has asked for yet: the branch waits
   * until a frame makes room, however long the main path is held. While
   * the main pad is flushing no frame will. */
  while (refusal () == GST_FLOW_OK && !main_flushing_ && queue_.size () >= kCapacity)
    g_cond_wait (&changed_, &lock_);

  GstFlowReturn ret = refusal ();
  const char *why = nullptr;
  if (ret != GST_FLOW_OK)
    why = "the pad is not streaming";
  else if (!GST_CLOCK_TIME_IS_VALID (pts))
    why = "it has no PTS";
  else if (!GST_CLOCK_TIME_IS_VALID (time))
    why = "it is outside its segment";
  else if (GST_CLOCK_TIME_IS_VALID (done_time_) && time <= done_time_)
    why = "its frame is already written";
  else if (queue_.size () >= kCapacity)
    why = "the main pad is flushing";

  auto at = std::lower_bound (queue_.begin (), queue_.end (), time,
      [] (const Waiting &w, GstClockTime t) { return w.time < t; });
  if (!why && at != queue_.end () && at->time == time)
    why = "there is one for that time already";

  if (why) {
    GST_LOG_OBJECT (owner_, "dropping thumbnail %" GST_TIME_FORMAT ": %s",
        GST_TIME_ARGS (pts), why);
    gst_buffer_unref (thumbnail);
    return ret;
  }
  queue_.insert (at, Waiting { time, thumbnail });
  g_cond_broadcast (&changed_);
  return GST_FLOW_OK;
}

void
ThumbnailQueue::thumbnail_segment (const GstSegment &segment)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  gst_segment_copy_into (&segment, &segment_);
}

void
ThumbnailQueue::thumbnail_gap (GstClockTime timestamp, GstClockTime duration)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  if (refusal () != GST_FLOW_OK || segment_.format != GST_FORMAT_TIME
      || !GST_CLOCK_TIME_IS_VALID (timestamp))
    return;
  const GstClockTime stop = GST_CLOCK_TIME_IS_VALID (duration) ? timestamp + duration
      : GST_CLOCK_TIME_NONE;
  guint64 start_in, stop_in;
  if (!gst_segment_clip (&segment_, GST_FORMAT_TIME, timestamp, stop, &start_in, &stop_in))
    return;
  /* In running time, whatever the rate's sign; without a duration the
   * GAP covers its own instant. */
  GstClockTime a = running_time (start_in);
  GstClockTime b = GST_CLOCK_TIME_IS_VALID (stop_in) ? running_time (stop_in) : a;
  if (!GST_CLOCK_TIME_IS_VALID (a) || !GST_CLOCK_TIME_IS_VALID (b))
    return;
  const GstClockTime end = a == b ? a + 1 : std::max (a, b);
  rearm ("a gap arrived");
  if (!GST_CLOCK_TIME_IS_VALID (gap_end_) || end > gap_end_)
    gap_end_ = end;
  GST_LOG_OBJECT (owner_, "no thumbnails before %" GST_TIME_FORMAT " (running time)",
      GST_TIME_ARGS (gap_end_));
  g_cond_broadcast (&changed_);
}

bool
ThumbnailQueue::drain ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  while (refusal () == GST_FLOW_OK && !main_flushing_ && !queue_.empty ())
    g_cond_wait (&changed_, &lock_);
  /* A flush on the main pad alone ends the wait but keeps the thumbnails
   * for its new segment: not drained. */
  return refusal () != GST_FLOW_FLUSHING && queue_.empty ();
}

GstBuffer *
ThumbnailQueue::take (GstClockTime time, gint64 arrival, bool may_wait)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  if (!attached_ || !GST_CLOCK_TIME_IS_VALID (time))
    return nullptr;

  /* A bound of 0 is no wait at all; a silent branch is not waited for. */
  may_wait = may_wait && timeout_ > 0 && misses_ < kStallMisses;
  const gint64 deadline = arrival + (gint64) GST_TIME_AS_USECONDS (timeout_);
  GstBuffer *match = nullptr;
  bool timed_out = false;
  for (;;) {
    while (!queue_.empty () && queue_.front ().time < time) {
      GST_LOG_OBJECT (owner_, "dropping thumbnail %" GST_TIME_FORMAT ", older than frame %"
          GST_TIME_FORMAT " (running times)", GST_TIME_ARGS (queue_.front ().time),
          GST_TIME_ARGS (time));
      gst_buffer_unref (queue_.front ().buffer);
      queue_.pop_front ();
      g_cond_broadcast (&changed_);
    }
    /* A newer one first means that this frame's will not come. */
    if (!queue_.empty ()) {
      if (queue_.front ().time == time) {
        match = queue_.front ().buffer;
        queue_.pop_front ();
        g_cond_broadcast (&changed_);
      }
      break;
    }
    /* Nor will it once a GAP went past its time. */
    if (GST_CLOCK_TIME_IS_VALID (gap_end_) && time < gap_end_) {
      GST_LOG_OBJECT (owner_, "frame %" GST_TIME_FORMAT " (running time) is in a gap of "
          "the thumbnail pad", GST_TIME_ARGS (time));
      break;
    }
    /* After a timeout the queue gets one more look, then that is all. */
    if (timed_out || !may_wait || !can_wait ())
      break;
    timed_out = !g_cond_wait_until (&changed_, &lock_, deadline);
  }
  if (timed_out && !match) {
    GST_DEBUG_OBJECT (owner_, "no thumbnail for frame %" GST_TIME_FORMAT " within %"
        GST_TIME_FORMAT, GST_TIME_ARGS (time), GST_TIME_ARGS (timeout_));
    if (++misses_ == kStallMisses)
      GST_WARNING_OBJECT (owner_, "no thumbnail for %u frames in a row: frames no longer "
          "wait for thumbnails, until one arrives", kStallMisses);
  }
  done_time_ = time;
  return match;
}

void
ThumbnailQueue::rearm (const char *why)
{
  if (misses_ >= kStallMisses)
    GST_INFO_OBJECT (owner_, "%s: frames wait for their thumbnails again", why);
  misses_ = 0;
}

void
ThumbnailQueue::attach ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  attached_ = true;
  thumbnail_flushing_ = thumbnail_eos_ = false;
  gst_segment_init (&segment_, GST_FORMAT_TIME);
  gap_end_ = GST_CLOCK_TIME_NONE;
  rearm ("a new thumbnail pad");
}

void
ThumbnailQueue::detach ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  attached_ = false;
  clear ();
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::thumbnail_flush (bool flushing)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  thumbnail_flushing_ = flushing;
  thumbnail_eos_ = false;
  /* A seek flushes both pads, this one often first: what comes after
   * starts the times over. */
  if (!flushing) {
    gst_segment_init (&segment_, GST_FORMAT_TIME);
    restart_times ();
    rearm ("the thumbnail pad was flushed");
  }
  clear ();
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::thumbnail_eos ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  // The queue is kept: take() looks there before asking can_wait(), so later frames still get
  // thumbnails that arrived before the EOS.
  thumbnail_eos_ = true;
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::main_flush (bool flushing)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  main_flushing_ = flushing;
  if (!flushing) {
    main_eos_ = false;
    restart_times ();
    rearm ("the main pad was flushed");
  }
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::main_eos ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  main_eos_ = true;
  clear ();
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::start ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  running_ = true;
  thumbnail_flushing_ = thumbnail_eos_ = main_flushing_ = main_eos_ = false;
  /* The pads lost their sticky events: a new SEGMENT comes. */
  gst_segment_init (&segment_, GST_FORMAT_TIME);
  restart_times ();
  rearm ("streaming again");
  clear ();
}

void
ThumbnailQueue::stop ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  running_ = false;
  clear ();
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::set_timeout (GstClockTime timeout)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  // A take() already waiting keeps its deadline; the new value counts from the next call.
  timeout_ = timeout;
}

GstClockTime
ThumbnailQueue::timeout ()
{
  // take() holds this non-recursive lock and so must read timeout_ directly; calling timeout()
  // there would deadlock.
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  return timeout_;
}
