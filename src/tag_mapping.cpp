/* exifmux: the tag mapping table, its dispatch and the value converters. */
#include "tag_mapping.h"

#include "drop_reports.h"

#include "exif_entries.h"
#include "exif_frame.h"
#include "xmp_packet.h"

#include <gst/tag/tag.h>
#include <libexif/exif-utils.h>
#include <cmath>
#include <cstdio>
#include <cstring>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

TagValue::TagValue (const GstTagList *list, const gchar *tag)
{
  const guint n = gst_tag_list_get_tag_size (list, tag);
  if (n == 1)
    value_ = gst_tag_list_get_value_index (list, tag, 0);
  else if (n > 1 && !gst_tag_is_fixed (tag) && gst_tag_list_copy_value (&merged_, list, tag))
    value_ = &merged_;
}

TagValue::~TagValue ()
{
  if (G_IS_VALUE (&merged_))
    g_value_unset (&merged_);
}

namespace {

constexpr ExifByteOrder kOrder = kExifMuxByteOrder;

/* The tag's string, or NULL. */
const gchar *
string_of (const TagValue &value)
{
  const GValue *v = value.of_type (G_TYPE_STRING);
  return v ? g_value_get_string (v) : nullptr;
}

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

/* GStreamer's own writer turns doubles into rationals this way, so the
 * two agree on every value; it saturates at G_MAXINT over 1. */
ExifRational
to_rational (gdouble value)
{
  gint n = 0, d = 1;
  gst_util_double_to_fraction (value, &n, &d);
  return { (ExifLong) n, (ExifLong) d };
}

ExifSRational
to_srational (gdouble value)
{
  gint n = 0, d = 1;
  gst_util_double_to_fraction (value, &n, &d);
  return { n, d };
}

/* A GPS value outside what its entry can mean: said once per tag, like
 * the other entries left out, since a receiver or an application that
 * sends it is at fault. */
void
report_out_of_range (GstExifMux *self, const gchar *tag, gdouble value, const char *range)
{
  if (self->priv->drop_reports->first (tag, DropCause::kOutOfRange))
    GST_WARNING_OBJECT (self, "%s left out: %g is out of range (%s)", tag, value, range);
  else
    GST_LOG_OBJECT (self, "%s left out: %g is out of range", tag, value);
}

/* A double that a signed rational can hold: a finite one. */
gboolean
get_finite_double (GstExifMux *self, const GstTagList *list, const gchar *tag,
    gdouble *value)
{
  const TagValue v (list, tag);
  const GValue *d = v.of_type (G_TYPE_DOUBLE);
  if (!d)
    return FALSE;  /* no double: the dispatch has ruled that out */
  *value = g_value_get_double (d);
  if (!std::isfinite (*value)) {
    if (tag_mapping_is_location (self, tag))
      report_out_of_range (self, tag, *value, "a finite number");
    else
      GST_LOG_OBJECT (self, "%s left out: %f", tag, *value);
    return FALSE;
  }
  return TRUE;
}

/* A double that an unsigned rational can hold: finite and not negative. */
gboolean
get_unsigned_double (GstExifMux *self, const GstTagList *list, const gchar *tag,
    gdouble *value)
{
  if (!get_finite_double (self, list, tag, value))
    return FALSE;
  if (*value < 0.0) {
    if (tag_mapping_is_location (self, tag))
      report_out_of_range (self, tag, *value, "0 or more");
    else
      GST_LOG_OBJECT (self, "%s left out: %f is no unsigned value", tag, *value);
    return FALSE;
  }
  return TRUE;
}

/* Whether the frame path has written this entry already from a source
 * closer to the frame (the driver's exposure, the capture time). */
gboolean
taken (GstExifMux *self, ExifData *exif, ExifIfd ifd, ExifTag exif_tag, const gchar *tag)
{
  if (!exif_content_get_entry (exif->ifd[ifd], exif_tag))
    return FALSE;
  GST_LOG_OBJECT (self, "%s left out: the frame's own %s wins", tag,
      exif_tag_get_name_in_ifd (exif_tag, ifd));
  return TRUE;
}

/* ---- text and plain numbers ---------------------------------------- */

void
convert_string (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const TagValue v (list, tag);
  const gchar *value = string_of (v);
  if (!value)
    return;
  /* Bytes as they come, NUL included; EXIF ASCII has no length limit. */
  exif_mux_set_ascii (exif, ifd, exif_tag, value);
}

void
convert_short (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const TagValue v (list, tag);
  if (const GValue *value = v.of_type (G_TYPE_UINT))
    exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) (g_value_get_uint (value) & 0xFFFF));
}

void
convert_rational (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (get_unsigned_double (self, list, tag, &value))
    exif_mux_set_rational (exif, ifd, exif_tag, to_rational (value));
}

