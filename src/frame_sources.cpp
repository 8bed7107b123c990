/* exifmux: which source gives each of a frame's values, and the frame meta. */
#include "frame_sources.h"

#include "drop_reports.h"
#include "exif_entries.h"
#include "tag_mapping.h"

#include <atomic>
#include <cmath>
#include <string>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

/* The meta's API type once it is registered: a frame without the meta is
 * told apart by it, with no lookup by name. */
std::atomic<GType> frame_meta_api { G_TYPE_INVALID };

const GstStructure *
frame_meta_values (GstBuffer *buffer)
{
  const GType api = frame_meta_api.load (std::memory_order_acquire);
  if (api == G_TYPE_INVALID || !gst_buffer_get_n_meta (buffer, api))
    return nullptr;
  GstCustomMeta *meta = gst_buffer_get_custom_meta (buffer, GST_EXIF_MUX_FRAME_META);
  return meta ? gst_custom_meta_get_structure (meta) : nullptr;
}

gboolean
set_field (GQuark field, const GValue *value, gpointer user_data)
{
  gst_structure_id_set_value (static_cast<GstStructure *> (user_data), field, value);
  return TRUE;
}

/* A value of the tag's type, or a list of such values (several values for
 * the tag, which the tag stage takes as a tag list holds them). */
bool
of_tag_type (const GValue *value, GType type)
{
  if (G_VALUE_TYPE (value) == type)
    return true;
  if (G_VALUE_TYPE (value) != GST_TYPE_LIST)
    return false;
  for (guint i = 0; i < gst_value_list_get_size (value); i++)
    if (G_VALUE_TYPE (gst_value_list_get_value (value, i)) != type)
      return false;
  return true;
}

/* A NaN given alone or as a list of one. */
bool
is_nan (const GValue *value)
{
  if (G_VALUE_TYPE (value) == GST_TYPE_LIST && gst_value_list_get_size (value) == 1)
    value = gst_value_list_get_value (value, 0);
  return G_VALUE_TYPE (value) == G_TYPE_DOUBLE && std::isnan (g_value_get_double (value));
}

}  // namespace

gboolean
exif_mux_frame_meta_register ()
{
  static GMutex lock;
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&lock);
  if (frame_meta_api.load (std::memory_order_relaxed) != G_TYPE_INVALID)
    return TRUE;
  const GstMetaInfo *info = gst_meta_get_info (GST_EXIF_MUX_FRAME_META);
  if (!info) {
    const gchar *tags[] = { nullptr };
    info = gst_meta_register_custom (GST_EXIF_MUX_FRAME_META, tags, nullptr, nullptr,
        nullptr);
  }
  if (!info || !gst_meta_info_is_custom (info)) {
    /* The debug category comes with the element's type, which the plugin
     * registers after this. */
    g_type_ensure (GST_TYPE_EXIF_MUX);
    GST_WARNING ("%s is registered already, and not as a custom meta: frames' own "
        "values are not read", GST_EXIF_MUX_FRAME_META);
    return FALSE;
  }
  frame_meta_api.store (info->api, std::memory_order_release);
  return TRUE;
}

gboolean
exif_mux_frame_meta_attach (GstBuffer *buffer, const GstStructure *values)
{
  g_return_val_if_fail (GST_IS_BUFFER (buffer), FALSE);
  g_return_val_if_fail (values != nullptr, FALSE);
  g_return_val_if_fail (gst_buffer_is_writable (buffer), FALSE);
  GstCustomMeta *meta = gst_buffer_get_custom_meta (buffer, GST_EXIF_MUX_FRAME_META);
  if (!meta)
    meta = gst_buffer_add_custom_meta (buffer, GST_EXIF_MUX_FRAME_META);
  if (!meta)
    return FALSE;
  gst_structure_foreach (values, set_field, gst_custom_meta_get_structure (meta));
  return TRUE;
}

const FrameMetaNames::Name &
FrameMetaNames::find (GstExifMux *self, const gchar *name)
{
  for (const Name &n : names_)
    if (n.name == name)  /* by text */
      return n;
  Name n { name, Kind::kEntry, G_TYPE_INVALID, (int) TagGate::kNone, 0 };
  if (gst_tag_exists (name)) {
    n.kind = Kind::kTag;
    n.type = gst_tag_get_type (name);
    n.gate = (int) tag_mapping_gate (self, name);
    n.exposure = g_str_equal (name, "capturing-shutter-speed") ? FrameSources::kShutter
        : g_str_equal (name, "capturing-focal-ratio") ? FrameSources::kAperture
        : g_str_equal (name, "capturing-iso-speed") ? FrameSources::kIso : 0;
  }
  names_.push_back (n);
  return names_.back ();
}

