/* exifmux: the last block with a new frame's capture time and exposure. */
#include "frame_shortcut.h"

#include "extra_entries.h"
#include "tag_mapping.h"

#include <cstring>

// Reuses the block held by a BlockTemplate when a new frame differs from the last one only in its
// own values. remember records where each frame entry's value lies in the block, with the tags,
// flags, image size and thumbnail presence behind it. patch checks a new frame against that record
// and copies its values to the recorded offsets. The record fits only the block it was taken from,
// so after the template is filled again, remember or forget has to run before the next patch.
GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

// Declared ahead because lists and their items are compared by mutual recursion: a list may hold
// lists.
bool same_value (const GValue *a, const GValue *b);

// Compares by position: {1, 2} and {2, 1} differ, and two empty lists are equal.
bool
same_list (const GValue *a, const GValue *b)
{
  const guint n = gst_value_list_get_size (a);
  if (n != gst_value_list_get_size (b))
    return false;
  for (guint i = 0; i < n; i++)
    if (!same_value (gst_value_list_get_value (a, i), gst_value_list_get_value (b, i)))
      return false;
  return true;
}

/* Equal to the bit, so that no converter can tell them apart: doubles by
 * their bits (0.0 and -0.0 differ, a NaN equals itself), strings by their
 * bytes, boxed values and objects only when they are the same one (a tag
 * list copy shares them). Any other type: never. */
bool
same_value (const GValue *a, const GValue *b)
{
  const GType type = G_VALUE_TYPE (a);
  if (type != G_VALUE_TYPE (b))
    return false;
  switch (G_TYPE_FUNDAMENTAL (type)) {
    case G_TYPE_STRING:
      // g_strcmp0 takes two NULL strings as equal, and NULL as different from an empty string.
      return g_strcmp0 (g_value_get_string (a), g_value_get_string (b)) == 0;
    case G_TYPE_DOUBLE: {
      const gdouble x = g_value_get_double (a), y = g_value_get_double (b);
      return memcmp (&x, &y, sizeof x) == 0;
    }
    case G_TYPE_FLOAT: {
      const gfloat x = g_value_get_float (a), y = g_value_get_float (b);
      return memcmp (&x, &y, sizeof x) == 0;
    }
    case G_TYPE_BOOLEAN:
      return g_value_get_boolean (a) == g_value_get_boolean (b);
    case G_TYPE_INT:
      return g_value_get_int (a) == g_value_get_int (b);
    case G_TYPE_UINT:
      return g_value_get_uint (a) == g_value_get_uint (b);
    case G_TYPE_INT64:
      return g_value_get_int64 (a) == g_value_get_int64 (b);
    case G_TYPE_UINT64:
      return g_value_get_uint64 (a) == g_value_get_uint64 (b);
    case G_TYPE_BOXED:
    case G_TYPE_OBJECT:
      return g_value_peek_pointer (a) == g_value_peek_pointer (b);
    default:
      // GStreamer registers these types at run time, so their ids are no constants and cannot be
      // case labels.
      if (type == GST_TYPE_LIST)
        return same_list (a, b);
      if (type == GST_TYPE_FRACTION)
        return gst_value_get_fraction_numerator (a) == gst_value_get_fraction_numerator (b)
            && gst_value_get_fraction_denominator (a)
                == gst_value_get_fraction_denominator (b);
      return false;
  }
}


/* Whether gst_value_compare's "equal" for values of this type is
 * equality to the bit. It is not for doubles and floats (0.0 equals
 * -0.0; gst_tag_list_is_equal lets doubles within 1e-7 pass), fractions
 * (1/250 equals 2/500), date-times (the same second in another zone, or
 * another microsecond, is equal) and lists (compared in any order); nor,
 * to be safe, for any type not named here. */
bool
compared_exactly (GType type)
{
  switch (G_TYPE_FUNDAMENTAL (type)) {
    case G_TYPE_STRING:
    case G_TYPE_BOOLEAN:
    case G_TYPE_INT:
    case G_TYPE_UINT:
    case G_TYPE_INT64:
    case G_TYPE_UINT64:
      return true;
    default:
      return false;
  }
}