void
convert_srational (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (!get_finite_double (self, list, tag, &value))
    return;
  exif_mux_set_srational (exif, ifd, exif_tag, to_srational (value));
}

/* Pixels per inch. The mandatory set holds 72 dpi already: replaced, with
 * the unit stated. */
void
convert_resolution (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (!get_unsigned_double (self, list, tag, &value) || value == 0.0)
    return;
  exif_mux_remove_entry (exif, ifd, exif_tag);
  exif_mux_set_rational (exif, ifd, exif_tag, to_rational (value));
  exif_mux_remove_entry (exif, ifd, EXIF_TAG_RESOLUTION_UNIT);
  exif_mux_set_short (exif, ifd, EXIF_TAG_RESOLUTION_UNIT, 2);  /* inches */
}

/* The 35 mm equivalent is a whole number of millimetres, cut as
 * GStreamer's writer cuts it. */
void
convert_focal_length_35mm (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (get_unsigned_double (self, list, tag, &value))
    exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) MIN (value, 65535.0));
}

/* The vendor's own data, byte for byte as GStreamer's writer stores it;
 * an empty buffer writes nothing. Like the strings, it is left out when
 * the block would not fit one segment with it. */
void
convert_maker_note (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const TagValue v (list, tag);
  const GValue *value = v.of_type (GST_TYPE_SAMPLE);
  GstSample *sample = value ? gst_value_get_sample (value) : nullptr;
  if (!sample)
    return;
  GstBuffer *buffer = gst_sample_get_buffer (sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    if (map.size)
      if (ExifEntry *e = exif_mux_add_entry (exif, ifd, exif_tag, EXIF_FORMAT_UNDEFINED,
              map.size))
        memcpy (e->data, map.data, map.size);
    gst_buffer_unmap (buffer, &map);
  }
}

/* ---- exposure: the driver's per-frame values come first ------------ */

void
convert_shutter_speed (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  if (taken (self, exif, ifd, exif_tag, tag))
    return;
  const TagValue v (list, tag);
  const GValue *value = v.of_type (GST_TYPE_FRACTION);
  if (!value)
    return;
  const gint n = gst_value_get_fraction_numerator (value);
  const gint d = gst_value_get_fraction_denominator (value);
  if (n < 0 || d <= 0) {
    GST_LOG_OBJECT (self, "%s left out: %d/%d", tag, n, d);
    return;
  }
  exif_mux_set_rational (exif, ifd, exif_tag, { (ExifLong) n, (ExifLong) d });
  exif_mux_set_shutter_speed_value (exif, (gdouble) n / d);
}

void
convert_focal_ratio (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (taken (self, exif, ifd, exif_tag, tag) || !get_unsigned_double (self, list, tag, &value))
    return;
  exif_mux_set_rational (exif, ifd, exif_tag, to_rational (value));
  exif_mux_set_aperture_value (exif, value);
}

/* ISO speed: PhotographicSensitivity tells what kind it is through
 * SensitivityType (3, ISO speed), and ISOSpeed holds the full value. */
void
convert_iso_speed (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  if (taken (self, exif, ifd, exif_tag, tag))
    return;
  const TagValue v (list, tag);
  const GValue *read = v.of_type (G_TYPE_INT);
  if (!read)
    return;
  const gint value = g_value_get_int (read);
  if (value < 0) {
    GST_LOG_OBJECT (self, "%s left out: %d", tag, value);
    return;
  }
  /* Values past the SHORT are 65535 there, as EXIF 2.3 says. */
  exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) MIN (value, 65535));
  exif_mux_set_short (exif, ifd, EXIF_TAG_SENSITIVITY_TYPE, 3);
  exif_mux_set_long (exif, ifd, EXIF_TAG_ISO_SPEED, (ExifLong) value);
}

/* ---- enumerations: GStreamer's strings, EXIF's numbers ------------- */

/* A list ends with a NULL name; its value is what any other string
 * writes, or -1 for nothing. */
struct TagEnum {
  const gchar *name;
  gint value;
};