FrameSources::FrameSources (GstExifMux *self, GstBuffer *buffer)
{
  const GstStructure *values = buffer ? frame_meta_values (buffer) : nullptr;
  if (!values)
    return;
  GST_OBJECT_LOCK (self);
  read (self, values);
  GST_OBJECT_UNLOCK (self);
}

/* The element's tags as the frame's own list, once the meta changes them. */
void
FrameSources::own_tags (GstExifMux *self)
{
  if (tags_)
    return;
  const GstTagList *list = tags (self);
  tags_ = list ? gst_tag_list_copy (list) : gst_tag_list_new_empty ();
}

void
FrameSources::drop_gated (GstExifMux *self, int gate)
{
  own_tags (self);
  for (gint i = gst_tag_list_n_tags (tags_) - 1; i >= 0; i--) {
    /* A copy: the name is the list's own, which the removal changes. */
    const std::string tag = gst_tag_list_nth_tag_name (tags_, (guint) i);
    if ((int) tag_mapping_gate (self, tag.c_str ()) == gate)
      gst_tag_list_remove_tag (tags_, tag.c_str ());
  }
}

void
FrameSources::add_tag (GstExifMux *self, const FrameMetaNames::Name &name,
    const GValue *value)
{
  if (!of_tag_type (value, name.type)) {
    tag_mapping_report_wrong_type (self, name.name.c_str (), value);
    return;
  }
  own_tags (self);
  if (name.gate != (int) TagGate::kNone && is_nan (value)) {
    gst_tag_list_remove_tag (tags_, name.name.c_str ());
    return;
  }
  gst_tag_list_add_value (tags_, GST_TAG_MERGE_REPLACE, name.name.c_str (), value);
  exposure_ |= name.exposure;
}

void
FrameSources::add_entry (GstExifMux *self, const gchar *name, const GValue *value)
{
  ExtraEntry entry;
  ExtraFault fault;
  std::string detail;
  if (extra_entry_convert (name, value, &entry, &fault, &detail)) {
    entries_.push_back (std::move (entry));
    return;
  }
  if (fault == ExtraFault::kUnknownName) {
    if (self->priv->drop_reports->first (name, DropCause::kUnknownTag))
      GST_WARNING_OBJECT (self, GST_EXIF_MUX_FRAME_META ": %s left out: no GStreamer tag "
          "and no EXIF entry has that name", name);
    return;
  }
  const std::string cause = std::string (name) + ": " + extra_entry_fault_words (fault);
  if (self->priv->drop_reports->first (cause.c_str (), DropCause::kNotConverted))
    GST_WARNING_OBJECT (self, GST_EXIF_MUX_FRAME_META ": %s left out: %s%s%s", name,
        extra_entry_fault_words (fault), detail.empty () ? "" : ": ", detail.c_str ());
}

/* Under the object lock. */
void
FrameSources::read (GstExifMux *self, const GstStructure *values)
{
  FrameMetaNames &names = *self->priv->frame_meta_names;
  bool no_fix = false;
  const gint n = gst_structure_n_fields (values);
  for (gint i = 0; i < n; i++) {
    const gchar *field = gst_structure_nth_field_name (values, (guint) i);
    const GValue *value = gst_structure_get_value (values, field);
    const FrameMetaNames::Name &name = names.find (self, field);
    if (name.kind == FrameMetaNames::Kind::kEntry) {
      add_entry (self, field, value);
      continue;
    }
    /* A NaN heading, elevation or movement takes only its own tag away
     * (add_tag); a NaN latitude or longitude, the whole position. */
    if (is_nan (value) && (g_str_equal (field, GST_TAG_GEO_LOCATION_LATITUDE)
        || g_str_equal (field, GST_TAG_GEO_LOCATION_LONGITUDE)))
      no_fix = true;
    add_tag (self, name, value);
  }
  /* No fix: no position from any source, whatever else the meta holds. */
  if (no_fix)
    drop_gated (self, (int) TagGate::kPosition);
}

bool
FrameSources::driver_writes (ExifTag tag) const
{
  if (!exposure_)
    return true;
  switch (tag) {
    case EXIF_TAG_EXPOSURE_TIME:
    case EXIF_TAG_SHUTTER_SPEED_VALUE:
      return !(exposure_ & kShutter);
    case EXIF_TAG_FNUMBER:
    case EXIF_TAG_APERTURE_VALUE:
      return !(exposure_ & kAperture);
    case EXIF_TAG_ISO_SPEED_RATINGS:
      return !(exposure_ & kIso);
    default:
      return true;
  }
}

void
FrameSources::write_entries (ExifData *exif) const
{
  for (const ExtraEntry &e : entries_) {
    exif_mux_remove_entry (exif, e.ifd, e.tag);
    extra_entry_write (exif, e);
  }
}