/* The same entry, to the byte. */
bool
same_entries (const std::vector<ExtraEntry> &a, const std::vector<ExtraEntry> &b)
{
  if (a.size () != b.size ())
    return false;
  for (gsize i = 0; i < a.size (); i++)
    if (a[i].ifd != b[i].ifd || a[i].tag != b[i].tag || a[i].format != b[i].format
        || a[i].components != b[i].components || a[i].data != b[i].data)
      return false;
  return true;
}

}  // namespace

/* The names in the list's order (the block's entries follow it), by their
 * text (unread where a name is the interned one), and gst_tag_list_is_equal for the values: neither looks a name
 * up. Only the tags whose values that comparison does not tell apart to
 * the bit are read again, by name, each value once; those that changed
 * are noted in changed_. When the lists differ otherwise, patch_locations
 * finds out whether they differ in those alone. */
FrameShortcut::TagMatch
FrameShortcut::match_tags (const GstTagList *list)
{
  if (!list || !tags_)
    return !list && !tags_ ? TagMatch::kSame : TagMatch::kOther;
  if (gst_tag_list_n_tags (list) != (gint) tags_seen_.size ())
    return TagMatch::kOther;
  guint i = 0;
  for (const SeenTag &t : tags_seen_) {
    const gchar *name = gst_tag_list_nth_tag_name (list, i++);
    if (!name || (name != t.name && strcmp (name, t.name) != 0))
      return TagMatch::kOther;
  }
  const bool equal = gst_tag_list_is_equal (list, tags_);
  changed_.clear ();
  for (i = 0; i < tags_seen_.size (); i++) {
    const SeenTag &t = tags_seen_[i];
    if (!t.reread)
      continue;
    for (guint k = 0; k < t.count; k++) {
      const GValue *v = gst_tag_list_get_value_index (list, t.name, k);
      if (!v || !same_value (v, &seen_values_[t.first + k])) {
        changed_.push_back (i);
        break;
      }
    }
  }
  if (changed_.empty ())
    return equal ? TagMatch::kSame : TagMatch::kOther;
  return TagMatch::kChanged;
}

/* The tags in changed_ are location tags of one value each: their new
 * values go into the kept copy, which must then equal `list` (so nothing
 * else changed), and into the last block in place, where their entries
 * must keep their shape, hold the old values and be theirs alone. The
 * places are kept for the next frame that changes the same tags: the
 * block then holds what this one wrote there. Otherwise the copy is
 * dropped and the frame gets a new block. Under the object lock. */