const TagEnum kExposurePrograms[] = {
  { "undefined", 0 }, { "manual", 1 }, { "normal", 2 },
  { "aperture-priority", 3 }, { "shutter-priority", 4 }, { "creative", 5 },
  { "action", 6 }, { "portrait", 7 }, { "landscape", 8 }, { nullptr, -1 },
};
const TagEnum kExposureModes[] = {
  { "auto-exposure", 0 }, { "manual-exposure", 1 }, { "auto-bracket", 2 },
  { nullptr, -1 },
};
const TagEnum kMeteringModes[] = {
  { "unknown", 0 }, { "average", 1 }, { "center-weighted-average", 2 },
  { "spot", 3 }, { "multi-spot", 4 }, { "pattern", 5 }, { "partial", 6 },
  { "other", 255 }, { nullptr, -1 },
};
/* GStreamer's writer takes every white balance other than auto as manual. */
const TagEnum kWhiteBalances[] = { { "auto", 0 }, { nullptr, 1 } };
const TagEnum kSceneCaptureTypes[] = {
  { "standard", 0 }, { "landscape", 1 }, { "portrait", 2 },
  { "night-scene", 3 }, { nullptr, -1 },
};
const TagEnum kGainAdjustments[] = {
  { "none", 0 }, { "low-gain-up", 1 }, { "high-gain-up", 2 },
  { "low-gain-down", 3 }, { "high-gain-down", 4 }, { nullptr, -1 },
};
const TagEnum kContrastsSharpnesses[] = {
  { "normal", 0 }, { "soft", 1 }, { "hard", 2 }, { nullptr, -1 },
};
const TagEnum kSaturations[] = {
  { "normal", 0 }, { "low-saturation", 1 }, { "high-saturation", 2 },
  { nullptr, -1 },
};
const TagEnum kSources[] = {
  { "other", 0 }, { "transparent-scanner", 1 }, { "reflex-scanner", 2 },
  { "dsc", 3 }, { nullptr, -1 },
};
const TagEnum kFlashModes[] = {
  { "always", 1 }, { "never", 2 }, { "auto", 3 }, { nullptr, 0 },
};

gint
enum_value (const TagEnum *values, const gchar *name)
{
  for (; values->name; values++)
    if (g_strcmp0 (values->name, name) == 0)
      break;
  return values->value;
}

/* The string's number, or -1 (logged) when it names none. */
gint
get_enum (GstExifMux *self, const GstTagList *list, const gchar *tag,
    const TagEnum *values)
{
  const TagValue v (list, tag);
  const gchar *name = string_of (v);
  if (!name)
    return -1;
  const gint value = enum_value (values, name);
  if (value < 0)  /* only for the log */
    GST_LOG_OBJECT (self, "%s left out: '%s' is no value it knows", tag, name);
  return value;
}

template <const TagEnum *kValues>
void
convert_enum (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const gint value = get_enum (self, list, tag, kValues);
  if (value >= 0)
    exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) value);
}

/* The element's own numeric exposure mode, when usable, wins. */
void
convert_exposure_mode (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  /* Only one it writes: several values of it are left out. */
  const TagValue own (list, GST_EXIF_MUX_TAG_EXPOSURE_MODE);
  if (own.of_type (G_TYPE_UINT)) {
    GST_LOG_OBJECT (self, "%s left out: " GST_EXIF_MUX_TAG_EXPOSURE_MODE " wins", tag);
    return;
  }
  convert_enum<kExposureModes> (self, exif, list, tag, ifd, exif_tag);
}

/* FileSource, and SceneType "directly photographed" for a camera. */
void
convert_source (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const gint value = get_enum (self, list, tag, kSources);
  if (value < 0)
    return;
  exif_mux_set_undefined_byte (exif, ifd, exif_tag, (guint8) value);
  if (value == 3)
    exif_mux_set_undefined_byte (exif, ifd, EXIF_TAG_SCENE_TYPE, 1);
}

/* Flash: bit 0 whether it fired, bits 3 and 4 the mode from the
 * companion tag capturing-flash-mode. */
void
convert_flash (GstExifMux *, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const TagValue v (list, tag);
  const GValue *value = v.of_type (G_TYPE_BOOLEAN);
  if (!value)
    return;
  const gboolean fired = g_value_get_boolean (value);
  const gchar *mode = nullptr;
  gint mode_bits = 0;
  const GValue *m = gst_tag_list_get_value_index (list, "capturing-flash-mode", 0);
  if (m && G_VALUE_HOLDS_STRING (m) && (mode = g_value_get_string (m)))
    mode_bits = enum_value (kFlashModes, mode);
  exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) ((fired ? 1 : 0) | mode_bits << 3));
}

/* ---- date ----------------------------------------------------------- */

/* The tag's own date and time of day, as they stand: a capture time from
 * the frame's meta or the clock wins. Partial dates write nothing. */
void
convert_datetime (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  if (taken (self, exif, ifd, exif_tag, tag))
    return;
  const TagValue v (list, tag);
  const GValue *value = v.of_type (GST_TYPE_DATE_TIME);
  auto *when = value ? static_cast<GstDateTime *> (g_value_get_boxed (value)) : nullptr;
  if (!when)
    return;
  char text[20] = "";
  unsigned milliseconds = 0;
  long utc_offset = 0;
  if (gst_date_time_has_second (when) && gst_date_time_get_year (when) <= 9999) {
    g_snprintf (text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d",
        gst_date_time_get_year (when), gst_date_time_get_month (when),
        gst_date_time_get_day (when), gst_date_time_get_hour (when),
        gst_date_time_get_minute (when), gst_date_time_get_second (when));
    milliseconds = (unsigned) (gst_date_time_get_microsecond (when) / 1000);
    /* The date is the tag's own local time: its zone goes with it. */
    utc_offset = lround (gst_date_time_get_time_zone_offset (when) * 3600.0);
  }
  if (!text[0]) {
    GST_LOG_OBJECT (self, "%s left out: not a full date and time", tag);
    return;
  }
  exif_mux_set_capture_time (exif, text, milliseconds, utc_offset);
}

