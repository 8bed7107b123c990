/* exifmux: what an element has said already about what it leaves out. */
#pragma once

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

/* Why a tag's value, or the entry made from it, is not written. */
enum class DropCause {
  kTooLarge,        /* the block would not fit one APP1 segment */
  kWrongType,       /* a value of another type than the tag's */
  kNoValue,         /* an empty list of values */
  kSeveralValues,   /* several values for a tag that takes one */
  kUnknownTag,      /* a name GStreamer has no tag of */
  kNoEntry,         /* a tag that no EXIF entry holds */
  kOutOfRange,      /* a position or direction that no place on earth has */
  kNotConverted,    /* a frame meta's entry whose value does not convert */
  kXmpTooLarge,     /* the XMP packet would not fit one APP1 segment */
  kXmpUnwritable,   /* a value the tag library cannot write as XMP */
  kXmpNotCarried,   /* an old packet's property the library cannot read */
  kXmpMalformed,    /* an old packet that cannot be read whole */
  kXmpMalformedKept,  /* the same, kept as it was: no packet was due */
  kXmpExtraPacket,  /* an old packet behind the frame's first one */
};

/* Each tag and cause is said once per element, until the element stops,
 * rather than at every frame or tag event. Consulted only on the paths
 * that leave something out, and small: a scan is cheaper than a hash.
 * Tag events and frames may come from different threads (an application
 * composes a frame directly), so it has a lock of its own. */
class DropReports {
 public:
  DropReports () { g_mutex_init (&lock_); }
  ~DropReports () { g_mutex_clear (&lock_); }
  DropReports (const DropReports &) = delete;
  DropReports &operator= (const DropReports &) = delete;

  /* TRUE the first time `tag` is left out for `cause`. */
  bool first (const gchar *tag, DropCause cause)
  {
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
    for (const auto &said : said_)
      if (said.second == cause && said.first == tag)
        return false;
    said_.emplace_back (tag, cause);
    return true;
  }

  /* Everything may be said again. */
  void reset ()
  {
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
    said_.clear ();
  }

 private:
  GMutex lock_;
  std::vector<std::pair<std::string, DropCause>> said_;
};