bool
FrameShortcut::patch_locations (GstExifMux *self, const GstTagList *list,
    const FrameValues &frame, BlockTemplate *tpl)
{
  const unsigned failures = exif_mux_allocation_failures ();
  const bool known = located_valid_ && changed_ == located_tags_;
  ExifDataPtr before (known ? nullptr : exif_data_new ());
  if (!known && !before)
    return false;
  for (guint i : changed_) {
    const SeenTag &t = tags_seen_[i];
    if (t.count != 1 || !t.location)
      return false;
    if (!known)
      exif_mux_add_location_entries (self, before.get (), tags_, t.name);
  }
  /* Where the places are known, a position and an elevation are written
   * as plain values, as the frame's own are, with no libexif entry. */
  FrameValues plain;
  bool plainly = known;
  for (guint i : changed_) {
    const SeenTag &t = tags_seen_[i];
    const gchar *name = t.name;
    const GValue *value = gst_tag_list_get_value_index (list, name, 0);
    /* An empty list leaves the tag without a value: a new block. */
    if (!value)
      return false;
    plainly = plainly && tag_mapping_location_values (self, name, value, &plain);
    gst_tag_list_add_value (tags_, GST_TAG_MERGE_REPLACE, name, value);
    GValue *seen = &seen_values_[t.first];
    g_value_unset (seen);
    g_value_init (seen, G_VALUE_TYPE (value));
    g_value_copy (value, seen);
  }
  bool fits = gst_tag_list_is_equal (list, tags_);
  if (plainly) {
    /* The same entries as the last patch wrote, each matched by tag. */
    fits = fits && plain.complete () && plain.count () == located_.size ();
    const FrameValue *from[FrameValues::kMax];
    for (gsize k = 0; fits && k < located_.size (); k++) {
      const Value &v = located_[k];
      from[k] = nullptr;
      for (const FrameValue &e : plain)
        if (e.ifd == v.ifd && e.tag == v.tag)
          from[k] = &e;
      fits = from[k] && from[k]->format == v.format && from[k]->components == v.components
          && from[k]->size == v.size;
    }
    if (!fits) {
      forget ();
      return false;
    }
    for (gsize k = 0; k < located_.size (); k++)
      memcpy (tpl->block () + located_[k].at, from[k]->data, located_[k].size);
    location_patches_++;
    return true;
  }
  ExifDataPtr after (exif_data_new ());
  fits = fits && after;
  for (guint i = 0; fits && i < changed_.size (); i++)
    exif_mux_add_location_entries (self, after.get (), list,
        tags_seen_[changed_[i]].name);
  fits = fits && exif_mux_allocation_failures () == failures;

  /* Same entries in the same order as before, each where the block holds
   * the old value and nothing else could have written it. */
  ExifDataPtr mandatory (known ? nullptr : exif_mux_mandatory_entries ());
  gsize n = 0;
  for (int ifd = 0; fits && ifd < EXIF_IFD_COUNT; ifd++) {
    const ExifContent *is = after->ifd[ifd];
    fits = known || before->ifd[ifd]->count == is->count;
    for (unsigned k = 0; fits && k < is->count; k++, n++) {
      const ExifEntry *b = is->entries[k];
      if (known) {
        const Value *v = n < located_.size () ? &located_[n] : nullptr;
        fits = v && v->ifd == ifd && v->tag == b->tag && v->format == b->format
            && v->components == b->components && v->size == b->size;
        continue;
      }
      const ExifEntry *a = before->ifd[ifd]->entries[k];
      const gssize at = tpl->value_at (ifd, a->tag, a->format, a->components, a->size);
      fits = a->tag == b->tag && a->format == b->format && a->components == b->components
          && a->size == b->size && mandatory
          && !frame.holds (ifd, a->tag)
          && !exif_content_get_entry (mandatory->ifd[ifd], a->tag)
          && at >= 0 && memcmp (tpl->block () + at, a->data, a->size) == 0;
    }
  }
  fits = fits && (!known || n == located_.size ());
  if (!fits) {
    forget ();
    return false;
  }
  if (!known) {
    located_.clear ();
    for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++)
      for (unsigned k = 0; k < after->ifd[ifd]->count; k++) {
        const ExifEntry *b = after->ifd[ifd]->entries[k];
        located_.push_back ({ ifd, b->tag, b->format, b->components, b->size,
            tpl->value_at (ifd, b->tag, b->format, b->components, b->size) });
      }
    located_tags_ = changed_;
    located_valid_ = true;
  }
  n = 0;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++)
    for (unsigned k = 0; k < after->ifd[ifd]->count; k++, n++)
      memcpy (tpl->block () + located_[n].at, after->ifd[ifd]->entries[k]->data,
          located_[n].size);
  location_patches_++;
  return true;
}

const guint8 *
FrameShortcut::patch (GstExifMux *self, const JpegHead &head, const FrameSources &sources,
    const FrameValues &frame, const ThumbnailBytes &thumbnail, BlockTemplate *tpl,
    gsize *size)
{
  if (!valid_ || !tpl->usable () || !same_entries (sources.entries (), frame_entries_))
    return nullptr;
  if (head.has_size != has_size_ || (has_size_ && (head.width != width_ || head.height != height_)))
    return nullptr;
  if (frame.count () != values_.size () || !frame.complete ()
      || !thumbnail.size () != !has_thumbnail_)
    return nullptr;
  const Value *v = values_.data ();
  for (const FrameValue &e : frame) {
    if (v->ifd != e.ifd || v->tag != e.tag || v->format != e.format
        || v->components != e.components || v->size != e.size)
      return nullptr;
    v++;
  }

  bool same = false;
  GST_OBJECT_LOCK (self);
  if (gst_exif_mux_valid_pos (self) == valid_pos_
      && gst_exif_mux_valid_heading (self) == valid_heading_
      && self->priv->extra_entries->current () == extras_) {
    const GstTagList *list = sources.tags (self);
    switch (match_tags (list)) {
      case TagMatch::kSame:
        same = true;
        break;
      case TagMatch::kChanged:
        same = patch_locations (self, list, frame, tpl);
        break;
      case TagMatch::kOther:
        break;
    }
  }
  GST_OBJECT_UNLOCK (self);
  if (!same)
    return nullptr;

  if (has_thumbnail_ && !tpl->replace_thumbnail (thumbnail.data (), thumbnail.size ()))
    return nullptr;
  guint8 *block = tpl->block ();
  v = values_.data ();
  for (const FrameValue &e : frame) {
    if (v->size && v->at >= 0)
      memcpy (block + v->at, e.data, v->size);
    v++;
  }
  hits_++;
  *size = tpl->block_size ();
  return block;
}

