/* exifmux: the XMP packet, made by GStreamer's tag library. */
#include "xmp_packet.h"

#include "app1_segment.h"
#include "drop_reports.h"
#include "exif_frame.h"
#include "frame_sources.h"
#include "tag_mapping.h"

#include <gst/tag/tag.h>
#include <gst/tag/xmpwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

const char kXmpId[kXmpIdSize] = "http://ns.adobe.com/xap/1.0/";

namespace {

struct BufferUnref {
  void operator() (GstBuffer *b) const { gst_buffer_unref (b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

/* The writer's schemas, bit i for gst_tag_xmp_list_schemas ()[i]. */
guint
chosen_schemas (GstExifMux *self)
{
  const gchar **all = gst_tag_xmp_list_schemas ();
  guint mask = 0;
  for (guint i = 0; all[i] && i < 32; i++)
    if (gst_tag_xmp_writer_has_schema (reinterpret_cast<GstTagXmpWriter *> (self), all[i]))
      mask |= 1u << i;
  return mask;
}

/* The schemas a packet is made with: none chosen means all of them. In
 * the order GStreamer's writer holds them by default, last added first,
 * so that the packet reads as jifmux's. */
std::vector<const gchar *>
schema_array (guint mask)
{
  const gchar **all = gst_tag_xmp_list_schemas ();
  std::vector<const gchar *> out;
  for (guint i = 0; all[i] && i < 32; i++)
    if (!mask || (mask & (1u << i)))
      out.push_back (all[i]);
  std::reverse (out.begin (), out.end ());
  out.push_back (nullptr);
  return out;
}

/* The tag library writes the rating as xmp:Rating but declares the
 * namespace as xap: readers then find a prefix that nothing declares.
 * The same namespace is declared under the prefix it uses. */
void
declare_xmp_prefix (std::vector<guint8> *packet)
{
  static const char kUse[] = "<xmp:";
  static const char kDeclared[] = "xmlns:xmp=";
  static const char kXap[] = "xmlns:xap=\"http://ns.adobe.com/xap/1.0/\"";
  static const char kAdd[] = " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  const auto begin = packet->begin (), end = packet->end ();
  auto find = [&] (const char *s) { return std::search (begin, end, s, s + strlen (s)); };
  if (find (kUse) == end || find (kDeclared) != end)
    return;
  const auto at = find (kXap);
  if (at == end)
    return;
  packet->insert (at + strlen (kXap), kAdd, kAdd + strlen (kAdd));
}

std::vector<guint8>
packet_bytes (const GstTagList *list, guint mask, bool padded)
{
  std::vector<const gchar *> schemas = schema_array (mask);
  BufferPtr b (gst_tag_list_to_xmp_buffer (list, !padded, schemas.data ()));
  std::vector<guint8> out;
  if (!b)
    return out;
  out.resize (gst_buffer_get_size (b.get ()));
  gst_buffer_extract (b.get (), 0, out.data (), out.size ());
  declare_xmp_prefix (&out);
  return out;
}

GstTagList *
parse (const std::vector<guint8> &packet)
{
  BufferPtr b (gst_buffer_new_memdup (packet.data (), packet.size ()));
  return gst_tag_list_from_xmp_buffer (b.get ());
}

/* What XML 1.0 cannot carry, even escaped: control characters other
 * than tab, line feed and carriage return. */
bool
xml_text (const gchar *s)
{
  if (!s || !g_utf8_validate (s, -1, nullptr))
    return false;
  for (const guchar *p = (const guchar *) s; *p; p++)
    if (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')
      return false;
  return true;
}

/* Copies: a list promises nothing about where its names live, and they
 * move as its tags are removed. */
std::vector<std::string>
tag_names (const GstTagList *list)
{
  std::vector<std::string> names;
  for (gint i = 0; list && i < gst_tag_list_n_tags (list); i++)
    names.push_back (gst_tag_list_nth_tag_name (list, i));
  return names;
}

/* The library's reader hands XML's escapes back as they stand: decoded
 * here, or carrying a value over would escape it a second time. */
std::string
unescape (const gchar *s)
{
  std::string out;
  for (const gchar *p = s; *p;) {
    if (*p != '&') {
      out += *p++;
      continue;
    }
    const gchar *semi = strchr (p, ';');
    const std::string name = semi ? std::string (p + 1, semi) : std::string ();
    gunichar c = 0;
    if (name == "amp") c = '&';
    else if (name == "lt") c = '<';
    else if (name == "gt") c = '>';
    else if (name == "quot") c = '"';
    else if (name == "apos") c = '\'';
    else if (name.size () > 1 && name[0] == '#')
      c = (gunichar) (name[1] == 'x' ? g_ascii_strtoull (name.c_str () + 2, nullptr, 16)
          : g_ascii_strtoull (name.c_str () + 1, nullptr, 10));
    if (!c || !g_unichar_validate (c)) {
      out += *p++;
      continue;
    }
    gchar utf8[6];
    out.append (utf8, g_unichar_to_utf8 (c, utf8));
    p = semi + 1;
  }
  return out;
}

void
unescape_strings (GstTagList *list)
{
  /* Copies of the names, read once each: the removal below changes the
   * list's order, and a value decoded is text, never decoded again. */
  for (const std::string &name : tag_names (list)) {
    const gchar *tag = name.c_str ();
    if (gst_tag_get_type (tag) != G_TYPE_STRING)
      continue;
    const guint n = gst_tag_list_get_tag_size (list, tag);
    std::vector<std::string> values;
    bool escaped = false;
    for (guint j = 0; j < n; j++) {
      const gchar *v = g_value_get_string (gst_tag_list_get_value_index (list, tag, j));
      values.push_back (unescape (v ? v : ""));
      escaped = escaped || values.back () != (v ? v : "");
    }
    if (!escaped)
      continue;
    gst_tag_list_remove_tag (list, tag);
    for (const std::string &v : values)
      gst_tag_list_add (list, GST_TAG_MERGE_APPEND, tag, v.c_str (), nullptr);
  }
}

/* The bytes a tag's values take in a packet, near enough to pick the
 * largest. */
gsize
value_bytes (const GstTagList *list, const gchar *tag)
{
  gsize n = 0;
  for (guint j = 0; j < gst_tag_list_get_tag_size (list, tag); j++) {
    const GValue *v = gst_tag_list_get_value_index (list, tag, j);
    if (G_VALUE_HOLDS_STRING (v)) {
      const gchar *s = g_value_get_string (v);
      n += s ? strlen (s) : 0;
    } else {
      g_autofree gchar *s = gst_value_serialize (v);
      n += s ? strlen (s) : 0;
    }
  }
  return n;
}

/* A tag's values all of its own type, as the tag library expects. */
bool
well_typed (const GstTagList *list, const gchar *tag)
{
  if (!gst_tag_exists (tag))
    return false;
  const GType type = gst_tag_get_type (tag);
  const guint n = gst_tag_list_get_tag_size (list, tag);
  for (guint j = 0; j < n; j++)
    if (G_VALUE_TYPE (gst_tag_list_get_value_index (list, tag, j)) != type)
      return false;
  return n > 0;
}

/* Whether `b` names every tag of `a`, and as many: a tag that holds an
 * empty list has no values to tell it from one that is not there. */
bool
same_names (const GstTagList *a, const GstTagList *b)
{
  const std::vector<std::string> names = tag_names (b);
  if ((gsize) gst_tag_list_n_tags (a) != names.size ())
    return false;
  for (gint i = 0; i < gst_tag_list_n_tags (a); i++)
    if (std::find (names.begin (), names.end (), gst_tag_list_nth_tag_name (a, i))
        == names.end ())
      return false;
  return true;
}

/* The same tags with the same values, compared value by value and type
 * first: gst_tag_list_is_equal reads values as their tag's type, and an
 * application's list may hold values of another. With `but_numbers`,
 * doubles may differ. */
bool
same_values (const GstTagList *a, const GstTagList *b, bool but_numbers)
{
  if (!same_names (a, b))
    return false;
  for (gint i = 0; i < gst_tag_list_n_tags (a); i++) {
    const gchar *tag = gst_tag_list_nth_tag_name (a, i);
    const guint values = gst_tag_list_get_tag_size (a, tag);
    if (gst_tag_list_get_tag_size (b, tag) != values)
      return false;
    for (guint j = 0; j < values; j++) {
      const GValue *x = gst_tag_list_get_value_index (a, tag, j);
      const GValue *y = gst_tag_list_get_value_index (b, tag, j);
      if (G_VALUE_TYPE (x) != G_VALUE_TYPE (y))
        return false;
      if (!(but_numbers && G_VALUE_HOLDS_DOUBLE (x))
          && gst_value_compare (x, y) != GST_VALUE_EQUAL)
        return false;
    }
  }
  return true;
}

bool
same_tags (const GstTagList *a, const GstTagList *b)
{
  if (!a || !b)
    return a == b;
  return same_values (a, b, false);
}

const TagMapping *
exif_row (GstExifMux *self, const gchar *tag)
{
  /* Keyed by the names' text. */
  return static_cast<const TagMapping *> (g_hash_table_lookup (self->priv->tag_table, tag));
}

/* A position, elevation, movement or heading that no place has: the tag
 * stage said so for EXIF, and XMP leaves it out too. */
bool
out_of_range (const gchar *tag, const GstTagList *list)
{
  struct Range {
    const char *tag;
    double low, high;
    bool high_open;
  };
  static const Range kRanges[] = {
    { GST_TAG_GEO_LOCATION_LATITUDE, -90, 90, false },
    { GST_TAG_GEO_LOCATION_LONGITUDE, -180, 180, false },
    { GST_TAG_GEO_LOCATION_ELEVATION, -G_MAXDOUBLE, G_MAXDOUBLE, false },
    { GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, 0, G_MAXDOUBLE, false },
    { GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, 0, 360, true },
    { GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 0, 360, true },
  };
  for (const Range &r : kRanges) {
    if (strcmp (r.tag, tag) != 0)
      continue;
    for (guint j = 0; j < gst_tag_list_get_tag_size (list, tag); j++) {
      const double v = g_value_get_double (gst_tag_list_get_value_index (list, tag, j));
      if (!(v >= r.low && (r.high_open ? v < r.high : v <= r.high)))
        return true;
    }
  }
  return false;
}

/* The same tags with the same values but, maybe, numbers: whether a
 * check of what the library writes may be taken over. Every number it
 * can write. */
bool
same_but_numbers (const GstTagList *a, const GstTagList *b)
{
  return a && b && same_values (a, b, true);
}

}  // namespace

XmpPacket::XmpPacket ()
{
  g_mutex_init (&lock_);
  no_tags_ = gst_tag_list_new_empty ();
}

XmpPacket::~XmpPacket ()
{
  gst_clear_tag_list (&tags_);
  gst_clear_tag_list (&checked_);
  gst_clear_tag_list (&no_tags_);
  g_mutex_clear (&lock_);
}

void
XmpPacket::init_writer (GstExifMux *self)
{
  /* No schemas chosen: the element decides where XMP is due. */
  gst_tag_xmp_writer_remove_all_schemas (reinterpret_cast<GstTagXmpWriter *> (self));
}

void
XmpPacket::tags_moved (GstExifMux *self, const FrameSources &sources)
{
  /* New locations alone make no packet due while no schemas are chosen. */
  if (!schemas_ && segment_.empty ()) {
    stale_ = true;
    return;
  }
  TagStageInputs now;
  GST_OBJECT_LOCK (self);
  const GstTagList *list = sources.tags (self);
  now.tags = list ? gst_tag_list_copy (list) : nullptr;
  now.valid_pos = gst_exif_mux_valid_pos (self);
  now.valid_heading = gst_exif_mux_valid_heading (self);
  GST_OBJECT_UNLOCK (self);
  tags_changed (&now);
}

void
XmpPacket::frame_dated (bool dated)
{
  if (dated != dated_) {
    dated_ = dated;
    dirty_ = true;
  }
}

void
XmpPacket::tags_changed (const TagStageInputs *seen)
{
  stale_ = false;
  if (same_tags (seen->tags, tags_) && seen->valid_pos == valid_pos_
      && seen->valid_heading == valid_heading_)
    return;
  gst_clear_tag_list (&tags_);
  tags_ = seen->tags ? gst_tag_list_copy (seen->tags) : nullptr;
  valid_pos_ = seen->valid_pos;
  valid_heading_ = seen->valid_heading;
  dirty_ = true;
}

bool
XmpPacket::holds (GstExifMux *self, const GstTagList *list, const gchar *tag)
{
  return holds_for (chosen_schemas (self), list, tag);
}

bool
XmpPacket::holds_for (guint mask, const GstTagList *list, const gchar *tag)
{
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock_);
  if (mask != held_for_) {
    held_.clear ();
    held_for_ = mask;
  }
  for (const auto &h : held_)
    if (h.first == tag)  /* by text */
      return h.second;
  /* Values of another type say nothing about the tag: not kept. */
  if (!well_typed (list, tag))
    return false;
  /* The values as the list holds them: adding them one by one would drop
   * text that is empty or no UTF-8, which a list of values lets in and
   * the library then writes. */
  g_autoptr (GstTagList) one = gst_tag_list_copy (list);
  for (const std::string &other : tag_names (list))
    if (other != tag)
      gst_tag_list_remove_tag (one, other.c_str ());
  g_autoptr (GstTagList) none = gst_tag_list_new_empty ();
  /* A tag the schemas map adds its element, even for a value the
   * library then cannot write. */
  const bool held =
      packet_bytes (one, mask, false).size () > packet_bytes (none, mask, false).size ();
  held_.emplace_back (tag, held);
  return held;
}

/* The element's tags that may go into the packet, in `list`: what the
 * geolocation flags keep out of EXIF stays out of XMP, as does the
 * `datetime` tag of a frame dated otherwise, and values of another type
 * or out of range were said about by the tag stage. Whether a packet is
 * due for them. */
bool
XmpPacket::keep_due_tags (GstExifMux *self, GstTagList *list)
{
  bool due = schemas_ != 0;
  bool any = false;
  /* Else the packet would give the frame another date than its block. */
  if (dated_)
    gst_tag_list_remove_tag (list, GST_TAG_DATE_TIME);
  for (const std::string &name : tag_names (list)) {
    const gchar *tag = name.c_str ();
    const TagMapping *row = exif_row (self, tag);
    const bool shut = row && ((row->gate == TagGate::kPosition && !valid_pos_)
        || (row->gate == TagGate::kHeading && !valid_heading_));
    if (shut || !well_typed (list, tag) || (row && out_of_range (tag, list))) {
      gst_tag_list_remove_tag (list, tag);
      continue;
    }
    if (!holds_for (schemas_, list, tag))
      continue;
    any = true;
    due = due || !row;
  }
  return due && any;
}

/* Text that XML cannot carry, left out of `list`. */
void
XmpPacket::leave_out_unwritable_text (GstExifMux *self, GstTagList *list)
{
  for (const std::string &name : tag_names (list)) {
    const gchar *tag = name.c_str ();
    if (gst_tag_get_type (tag) != G_TYPE_STRING || !holds_for (schemas_, list, tag))
      continue;
    for (guint j = 0; j < gst_tag_list_get_tag_size (list, tag); j++)
      if (!xml_text (g_value_get_string (gst_tag_list_get_value_index (list, tag, j)))) {
        if (self->priv->drop_reports->first (tag, DropCause::kXmpUnwritable))
          GST_WARNING_OBJECT (self, "%s left out of the XMP packet: its value is no text "
              "XML can hold (not UTF-8, or control characters)", tag);
        gst_tag_list_remove_tag (list, tag);
        break;
      }
  }
}

/* The first tag of `list` that `packet` lost, read back: the library
 * writes an element for every value it is given, but an empty one for a
 * value it cannot write, and only the first of several for a property
 * that takes one. Empty when none. */
std::string
XmpPacket::lost_tag (const GstTagList *list, const std::vector<guint8> &packet)
{
  g_autoptr (GstTagList) back = parse (packet);
  for (const std::string &name : tag_names (list)) {
    const gchar *tag = name.c_str ();
    if (holds_for (schemas_, list, tag) && (!back || gst_tag_list_get_tag_size (back, tag)
            < gst_tag_list_get_tag_size (list, tag)))
      return name;
  }
  return {};
}

/* `lost`, merged as GStreamer merges it when it can (true), else left out
 * with a warning. Several values of a tag that takes one are never
 * merged: GStreamer aborts on the attempt. */
bool
XmpPacket::settle_lost (GstExifMux *self, GstTagList *list, const gchar *lost)
{
  const guint n = gst_tag_list_get_tag_size (list, lost);
  GValue merged = G_VALUE_INIT;
  if (n > 1 && !gst_tag_is_fixed (lost) && gst_tag_list_copy_value (&merged, list, lost)) {
    const bool one = G_VALUE_TYPE (&merged) == gst_tag_get_type (lost);
    if (one)
      gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, lost, &merged);
    g_value_unset (&merged);
    if (one && gst_tag_list_get_tag_size (list, lost) == 1)
      return true;
  }
  if (self->priv->drop_reports->first (lost, DropCause::kXmpUnwritable)) {
    if (n > 1)
      GST_WARNING_OBJECT (self, "%s left out of the XMP packet: it holds %u values "
          "and its property takes one", lost, n);
    else
      GST_WARNING_OBJECT (self, "%s left out of the XMP packet: the tag library "
          "cannot write its value", lost);
  }
  gst_tag_list_remove_tag (list, lost);
  return false;
}

/* The padded packet of `list`, less what the library cannot write. The
 * last check holds while only numbers changed (a moving position); a
 * frame's old values are checked each time. */
std::vector<guint8>
XmpPacket::written (GstExifMux *self, GstTagList *list, bool retag)
{
  if (!retag && checked_schemas_ == schemas_ && same_but_numbers (list, checked_)) {
    for (const auto &fix : fixes_) {
      const gchar *tag = fix.first.c_str ();
      GValue merged = G_VALUE_INIT;
      if (fix.second && gst_tag_list_copy_value (&merged, list, tag)) {
        gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, tag, &merged);
        g_value_unset (&merged);
      } else {
        gst_tag_list_remove_tag (list, tag);
      }
    }
    return packet_bytes (list, schemas_, true);
  }
  if (!retag) {
    gst_clear_tag_list (&checked_);
    checked_ = gst_tag_list_copy (list);
    checked_schemas_ = schemas_;
    fixes_.clear ();
  }
  for (;;) {
    std::vector<guint8> packet = packet_bytes (list, schemas_, true);
    const std::string lost = lost_tag (list, packet);
    if (lost.empty ())
      return packet;
    const bool merged = settle_lost (self, list, lost.c_str ());
    if (!retag)
      fixes_.emplace_back (lost, merged);
  }
}

/* One segment at most: the padding goes first, then the largest values,
 * each with a warning. False when nothing is left that would fit. */
bool
XmpPacket::fit_segment (GstExifMux *self, GstTagList *list, std::vector<guint8> *packet,
    bool *padded)
{
  *padded = true;
  while (kXmpIdSize + packet->size () > kMaxExifBlock) {
    if (*padded) {
      *padded = false;
    } else {
      std::string largest;
      gsize most = 0;
      for (const std::string &name : tag_names (list)) {
        const gsize n = holds_for (schemas_, list, name.c_str ())
            ? value_bytes (list, name.c_str ()) : 0;
        if (n > most) {
          most = n;
          largest = name;
        }
      }
      if (largest.empty ())
        return false;
      if (self->priv->drop_reports->first (largest.c_str (), DropCause::kXmpTooLarge))
        GST_WARNING_OBJECT (self, "%s left out of the XMP packet: its %" G_GSIZE_FORMAT
            " bytes do not fit in the segment, which holds %u bytes at most",
            largest.c_str (), most, (unsigned) kMaxExifBlock);
      gst_tag_list_remove_tag (list, largest.c_str ());
    }
    *packet = packet_bytes (list, schemas_, *padded);
  }
  return true;
}

/* The size of a packet of the schemas that holds nothing. */
gsize
XmpPacket::empty_size (bool padded)
{
  if (empty_for_ != schemas_) {
    g_autoptr (GstTagList) none = gst_tag_list_new_empty ();
    empty_size_[0] = packet_bytes (none, schemas_, false).size ();
    empty_size_[1] = packet_bytes (none, schemas_, true).size ();
    empty_for_ = schemas_;
  }
  return empty_size_[padded];
}

bool
XmpPacket::rebuild (GstExifMux *self, const GstTagList *old_tags, std::vector<guint8> *out)
{
  out->clear ();
  g_autoptr (GstTagList) list = tags_ ? gst_tag_list_copy (tags_) : gst_tag_list_new_empty ();
  if (!keep_due_tags (self, list))
    return false;
  leave_out_unwritable_text (self, list);
  if (old_tags) {
    GstTagList *merged = gst_tag_list_merge (list, old_tags, GST_TAG_MERGE_KEEP);
    gst_tag_list_unref (list);
    list = merged;
  }
  std::vector<guint8> packet = written (self, list, old_tags != nullptr);
  bool padded;
  /* Nothing but the packet's frame: the schemas carry none of the tags. */
  if (!fit_segment (self, list, &packet, &padded) || packet.size () <= empty_size (padded))
    return false;
  const gsize n = kXmpIdSize + packet.size ();
  out->reserve (4 + n);
  out->push_back (0xFF);
  out->push_back (0xE1);
  out->push_back ((guint8) ((n + 2) >> 8));
  out->push_back ((guint8) ((n + 2) & 0xFF));
  out->insert (out->end (), kXmpId, kXmpId + kXmpIdSize);
  out->insert (out->end (), packet.begin (), packet.end ());
  return true;
}

/* The writer's schemas: while none are chosen, one question a frame,
 * as with no schemas the writer makes no XMP at all. */
guint
XmpPacket::read_schemas (GstExifMux *self)
{
  if (!schemas_) {
    BufferPtr probe (gst_tag_xmp_writer_tag_list_to_xmp_buffer (
        reinterpret_cast<GstTagXmpWriter *> (self), no_tags_, TRUE));
    if (!probe)
      return 0;
  }
  return chosen_schemas (self);
}

/* The element's packet in the place of the frame's `old` one, holding
 * what it held that the library reads; NULL when none is due. */
const guint8 *
XmpPacket::retagged (GstExifMux *self, const std::vector<guint8> &old, gsize *size)
{
  const std::vector<guint8> packet (old.begin (),
      old.begin () + (long) xmp_packet_size (old.data (), old.size ()));
  g_autoptr (GstTagList) old_tags = nullptr;
  const char *fault = xmp_packet_fault (packet.data (), packet.size ());
  if (!fault && !(old_tags = parse (packet)))
    fault = "the tag library cannot read it";
  if (old_tags)
    unescape_strings (old_tags);
  DropReports &said = *self->priv->drop_reports;
  if (!rebuild (self, old_tags, &retagged_)) {
    if (fault && said.first ("XMP packet", DropCause::kXmpMalformedKept))
      GST_WARNING_OBJECT (self, "the frame's XMP packet is kept as it was, unread: it is "
          "malformed (%s)", fault);
    return nullptr;
  }
  if (fault) {
    if (said.first ("XMP packet", DropCause::kXmpMalformed))
      GST_WARNING_OBJECT (self, "the frame's XMP packet is dropped whole for the "
          "element's own: it is malformed (%s)", fault);
  } else {
    const std::vector<std::string> now = xmp_packet_properties (
        retagged_.data () + 4 + kXmpIdSize, retagged_.size () - 4 - kXmpIdSize);
    for (const std::string &p : xmp_packet_properties (packet.data (), packet.size ()))
      if (std::find (now.begin (), now.end (), p) == now.end ()
          && said.first (("XMP " + p).c_str (), DropCause::kXmpNotCarried))
        GST_WARNING_OBJECT (self, "XMP property %s of the frame's packet not carried "
            "over: the tag library cannot read it", p.c_str ());
  }
  *size = retagged_.size ();
  return retagged_.data ();
}

const guint8 *
XmpPacket::segment (GstExifMux *self, const std::vector<guint8> *old, gsize *size)
{
  *size = 0;
  const guint mask = read_schemas (self);
  if (mask != schemas_) {
    schemas_ = mask;
    dirty_ = true;
  }
  /* Locations patched into a repeated block while no packet was due:
   * read once one may be, from the element's tags (a frame meta's are
   * back with the next full composition). */
  if (stale_ && schemas_) {
    TagStageInputs now;
    GST_OBJECT_LOCK (self);
    const GstTagList *list = gst_tag_setter_get_tag_list (GST_TAG_SETTER (self));
    now.tags = list ? gst_tag_list_copy (list) : nullptr;
    now.valid_pos = gst_exif_mux_valid_pos (self);
    now.valid_heading = gst_exif_mux_valid_heading (self);
    GST_OBJECT_UNLOCK (self);
    tags_changed (&now);
  }
  if (old)
    return retagged (self, *old, size);
  if (dirty_) {
    rebuild (self, nullptr, &segment_);
    dirty_ = false;
  }
  *size = segment_.size ();
  return segment_.empty () ? nullptr : segment_.data ();
}

namespace {

/* A name of XML at `p`: up to white space, '/', '>' or '='. */
const char *
name_end (const char *p, const char *end)
{
  while (p < end && !g_ascii_isspace (*p) && *p != '/' && *p != '>' && *p != '=' && *p != '<')
    p++;
  return p;
}

bool
property_name (const std::string &name)
{
  const auto colon = name.find (':');
  if (colon == std::string::npos || colon == 0)
    return false;
  const std::string prefix = name.substr (0, colon);
  return prefix != "x" && prefix != "rdf" && prefix != "xmlns" && prefix != "xml";
}

/* Walks the packet's markup; `tag` gets each start tag's name and its
 * attributes' names. NULL when the markup nests and closes, else what is
 * wrong. */
template <typename F>
const char *
walk (const char *p, const char *end, F &&tag)
{
  std::vector<std::string> open;
  while (p < end) {
    if (*p != '<') {
      p++;
      continue;
    }
    const gsize left = (gsize) (end - p);
    auto skip_to = [&] (const char *close) {
      const char *at = g_strstr_len (p, (gssize) left, close);
      return at ? at + strlen (close) : nullptr;
    };
    if (left >= 2 && p[1] == '?') {
      p = skip_to ("?>");
    } else if (left >= 4 && strncmp (p, "<!--", 4) == 0) {
      p = skip_to ("-->");
    } else if (left >= 9 && strncmp (p, "<![CDATA[", 9) == 0) {
      p = skip_to ("]]>");
    } else if (left >= 2 && p[1] == '!') {
      p = skip_to (">");
    } else if (left >= 2 && p[1] == '/') {
      const char *e = name_end (p + 2, end);
      const std::string name (p + 2, e);
      if (open.empty () || open.back () != name)
        return "a closing tag that matches no open element";
      open.pop_back ();
      while (e < end && g_ascii_isspace (*e))
        e++;
      if (e >= end || *e != '>')
        return "a tag cut off";
      p = e + 1;
    } else {
      const char *e = name_end (p + 1, end);
      if (e == p + 1)
        return "a tag without a name";
      std::string name (p + 1, e);
      std::vector<std::string> attributes;
      p = e;
      for (;;) {
        while (p < end && g_ascii_isspace (*p))
          p++;
        if (p >= end || *p == '<')
          return "a tag cut off";
        if (*p == '>' || (*p == '/' && p + 1 < end && p[1] == '>'))
          break;
        const char *a = name_end (p, end);
        if (a == p || a >= end || *a != '=' || a + 1 >= end || (a[1] != '"' && a[1] != '\''))
          return "an attribute without a quoted value";
        attributes.emplace_back (p, a);
        const char *q = static_cast<const char *> (memchr (a + 2, a[1], (gsize) (end - a - 2)));
        if (!q)
          return "a tag cut off";
        p = q + 1;
      }
      tag (name, attributes);
      if (*p == '/') {
        p += 2;
      } else {
        open.push_back (name);
        p++;
      }
    }
    if (!p)
      return "a comment or instruction that does not end";
  }
  return open.empty () ? nullptr : "an element that does not close";
}

/* Whether a property that GStreamer's reader takes as a fraction of two
 * integers, as an element's text or an attribute's value, has a zero
 * denominator: the reader then fails a check of its own (a critical,
 * fatal where criticals are) and takes a value it never set. */
bool
zero_denominator (const char *p, const char *end)
{
  static const char *const kFractions[] = { "GPSAltitude", "GPSSpeed", "ExposureBiasValue" };
  for (const char *name : kFractions) {
    const gsize n = strlen (name);
    for (const char *at = p; (at = g_strstr_len (at, end - at, name)) != nullptr; at += n) {
      const char *v = at + n;
      if (at == p || at[-1] != ':')
        continue;
      while (v < end && g_ascii_isspace (*v))
        v++;
      if (v < end && *v == '>')
        v++;
      else if (v + 1 < end && *v == '=' && (v[1] == '"' || v[1] == '\''))
        v += 2;
      else
        continue;
      const std::string value (v, std::find_if (v, end,
          [] (char c) { return c == '<' || c == '"' || c == '\''; }));
      int numerator, denominator;
      if (sscanf (value.c_str (), "%d/%d", &numerator, &denominator) == 2 && denominator == 0)
        return true;
    }
  }
  return false;
}

/* GStreamer's reader aborts the process on a structure given as an
 * attribute. It reads markup more loosely than `walk` (a header run into
 * the next element still yields that element's attributes), so the text is
 * searched as it stands: the structure's name followed by "=". */
bool
structure_attribute (const char *p, const char *e)
{
  static const char kName[] = "LocationShown";
  const gssize n = sizeof kName - 1;
  for (const char *s = p; (s = g_strstr_len (s, e - s, kName)) != nullptr; s += n) {
    const char *q = s + n;
    while (q < e && g_ascii_isspace (*q))
      q++;
    if (q < e && *q == '=')
      return true;
  }
  return false;
}

/* GStreamer's reader splits a tag's attributes at double quotes and, when
 * a tag holds an odd number of them, runs past the end of its copy of the
 * tag. Its tags are what lies between a '<' and the next '>' or '<'. */
bool
unclosed_quote (const char *p, const char *e)
{
  for (const char *s = p; (s = static_cast<const char *> (memchr (s, '<', (gsize) (e - s)))) != nullptr;) {
    bool open = false;
    for (s++; s < e && *s != '>' && *s != '<'; s++)
      open ^= *s == '"';
    if (open)
      return true;
  }
  return false;
}

}  // namespace

gsize
xmp_packet_size (const guint8 *packet, gsize size)
{
  while (size && (packet[size - 1] == '\0' || g_ascii_isspace (packet[size - 1])))
    size--;
  return size;
}

const char *
xmp_packet_fault (const guint8 *packet, gsize size)
{
  const char *p = (const char *) packet, *e = p + size;
  if (!g_utf8_validate (p, (gssize) size, nullptr))
    return "not UTF-8";
  if (size < 16 || strncmp (p, "<?xpacket begin", 15) != 0)
    return "no xpacket header";
  /* GStreamer's reader takes the header to end at the first '>' or '<':
   * the walk below must see the same markup it does. */
  const char *h = p + 15;
  while (h < e && *h != '>' && *h != '<')
    h++;
  if (h == e || *h != '>' || h[-1] != '?')
    return "an xpacket header that does not end";
  const char *trailer = g_strrstr_len (p, (gssize) size, "<?xpacket end");
  const char *close = trailer ? g_strstr_len (trailer, e - trailer, "?>") : nullptr;
  if (!close || close + 2 != e)
    return "no xpacket trailer";
  const char *fault = walk (p, e, [] (const std::string &, const std::vector<std::string> &) {});
  if (!fault && structure_attribute (p, e))
    fault = "a structure given as an attribute";
  if (!fault && unclosed_quote (p, e))
    fault = "an attribute value that does not end";
  if (!fault && zero_denominator (p, e))
    fault = "a fraction with a zero denominator";
  return fault;
}

std::vector<std::string>
xmp_packet_properties (const guint8 *packet, gsize size)
{
  std::vector<std::string> out;
  auto add = [&out] (const std::string &name) {
    if (property_name (name) && std::find (out.begin (), out.end (), name) == out.end ())
      out.push_back (name);
  };
  const char *p = (const char *) packet;
  walk (p, p + size, [&] (const std::string &name, const std::vector<std::string> &attributes) {
    add (name);
    for (const std::string &a : attributes)
      add (a);
  });
  return out;
}