/* ---- location ------------------------------------------------------- */

/* A position, as the location tags give it. */
enum class Position { kLatitude, kLongitude, kElevation };

/* Whether an entry can hold it: a latitude in [-90, 90], a longitude in
 * [-180, 180], a finite elevation. Written so that NaN, "no fix", fails
 * each. */
bool
position_in_range (Position what, gdouble value)
{
  switch (what) {
    case Position::kLatitude:
      return value >= -90.0 && value <= 90.0;
    case Position::kLongitude:
      return value >= -180.0 && value <= 180.0;
    case Position::kElevation:
      return std::isfinite (value);
  }
  return false;
}

/* The one place where a position, in range, becomes its entries'
 * values: a latitude or longitude as degrees, minutes and thousandths of
 * seconds, then its reference (N or S, E or W); an elevation as its
 * reference (0 above sea level, 1 below), then metres. `add (tag, format,
 * components)` makes a zero-filled GPS entry and gives its bytes, or NULL:
 * an ExifData's entry on the straightforward path, a plain value on the
 * location patch. False when an entry was not made. */
template <typename Add>
bool
write_position (Position what, gdouble value, Add &&add)
{
  if (what == Position::kElevation) {
    /* Without its reference the metres are written all the same. */
    guint8 *ref = add ((ExifTag) EXIF_TAG_GPS_ALTITUDE_REF, EXIF_FORMAT_BYTE, 1);
    if (ref)
      ref[0] = value < 0.0 ? 1 : 0;
    guint8 *metres = add ((ExifTag) EXIF_TAG_GPS_ALTITUDE, EXIF_FORMAT_RATIONAL, 1);
    if (metres)
      exif_set_rational (metres, kOrder, to_rational (std::fabs (value)));
    return ref && metres;
  }
  const bool longitude = what == Position::kLongitude;
  const DmsCoordinate dms = degrees_to_dms (longitude, value);
  guint8 *d = add ((ExifTag) (longitude ? EXIF_TAG_GPS_LONGITUDE : EXIF_TAG_GPS_LATITUDE),
      EXIF_FORMAT_RATIONAL, 3);
  if (!d)
    return false;
  constexpr unsigned kStep = 8;  /* a RATIONAL's bytes */
  exif_set_rational (d, kOrder, dms.degrees);
  exif_set_rational (d + kStep, kOrder, dms.minutes);
  exif_set_rational (d + 2 * kStep, kOrder, dms.seconds);
  guint8 *ref = add ((ExifTag) (longitude ? EXIF_TAG_GPS_LONGITUDE_REF
      : EXIF_TAG_GPS_LATITUDE_REF), EXIF_FORMAT_ASCII, 2);
  if (!ref)
    return false;
  ref[0] = (guint8) dms.ref[0];
  ref[1] = 0;
  return true;
}

/* write_position's `add` for the entries of a data set. */
auto
entries_of (ExifData *exif, ExifIfd ifd)
{
  return [exif, ifd] (ExifTag tag, ExifFormat format, unsigned long components) -> guint8 * {
    ExifEntry *e = exif_mux_add_entry (exif, ifd, tag, format, components);
    return e ? e->data : nullptr;
  };
}

void
convert_coordinate (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag)
{
  const TagValue v (list, tag);
  const GValue *read = v.of_type (G_TYPE_DOUBLE);
  if (!read)
    return;
  const gdouble value = g_value_get_double (read);

  const bool is_longitude = g_strcmp0 (tag, GST_TAG_GEO_LOCATION_LATITUDE) != 0;
  const Position what = is_longitude ? Position::kLongitude : Position::kLatitude;
  if (!position_in_range (what, value)) {
    report_out_of_range (self, tag, value, is_longitude ? "-180 to 180" : "-90 to 90");
    return;
  }
  write_position (what, value, entries_of (exif, ifd));
}

void
convert_capture_direction (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  convert_direction (self, exif, list, tag, ifd, exif_tag);
}

/* Metres above (ref 0) or below (ref 1) sea level. */
void
convert_altitude (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag)
{
  gdouble value;
  if (get_finite_double (self, list, tag, &value))
    write_position (Position::kElevation, value, entries_of (exif, ifd));
}

