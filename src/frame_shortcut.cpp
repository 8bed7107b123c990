/* exifmux: the last block with a new frame's capture time and exposure. */
#include "frame_shortcut.h"

#include "extra_entries.h"

#include <cstring>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

bool same_value (const GValue *a, const GValue *b);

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

}  // namespace

/* The names in the list's order, by pointer (a tag list's names are its
 * quarks' strings), and gst_tag_list_is_equal for the values: neither
 * looks a name up. Only the tags whose values that comparison does not
 * tell apart to the bit are read again, by name, each value once. */
bool
FrameShortcut::same_tags (const GstTagList *list) const
{
  if (!list || !tags_)
    return !list && !tags_;
  if (gst_tag_list_n_tags (list) != (gint) tags_seen_.size ())
    return false;
  guint i = 0;
  for (const SeenTag &t : tags_seen_)
    if (gst_tag_list_nth_tag_name (list, i++) != t.name)
      return false;
  if (!gst_tag_list_is_equal (list, tags_))
    return false;
  for (const SeenTag &t : tags_seen_) {
    if (!t.reread)
      continue;
    for (guint k = 0; k < t.count; k++) {
      const GValue *v = gst_tag_list_get_value_index (list, t.name, k);
      if (!v || !same_value (v, seen_values_[t.first + k]))
        return false;
    }
  }
  return true;
}

const guint8 *
FrameShortcut::patch (GstExifMux *self, const JpegHead &head,
    const ExifData *frame_entries, BlockTemplate *tpl, gsize *size)
{
  if (!valid_ || !frame_entries || !tpl->usable ())
    return nullptr;
  if (head.has_size != has_size_ || (has_size_ && (head.width != width_ || head.height != height_)))
    return nullptr;

  gsize k = 0;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    const ExifContent *content = frame_entries->ifd[ifd];
    for (unsigned i = 0; i < content->count; i++, k++) {
      const ExifEntry *e = content->entries[i];
      if (k >= values_.size ())
        return nullptr;
      const Value &v = values_[k];
      if (v.ifd != ifd || v.tag != e->tag || v.format != e->format
          || v.components != e->components || v.size != e->size)
        return nullptr;
    }
  }
  if (k != values_.size () || !frame_entries->size != !has_thumbnail_)
    return nullptr;

  bool same;
  GST_OBJECT_LOCK (self);
  same = gst_exif_mux_valid_pos (self) == valid_pos_
      && gst_exif_mux_valid_heading (self) == valid_heading_
      && self->priv->extra_entries->current () == extras_
      && same_tags (gst_tag_setter_get_tag_list (GST_TAG_SETTER (self)));
  GST_OBJECT_UNLOCK (self);
  if (!same)
    return nullptr;

  if (has_thumbnail_ && !tpl->replace_thumbnail (frame_entries->data, frame_entries->size))
    return nullptr;
  guint8 *block = tpl->block ();
  k = 0;
  for (const ExifContent *content : frame_entries->ifd)
    for (unsigned i = 0; i < content->count; i++, k++)
      if (values_[k].size)
        memcpy (block + values_[k].at, content->entries[i]->data, values_[k].size);
  hits_++;
  *size = tpl->block_size ();
  return block;
}

void
FrameShortcut::remember (const JpegHead &head, const ExifData *frame_entries,
    TagStageInputs *seen, const BlockTemplate &tpl)
{
  forget ();
  if (!frame_entries || !tpl.usable ())
    return;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    const ExifContent *content = frame_entries->ifd[ifd];
    for (unsigned i = 0; i < content->count; i++) {
      const ExifEntry *e = content->entries[i];
      const gssize at = tpl.value_at (ifd, e->tag, e->format, e->components, e->size);
      /* Left out to fit, or holding another value than the frame's own
       * (a later stage wrote it): no shortcut. */
      if (at < 0 || (e->size && memcmp (tpl.block () + at, e->data, e->size) != 0)) {
        values_.clear ();
        return;
      }
      values_.push_back ({ ifd, e->tag, e->format, e->components, e->size, at });
    }
  }
  tags_ = seen->tags;
  seen->tags = nullptr;
  if (tags_) {
    for (guint i = 0; i < (guint) gst_tag_list_n_tags (tags_); i++) {
      SeenTag t;
      t.name = gst_tag_list_nth_tag_name (tags_, i);
      t.first = (guint) seen_values_.size ();
      t.count = gst_tag_list_get_tag_size (tags_, t.name);
      for (guint k = 0; k < t.count; k++)
        seen_values_.push_back (gst_tag_list_get_value_index (tags_, t.name, k));
      /* A value given as a list is one GValue of type GST_TYPE_LIST. */
      t.reread = t.count != 1 || !compared_exactly (G_VALUE_TYPE (seen_values_[t.first]));
      tags_seen_.push_back (t);
    }
  }
  valid_pos_ = seen->valid_pos;
  valid_heading_ = seen->valid_heading;
  extras_ = std::move (seen->extras);
  has_thumbnail_ = frame_entries->size != 0;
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
  seen_values_.clear ();
  gst_clear_tag_list (&tags_);
  extras_.reset ();
  values_.clear ();
}
