/* exifmux: thumbnails waiting for their frames, matched by PTS. */
#include "thumbnail_queue.h"

#include <algorithm>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

ThumbnailQueue::ThumbnailQueue (GstObject *owner) : owner_ (owner)
{
  g_mutex_init (&lock_);
  g_cond_init (&changed_);
}

ThumbnailQueue::~ThumbnailQueue ()
{
  clear ();
  g_cond_clear (&changed_);
  g_mutex_clear (&lock_);
}

void
ThumbnailQueue::clear ()
{
  for (GstBuffer *b : queue_)
    gst_buffer_unref (b);
  queue_.clear ();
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
  const GstClockTime pts = GST_BUFFER_PTS (thumbnail);
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  /* The branch feeds again, if only too late for this one's frame. */
  if (refusal () == GST_FLOW_OK && GST_CLOCK_TIME_IS_VALID (pts))
    rearm ("a thumbnail arrived");

  /* Full of thumbnails that no frame has asked for yet: wait for room,
   * but not for good. */
  const gint64 until = g_get_monotonic_time () + kRoomWait;
  while (refusal () == GST_FLOW_OK && !main_flushing_ && queue_.size () >= kCapacity)
    if (!g_cond_wait_until (&changed_, &lock_, until))
      break;

  GstFlowReturn ret = refusal ();
  const char *why = nullptr;
  if (ret != GST_FLOW_OK)
    why = "the pad is not streaming";
  else if (!GST_CLOCK_TIME_IS_VALID (pts))
    why = "it has no PTS";
  else if (GST_CLOCK_TIME_IS_VALID (done_pts_) && pts <= done_pts_)
    why = "its frame is already written";
  else if (queue_.size () >= kCapacity)
    why = "no frame took the waiting ones";

  auto at = std::lower_bound (queue_.begin (), queue_.end (), pts,
      [] (GstBuffer *b, GstClockTime t) { return GST_BUFFER_PTS (b) < t; });
  if (!why && at != queue_.end () && GST_BUFFER_PTS (*at) == pts)
    why = "there is one for that time already";

  if (why) {
    GST_LOG_OBJECT (owner_, "dropping thumbnail %" GST_TIME_FORMAT ": %s",
        GST_TIME_ARGS (pts), why);
    gst_buffer_unref (thumbnail);
    return ret;
  }
  queue_.insert (at, thumbnail);
  g_cond_broadcast (&changed_);
  return GST_FLOW_OK;
}

GstBuffer *
ThumbnailQueue::take (GstClockTime pts, gint64 arrival, bool may_wait)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  if (!attached_ || !GST_CLOCK_TIME_IS_VALID (pts))
    return nullptr;

  /* A bound of 0 is no wait at all; a silent branch is not waited for. */
  may_wait = may_wait && timeout_ > 0 && misses_ < kStallMisses;
  const gint64 deadline = arrival + (gint64) GST_TIME_AS_USECONDS (timeout_);
  GstBuffer *match = nullptr;
  bool timed_out = false;
  for (;;) {
    while (!queue_.empty () && GST_BUFFER_PTS (queue_.front ()) < pts) {
      GST_LOG_OBJECT (owner_, "dropping thumbnail %" GST_TIME_FORMAT
          ", older than frame %" GST_TIME_FORMAT,
          GST_TIME_ARGS (GST_BUFFER_PTS (queue_.front ())), GST_TIME_ARGS (pts));
      gst_buffer_unref (queue_.front ());
      queue_.pop_front ();
      g_cond_broadcast (&changed_);
    }
    /* A newer one first means that this frame's will not come. */
    if (!queue_.empty ()) {
      if (GST_BUFFER_PTS (queue_.front ()) == pts) {
        match = queue_.front ();
        queue_.pop_front ();
        g_cond_broadcast (&changed_);
      }
      break;
    }
    /* After a timeout the queue gets one more look, then that is all. */
    if (timed_out || !may_wait || !can_wait ())
      break;
    timed_out = !g_cond_wait_until (&changed_, &lock_, deadline);
  }
  if (timed_out && !match) {
    GST_DEBUG_OBJECT (owner_, "no thumbnail for frame %" GST_TIME_FORMAT " within %"
        GST_TIME_FORMAT, GST_TIME_ARGS (pts), GST_TIME_ARGS (timeout_));
    if (++misses_ == kStallMisses)
      GST_WARNING_OBJECT (owner_, "no thumbnail for %u frames in a row: frames no longer "
          "wait for thumbnails, until one arrives", kStallMisses);
  }
  done_pts_ = pts;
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
    done_pts_ = GST_CLOCK_TIME_NONE;
    rearm ("the thumbnail pad was flushed");
  }
  clear ();
  g_cond_broadcast (&changed_);
}

void
ThumbnailQueue::thumbnail_eos ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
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
    done_pts_ = GST_CLOCK_TIME_NONE;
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
  done_pts_ = GST_CLOCK_TIME_NONE;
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
  timeout_ = timeout;
}

GstClockTime
ThumbnailQueue::timeout ()
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  return timeout_;
}