/* GStreamer's speed is in metres per second; EXIF's here in km/h. */
void
convert_speed (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (!get_unsigned_double (self, list, tag, &value))
    return;
  exif_mux_set_ascii (exif, ifd, (ExifTag) EXIF_TAG_GPS_SPEED_REF, "K");
  exif_mux_set_rational (exif, ifd, exif_tag, to_rational (value * 3.6));
}

/* The direction of movement, from true north, in [0, 360). */
void
convert_track (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  gdouble value;
  if (!get_unsigned_double (self, list, tag, &value))
    return;
  if (value >= 360.0) {
    report_out_of_range (self, tag, value, "0 up to 360");
    return;
  }
  /* The nearest fraction of a value a hair below 360 can be 360/1, which
   * is north again: 0. */
  ExifRational track = to_rational (value);
  if ((guint64) track.numerator >= 360ull * track.denominator)
    track.numerator -= 360 * track.denominator;
  exif_mux_set_ascii (exif, ifd, (ExifTag) EXIF_TAG_GPS_TRACK_REF, "T");
  exif_mux_set_rational (exif, ifd, exif_tag, track);
}

/* GStreamer's orientation names as its own EXIF writer maps them. */
void
convert_orientation (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  static const char *const kOrientations[] = { "rotate-0", "flip-rotate-0", "rotate-180",
    "flip-rotate-180", "flip-rotate-270", "rotate-90", "flip-rotate-90", "rotate-270" };
  const TagValue v (list, tag);
  const gchar *value = string_of (v);
  if (!value)
    return;
  for (guint i = 0; i < G_N_ELEMENTS (kOrientations); i++) {
    if (g_strcmp0 (value, kOrientations[i]) == 0) {
      exif_mux_set_short (exif, ifd, exif_tag, (ExifShort) (i + 1));
      return;
    }
  }
  GST_LOG_OBJECT (self, "%s left out: '%s' is no orientation", tag, value);
}

constexpr ExifIfd k0 = EXIF_IFD_0, kExif = EXIF_IFD_EXIF, kGps = EXIF_IFD_GPS;
constexpr TagGate kAny = TagGate::kNone, kPos = TagGate::kPosition,
                  kHeading = TagGate::kHeading;

/* What the element writes from tags: the tag, where its entry goes, the
 * converter (which may add companion entries: references, APEX values,
 * SensitivityType) and the geolocation property that must be on. Where the
 * frame already holds an entry from the driver or the capture time, the
 * converter leaves it be. Formats, units and rounding follow GStreamer's
 * own EXIF writer. */