void
FrameShortcut::remember (GstExifMux *self, const JpegHead &head, const FrameValues &frame,
    const ThumbnailBytes &thumbnail, TagStageInputs *seen, const BlockTemplate &tpl)
{
  forget ();
  if (!frame.complete () || !tpl.usable ())
    return;
  for (const FrameValue &e : frame) {
    const gssize at = tpl.value_at (e.ifd, e.tag, e.format, e.components, e.size);
    /* GPS time that the tag stage dropped for want of a position: the
     * same tags and flags drop it again, and it is not patched in. */
    if (at < 0 && seen->gps_time_dropped && e.ifd == EXIF_IFD_GPS
        && (e.tag == (ExifTag) EXIF_TAG_GPS_DATE_STAMP
            || e.tag == (ExifTag) EXIF_TAG_GPS_TIME_STAMP)) {
      values_.push_back ({ e.ifd, e.tag, e.format, e.components, e.size, -1 });
      continue;
    }
    /* Left out to fit, or holding another value than the frame's own
     * (a later stage wrote it): no shortcut. */
    if (at < 0 || (e.size && memcmp (tpl.block () + at, e.data, e.size) != 0)) {
      values_.clear ();
      return;
    }
    values_.push_back ({ e.ifd, e.tag, e.format, e.components, e.size, at });
  }
  tags_ = seen->tags;
  seen->tags = nullptr;
  if (tags_) {
    for (guint i = 0; i < (guint) gst_tag_list_n_tags (tags_); i++) {
      SeenTag t;
      t.name = g_intern_string (gst_tag_list_nth_tag_name (tags_, i));
      const gchar *name = t.name;
      t.first = (guint) seen_values_.size ();
      t.count = gst_tag_list_get_tag_size (tags_, name);
      t.location = tag_mapping_is_location (self, name);
      const GValue *first = gst_tag_list_get_value_index (tags_, name, 0);
      /* A value given as a list is one GValue of type GST_TYPE_LIST. */
      t.reread = t.count != 1 || !first || !compared_exactly (G_VALUE_TYPE (first));
      for (guint k = 0; k < t.count; k++) {
        const GValue *v = gst_tag_list_get_value_index (tags_, name, k);
        /* Values of several types in one tag, as an application's own
         * merge can leave them: GStreamer's comparison of such lists fails
         * with a critical, so they are never compared. The tag stage
         * leaves the tag out every frame. */
        if (!v || G_VALUE_TYPE (v) != G_VALUE_TYPE (first)) {
          forget ();
          return;
        }
        if (t.reread) {
          seen_values_.emplace_back ();
          GValue *copy = &seen_values_.back ();
          *copy = G_VALUE_INIT;
          g_value_init (copy, G_VALUE_TYPE (v));
          g_value_copy (v, copy);
        }
      }
      tags_seen_.push_back (t);
    }
  }
  valid_pos_ = seen->valid_pos;
  valid_heading_ = seen->valid_heading;
  extras_ = std::move (seen->extras);
  frame_entries_ = std::move (seen->frame_entries);
  has_thumbnail_ = thumbnail.size () != 0;
  has_size_ = head.has_size;
  width_ = head.width;
  height_ = head.height;
  valid_ = true;
}

void
FrameShortcut::forget ()
{
  valid_ = false;
  tags_seen_.clear ();
  for (GValue &v : seen_values_)
    g_value_unset (&v);
  seen_values_.clear ();
  changed_.clear ();
  located_valid_ = false;
  gst_clear_tag_list (&tags_);
  extras_.reset ();
  frame_entries_.clear ();
  values_.clear ();
}
