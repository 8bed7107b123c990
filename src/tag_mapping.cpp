/* exifmux: the tag mapping table, its dispatch and the value converters. */
#include "tag_mapping.h"

#include "exif_entries.h"

#include <libexif/exif-utils.h>
#include <cmath>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

constexpr ExifByteOrder kOrder = kExifMuxByteOrder;

/* Truncation toward zero into 32 bits; NaN and negatives give 0. */
guint32
to_u32 (gdouble value)
{
  if (!(value >= 0.0))
    return 0;
  if (value >= 4294967295.0)
    return G_MAXUINT32;
  return (guint32) value;
}

void
convert_string (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  g_autofree gchar *value = nullptr;
  if (!gst_tag_list_get_string (list, tag, &value))
    return;
  /* Bytes as they come, NUL included; EXIF ASCII has no length limit. */
  exif_mux_set_ascii (exif, ifd, exif_tag, value);
}

void
convert_short (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  guint value;
  if (!gst_tag_list_get_uint (list, tag, &value))
    return;
  exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) (value & 0xFFFF));
}

void
convert_coordinate (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  if (!gst_exif_mux_valid_pos (self)) {
    GST_LOG_OBJECT (self, "%s left out: geolocation-valid-pos is off", tag);
    return;
  }
  gdouble value;
  if (!gst_tag_list_get_double (list, tag, &value))
    return;

  const gboolean is_longitude = g_strcmp0 (tag, GST_TAG_GEO_LOCATION_LATITUDE) != 0;
  const gdouble bound = is_longitude ? 180.0 : 90.0;
  /* Written so that NaN, "no fix", fails the test too. */
  if (!(value >= -bound && value <= bound)) {
    GST_LOG_OBJECT (self, "%s left out: %f is out of range", tag, value);
    return;
  }

  const DmsCoordinate dms = degrees_to_dms (is_longitude, value);
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, exif_tag, EXIF_FORMAT_RATIONAL, 3);
  if (!entry)
    return;
  const unsigned step = exif_format_get_size (EXIF_FORMAT_RATIONAL);
  exif_set_rational (entry->data, kOrder, dms.degrees);
  exif_set_rational (entry->data + step, kOrder, dms.minutes);
  exif_set_rational (entry->data + 2 * step, kOrder, dms.seconds);

  const auto ref_tag = (ExifTag) (is_longitude ? EXIF_TAG_GPS_LONGITUDE_REF
                                              : EXIF_TAG_GPS_LATITUDE_REF);
  exif_mux_set_ascii (exif, ifd, ref_tag, dms.ref);
}

void
convert_direction_if_valid (GstExifMux *self, ExifData *exif,
    const GstTagList *list, const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  if (gst_exif_mux_valid_heading (self))
    convert_direction (exif, list, tag, ifd, exif_tag);
  else
    GST_LOG_OBJECT (self, "%s left out: geolocation-valid-heading is off", tag);
}

/* What the element writes from tags. Rows 6 to 8 are gated by the
 * geolocation properties inside their converters. */
const TagMapping kTagMappings[] = {
  { GST_TAG_DEVICE_MANUFACTURER, EXIF_IFD_0, EXIF_TAG_MAKE, convert_string },
  { GST_TAG_DEVICE_MODEL, EXIF_IFD_0, EXIF_TAG_MODEL, convert_string },
  { GST_TAG_APPLICATION_NAME, EXIF_IFD_0, EXIF_TAG_SOFTWARE, convert_string },
  { GST_EXIF_MUX_TAG_SERIAL, EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER, convert_string },
  { GST_EXIF_MUX_TAG_EXPOSURE_MODE, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE, convert_short },
  { GST_TAG_GEO_LOCATION_LATITUDE, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_LATITUDE, convert_coordinate },
  { GST_TAG_GEO_LOCATION_LONGITUDE, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_LONGITUDE, convert_coordinate },
  { GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_IMG_DIRECTION, convert_direction_if_valid },
};

}  // namespace

GHashTable *
tag_mapping_new_index ()
{
  GHashTable *index = g_hash_table_new (g_str_hash, g_str_equal);
  for (const TagMapping &row : kTagMappings)
    g_hash_table_insert (index, (gpointer) row.tag, (gpointer) &row);
  return index;
}

void
tag_foreach_cb (const GstTagList *list, const gchar *tag, gpointer user_data)
{
  auto *ctx = static_cast<TagForeachContext *> (user_data);
  auto *row = static_cast<const TagMapping *> (
      g_hash_table_lookup (ctx->self->priv->tag_table, tag));
  if (row)
    row->convert (ctx->self, ctx->exif, list, tag, row->ifd, row->exif_tag);
  else
    GST_LOG_OBJECT (ctx->self, "%s has no EXIF entry", tag);
}

void
convert_direction (ExifData *exif, const GstTagList *list, const gchar *tag,
    ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (!gst_tag_list_get_double (list, tag, &value))
    return;
  /* Written so that NaN, "no value", fails the test too. */
  if (!(value >= 0.0 && value < 360.0)) {
    GST_LOG ("%s left out of %s: %f is out of range", tag,
        exif_tag_get_name_in_ifd (exif_tag, ifd), value);
    return;
  }
  exif_mux_set_rational (exif, ifd, exif_tag, { to_u32 (value * 10.0 + 0.5), 10 });
}

DmsCoordinate
degrees_to_dms (gboolean is_longitude, gdouble value)
{
  DmsCoordinate dms {};
  gdouble magnitude = value;
  if (value < 0.0) {
    magnitude = -value;
    dms.ref[0] = is_longitude ? 'W' : 'S';
  } else {
    dms.ref[0] = is_longitude ? 'E' : 'N';
  }

  const guint32 degrees = to_u32 (magnitude);
  const gdouble fraction = magnitude - degrees;
  const guint32 minutes = to_u32 (fraction * 60.0);
  /* Rounding error can make this a hair below zero; no carry into minutes. */
  const gdouble s = (fraction - minutes / 60.0) * 3600.0 * 1000.0;

  dms.degrees = { degrees, 1 };
  dms.minutes = { minutes, 1 };
  dms.seconds = { s < 0.0 ? 0u : to_u32 (s + 0.5), 1000 };
  return dms;
}

gboolean
tag_mapping_is_string_entry (ExifIfd ifd, ExifTag tag)
{
  for (const TagMapping &row : kTagMappings)
    if (row.convert == convert_string && row.ifd == ifd && row.exif_tag == tag)
      return TRUE;
  return FALSE;
}