const TagMapping kTagMappings[] = {
  /* text */
  { GST_TAG_DEVICE_MANUFACTURER, k0, EXIF_TAG_MAKE, convert_string, kAny },
  { GST_TAG_DEVICE_MODEL, k0, EXIF_TAG_MODEL, convert_string, kAny },
  { GST_TAG_APPLICATION_NAME, k0, EXIF_TAG_SOFTWARE, convert_string, kAny },
  { GST_TAG_ARTIST, k0, EXIF_TAG_ARTIST, convert_string, kAny },
  { GST_TAG_COPYRIGHT, k0, EXIF_TAG_COPYRIGHT, convert_string, kAny },
  { GST_TAG_DESCRIPTION, k0, EXIF_TAG_IMAGE_DESCRIPTION, convert_string, kAny },
  { GST_EXIF_MUX_TAG_SERIAL, kExif, EXIF_TAG_BODY_SERIAL_NUMBER, convert_string, kAny },
  /* resolution (with ResolutionUnit, inches) */
  { "image-horizontal-ppi", k0, EXIF_TAG_X_RESOLUTION, convert_resolution, kAny },
  { "image-vertical-ppi", k0, EXIF_TAG_Y_RESOLUTION, convert_resolution, kAny },
  /* date: DateTime, DateTimeOriginal, DateTimeDigitized */
  { GST_TAG_DATE_TIME, k0, EXIF_TAG_DATE_TIME, convert_datetime, kAny },
  /* capture settings */
  { "capturing-shutter-speed", kExif, EXIF_TAG_EXPOSURE_TIME, convert_shutter_speed, kAny },
  { "capturing-focal-ratio", kExif, EXIF_TAG_FNUMBER, convert_focal_ratio, kAny },
  { "capturing-iso-speed", kExif, EXIF_TAG_ISO_SPEED_RATINGS, convert_iso_speed, kAny },
  { "capturing-focal-length", kExif, EXIF_TAG_FOCAL_LENGTH, convert_rational, kAny },
  { "capturing-focal-length-35mm", kExif, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, convert_focal_length_35mm, kAny },
  { "capturing-digital-zoom-ratio", kExif, EXIF_TAG_DIGITAL_ZOOM_RATIO, convert_rational, kAny },
  { "capturing-exposure-compensation", kExif, EXIF_TAG_EXPOSURE_BIAS_VALUE, convert_srational, kAny },
  { GST_EXIF_MUX_TAG_EXPOSURE_MODE, kExif, EXIF_TAG_EXPOSURE_MODE, convert_short, kAny },
  { "capturing-exposure-mode", kExif, EXIF_TAG_EXPOSURE_MODE, convert_exposure_mode, kAny },
  { "capturing-exposure-program", kExif, EXIF_TAG_EXPOSURE_PROGRAM, convert_enum<kExposurePrograms>, kAny },
  { "capturing-metering-mode", kExif, EXIF_TAG_METERING_MODE, convert_enum<kMeteringModes>, kAny },
  { "capturing-flash-fired", kExif, EXIF_TAG_FLASH, convert_flash, kAny },
  { "capturing-white-balance", kExif, EXIF_TAG_WHITE_BALANCE, convert_enum<kWhiteBalances>, kAny },
  { "capturing-scene-capture-type", kExif, EXIF_TAG_SCENE_CAPTURE_TYPE, convert_enum<kSceneCaptureTypes>, kAny },
  { "capturing-gain-adjustment", kExif, EXIF_TAG_GAIN_CONTROL, convert_enum<kGainAdjustments>, kAny },
  { "capturing-contrast", kExif, EXIF_TAG_CONTRAST, convert_enum<kContrastsSharpnesses>, kAny },
  { "capturing-saturation", kExif, EXIF_TAG_SATURATION, convert_enum<kSaturations>, kAny },
  { "capturing-sharpness", kExif, EXIF_TAG_SHARPNESS, convert_enum<kContrastsSharpnesses>, kAny },
  { "capturing-source", kExif, EXIF_TAG_FILE_SOURCE, convert_source, kAny },
  /* the vendor's data */
  { GST_TAG_APPLICATION_DATA, kExif, EXIF_TAG_MAKER_NOTE, convert_maker_note, kAny },
  /* orientation, as GStreamer's own writer codes it */
  { GST_TAG_IMAGE_ORIENTATION, k0, EXIF_TAG_ORIENTATION, convert_orientation, kAny },
  /* location (with the references beside each value) */
  { GST_TAG_GEO_LOCATION_LATITUDE, kGps, (ExifTag) EXIF_TAG_GPS_LATITUDE, convert_coordinate, kPos },
  { GST_TAG_GEO_LOCATION_LONGITUDE, kGps, (ExifTag) EXIF_TAG_GPS_LONGITUDE, convert_coordinate, kPos },
  { GST_TAG_GEO_LOCATION_ELEVATION, kGps, (ExifTag) EXIF_TAG_GPS_ALTITUDE, convert_altitude, kPos },
  { GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, kGps, (ExifTag) EXIF_TAG_GPS_SPEED, convert_speed, kPos },
  { GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, kGps, (ExifTag) EXIF_TAG_GPS_TRACK, convert_track, kPos },
  { GST_TAG_GEO_LOCATION_HORIZONTAL_ERROR, kGps, (ExifTag) EXIF_TAG_GPS_H_POSITIONING_ERROR, convert_rational, kPos },
  { GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, kGps, (ExifTag) EXIF_TAG_GPS_IMG_DIRECTION, convert_capture_direction, kHeading },
};

gboolean
gate_open (GstExifMux *self, TagGate gate)
{
  switch (gate) {
    case TagGate::kPosition:
      return gst_exif_mux_valid_pos (self);
    case TagGate::kHeading:
      return gst_exif_mux_valid_heading (self);
    case TagGate::kNone:
      break;
  }
  return TRUE;
}

}  // namespace

void
tag_mapping_register_tags ()
{
  /* The library's one public registration entry, run once per process;
   * despite its name it registers all of the library's tags. */
  gst_tag_register_musicbrainz_tags ();
}

GHashTable *
tag_mapping_new_index ()
{
  /* Keyed by the names' text: a tag list promises nothing about the
   * pointers it hands out for its names. */
  GHashTable *index = g_hash_table_new (g_str_hash, g_str_equal);
  for (const TagMapping &row : kTagMappings)
    g_hash_table_insert (index, (gpointer) row.tag, (gpointer) &row);
  return index;
}

namespace {

/* The first of the tag's `n` values whose type is not the tag's, or NULL.
 * GStreamer checks a value's type as it is added, but not the values of a
 * list that an application merges itself; getters that merge several
 * values fail on any one of them. */
const GValue *
value_of_another_type (const GstTagList *list, const gchar *tag, guint n, GType type)
{
  for (guint i = 0; i < n; i++) {
    const GValue *value = gst_tag_list_get_value_index (list, tag, i);
    if (G_VALUE_TYPE (value) != type)
      return value;
  }
  return nullptr;
}

}  // namespace

