/* exifmux: repeating the last block when only the frame's own values changed. */
#pragma once

#include "block_template.h"
#include "exif_frame.h"
#include "exif_thumbnail.h"

#include <vector>

/* Most frames differ from the one before only in their capture time,
 * exposure and thumbnail. Then the last block, made by libexif from the
 * full data set, needs only those written into it: the tags, the
 * geolocation flags and the image size are those it was made from
 * (compared exactly, the tags value by value under the object lock, the
 * frame meta's tags with them and its entries byte for byte), and
 * the frame's own entries have the same tags, formats and sizes (the
 * thumbnail's may change: it comes last). Anything else, an EXIF block in
 * the frame among them, makes a new block. One per element, on its
 * streaming thread. */
class FrameShortcut {
 public:
  FrameShortcut () = default;
  FrameShortcut (const FrameShortcut &) = delete;
  FrameShortcut &operator= (const FrameShortcut &) = delete;
  ~FrameShortcut () { forget (); }

  /* The block for a frame with the values `frame` (exif_mux_frame_values)
   * and `thumbnail` (none: size 0), patched into `tpl`; NULL when the
   * frame needs a new one. */
  const guint8 *patch (GstExifMux *self, const JpegHead &head, const FrameSources &sources,
      const FrameValues &frame, const ThumbnailBytes &thumbnail, BlockTemplate *tpl,
      gsize *size);

  /* `tpl` was just made from a full composition with `frame`, all of it
   * added, `thumbnail`, `head` and what the tag stage saw (taken over). */
  void remember (GstExifMux *self, const JpegHead &head, const FrameValues &frame,
      const ThumbnailBytes &thumbnail, TagStageInputs *seen, const BlockTemplate &tpl);
  void forget ();

  guint64 hits () const { return hits_; }
  /* Of them, frames whose new location tags were written into the block. */
  guint64 location_patches () const { return location_patches_; }

 private:
  struct Value {
    int ifd;
    ExifTag tag;
    ExifFormat format;
    unsigned long components;
    unsigned int size;
    gssize at;
  };

  enum class TagMatch { kSame, kChanged, kOther };
  TagMatch match_tags (const GstTagList *list);
  bool patch_locations (GstExifMux *self, const GstTagList *list,
      const FrameValues &frame, BlockTemplate *tpl);

  /* One tag of the copy: its name, interned (a list promises nothing
   * about where its own names live, nor for how long; an interned one
   * lives as long as the process and is equal to another name when it is
   * the same pointer, else by its text), its count of values, whether
   * gst_tag_list_is_equal leaves them to be compared one by one (then
   * seen_values_[first] onwards holds copies of them), and whether it is
   * a location tag. */
  struct SeenTag {
    const gchar *name;
    guint first;
    guint count;
    bool reread;
    bool location;
  };

  bool valid_ = false;
  GstTagList *tags_ = nullptr;       /* what the last block was made from */
  std::vector<SeenTag> tags_seen_;  /* its tags, in its order */
  std::vector<GValue> seen_values_;  /* copies, for the tags read again */
  std::vector<guint> changed_;  /* tags_seen_ that match_tags found changed */
  /* The entries that the last location patch wrote, for located_tags_. */
  bool located_valid_ = false;
  std::vector<guint> located_tags_;
  std::vector<Value> located_;
  gboolean valid_pos_ = FALSE, valid_heading_ = FALSE;
  ExtraEntrySetPtr extras_;  /* by identity: each setting makes a new one */
  std::vector<ExtraEntry> frame_entries_;  /* the frame meta's, by value */
  bool has_thumbnail_ = false;
  gboolean has_size_ = FALSE;
  guint16 width_ = 0, height_ = 0;
  std::vector<Value> values_;  /* the frame's values, in their order */
  guint64 hits_ = 0, location_patches_ = 0;
};