void
tag_foreach_cb (const GstTagList *list, const gchar *tag, gpointer user_data)
{
  auto *ctx = static_cast<TagForeachContext *> (user_data);
  GHashTable *index = ctx->self->priv->tag_table;
  auto *row = static_cast<const TagMapping *> (g_hash_table_lookup (index, tag));
  if (!row) {
    if (!ctx->self->priv->xmp->holds (ctx->self, list, tag)
        && ctx->self->priv->drop_reports->first (tag, DropCause::kNoEntry))
      GST_INFO_OBJECT (ctx->self, "%s not written: no EXIF entry holds it", tag);
    return;
  }
  /* An empty list: GStreamer lets one in, and its getters fail on it. */
  const guint n = gst_tag_list_get_tag_size (list, tag);
  if (n == 0) {
    if (ctx->self->priv->drop_reports->first (tag, DropCause::kNoValue))
      GST_WARNING_OBJECT (ctx->self, "%s left out: it has no value", tag);
    return;
  }
  /* A value of another type (taginject's guess at a number, say) would
   * make the typed getters fail with a critical: it writes nothing. */
  const GType type = gst_tag_get_type (tag);
  if (const GValue *value = value_of_another_type (list, tag, n, type)) {
    tag_mapping_report_wrong_type (ctx->self, tag, value);
    return;
  }
  if (n > 1 && gst_tag_is_fixed (tag)) {
    if (ctx->self->priv->drop_reports->first (tag, DropCause::kSeveralValues))
      GST_WARNING_OBJECT (ctx->self, "%s left out: it holds %u values and takes one", tag, n);
    return;
  }
  if (!gate_open (ctx->self, row->gate)) {
    GST_LOG_OBJECT (ctx->self, "%s left out: geolocation-valid-%s is off", tag,
        row->gate == TagGate::kPosition ? "pos" : "heading");
    return;
  }
  row->convert (ctx->self, ctx->exif, list, tag, row->ifd, row->exif_tag);
}

void
convert_direction (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag)
{
  const TagValue v (list, tag);
  const GValue *read = v.of_type (G_TYPE_DOUBLE);
  if (!read)
    return;
  const gdouble value = g_value_get_double (read);
  /* Written so that NaN, "no value", fails the test too. */
  if (!(value >= 0.0 && value < 360.0)) {
    /* Once for both entries of the tag. */
    report_out_of_range (self, tag, value, "0 up to 360");
    return;
  }
  /* 359.95 and above round to 360.0, which is north again: 0.0. */
  const guint32 tenths = to_u32 (value * 10.0 + 0.5);
  exif_mux_set_rational (exif, ifd, exif_tag, { tenths >= 3600 ? tenths - 3600 : tenths, 10 });
  /* GStreamer measures directions from geographic north: "T", true. */
  const auto ref = (ExifTag) (exif_tag == (ExifTag) EXIF_TAG_GPS_IMG_DIRECTION
      ? EXIF_TAG_GPS_IMG_DIRECTION_REF : EXIF_TAG_GPS_DEST_BEARING_REF);
  exif_mux_set_ascii (exif, ifd, ref, "T");
}

bool
exif_mux_shutter_speed_value (gdouble seconds, ExifSRational *value)
{
  if (!(seconds > 0.0))
    return false;
  *value = to_srational (-std::log2 (seconds));
  return true;
}

bool
exif_mux_aperture_value (gdouble f_number, ExifRational *value)
{
  /* Unsigned: there is none below f/1. */
  if (!(f_number >= 1.0))
    return false;
  *value = to_rational (2.0 * std::log2 (f_number));
  return true;
}

void
exif_mux_set_shutter_speed_value (ExifData *exif, gdouble seconds)
{
  ExifSRational value;
  if (exif_mux_shutter_speed_value (seconds, &value))
    exif_mux_set_srational (exif, EXIF_IFD_EXIF, EXIF_TAG_SHUTTER_SPEED_VALUE, value);
}

void
exif_mux_set_aperture_value (ExifData *exif, gdouble f_number)
{
  ExifRational value;
  if (exif_mux_aperture_value (f_number, &value))
    exif_mux_set_rational (exif, EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE, value);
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

  guint32 degrees = to_u32 (magnitude);
  const gdouble fraction = magnitude - degrees;
  guint32 minutes = to_u32 (fraction * 60.0);
  /* Rounding error can make this a hair below zero. */
  const gdouble s = (fraction - minutes / 60.0) * 3600.0 * 1000.0;
  guint32 thousandths = s < 0.0 ? 0u : to_u32 (s + 0.5);
  /* Seconds that round up to a whole minute carry, and so do the minutes. */
  if (thousandths >= 60000) {
    thousandths -= 60000;
    if (++minutes == 60) {
      minutes = 0;
      degrees++;
    }
  }

  dms.degrees = { degrees, 1 };
  dms.minutes = { minutes, 1 };
  dms.seconds = { thousandths, 1000 };
  return dms;
}

namespace {

/* A type as taginject's tag strings write it: (uint), (string). */
const char *
type_word (GType type)
{
  const struct {
    GType type;
    const char *word;
  } words[] = {
    { G_TYPE_STRING, "string" }, { G_TYPE_INT, "int" }, { G_TYPE_UINT, "uint" },
    { G_TYPE_DOUBLE, "double" }, { G_TYPE_FLOAT, "float" }, { G_TYPE_BOOLEAN, "boolean" },
    { G_TYPE_INT64, "int64" }, { G_TYPE_UINT64, "uint64" },
  };
  for (const auto &w : words)
    if (w.type == type)
      return w.word;
  if (type == GST_TYPE_DATE_TIME)
    return "datetime";
  if (type == GST_TYPE_FRACTION)
    return "fraction";
  return g_type_name (type);
}

/* Whether GStreamer can read `text` as a fraction without a critical: it
 * reads the numbers as this does, and refuses G_MININT with one when it
 * sets them. */
bool
fraction_readable (const gchar *text)
{
  gint num = 0, den = 1, n = 0;
  if (sscanf (text, "%d/%d%n", &num, &den, &n) < 2 && sscanf (text, "%d%n", &num, &n) < 1)
    return true;
  return num >= -G_MAXINT && den >= -G_MAXINT;
}

}  // namespace

void
tag_mapping_report_wrong_type (GstExifMux *self, const gchar *tag, const GValue *value)
{
  if (!self->priv->drop_reports->first (tag, DropCause::kWrongType))
    return;
  const GType type = gst_tag_get_type (tag);
  const char *want = type_word (type);
  const char *have = type_word (G_VALUE_TYPE (value));
  /* What to write instead, in the syntax taginject and gst-launch read,
   * only when the value reads as the tag's type: "north" is no double. */
  g_autofree gchar *text = gst_value_serialize (value);
  const gchar *as_text = G_VALUE_HOLDS_STRING (value) ? g_value_get_string (value) : text;
  bool reads = false;
  if (as_text && (type != GST_TYPE_FRACTION || fraction_readable (as_text))) {
    GValue typed = G_VALUE_INIT;
    g_value_init (&typed, type);
    reads = gst_value_deserialize (&typed, as_text);
    g_value_unset (&typed);
  }
  if (reads)
    GST_WARNING_OBJECT (self, "%s left out: its value is of type %s, not %s (with taginject: "
        "%s=(%s)%s)", tag, have, want, tag, want, as_text);
  else
    GST_WARNING_OBJECT (self, "%s left out: its value is of type %s, not %s (%s is no %s)",
        tag, have, want, text ? text : "it", want);
}

const gchar *
tag_mapping_string_tag (ExifIfd ifd, ExifTag tag)
{
  for (const TagMapping &row : kTagMappings)
    if ((row.convert == convert_string || row.convert == convert_maker_note)
        && row.ifd == ifd && row.exif_tag == tag)
      return row.tag;
  return nullptr;
}

gboolean
tag_mapping_is_location (GstExifMux *self, const gchar *tag)
{
  auto *row = static_cast<const TagMapping *> (
      g_hash_table_lookup (self->priv->tag_table, tag));
  return row && row->gate != TagGate::kNone;
}

TagGate
tag_mapping_gate (GstExifMux *self, const gchar *tag)
{
  auto *row = static_cast<const TagMapping *> (
      g_hash_table_lookup (self->priv->tag_table, tag));
  return row ? row->gate : TagGate::kNone;
}

bool
tag_mapping_location_values (GstExifMux *self, const gchar *tag, const GValue *value,
    FrameValues *out)
{
  if (!value || G_VALUE_TYPE (value) != G_TYPE_DOUBLE || !gst_exif_mux_valid_pos (self))
    return false;
  Position what;
  if (g_str_equal (tag, GST_TAG_GEO_LOCATION_LATITUDE))
    what = Position::kLatitude;
  else if (g_str_equal (tag, GST_TAG_GEO_LOCATION_LONGITUDE))
    what = Position::kLongitude;
  else if (g_str_equal (tag, GST_TAG_GEO_LOCATION_ELEVATION))
    what = Position::kElevation;
  else
    return false;
  const gdouble v = g_value_get_double (value);
  /* Out of range, the converter says why. */
  return position_in_range (what, v)
      && write_position (what, v, [out] (ExifTag t, ExifFormat format, unsigned long n) {
           return out->add (EXIF_IFD_GPS, t, format, (unsigned int) n);
         });
}

gboolean
tag_mapping_is_string_entry (ExifIfd ifd, ExifTag tag)
{
  for (const TagMapping &row : kTagMappings)
    if ((row.convert == convert_string || row.convert == convert_maker_note)
        && row.ifd == ifd && row.exif_tag == tag)
      return TRUE;
  return FALSE;
}
