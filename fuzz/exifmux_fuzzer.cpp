/* Fuzz target: the real exifmux element in a GstHarness, fed frames, tags,
 * property changes and driver faults chosen by the fuzzer, with the
 * data-cache stand-in in the driver's place. Every frame that comes out is
 * checked against the frame that went in: the same bytes with exactly one
 * well-formed EXIF APP1 segment at the place the JPEG head gives, with
 * or without an XMP APP1 segment right behind it (which then takes the
 * place of the frame's own, if any), or the same bytes unchanged when
 * there is no head to splice into. GStreamer's XMP reader must read the
 * packet back, with no tag that the frame's tags (its meta's over the
 * element's) did not give and none that the geolocation flags keep out.
 *
 * An input that starts with "OLDX" and a 16-bit big-endian length carries
 * an EXIF block (its payload, from "Exif\0\0" on) that frames may hold
 * already, right where the element puts its own: the rest of the input
 * drives the run as before. The element must then either replace that
 * block with its own, keeping every entry of it that it does not write,
 * or leave it in place untouched when it cannot be read. "OLDP" and a
 * length in the same way carry an XMP packet (what follows the
 * namespace) that frames may hold in an APP1 segment of their own, in
 * front of the EXIF block or behind it.
 *
 * Frames come in blocks of system memory, from an upstream pool (system
 * or DMA-buf memory), or in a DMA-buf block of their own, alone or also
 * held elsewhere as behind a tee: a pooled buffer must come back to its
 * pool as it was given, each time.
 *
 * Built with EXIFMUX_FUZZ_DIFFERENTIAL, it also makes every frame again
 * the straightforward way (exif_mux_compose_frame_direct, libexif writing
 * the block) from a copy of the same input, and the element's block must
 * equal that one byte for byte; so must its XMP segment equal the one that
 * a packet of its own, made for that frame alone, holds (or there be none
 * where that has none). Driver faults are then keyed by frame time, so
 * that both ways meet the same ones. */
#include "datacache_standin.h"

#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
#include "app1_segment.h"
#include "block_template.h"
#include "exif_frame.h"
#include "frame_shortcut.h"
#include "gstexifmux.h"
#include "jpeg_head.h"
#include "old_block.h"
#include "xmp_packet.h"
#endif

#include <fuzzer/FuzzedDataProvider.h>

#include <gst/allocators/gstdmabuf.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/tag/tag.h>
#include <gst/tag/xmpwriter.h>
#include <libexif/exif-data.h>
#include <libexif/exif-log.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
GST_PLUGIN_STATIC_DECLARE (exifmux);
}

namespace {

using Bytes = std::vector<guint8>;

constexpr gsize kMaxExifBlock = 65533;
/* What opens an XMP APP1 segment's payload, its NUL included. */
constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";
constexpr gsize kXmpNamespaceSize = sizeof kXmpNamespace;
#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
constexpr bool kDifferential = true;
#else
constexpr bool kDifferential = false;
#endif
/* The twin wants runs of frames alike but for their values. */
constexpr int kMaxFrames = kDifferential ? 8 : 4;
constexpr int kMaxOpsPerFrame = 6;

[[noreturn]] void
fail (const char *format, ...) G_GNUC_PRINTF (1, 2);

void
fail (const char *format, ...)
{
  va_list args;
  va_start (args, format);
  fputs ("exifmux fuzz check failed: ", stderr);
  vfprintf (stderr, format, args);
  fputc ('\n', stderr);
  va_end (args);
  abort ();
}

#define CHECK(cond, ...) \
  do { \
    if (G_UNLIKELY (!(cond))) \
      fail (__VA_ARGS__); \
  } while (0)

/* Expected: the sensor module's precondition message (a channel above 2 is
 * a legal property value) and GStreamer refusing a string that is not
 * UTF-8 into a tag list. Any other warning or critical from GLib,
 * GStreamer or the element is a finding. */
void
log_handler (const gchar *domain, GLogLevelFlags level, const gchar *message,
    gpointer)
{
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)))
    return;
  if (strstr (message, "assertion 'channel <= IMAGE_CHANNELS' failed")
      || strstr (message, "but string is not valid UTF-8"))
    return;
  fail ("unexpected log message [%s]: %s", domain ? domain : "", message);
}

const char *const kStringTags[] = {
  GST_TAG_DEVICE_MANUFACTURER, GST_TAG_DEVICE_MODEL, GST_TAG_APPLICATION_NAME,
  "exif-mux-serial", GST_TAG_ARTIST, GST_TAG_COPYRIGHT, GST_TAG_DESCRIPTION,
};
const int kStringExifTags[][2] = {
  { EXIF_IFD_0, EXIF_TAG_MAKE }, { EXIF_IFD_0, EXIF_TAG_MODEL },
  { EXIF_IFD_0, EXIF_TAG_SOFTWARE }, { EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER },
  { EXIF_IFD_0, EXIF_TAG_ARTIST }, { EXIF_IFD_0, EXIF_TAG_COPYRIGHT },
  { EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION },
};

/* Whether the list holds `tag` with a value of the tag's own type: only
 * such values are written. */
gboolean
has_typed (const GstTagList *tags, const char *tag)
{
  const GValue *v = tags ? gst_tag_list_get_value_index (tags, tag, 0) : nullptr;
  return v && G_VALUE_TYPE (v) == gst_tag_get_type (tag);
}

/* The value the element writes for `tag`, by GStreamer's rules for a tag
 * list: its one value (a list of one is that value), several merged by
 * GStreamer where the tag merges them; none for several of a tag that
 * takes one, an empty list or a value of another type. */
bool
written_value (const GstTagList *tags, const char *tag, GValue *out)
{
  const guint n = tags ? gst_tag_list_get_tag_size (tags, tag) : 0;
  for (guint i = 0; i < n; i++)
    if (G_VALUE_TYPE (gst_tag_list_get_value_index (tags, tag, i)) != gst_tag_get_type (tag))
      return false;
  if (n == 1) {
    g_value_init (out, gst_tag_get_type (tag));
    g_value_copy (gst_tag_list_get_value_index (tags, tag, 0), out);
    return true;
  }
  return n > 1 && !gst_tag_is_fixed (tag) && gst_tag_list_copy_value (out, tags, tag);
}

gdouble
consume_double (FuzzedDataProvider &fdp)
{
  static const gdouble specials[] = {
    0.0, -0.0, std::numeric_limits<gdouble>::quiet_NaN (),
    -std::numeric_limits<gdouble>::quiet_NaN (),
    std::numeric_limits<gdouble>::infinity (),
    -std::numeric_limits<gdouble>::infinity (),
    std::numeric_limits<gdouble>::denorm_min (), std::numeric_limits<gdouble>::max (),
    90.0, -90.0, 180.0, -180.0, 359.95, 360.0, 10.9999999, 0.3833333333333333,
    std::nextafter (90.0, 100.0), std::nextafter (-180.0, -200.0), 4294967296.0,
  };
  switch (fdp.ConsumeIntegralInRange (0, 2)) {
    case 0:
      return specials[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (specials) - 1)];
    case 1: {
      const guint64 bits = fdp.ConsumeIntegral<guint64> ();
      gdouble d;
      memcpy (&d, &bits, sizeof d);
      return d;
    }
    default:
      return fdp.ConsumeFloatingPointInRange (-400.0, 400.0);
  }
}

/* Any bytes, often made valid UTF-8 so that the tag list takes them;
 * sometimes repeated past what one APP1 segment can carry, which a short
 * fuzzer input could not reach. */
std::string
consume_text (FuzzedDataProvider &fdp)
{
  std::string text = fdp.ConsumeRandomLengthString (64);
  if (fdp.ConsumeBool ()) {
    g_autofree gchar *valid = g_utf8_make_valid (text.data (), (gssize) text.size ());
    text = valid;
  }
  if (!text.empty () && fdp.ConsumeBool ()) {
    const gsize target = fdp.ConsumeIntegralInRange<gsize> (0, 70000);
    std::string pattern = text;
    while (text.size () < target)
      text += pattern;
    text.resize (target);
  }
  return text;
}

/* Builds the value as a GValue: gst_tag_list_add_value does not filter
 * strings, so invalid UTF-8 reaches the element as it could from upstream.
 * FALSE for a type it does not make. */
bool
consume_value (GValue *out, GType type, FuzzedDataProvider &fdp)
{
  GValue &value = *out;
  g_value_init (&value, type);
  if (type == G_TYPE_STRING) {
    std::string text = consume_text (fdp);
    g_value_set_string (&value, text.c_str ());
  } else if (type == G_TYPE_DOUBLE) {
    g_value_set_double (&value, consume_double (fdp));
  } else if (type == G_TYPE_UINT) {
    g_value_set_uint (&value, fdp.ConsumeIntegral<guint> ());
  } else if (type == G_TYPE_INT) {
    g_value_set_int (&value, fdp.ConsumeIntegral<gint> ());
  } else if (type == G_TYPE_BOOLEAN) {
    g_value_set_boolean (&value, fdp.ConsumeBool ());
  } else if (type == GST_TYPE_FRACTION) {
    gst_value_set_fraction (&value, fdp.ConsumeIntegralInRange<gint> (-G_MAXINT, G_MAXINT),
        fdp.ConsumeIntegralInRange<gint> (1, G_MAXINT));
  } else if (type == GST_TYPE_SAMPLE) {
    /* Mostly a few bytes; now and then one larger than a block holds. */
    const gsize size = fdp.ConsumeBool () ? fdp.ConsumeIntegralInRange<gsize> (0, 64)
        : fdp.ConsumeIntegralInRange<gsize> (60000, 70000);
    GstBuffer *buffer = gst_buffer_new_allocate (nullptr, size, nullptr);
    gst_buffer_memset (buffer, 0, fdp.ConsumeIntegral<guint8> (), size);
    GstSample *sample = gst_sample_new (buffer, nullptr, nullptr, nullptr);
    g_value_take_boxed (&value, sample);
    gst_buffer_unref (buffer);
  } else if (type == GST_TYPE_DATE_TIME) {
    /* Full or partial, within GstDateTime's ranges. */
    const gint year = fdp.ConsumeIntegralInRange (1, 9999);
    g_autoptr (GstDateTime) when = fdp.ConsumeBool ()
        ? gst_date_time_new (fdp.ConsumeFloatingPointInRange (-12.0, 12.0), year,
              fdp.ConsumeIntegralInRange (1, 12), fdp.ConsumeIntegralInRange (1, 28),
              fdp.ConsumeIntegralInRange (0, 23), fdp.ConsumeIntegralInRange (0, 59),
              fdp.ConsumeFloatingPointInRange (0.0, 59.999))
        : gst_date_time_new_ym (year, fdp.ConsumeIntegralInRange (1, 12));
    g_value_set_boxed (&value, when);
  } else {
    g_value_unset (&value);
    return false;
  }
  return true;
}

/* The tag's value, now and then given as a list of values (none to three),
 * as a tag event or an application may give it for any tag. */
void
add_tag_value (GstTagList *list, GstTagMergeMode mode, const char *tag,
    FuzzedDataProvider &fdp)
{
  const GType type = gst_tag_get_type (tag);
  GValue value = G_VALUE_INIT;
  const int listed = fdp.ConsumeIntegralInRange (-4, 3);
  if (listed < 0) {
    if (!consume_value (&value, type, fdp))
      return;
  } else {
    g_value_init (&value, GST_TYPE_LIST);
    for (int i = 0; i < listed; i++) {
      GValue one = G_VALUE_INIT;
      if (consume_value (&one, type, fdp))
        gst_value_list_append_and_take_value (&value, &one);
    }
  }
  gst_tag_list_add_value (list, mode, tag, &value);
  g_value_unset (&value);
}

GstTagList *
consume_tag_list (FuzzedDataProvider &fdp)
{
  static const char *const tags[] = {
    GST_TAG_DEVICE_MANUFACTURER, GST_TAG_DEVICE_MODEL, GST_TAG_APPLICATION_NAME,
    "exif-mux-serial", "exif-mux-exposure-mode", GST_TAG_GEO_LOCATION_LATITUDE,
    GST_TAG_GEO_LOCATION_LONGITUDE, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION,
    /* No EXIF entry for these: XMP's alone. */
    GST_TAG_TITLE, GST_TAG_KEYWORDS, GST_TAG_USER_RATING, GST_TAG_GEO_LOCATION_CITY,
    GST_TAG_ARTIST, GST_TAG_COPYRIGHT, GST_TAG_DESCRIPTION, GST_TAG_DATE_TIME,
    "capturing-shutter-speed", "capturing-focal-ratio", "capturing-iso-speed",
    "capturing-focal-length-35mm", "capturing-exposure-compensation",
    "capturing-exposure-mode", "capturing-white-balance", "capturing-flash-fired",
    "capturing-source", "image-horizontal-ppi", GST_TAG_GEO_LOCATION_ELEVATION,
    GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION,
    GST_TAG_APPLICATION_DATA,
  };
  GstTagList *list = gst_tag_list_new_empty ();
  const int n = fdp.ConsumeIntegralInRange (1, 4);
  for (int i = 0; i < n; i++)
    add_tag_value (list, GST_TAG_MERGE_REPLACE,
        tags[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (tags) - 1)], fdp);
  return list;
}

/* A frame's own values, as its GstExifMuxFrameMeta holds them: tags with
 * values of their types (a list now and then, NaN among the doubles),
 * EXIF entries by name, and now and then a field of the wrong type, an
 * unknown name or an entry the element reserves. */
GstStructure *
consume_frame_values (FuzzedDataProvider &fdp)
{
  static const char *const tags[] = {
    GST_TAG_GEO_LOCATION_LATITUDE, GST_TAG_GEO_LOCATION_LONGITUDE,
    GST_TAG_GEO_LOCATION_ELEVATION, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION,
    GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, "capturing-focal-length",
    "capturing-digital-zoom-ratio", "capturing-shutter-speed", "capturing-focal-ratio",
    "capturing-iso-speed", GST_TAG_IMAGE_ORIENTATION, GST_TAG_DEVICE_MODEL, GST_TAG_DATE_TIME,
  };
  static const struct {
    const char *name;
    GType type;
  } entries[] = {
    { "LensModel", G_TYPE_STRING }, { "DigitalZoomRatio", G_TYPE_DOUBLE },
    { "FocalLength", G_TYPE_DOUBLE }, { "CameraOwnerName", G_TYPE_STRING },
    { "DateTimeOriginal", G_TYPE_STRING }, { "ColorSpace", G_TYPE_INT },
    { "WhiteBalance", G_TYPE_INT }, { "NoSuchEntry", G_TYPE_INT },
  };
  static const GType wrong[] = { G_TYPE_STRING, G_TYPE_DOUBLE, G_TYPE_INT };
  GstStructure *values = gst_structure_new_empty ("values");
  const int n = fdp.ConsumeIntegralInRange (1, 4);
  for (int i = 0; i < n; i++) {
    GValue value = G_VALUE_INIT;
    const char *name;
    if (fdp.ConsumeBool ()) {
      name = tags[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (tags) - 1)];
      const GType type = fdp.ConsumeIntegralInRange (0, 7) == 0
          ? wrong[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (wrong) - 1)]
          : gst_tag_get_type (name);
      const int listed = fdp.ConsumeIntegralInRange (-4, 2);
      if (listed < 0) {
        if (!consume_value (&value, type, fdp))
          continue;
      } else {
        g_value_init (&value, GST_TYPE_LIST);
        for (int k = 0; k < listed; k++) {
          GValue one = G_VALUE_INIT;
          if (consume_value (&one, type, fdp))
            gst_value_list_append_and_take_value (&value, &one);
        }
      }
    } else {
      const auto &e = entries[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (entries) - 1)];
      name = e.name;
      if (!consume_value (&value, e.type, fdp))
        continue;
    }
    /* A string that is not UTF-8 GStreamer refuses with a warning, and
     * sets nothing; 1.26 then loses its copy of a long field name. */
    const bool refused = G_VALUE_HOLDS_STRING (&value) && g_value_get_string (&value)
        && !g_utf8_validate (g_value_get_string (&value), -1, nullptr);
    if (!refused)
      gst_structure_set_value (values, name, &value);
    g_value_unset (&value);
  }
  return values;
}

GstTagMergeMode
consume_merge_mode (FuzzedDataProvider &fdp)
{
  return (GstTagMergeMode) fdp.ConsumeIntegralInRange<int> (GST_TAG_MERGE_REPLACE_ALL,
      GST_TAG_MERGE_KEEP_ALL);
}

/* Whether the driver may have misbehaved in this run: then exposure
 * entries may be missing, but never wrong. */
gboolean driver_faults = FALSE;

void
apply_driver_fault (FuzzedDataProvider &fdp)
{
  driver_faults = TRUE;
  const int device = fdp.ConsumeIntegralInRange (-1, 1);
  switch (fdp.ConsumeIntegralInRange (0, 4)) {
    case 0:
#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
      /* A count of failing queries would fall on one way only. */
      datacache_standin_fail_query_at (fdp.ConsumeIntegralInRange (0u, 3u),
          fdp.ConsumeIntegralInRange (0u, 999999u), EIO);
#else
      datacache_standin_fail_queries (fdp.ConsumeIntegralInRange (0u, 4u), EIO);
#endif
      break;
    case 1:
      datacache_standin_fail_query_at (fdp.ConsumeIntegralInRange (0u, 3u),
          fdp.ConsumeIntegralInRange (0u, 999999u), ENODEV);
      break;
    case 2:
      datacache_standin_remove_device (device);
      break;
    case 3:
      datacache_standin_restore_device (device);
      break;
    default:
      datacache_standin_clear_faults ();
      break;
  }
}

/* A value that GStreamer's own comparisons take for the one the element
 * holds, or nearly: a double 1e-8 away, one bit away, of the other sign
 * or NaN; a fraction scaled; a date-time at the same instant in another
 * zone, or another microsecond. The element's block must change with it
 * exactly. */
void
set_almost_equal (GValue *value, FuzzedDataProvider &fdp)
{
  if (G_VALUE_HOLDS_DOUBLE (value)) {
    const gdouble d = g_value_get_double (value);
    static const gdouble nudges[] = { 1e-8, -1e-8, 1e-7, 0.0 };
    switch (fdp.ConsumeIntegralInRange (0, 3)) {
      case 0:
        g_value_set_double (value, d + nudges[fdp.ConsumeIntegralInRange<gsize> (0, 3)]);
        break;
      case 1:
        g_value_set_double (value, std::nextafter (d, fdp.ConsumeBool () ? 1e300 : -1e300));
        break;
      case 2:
        g_value_set_double (value, -d);
        break;
      default:
        g_value_set_double (value, std::numeric_limits<gdouble>::quiet_NaN ());
        break;
    }
  } else if (GST_VALUE_HOLDS_FRACTION (value)) {
    const gint n = gst_value_get_fraction_numerator (value);
    const gint d = gst_value_get_fraction_denominator (value);
    if (n > -G_MAXINT / 2 && n < G_MAXINT / 2 && d < G_MAXINT / 2)
      gst_value_set_fraction (value, 2 * n, 2 * d);
  } else if (GST_VALUE_HOLDS_DATE_TIME (value)) {
    auto *when = static_cast<GstDateTime *> (g_value_get_boxed (value));
    if (!gst_date_time_has_second (when))
      return;
    g_autoptr (GDateTime) g = gst_date_time_to_g_date_time (when);
    if (!g)
      return;
    GDateTime *moved;
    if (fdp.ConsumeBool ()) {
      g_autoptr (GTimeZone) zone =
          g_time_zone_new_offset (fdp.ConsumeIntegralInRange (-12, 12) * 1800);
      moved = g_date_time_to_timezone (g, zone);
    } else {
      moved = g_date_time_add (g, fdp.ConsumeIntegralInRange (-999999, 999999));
    }
    if (moved)
      g_value_take_boxed (value, gst_date_time_new_from_g_date_time (moved));
  }
}

/* Nudges one of the element's values that GStreamer compares loosely, by
 * tag event or through the setter. */
void
apply_almost_equal (GstHarness *h, FuzzedDataProvider &fdp)
{
  static const char *const tags[] = {
    GST_TAG_GEO_LOCATION_LATITUDE, GST_TAG_GEO_LOCATION_LONGITUDE,
    GST_TAG_GEO_LOCATION_ELEVATION, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION,
    GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION,
    "capturing-focal-ratio", "capturing-shutter-speed", GST_TAG_DATE_TIME,
  };
  const char *tag = tags[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (tags) - 1)];
  GValue value = G_VALUE_INIT;
  GST_OBJECT_LOCK (h->element);
  const GstTagList *current = gst_tag_setter_get_tag_list (GST_TAG_SETTER (h->element));
  const GValue *now = current ? gst_tag_list_get_value_index (current, tag, 0) : nullptr;
  if (now && G_VALUE_TYPE (now) == gst_tag_get_type (tag)) {
    g_value_init (&value, G_VALUE_TYPE (now));
    g_value_copy (now, &value);
  }
  GST_OBJECT_UNLOCK (h->element);
  if (!G_IS_VALUE (&value))
    return;
  set_almost_equal (&value, fdp);
  if (fdp.ConsumeBool ()) {
    GstTagList *list = gst_tag_list_new_empty ();
    gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, tag, &value);
    CHECK (gst_harness_push_event (h, gst_event_new_tag (list)), "tag event refused");
    while (GstEvent *event = gst_harness_try_pull_event (h))
      gst_event_unref (event);
  } else {
    GST_OBJECT_LOCK (h->element);
    gst_tag_setter_add_tag_value (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE, tag,
        &value);
    GST_OBJECT_UNLOCK (h->element);
  }
  g_value_unset (&value);
}

/* One change between frames, the way an application, upstream or the
 * driver makes it. */
void
apply_op (GstHarness *h, FuzzedDataProvider &fdp)
{
  GstElement *element = h->element;
  switch (fdp.ConsumeIntegralInRange (0, 9)) {
    case 9: {
      /* The XMP schemas, as an application picks them. */
      auto *writer = GST_TAG_XMP_WRITER (element);
      const gchar **schemas = gst_tag_xmp_list_schemas ();
      const guint n = g_strv_length ((gchar **) schemas);
      const gchar *schema = schemas[fdp.ConsumeIntegralInRange<guint> (0, n - 1)];
      switch (fdp.ConsumeIntegralInRange (0, 3)) {
        case 0:
          gst_tag_xmp_writer_add_schema (writer, schema);
          break;
        case 1:
          gst_tag_xmp_writer_remove_schema (writer, schema);
          break;
        case 2:
          gst_tag_xmp_writer_add_all_schemas (writer);
          break;
        default:
          gst_tag_xmp_writer_remove_all_schemas (writer);
          break;
      }
      break;
    }
    case 8:
      apply_almost_equal (h, fdp);
      break;
    case 7:
      apply_driver_fault (fdp);
      break;
    case 0: {
      static const guint channels[] = { 0, 1, 2, 3, G_MAXUINT };
      const guint channel = fdp.ConsumeBool ()
          ? channels[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (channels) - 1)]
          : fdp.ConsumeIntegral<guint> ();
      g_object_set (element, "channel", channel, NULL);
      break;
    }
    case 1:
      g_object_set (element, "geolocation-valid-pos", fdp.ConsumeBool (), NULL);
      break;
    case 2:
      g_object_set (element, "geolocation-valid-heading", fdp.ConsumeBool (), NULL);
      break;
    case 3: {
      /* By the element's contract: tag setter calls under its object lock. */
      g_autoptr (GstTagList) list = consume_tag_list (fdp);
      const GstTagMergeMode mode = consume_merge_mode (fdp);
      GST_OBJECT_LOCK (element);
      gst_tag_setter_merge_tags (GST_TAG_SETTER (element), list, mode);
      GST_OBJECT_UNLOCK (element);
      break;
    }
    case 4:
      GST_OBJECT_LOCK (element);
      gst_tag_setter_reset_tags (GST_TAG_SETTER (element));
      GST_OBJECT_UNLOCK (element);
      break;
    case 5: {
      const GstTagMergeMode mode = consume_merge_mode (fdp);
      GST_OBJECT_LOCK (element);
      gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (element), mode);
      GST_OBJECT_UNLOCK (element);
      break;
    }
    default: {
      GstTagList *list = consume_tag_list (fdp);
      /* Now and then values of another type, as taginject's parsing
       * guesses them: the element must write nothing for those, and keep
       * them out of its tags, where later merges would trip on them. */
      if (fdp.ConsumeIntegralInRange (0, 3) == 0) {
        static const char *const mistyped[] = {
          "no-such-tag=(int)1",
          "exif-mux-exposure-mode=(int)1", "capturing-iso-speed=(uint)400",
          "capturing-focal-ratio=(int)3", "artist=(int)5", "datetime=(string)2021",
          "capturing-shutter-speed=(double)0.004", "geo-location-elevation=(string)x",
          "capturing-flash-fired=(int)1", "geo-location-latitude=(float)1.5",
        };
        g_autofree gchar *text = g_strdup_printf ("taglist, %s",
            mistyped[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (mistyped) - 1)]);
        gst_tag_list_unref (list);
        list = gst_tag_list_new_from_string (text);
        CHECK (list, "%s does not parse", text);
      }
      if (fdp.ConsumeBool ())
        gst_tag_list_set_scope (list, GST_TAG_SCOPE_GLOBAL);
      CHECK (gst_harness_push_event (h, gst_event_new_tag (list)), "tag event refused");
      /* The event goes on downstream. */
      while (GstEvent *event = gst_harness_try_pull_event (h))
        gst_event_unref (event);
      break;
    }
  }
}

/* --- the frame going in ------------------------------------------------ */

/* What an upstream pool's buffers are made of. */
enum class PoolMemory {
  kSystem,
  kDmaBuf,
  /* As many blocks as a buffer holds, every other one not to be shared;
   * a pool of the frame's size, as a buffer of many blocks cannot be
   * shrunk and grown again. */
  kManyBlocks,
};
constexpr int kPoolKinds = 3;

/* An encoder's pool of at most one buffer that counts what it allocates:
 * a buffer thrown away on its return shows as a second allocation. */
struct FramePool {
  GstBufferPool parent;
  gint allocated;
  PoolMemory memory;
  gsize size;
};

struct FramePoolClass {
  GstBufferPoolClass parent_class;
};

constexpr gsize kPoolBufferSize = 72 * 1024;

int
new_memfd (gsize size)
{
  const int fd = memfd_create ("exifmux-fuzz-frame", MFD_CLOEXEC);
  CHECK (fd >= 0 && ftruncate (fd, (off_t) size) == 0, "no memfd");
  return fd;
}

GstAllocator *
dmabuf_allocator ()
{
  static GstAllocator *allocator = gst_dmabuf_allocator_new ();
  return allocator;
}

}  // namespace

GType frame_pool_get_type ();
G_DEFINE_TYPE (FramePool, frame_pool, GST_TYPE_BUFFER_POOL)

static GstFlowReturn
frame_pool_alloc (GstBufferPool *pool, GstBuffer **buffer, GstBufferPoolAcquireParams *params)
{
  auto *self = reinterpret_cast<FramePool *> (pool);
  self->allocated++;
  switch (self->memory) {
    case PoolMemory::kSystem:
      break;
    case PoolMemory::kDmaBuf:
      *buffer = gst_buffer_new ();
      gst_buffer_append_memory (*buffer, gst_dmabuf_allocator_alloc (dmabuf_allocator (),
          new_memfd (self->size), self->size));
      return GST_FLOW_OK;
    case PoolMemory::kManyBlocks: {
      *buffer = gst_buffer_new ();
      const guint n = gst_buffer_get_max_memory ();
      for (guint i = 0; i < n; i++) {
        GstAllocationParams no_share = { GST_MEMORY_FLAG_NO_SHARE, 0, 0, 0, { nullptr } };
        const gsize block = i + 1 < n ? self->size / n : self->size - (n - 1) * (self->size / n);
        gst_buffer_append_memory (*buffer, gst_allocator_alloc (nullptr, block,
            i % 2 ? &no_share : nullptr));
      }
      return GST_FLOW_OK;
    }
  }
  return GST_BUFFER_POOL_CLASS (frame_pool_parent_class)->alloc_buffer (pool, buffer, params);
}

static void
frame_pool_class_init (FramePoolClass *klass)
{
  klass->parent_class.alloc_buffer = frame_pool_alloc;
}

static void
frame_pool_init (FramePool *)
{
}

namespace {

/* One of each per input, made when a frame first asks for it. */
FramePool *frame_pools[kPoolKinds];

GstBufferPoolAcquireParams dontwait = { GST_FORMAT_UNDEFINED, 0, 0,
  GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT, { nullptr } };

/* The pool's one buffer, that the last frame gave back. */
GstBuffer *
acquire (FramePool *pool)
{
  GstBuffer *buffer = nullptr;
  CHECK (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &buffer, &dontwait)
      == GST_FLOW_OK, "the pool ran dry: a frame kept its buffer");
  CHECK (pool->allocated == 1, "a pooled buffer was not taken back");
  return buffer;
}

void
free_frame_pool (FramePool *&pool)
{
  if (pool->allocated)
    gst_buffer_unref (acquire (pool));
  gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), FALSE);
  gst_object_unref (pool);
  pool = nullptr;
}

FramePool *
frame_pool (PoolMemory memory, gsize size)
{
  FramePool *&pool = frame_pools[(int) memory];
  if (pool && pool->size != size)
    free_frame_pool (pool);
  if (!pool) {
    pool = static_cast<FramePool *> (g_object_new (frame_pool_get_type (), nullptr));
    gst_object_ref_sink (pool);
    pool->memory = memory;
    pool->size = size;
    GstStructure *config = gst_buffer_pool_get_config (GST_BUFFER_POOL (pool));
    gst_buffer_pool_config_set_params (config, nullptr, (guint) size, 0, 1);
    CHECK (gst_buffer_pool_set_config (GST_BUFFER_POOL (pool), config)
        && gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), TRUE), "no pool");
  }
  return pool;
}

/* The frame's bytes in a buffer of the pool, with the metadata of
 * `buffer`, which it replaces. */
GstBuffer *
to_pooled (GstBuffer *buffer, const Bytes &bytes, PoolMemory memory)
{
  FramePool *pool = frame_pool (memory,
      memory == PoolMemory::kManyBlocks ? bytes.size () : kPoolBufferSize);
  GstBuffer *pooled = acquire (pool);
  CHECK (gst_buffer_fill (pooled, 0, bytes.data (), bytes.size ()) == bytes.size (),
      "cannot fill a pooled buffer");
  gst_buffer_set_size (pooled, (gssize) bytes.size ());
  gst_buffer_copy_into (pooled, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_unref (buffer);
  return pooled;
}

/* The last frame's buffer is back too. */
void
free_frame_pools ()
{
  for (FramePool *&pool : frame_pools)
    if (pool)
      free_frame_pool (pool);
}

/* The same in one DMA-buf block of its own. */
GstBuffer *
to_dmabuf (GstBuffer *buffer, const Bytes &bytes)
{
  const int fd = new_memfd (bytes.size ());
  CHECK (pwrite (fd, bytes.data (), bytes.size (), 0) == (ssize_t) bytes.size (),
      "cannot fill a memfd");
  GstBuffer *own = gst_buffer_new ();
  gst_buffer_append_memory (own, gst_dmabuf_allocator_alloc (dmabuf_allocator (), fd,
      bytes.size ()));
  gst_buffer_copy_into (own, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
  gst_buffer_unref (buffer);
  return own;
}

struct Frame {
  GstBuffer *buffer = nullptr;
  Bytes bytes;
  /* Other holders of what goes in: they must see it unchanged. */
  GstBuffer *extra_ref = nullptr;      /* the same buffer, another ref */
  /* Its meta gives the shutter speed, f-number or ISO, which the
   * driver's numbers then do not give. */
  bool meta_exposure = false;
  GstBuffer *block_holder = nullptr;   /* another buffer with the first block */
  Bytes holder_bytes;
  guint n_blocks = 0;
  gboolean has_utc_time = FALSE;
  guint64 utc_time = 0;
  /* The old EXIF APP1 segment the frame holds at the insert offset, and
   * its payload; empty when there is none. */
  Bytes old_segment;

  ~Frame ()
  {
    if (extra_ref)
      gst_buffer_unref (extra_ref);
    if (block_holder)
      gst_buffer_unref (block_holder);
  }
};

Bytes
buffer_bytes (GstBuffer *buffer)
{
  Bytes b (gst_buffer_get_size (buffer));
  if (!b.empty ())
    gst_buffer_extract (buffer, 0, b.data (), b.size ());
  return b;
}

/* The input's old EXIF payload, and its old XMP packet, when it has
 * them. */
Bytes old_block, old_packet;

/* Raw bytes, or bytes behind a start-of-image marker and an APP0 segment
 * whose length field the fuzzer picks, so that deep paths stay reachable;
 * there may follow the input's old EXIF block (in `old_segment`), and its
 * old XMP packet in front of it or behind it. */
Bytes
consume_image (FuzzedDataProvider &fdp, Bytes &old_segment)
{
  Bytes b;
  switch (fdp.ConsumeIntegralInRange (0, 3)) {
    case 0:
      break;
    case 1:
      b = { 0xFF, 0xD8 };
      break;
    case 2: {
      const guint16 length = fdp.ConsumeBool () ? 16 : fdp.ConsumeIntegral<guint16> ();
      b = { 0xFF, 0xD8, 0xFF, 0xE0, (guint8) (length >> 8), (guint8) length };
      break;
    }
    default: {
      /* A well-formed APP0 of the given length, thumbnail bytes included. */
      const guint16 length = fdp.ConsumeIntegralInRange<guint16> (2, 600);
      b = { 0xFF, 0xD8, 0xFF, 0xE0, (guint8) (length >> 8), (guint8) length };
      for (guint16 i = 2; i < length; i++)
        b.push_back ((guint8) (i * 13));
      break;
    }
  }
  Bytes xmp;
  if (!old_packet.empty () && b.size () >= 2) {
    const gsize length = 2 + kXmpNamespaceSize + old_packet.size ();
    xmp = { 0xFF, 0xE1, (guint8) (length >> 8), (guint8) length };
    xmp.insert (xmp.end (), kXmpNamespace, kXmpNamespace + kXmpNamespaceSize);
    xmp.insert (xmp.end (), old_packet.begin (), old_packet.end ());
  }
  const bool xmp_first = !xmp.empty () && fdp.ConsumeBool ();
  if (xmp_first)
    b.insert (b.end (), xmp.begin (), xmp.end ());
  if (!old_block.empty () && b.size () >= 2) {
    const gsize length = old_block.size () + 2;
    old_segment = { 0xFF, 0xE1, (guint8) (length >> 8), (guint8) length };
    old_segment.insert (old_segment.end (), old_block.begin (), old_block.end ());
    b.insert (b.end (), old_segment.begin (), old_segment.end ());
  }
  if (!xmp_first)
    b.insert (b.end (), xmp.begin (), xmp.end ());
  const Bytes rest = fdp.ConsumeBytes<guint8> (fdp.ConsumeIntegralInRange<gsize> (0, 2048));
  b.insert (b.end (), rest.begin (), rest.end ());
  return b;
}

GstMemory *
new_memory (const guint8 *data, gsize size, gboolean readonly)
{
  if (readonly && size > 0) {
    /* Like a mapped file or an application's const data. */
    gpointer copy = g_memdup2 (data, size);
    return gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY, copy, size, 0, size,
        copy, g_free);
  }
  GstMemory *mem = gst_allocator_alloc (nullptr, size, nullptr);
  GstMapInfo map;
  CHECK (gst_memory_map (mem, &map, GST_MAP_WRITE), "cannot map a new block");
  if (size)
    memcpy (map.data, data, size);
  gst_memory_unmap (mem, &map);
  return mem;
}

/* Frames so far in this input. */
int frames_of_input = 0;

void
consume_frame (FuzzedDataProvider &fdp, Frame &frame, GstCaps *utc_caps)
{
  frame.bytes = consume_image (fdp, frame.old_segment);
  frame.buffer = gst_buffer_new ();

  /* Memory blocks: none at all, or up to a few more than a buffer holds. */
  const guint max_blocks = gst_buffer_get_max_memory () + 2;
  const guint n_blocks = frame.bytes.empty () && fdp.ConsumeBool ()
      ? 0 : fdp.ConsumeIntegralInRange<guint> (1, max_blocks);
  std::vector<gsize> cuts;
  for (guint i = 1; i < n_blocks; i++)
    cuts.push_back (fdp.ConsumeIntegralInRange<gsize> (0, frame.bytes.size ()));
  std::sort (cuts.begin (), cuts.end ());
  cuts.push_back (frame.bytes.size ());
  gsize start = 0;
  for (guint i = 0; i < n_blocks; i++) {
    GstMemory *mem = new_memory (frame.bytes.data () + start, cuts[i] - start,
        fdp.ConsumeIntegralInRange (0, 7) == 0);
    gst_buffer_append_memory (frame.buffer, mem);
    start = cuts[i];
  }

  if (fdp.ConsumeBool ())
    GST_BUFFER_PTS (frame.buffer) = fdp.ConsumeIntegral<guint64> ();
  const int n_metas = fdp.ConsumeIntegralInRange (0, 2);
  for (int i = 0; i < n_metas; i++) {
    static const char *const references[] = {
      "timestamp/x-utc", "timestamp/x-ntp", "timestamp/x-utc, clock=(string)ptp",
    };
    g_autoptr (GstCaps) reference = gst_caps_from_string (
        references[fdp.ConsumeIntegralInRange<gsize> (0, G_N_ELEMENTS (references) - 1)]);
    const guint64 t = fdp.ConsumeBool ()
        ? fdp.ConsumeIntegralInRange<guint64> (0, G_GUINT64_CONSTANT (4102444800) * GST_SECOND)
        : fdp.ConsumeIntegralInRange<guint64> (0, G_MAXUINT64 - 1);  /* NONE is refused */
    gst_buffer_add_reference_timestamp_meta (frame.buffer, reference, t, GST_CLOCK_TIME_NONE);
  }
  /* The frame's own values: new ones, or the last frame's again, which
   * the element may repeat its last block for. */
  static GstStructure *last_values = nullptr;
  if (frames_of_input == 0 && last_values)
    gst_structure_free (g_steal_pointer (&last_values));
  frames_of_input++;
  const int own = fdp.ConsumeIntegralInRange (0, 3);
  if (own == 1 || (own == 2 && !last_values)) {
    if (last_values)
      gst_structure_free (last_values);
    last_values = consume_frame_values (fdp);
  }
  if (own != 0 && own != 3 && last_values) {
    GstCustomMeta *meta = gst_buffer_add_custom_meta (frame.buffer, "GstExifMuxFrameMeta");
    CHECK (meta, "GstExifMuxFrameMeta is not registered");
    gst_structure_foreach (last_values, [] (GQuark field, const GValue *v, gpointer s) -> gboolean {
      gst_structure_id_set_value (static_cast<GstStructure *> (s), field, v);
      return TRUE;
    }, gst_custom_meta_get_structure (meta));
  }
  /* Where the bytes live: as made above, in a DMA-buf block of their own,
   * or in an upstream pool's buffer. */
  const int memory = fdp.ConsumeIntegralInRange (0, 1 + kPoolKinds);
  if (memory == 1 && !frame.bytes.empty ())
    frame.buffer = to_dmabuf (frame.buffer, frame.bytes);
  else if (memory >= 2 && frame.bytes.size () <= kPoolBufferSize
      && (memory - 2 != (int) PoolMemory::kManyBlocks
          || frame.bytes.size () >= gst_buffer_get_max_memory ()))
    frame.buffer = to_pooled (frame.buffer, frame.bytes, (PoolMemory) (memory - 2));
  frame.n_blocks = gst_buffer_n_memory (frame.buffer);

  if (GstReferenceTimestampMeta *meta =
          gst_buffer_get_reference_timestamp_meta (frame.buffer, utc_caps)) {
    frame.has_utc_time = TRUE;
    frame.utc_time = meta->timestamp;
  }

  switch (fdp.ConsumeIntegralInRange (0, 3)) {
    case 1:
      frame.extra_ref = gst_buffer_ref (frame.buffer);
      break;
    case 2:
      /* Not for a pooled buffer: one whose block another buffer holds is
       * rightly thrown away by its pool. */
      if (gst_buffer_n_memory (frame.buffer) > 0 && !frame.buffer->pool) {
        frame.block_holder = gst_buffer_new ();
        gst_buffer_append_memory (frame.block_holder,
            gst_buffer_get_memory (frame.buffer, 0));
        frame.holder_bytes = buffer_bytes (frame.block_holder);
      }
      break;
    default:
      break;
  }
}

/* The tags a frame with a meta is written from, by the rule the user guide
 * gives: each tag of the meta of its tag's type replaces the element's, a
 * NaN location value takes its tag away, a NaN latitude or longitude the
 * whole position. */
GstTagList *
frame_tags (const GstTagList *element, const GstStructure *values, bool *exposure)
{
  static const char *const position[] = {
    GST_TAG_GEO_LOCATION_LATITUDE, GST_TAG_GEO_LOCATION_LONGITUDE,
    GST_TAG_GEO_LOCATION_ELEVATION, GST_TAG_GEO_LOCATION_MOVEMENT_SPEED,
    GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, GST_TAG_GEO_LOCATION_HORIZONTAL_ERROR,
  };
  GstTagList *tags = element ? gst_tag_list_copy (element) : gst_tag_list_new_empty ();
  bool no_fix = false;
  for (gint i = 0; i < gst_structure_n_fields (values); i++) {
    const gchar *name = gst_structure_nth_field_name (values, (guint) i);
    const GValue *value = gst_structure_get_value (values, name);
    if (!gst_tag_exists (name))
      continue;
    const GType type = gst_tag_get_type (name);
    const bool listed = G_VALUE_TYPE (value) == GST_TYPE_LIST;
    bool typed = G_VALUE_TYPE (value) == type || listed;
    for (guint k = 0; listed && k < gst_value_list_get_size (value); k++)
      typed = typed && G_VALUE_TYPE (gst_value_list_get_value (value, k)) == type;
    if (!typed)
      continue;
    const GValue *one = listed && gst_value_list_get_size (value) == 1
        ? gst_value_list_get_value (value, 0) : value;
    const bool nan = G_VALUE_TYPE (one) == G_TYPE_DOUBLE && std::isnan (g_value_get_double (one));
    const bool location = g_str_has_prefix (name, "geo-location-");
    if (nan && location) {
      gst_tag_list_remove_tag (tags, name);
      no_fix = no_fix || g_str_equal (name, GST_TAG_GEO_LOCATION_LATITUDE)
          || g_str_equal (name, GST_TAG_GEO_LOCATION_LONGITUDE);
      continue;
    }
    gst_tag_list_add_value (tags, GST_TAG_MERGE_REPLACE, name, value);
    *exposure = *exposure || g_str_equal (name, "capturing-shutter-speed")
        || g_str_equal (name, "capturing-focal-ratio")
        || g_str_equal (name, "capturing-iso-speed");
  }
  for (const char *tag : position)
    if (no_fix)
      gst_tag_list_remove_tag (tags, tag);
  return tags;
}

/* --- what must come out ------------------------------------------------ */

/* After SOI and the APP0 segment present, after SOI alone when no APP0
 * follows; -1 when the frame must pass unchanged. */
gssize
expected_offset (const Bytes &in)
{
  if (in.size () < 2 || in[0] != 0xFF || in[1] != 0xD8)
    return -1;
  if (in.size () < 4 || in[2] != 0xFF || in[3] != 0xE0)
    return 2;
  if (in.size () < 6)
    return -1;
  const gsize length = (gsize) in[4] << 8 | in[5];
  if (length < 2 || 4 + length > in.size ())
    return -1;
  return (gssize) (4 + length);
}

struct ExifDataUnref {
  void operator() (ExifData *d) const { exif_data_unref (d); }
};
struct ExifLogUnref {
  void operator() (ExifLog *l) const { exif_log_unref (l); }
};

void
exif_log_func (ExifLog *, ExifLogCode code, const char *domain,
    const char *format, va_list args, void *data)
{
  if (code != EXIF_LOG_CODE_CORRUPT_DATA && code != EXIF_LOG_CODE_NO_MEMORY)
    return;
  char message[512];
  g_vsnprintf (message, sizeof message, format, args);
  auto *problems = static_cast<std::string *> (data);
  *problems += std::string (domain ? domain : "") + ": " + message + "; ";
}

/* libexif's reading of the payload as stored: no fixing up, no dropping of
 * tags it does not know. */
std::unique_ptr<ExifData, ExifDataUnref>
load_exif_noting (const Bytes &payload, bool keep_maker_note, std::string *problems)
{
  std::unique_ptr<ExifData, ExifDataUnref> exif (exif_data_new ());
  CHECK (exif, "exif_data_new");
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  if (keep_maker_note)
    exif_data_set_option (exif.get (), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  std::unique_ptr<ExifLog, ExifLogUnref> log (exif_log_new ());
  exif_log_set_func (log.get (), exif_log_func, problems);
  exif_data_log (exif.get (), log.get ());
  exif_data_load_data (exif.get (), payload.data (), (unsigned) payload.size ());
  exif_data_log (exif.get (), nullptr);
  return exif;
}

std::unique_ptr<ExifData, ExifDataUnref>
load_exif (const Bytes &payload)
{
  std::string problems;
  auto exif = load_exif_noting (payload, false, &problems);
  CHECK (problems.empty (), "libexif finds the payload corrupt: %s", problems.c_str ());
  return exif;
}

ExifEntry *
find (ExifData *exif, int ifd, int tag)
{
  return exif_content_get_entry (exif->ifd[ifd], (ExifTag) tag);
}

/* The old block that the frame's own replaced, while its payload is
 * checked: entries may come from there instead of from tags. */
ExifData *carried_from = nullptr;

bool
from_old (int ifd, int tag)
{
  return carried_from && find (carried_from, ifd, tag);
}

guint32
le32 (const guint8 *p)
{
  return (guint32) p[0] | (guint32) p[1] << 8 | (guint32) p[2] << 16 | (guint32) p[3] << 24;
}

/* Strings may be left out only when the block would not fit with them,
 * and the largest go first. */
void
check_strings (ExifData *exif, const GstTagList *tags, gsize payload_size)
{
  gsize smallest_dropped = G_MAXSIZE, largest_kept = 0;
  for (gsize i = 0; i < G_N_ELEMENTS (kStringTags); i++) {
    g_auto (GValue) written = G_VALUE_INIT;
    ExifEntry *e = find (exif, kStringExifTags[i][0], kStringExifTags[i][1]);
    const gchar *value = written_value (tags, kStringTags[i], &written)
        ? g_value_get_string (&written) : nullptr;
    if (!value) {
      CHECK (!e || from_old (kStringExifTags[i][0], kStringExifTags[i][1]),
          "%s written without its tag", kStringTags[i]);
      continue;
    }
    const gsize n = strlen (value) + 1;
    if (!e) {
      smallest_dropped = MIN (smallest_dropped, n);
      continue;
    }
    largest_kept = MAX (largest_kept, n);
    CHECK (e->format == EXIF_FORMAT_ASCII && e->components == n && e->size == n
        && memcmp (e->data, value, n) == 0, "%s: entry differs from the tag", kStringTags[i]);
  }
  if (smallest_dropped != G_MAXSIZE) {
    CHECK (largest_kept <= smallest_dropped, "a smaller string was left out before a larger one");
    /* Kept, it would add its directory entry (12 bytes), its bytes and at
     * most one byte of padding. */
    CHECK (payload_size + 12 + smallest_dropped + 1 > kMaxExifBlock,
        "a %zu-byte string was left out of a %zu-byte block that had room",
        smallest_dropped, payload_size);
  }
}

/* The maker note is the sample's bytes, or left out for a block that
 * would not fit with it. */
void
check_maker_note (ExifData *exif, const GstTagList *tags, gsize payload_size)
{
  ExifEntry *e = find (exif, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE);
  GstBuffer *buffer = nullptr;
  g_auto (GValue) written = G_VALUE_INIT;
  if (written_value (tags, GST_TAG_APPLICATION_DATA, &written))
    buffer = gst_sample_get_buffer (gst_value_get_sample (&written));
  const gsize size = buffer ? gst_buffer_get_size (buffer) : 0;
  if (!size) {
    CHECK (!e, "MakerNote without application-data");
    return;
  }
  if (!e) {
    CHECK (payload_size + 12 + size + 1 > kMaxExifBlock,
        "a %zu-byte maker note was left out of a %zu-byte block that had room", size,
        payload_size);
    return;
  }
  GstMapInfo map;
  CHECK (gst_buffer_map (buffer, &map, GST_MAP_READ), "cannot map application-data");
  const bool same = e->format == EXIF_FORMAT_UNDEFINED && e->size == map.size
      && memcmp (e->data, map.data, map.size) == 0;
  gst_buffer_unmap (buffer, &map);
  CHECK (same, "MakerNote is not the application-data bytes");
}

void
check_gps (ExifData *exif, const GstTagList *tags, gboolean pos, gboolean heading)
{
  ExifContent *gps = exif->ifd[EXIF_IFD_GPS];
  if (!pos && !heading) {
    for (unsigned i = 0; i < gps->count; i++)
      CHECK (from_old (EXIF_IFD_GPS, gps->entries[i]->tag)
          || (gps->entries[i]->tag == EXIF_TAG_GPS_VERSION_ID && carried_from),
          "GPS entries without a valid position or heading");
    return;
  }
  CHECK (find (exif, EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID), "no GPSVersionID");
  /* GPS time goes with a position only. */
  if (!find (exif, EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE)
      && !find (exif, EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE))
    for (int tag : { EXIF_TAG_GPS_DATE_STAMP, EXIF_TAG_GPS_TIME_STAMP })
      CHECK (!find (exif, EXIF_IFD_GPS, tag) || from_old (EXIF_IFD_GPS, tag),
          "GPS time 0x%04x without a position", tag);

  const struct {
    const char *tag;
    int exif_tag, ref_tag;
    gdouble bound;
  } coords[] = {
    { GST_TAG_GEO_LOCATION_LATITUDE, EXIF_TAG_GPS_LATITUDE, EXIF_TAG_GPS_LATITUDE_REF, 90 },
    { GST_TAG_GEO_LOCATION_LONGITUDE, EXIF_TAG_GPS_LONGITUDE, EXIF_TAG_GPS_LONGITUDE_REF, 180 },
  };
  for (const auto &c : coords) {
    g_auto (GValue) written = G_VALUE_INIT;
    const bool known = written_value (tags, c.tag, &written);
    const gdouble v = known ? g_value_get_double (&written) : 0.0;
    const gboolean wanted = pos && known && v >= -c.bound && v <= c.bound;
    ExifEntry *e = find (exif, EXIF_IFD_GPS, c.exif_tag);
    ExifEntry *ref = find (exif, EXIF_IFD_GPS, c.ref_tag);
    if (!wanted && (from_old (EXIF_IFD_GPS, c.exif_tag) || from_old (EXIF_IFD_GPS, c.ref_tag)))
      continue;
    CHECK (!!e == wanted && !!ref == wanted, "%s: entries %s", c.tag,
        wanted ? "missing" : "unexpected");
    if (!wanted)
      continue;
    CHECK (e->format == EXIF_FORMAT_RATIONAL && e->components == 3 && e->size == 24,
        "%s: not three rationals", c.tag);
    const guint32 deg = le32 (e->data), min = le32 (e->data + 8), sec = le32 (e->data + 16);
    CHECK (le32 (e->data + 4) == 1 && le32 (e->data + 12) == 1 && le32 (e->data + 20) == 1000,
        "%s: denominators", c.tag);
    CHECK (deg <= c.bound && min <= 59 && sec < 60000
        && (deg < c.bound || (min == 0 && sec == 0)), "%s: %u %u %u out of range",
        c.tag, deg, min, sec);
    const char expected_ref = v < 0 ? (c.bound == 90 ? 'S' : 'W') : (c.bound == 90 ? 'N' : 'E');
    CHECK (ref->format == EXIF_FORMAT_ASCII && ref->size == 2 && ref->data[0] == expected_ref
        && ref->data[1] == 0, "%s: reference", c.tag);
  }

  g_auto (GValue) written = G_VALUE_INIT;
  const bool known = written_value (tags, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, &written);
  const gdouble v = known ? g_value_get_double (&written) : 0.0;
  const gboolean wanted = heading && known && v >= 0.0 && v < 360.0;
  for (int tag : { EXIF_TAG_GPS_IMG_DIRECTION, EXIF_TAG_GPS_DEST_BEARING }) {
    ExifEntry *e = find (exif, EXIF_IFD_GPS, tag);
    if (!wanted && from_old (EXIF_IFD_GPS, tag))
      continue;
    CHECK (!!e == wanted, "direction 0x%04x %s", tag, wanted ? "missing" : "unexpected");
    if (e)
      CHECK (e->format == EXIF_FORMAT_RATIONAL && e->size == 8 && le32 (e->data) < 3600
          && le32 (e->data + 4) == 10, "direction 0x%04x: bad rational", tag);
  }
}

void
check_capture_time (ExifData *exif, const Frame &frame, const GstTagList *tags)
{
  /* GDateTime stops at the year 9999, as a 19-character date text does. */
  g_autoptr (GDateTime) utc = frame.has_utc_time
      ? g_date_time_new_from_unix_utc ((gint64) (frame.utc_time / GST_SECOND)) : nullptr;
  ExifEntry *e = find (exif, EXIF_IFD_0, EXIF_TAG_DATE_TIME);
  if (!utc && (from_old (EXIF_IFD_0, EXIF_TAG_DATE_TIME) || has_typed (tags, GST_TAG_DATE_TIME)))
    return;
  CHECK (!!e == !!utc, "DateTime %s", utc ? "missing" : "unexpected");
  if (!utc)
    return;
  g_autofree gchar *text = g_date_time_format (utc, "%Y:%m:%d %H:%M:%S");
  CHECK (e->format == EXIF_FORMAT_ASCII && e->size == 20 && memcmp (e->data, text, 20) == 0,
      "DateTime is not %s", text);
  /* The GPS time is the same instant in UTC, with a position. */
  ExifEntry *gps_date = find (exif, EXIF_IFD_GPS, EXIF_TAG_GPS_DATE_STAMP);
  ExifEntry *gps_time = find (exif, EXIF_IFD_GPS, EXIF_TAG_GPS_TIME_STAMP);
  auto own = [exif] (int tag) {
    return find (exif, EXIF_IFD_GPS, tag) && !from_old (EXIF_IFD_GPS, tag);
  };
  if ((own (EXIF_TAG_GPS_LATITUDE) || own (EXIF_TAG_GPS_LONGITUDE))
      && !from_old (EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE)
      && !from_old (EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE)) {
    g_autoptr (GDateTime) in_utc = g_date_time_to_utc (utc);
    g_autofree gchar *day = g_date_time_format (in_utc, "%Y:%m:%d");
    CHECK (gps_date && gps_date->format == EXIF_FORMAT_ASCII && gps_date->size == 11
        && memcmp (gps_date->data, day, 11) == 0, "GPSDateStamp is not %s", day);
    const guint32 ms = (guint32) (frame.utc_time % GST_SECOND / GST_MSECOND);
    CHECK (gps_time && gps_time->format == EXIF_FORMAT_RATIONAL && gps_time->size == 24
        && le32 (gps_time->data) == (guint32) g_date_time_get_hour (in_utc)
        && le32 (gps_time->data + 8) == (guint32) g_date_time_get_minute (in_utc)
        && le32 (gps_time->data + 16)
            == (guint32) g_date_time_get_second (in_utc) * 1000 + ms
        && le32 (gps_time->data + 4) == 1 && le32 (gps_time->data + 12) == 1
        && le32 (gps_time->data + 20) == 1000, "GPSTimeStamp");
  }
  char subsec[4];
  g_snprintf (subsec, sizeof subsec, "%03u",
      (unsigned) (frame.utc_time % GST_SECOND / GST_MSECOND));
  ExifEntry *s = find (exif, EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL);
  CHECK (s && s->size == 4 && memcmp (s->data, subsec, 4) == 0, "SubSecTimeOriginal");
}

/* Exposure entries come as a set, with the driver's numbers for the
 * frame's time on the channel's device. The element holds the channel it
 * reads, so on any of 0 to 2 they must be present when nothing failed. */
void
check_exposure (ExifData *exif, GstClockTime pts, guint channel, const GstTagList *tags,
    bool meta_exposure)
{
  if (meta_exposure)
    return;
  ExifEntry *iso = find (exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS);
  ExifEntry *time = find (exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME);
  ExifEntry *fnumber = find (exif, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER);
  const gboolean valid = GST_CLOCK_TIME_IS_VALID (pts);
  /* Old entries and the capturing tags stand where the driver gave none;
   * where it answered, its numbers win. */
  if ((from_old (EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS)
          || from_old (EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME)
          || from_old (EXIF_IFD_EXIF, EXIF_TAG_FNUMBER)
          || has_typed (tags, "capturing-shutter-speed")
          || has_typed (tags, "capturing-focal-ratio")
          || has_typed (tags, "capturing-iso-speed"))
      && !(valid && channel <= 2 && !driver_faults))
    return;
  CHECK (!!iso == !!time && !!time == !!fnumber, "exposure entries incomplete");
  if (!iso) {
    CHECK (!valid || channel > 2 || driver_faults, "no exposure on channel %u", channel);
    return;
  }
  CHECK (valid && channel <= 2, "exposure without a PTS or a channel");
  const guint64 us = pts / 1000;
  uint32_t words[4];
  CHECK (datacache_standin_reply_for (channel == 2 ? 1 : 0, (uint32_t) (us / 1000000),
      (uint32_t) (us % 1000000), words) == 0, "stand-in has no answer");
  CHECK (exif_get_short (iso->data, EXIF_BYTE_ORDER_INTEL) == (words[1] & 0xFFFF)
      && le32 (time->data) == words[3] && le32 (time->data + 4) == 1000000
      && le32 (fnumber->data) == words[2] && le32 (fnumber->data + 4) == 10,
      "exposure is not the driver's answer");
}

void
check_payload (const Bytes &payload, const GstTagList *tags, const Frame &frame,
    gboolean pos, gboolean heading, GstClockTime pts, guint channel)
{
  static const guint8 header[] = { 'E', 'x', 'i', 'f', 0, 0 };
  CHECK (payload.size () <= kMaxExifBlock, "EXIF block of %zu bytes", payload.size ());
  CHECK (payload.size () >= sizeof header + 8 && memcmp (payload.data (), header, sizeof header) == 0,
      "no EXIF header");
  CHECK (payload[6] == 'I' && payload[7] == 'I', "not in Intel byte order");

  auto exif = load_exif (payload);
  for (ExifContent *content : exif->ifd)
    for (unsigned i = 0; i < content->count; i++)
      for (unsigned j = i + 1; j < content->count; j++)
        CHECK (content->entries[i]->tag != content->entries[j]->tag,
            "tag 0x%04x twice in one IFD", content->entries[i]->tag);

  ExifEntry *version = find (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION);
  CHECK (version && version->size == 4 && memcmp (version->data, "0232", 4) == 0, "ExifVersion");
  ExifEntry *space = find (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE);
  CHECK (space && space->size == 2 && space->data[0] == 1 && space->data[1] == 0, "ColorSpace");
  ExifEntry *sensitivity = find (exif.get (), EXIF_IFD_EXIF, 0x8830);
  /* 0 (unknown), or 3 (ISO speed) when the ISO came from the tag. */
  CHECK (sensitivity && sensitivity->size == 2 && sensitivity->data[1] == 0
      && (sensitivity->data[0] == 0
          || (sensitivity->data[0] == 3 && has_typed (tags, "capturing-iso-speed"))),
      "SensitivityType");

  g_auto (GValue) written = G_VALUE_INIT;
  ExifEntry *e = find (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE);
  const guint mode = written_value (tags, "exif-mux-exposure-mode", &written)
      ? g_value_get_uint (&written) : 0;
  if (G_IS_VALUE (&written))
    CHECK (e && e->format == EXIF_FORMAT_SHORT && e->size == 2
        && exif_get_short (e->data, EXIF_BYTE_ORDER_INTEL) == (mode & 0xFFFF), "ExposureMode");
  else
    CHECK (!e || from_old (EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE)
        || has_typed (tags, "capturing-exposure-mode"), "ExposureMode without its tag");

  check_strings (exif.get (), tags, payload.size ());
  check_maker_note (exif.get (), tags, payload.size ());
  check_gps (exif.get (), tags, pos, heading);
  check_capture_time (exif.get (), frame, tags);
  check_exposure (exif.get (), pts, channel, tags, frame.meta_exposure);
}

/* The start of a frame, for the report of a failed check. */
std::string
hex (const Bytes &b)
{
  std::string s;
  for (gsize i = 0; i < MIN (b.size (), (gsize) 40); i++)
  {
    char byte[4];
    g_snprintf (byte, sizeof byte, "%02x ", b[i]);
    s += byte;
  }
  return s + (b.size () > 40 ? "..." : "") + "(" + std::to_string (b.size ()) + " bytes)";
}

/* A frame's old APP1 segments: the offset of the marker and the whole
 * length, 0 where there is none. */
struct OldSegments {
  gsize exif_at = 0, exif_length = 0;
  gsize xmp_at = 0, xmp_length = 0;
};

/* The first APP1 segment holding "Exif\0\0" and the first other one
 * holding XMP's namespace, before SOF or SOS, walking the marker segments
 * from SOI as the element's rule says, up to a fault. */
OldSegments
find_old_segments (const Bytes &in)
{
  OldSegments old;
  gsize pos = 2;
  while (pos < in.size () && in[pos] == 0xFF) {
    while (pos < in.size () && in[pos] == 0xFF)
      pos++;
    if (pos >= in.size ())
      break;
    const guint8 marker = in[pos++];
    if (marker == 0xDA || marker == 0xD9 || marker == 0xD8 || marker == 0x00)
      break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
      continue;
    if ((marker & 0xF0) == 0xC0 && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      break;
    if (pos + 2 > in.size ())
      break;
    const gsize n = (gsize) in[pos] << 8 | in[pos + 1];
    if (n < 2 || n > in.size () - pos)
      break;
    if (marker == 0xE1 && !old.exif_length && n >= 8
        && memcmp (in.data () + pos + 2, "Exif\0", 6) == 0) {
      old.exif_at = pos - 2;
      old.exif_length = n + 2;
    } else if (marker == 0xE1 && !old.xmp_length && n >= 2 + kXmpNamespaceSize
        && memcmp (in.data () + pos + 2, kXmpNamespace, kXmpNamespaceSize) == 0) {
      old.xmp_at = pos - 2;
      old.xmp_length = n + 2;
    }
    pos += n;
  }
  return old;
}

/* libexif's raw reading of an old payload, NULL when the element must
 * leave it in place: a TIFF header that does not hold, or data libexif
 * calls corrupt. */
std::unique_ptr<ExifData, ExifDataUnref>
readable_old (const Bytes &payload)
{
  if (payload.size () < 14)
    return nullptr;
  const guint8 *t = payload.data () + 6;
  ExifByteOrder order;
  if (t[0] == 'I' && t[1] == 'I')
    order = EXIF_BYTE_ORDER_INTEL;
  else if (t[0] == 'M' && t[1] == 'M')
    order = EXIF_BYTE_ORDER_MOTOROLA;
  else
    return nullptr;
  const guint32 ifd0 = exif_get_long (t + 4, order);
  if (exif_get_short (t + 2, order) != 42 || ifd0 < 8 || ifd0 > payload.size () - 8)
    return nullptr;
  std::string problems;
  auto exif = load_exif_noting (payload, true, &problems);
  if (!problems.empty ())
    return nullptr;
  return exif;
}

/* Nothing of the old block is lost: each entry is there, or ours stands in
 * its place, or it is a string the block had no room for; and so is the
 * thumbnail. */
void
check_carried (const Bytes &payload, ExifData *old, const GstTagList *tags)
{
  auto exif = load_exif (payload);
  /* The element carries none over; only application-data writes one. */
  CHECK (!find (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE)
      || has_typed (tags, GST_TAG_APPLICATION_DATA), "an old maker note in the block");
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    for (unsigned i = 0; i < old->ifd[ifd]->count; i++) {
      const ExifEntry *e = old->ifd[ifd]->entries[i];
      if (!e->data || !e->size || e->size != e->components * exif_format_get_size (e->format))
        continue;
      if (find (exif.get (), ifd, e->tag))
        continue;
      /* Left out on purpose: its offsets would not survive the move. */
      if (e->tag == EXIF_TAG_MAKER_NOTE)
        continue;
      /* A string may be left out to fit, or in favour of ours, which was. */
      const bool string_out = e->format == EXIF_FORMAT_ASCII
          && (payload.size () + 12 + e->size + 1 > kMaxExifBlock || tags);
      CHECK (string_out, "old entry 0x%04x of IFD %d lost", e->tag, ifd);
    }
  }
  if (old->data && old->size)
    CHECK (exif->size == old->size && memcmp (exif->data, old->data, old->size) == 0,
        "old thumbnail lost");
}

/* `in` with [at, at + removed) replaced by the `size` bytes of
 * `segments`, and the segment at `drop_at` gone when `drop_length`. */
Bytes
spliced (const Bytes &in, gsize at, gsize removed, const guint8 *segments, gsize size,
    gsize drop_at, gsize drop_length)
{
  Bytes out;
  out.reserve (in.size () + size);
  auto append = [&] (gsize from, gsize to) {
    if (drop_length && drop_at >= from && drop_at + drop_length <= to) {
      out.insert (out.end (), in.begin () + from, in.begin () + drop_at);
      from = drop_at + drop_length;
    }
    out.insert (out.end (), in.begin () + from, in.begin () + to);
  };
  append (0, at);
  out.insert (out.end (), segments, segments + size);
  append (at + removed, in.size ());
  return out;
}

/* Whether the frame's packet must hold its title: one alphanumeric value
 * of a reasonable size (which the packet holds as it is, and nothing else
 * crowds out of a segment), with the schemas that carry it. */
bool
title_due (GstElement *element, const GstTagList *tags)
{
  if (!tags || gst_tag_list_get_tag_size (tags, GST_TAG_TITLE) != 1)
    return false;
  const GValue *v = gst_tag_list_get_value_index (tags, GST_TAG_TITLE, 0);
  const gchar *title = G_VALUE_HOLDS_STRING (v) ? g_value_get_string (v) : nullptr;
  const gsize n = title ? strlen (title) : 0;
  if (n == 0 || n > 1000)
    return false;
  for (gsize i = 0; i < n; i++)
    if (!g_ascii_isalnum (title[i]))
      return false;
  auto *writer = GST_TAG_XMP_WRITER (element);
  if (gst_tag_xmp_writer_has_schema (writer, "dc"))
    return true;
  /* None chosen: all of them. */
  for (const gchar **schema = gst_tag_xmp_list_schemas (); *schema; schema++)
    if (gst_tag_xmp_writer_has_schema (writer, *schema))
      return false;
  return true;
}

bool
gated_by_position (const gchar *tag)
{
  static const char *const gated[] = {
    GST_TAG_GEO_LOCATION_LATITUDE, GST_TAG_GEO_LOCATION_LONGITUDE,
    GST_TAG_GEO_LOCATION_ELEVATION, GST_TAG_GEO_LOCATION_MOVEMENT_SPEED,
    GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, GST_TAG_GEO_LOCATION_HORIZONTAL_ERROR,
  };
  for (const char *g : gated)
    if (strcmp (g, tag) == 0)
      return true;
  return false;
}

/* The packet (what follows the namespace) as GStreamer's reader takes it:
 * the xpacket header and trailer, UTF-8, readable; unless the frame had a
 * packet of its own, whose values it carries over, no tag that the frame's
 * tags did not give, and none that the geolocation flags keep out. */
void
check_xmp (const Bytes &packet, const GstTagList *tags, gboolean pos, gboolean heading,
    bool had_packet, const gchar *title)
{
  static const char kBegin[] = "<?xpacket begin", kEnd[] = "<?xpacket end";
  gsize size = packet.size ();
  while (size && (packet[size - 1] == '\0' || g_ascii_isspace (packet[size - 1])))
    size--;
  const gchar *text = (const gchar *) packet.data ();
  const gchar *bad = nullptr;
  CHECK (g_utf8_validate (text, (gssize) size, &bad), "XMP packet not UTF-8 at byte %zu",
      (gsize) (bad - text));
  CHECK (size > strlen (kBegin) && memcmp (text, kBegin, strlen (kBegin)) == 0,
      "no xpacket header");
  const gchar *trailer = g_strrstr_len (text, (gssize) size, kEnd);
  CHECK (trailer && size >= 2 && memcmp (text + size - 2, "?>", 2) == 0
      && !memchr (trailer, '>', (gsize) (text + size - 1 - trailer)), "no xpacket trailer");

  g_autoptr (GstBuffer) buffer = gst_buffer_new_memdup (packet.data (), packet.size ());
  g_autoptr (GstTagList) back = gst_tag_list_from_xmp_buffer (buffer);
  CHECK (back, "GStreamer's reader cannot read the XMP packet");
  if (title) {
    const gchar *read = nullptr;
    CHECK (gst_tag_list_peek_string_index (back, GST_TAG_TITLE, 0, &read)
        && g_strcmp0 (read, title) == 0, "title %s not in the XMP packet", title);
  }
  if (had_packet)
    return;
  for (gint i = 0; i < gst_tag_list_n_tags (back); i++) {
    const gchar *tag = gst_tag_list_nth_tag_name (back, i);
    CHECK (tags && gst_tag_list_get_tag_size (tags, tag) > 0,
        "XMP packet holds %s, which no tag gave", tag);
    CHECK (pos || !gated_by_position (tag), "XMP packet holds %s without a valid position", tag);
    CHECK (heading || strcmp (tag, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION) != 0,
        "XMP packet holds %s without a valid heading", tag);
  }
}

void
check_output (GstBuffer *out, const Frame &frame, const GstTagList *tags,
    gboolean pos, gboolean heading, GstClockTime pts, guint channel, const gchar *title)
{
  const Bytes &in = frame.bytes;
  const Bytes got = buffer_bytes (out);
  if (g_getenv ("EXIFMUX_FUZZ_VERBOSE"))
    fprintf (stderr, "in:  %s, %u blocks\nout: %s, %u blocks\n", hex (in).c_str (),
        frame.n_blocks, hex (got).c_str (), gst_buffer_n_memory (out));
  CHECK (GST_BUFFER_PTS (out) == pts, "PTS changed");

  const gssize offset = expected_offset (in);
  if (offset < 0) {
    CHECK (got == in, "frame without a JPEG head was changed (%zu -> %zu bytes)",
        in.size (), got.size ());
    return;
  }
  /* An old EXIF block that reads is replaced in its place: ours goes
   * there and the old bytes go. One that does not read stays, and so does
   * one too large with our entries. */
  const OldSegments seen = find_old_segments (in);
  std::unique_ptr<ExifData, ExifDataUnref> old;
  if (seen.exif_length)
    old = readable_old (Bytes (in.begin () + seen.exif_at + 4,
        in.begin () + seen.exif_at + seen.exif_length));
  /* The whole size of the APP1 segment at `p` of the output, 0 for none;
   * with the XMP namespace when `xmp`. */
  auto app1_at = [&got] (gsize p, bool xmp) -> gsize {
    if (got.size () < p + 4 || got[p] != 0xFF || got[p + 1] != 0xE1)
      return 0;
    const gsize n = 2 + ((gsize) got[p + 2] << 8 | got[p + 3]);
    if (n < 4 || p + n > got.size ())
      return 0;
    if (xmp && (n < 4 + kXmpNamespaceSize
            || memcmp (got.data () + p + 4, kXmpNamespace, kXmpNamespaceSize) != 0))
      return 0;
    return n;
  };
  /* Which way the frame was made: our EXIF segment in the old one's place
   * or at the insert offset, alone or with an XMP segment behind it that
   * takes the place of the frame's own. */
  bool found = false;
  gsize at = 0, removed = 0, exif_at = 0, exif_size = 0, xmp_size = 0;
  for (const bool replaced : { true, false }) {
    if (replaced && !old)
      continue;
    at = replaced ? seen.exif_at : (gsize) offset;
    removed = replaced ? seen.exif_length : 0;
    for (const bool xmp : { false, true }) {
      /* An old packet in front of the segment goes from there. */
      exif_at = xmp && seen.xmp_length && seen.xmp_at < at ? at - seen.xmp_length : at;
      exif_size = app1_at (exif_at, false);
      xmp_size = xmp && exif_size ? app1_at (exif_at + exif_size, true) : 0;
      if (!exif_size || (xmp && !xmp_size))
        continue;
      if (got == spliced (in, at, removed, got.data () + exif_at, exif_size + xmp_size,
              seen.xmp_at, xmp ? seen.xmp_length : 0)) {
        found = true;
        break;
      }
    }
    if (found)
      break;
  }
  if (!found) {
    /* What went wrong, told as for the EXIF segment alone. */
    at = old ? seen.exif_at : (gsize) offset;
    removed = old ? seen.exif_length : 0;
    CHECK (got.size () + removed >= in.size () + 4, "no room for an APP1 segment (%zu -> %zu bytes)",
        in.size (), got.size ());
    const gsize head = seen.xmp_length && seen.xmp_at < at ? seen.xmp_at : at;
    CHECK (std::equal (in.begin (), in.begin () + head, got.begin ()), "head changed");
    CHECK (got[at] == 0xFF && got[at + 1] == 0xE1, "no APP1 marker at %zu", at);
    const gsize length = (gsize) got[at + 2] << 8 | got[at + 3];
    const gsize xmp = app1_at (at + 2 + length, true);
    CHECK (length >= 2 && got.size () + removed + (xmp ? seen.xmp_length : 0)
            == in.size () + 2 + length + xmp,
        "APP1 length %zu disagrees with %zu inserted bytes (%zu-byte XMP segment behind it)",
        length, got.size () - in.size (), xmp);
    fail ("image after the segments changed");
  }
  if (!removed)
    old.reset ();
  const Bytes payload (got.begin () + exif_at + 4, got.begin () + exif_at + exif_size);
  if (old)
    check_carried (payload, old.get (), tags);
  if (xmp_size) {
    const gsize packet_at = exif_at + exif_size + 4 + kXmpNamespaceSize;
    check_xmp (Bytes (got.begin () + packet_at, got.begin () + exif_at + exif_size + xmp_size),
        tags, pos, heading, seen.xmp_length != 0, title);
  } else {
    CHECK (!title, "title %s, but no XMP segment", title);
  }
  /* The twin's oracle for the payload is the straightforward path. */
  if (!kDifferential) {
    carried_from = old.get ();
    check_payload (payload, tags, frame, pos, heading, pts, channel);
    carried_from = nullptr;
  }
}

#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
/* Frames compared, and how the element's were served. */
guint64 compared, repeated, located, rebuilt, packets;

void
report ()
{
  fprintf (stderr, "differential: %" G_GUINT64_FORMAT " blocks compared, 0 differences; "
      "%" G_GUINT64_FORMAT " the last block with new time and exposure (%" G_GUINT64_FORMAT
      " of them with new location tags), %" G_GUINT64_FORMAT " made by libexif; %"
      G_GUINT64_FORMAT " XMP segments compared\n", compared, repeated, located, rebuilt,
      packets);
}

/* The XMP segment that a packet of its own, made for this frame alone,
 * gives `twin`: none when it is empty. */
std::vector<guint8>
direct_xmp (GstExifMux *self, GstBuffer *twin, const JpegHead &head)
{
  XmpPacket fresh;
  {
    const FrameSources sources (self, twin);
    TagStageInputs seen;
    GST_OBJECT_LOCK (self);
    const GstTagList *list = sources.tags (self);
    seen.tags = list ? gst_tag_list_copy (list) : nullptr;
    seen.valid_pos = gst_exif_mux_valid_pos (self);
    seen.valid_heading = gst_exif_mux_valid_heading (self);
    GST_OBJECT_UNLOCK (self);
    fresh.tags_changed (&seen);
    FrameValues values;
    exif_mux_frame_values (self, twin, sources, &values);
    fresh.frame_dated (values.holds (EXIF_IFD_0, EXIF_TAG_DATE_TIME));
  }
  std::vector<guint8> old;
  if (head.xmp_offset >= 0) {
    old.resize (head.xmp_length - 4 - kXmpIdSize);
    gst_buffer_extract (twin, (gsize) head.xmp_offset + 4 + kXmpIdSize, old.data (),
        old.size ());
  }
  gsize size = 0;
  const guint8 *segment = fresh.segment (self, head.xmp_offset >= 0 ? &old : nullptr, &size);
  return segment ? std::vector<guint8> (segment, segment + size) : std::vector<guint8> ();
}

/* The element's block for `twin` against the straightforward one. */
void
check_same_as_direct (GstHarness *h, GstBuffer *twin, GstBuffer *out)
{
  const JpegHead head = exif_mux_read_jpeg_head (twin);
  if (head.insert_offset < 0)
    return;
  /* An old block that reads is carried over, and ours takes its place. */
  ExifDataPtr old;
  if (head.exif_offset >= 0) {
    const char *why = nullptr;
    old = exif_mux_read_old_block (twin, (gsize) head.exif_offset, head.exif_length, &why);
  }
  Bytes direct;
  for (int attempt = 0; attempt < 2; attempt++) {
    ExifDataPtr exif = exif_mux_compose_frame_direct (GST_EXIF_MUX (h->element), twin, head);
    if (exif && old) {
      exif_mux_carry_over (exif.get (), old.get (), exif_mux_mandatory_entries ().get ());
      /* No room for all of the old block: it stays, as it does for the
       * element. */
      SavedBlock whole;
      whole.save (exif.get ());
      if (whole.size > kMaxExifBlock) {
        old.reset ();
        continue;
      }
    }
    GstMemory *app1 = exif_mux_build_app1 (exif.get ());
    GstMapInfo map;
    CHECK (gst_memory_map (app1, &map, GST_MAP_READ), "cannot map the direct segment");
    direct.assign (map.data, map.data + map.size);
    gst_memory_unmap (app1, &map);
    gst_memory_unref (app1);
    break;
  }

  const Bytes xmp = direct_xmp (GST_EXIF_MUX (h->element), twin, head);
  const Bytes got = buffer_bytes (out);
  gsize at = (gsize) (old ? head.exif_offset : head.insert_offset);
  /* An old packet in front of the EXIF block goes from there. */
  if (!xmp.empty () && head.xmp_offset >= 0 && (gsize) head.xmp_offset < at)
    at -= head.xmp_length;
  CHECK (got.size () >= at + direct.size ()
      && std::equal (direct.begin (), direct.end (), got.begin () + at),
      "the element's %zu-byte segment differs from the direct %zu-byte one",
      got.size () >= at + 4 ? ((gsize) got[at + 2] << 8 | got[at + 3]) + 2 : 0, direct.size ());
  compared++;
  const gsize behind = at + direct.size ();
  if (xmp.empty ()) {
    const gsize size = gst_buffer_get_size (twin) - (old ? head.exif_length : 0)
        + direct.size ();
    CHECK (got.size () == size, "the element wrote %zu bytes more, where a packet made for "
        "the frame alone is empty", got.size () - size);
    return;
  }
  CHECK (got.size () >= behind + xmp.size ()
      && std::equal (xmp.begin (), xmp.end (), got.begin () + behind),
      "the element's %zu-byte XMP segment differs from the %zu-byte one of a packet made "
      "for the frame alone", got.size () >= behind + 4
          ? ((gsize) got[behind + 2] << 8 | got[behind + 3]) + 2 : 0, xmp.size ());
  packets++;
}
#endif

void
run_frame (GstHarness *h, FuzzedDataProvider &fdp, GstCaps *utc_caps)
{
  const int n_ops = fdp.ConsumeIntegralInRange (0, kMaxOpsPerFrame);
  for (int i = 0; i < n_ops; i++)
    apply_op (h, fdp);

  Frame frame;
  consume_frame (fdp, frame, utc_caps);
  const GstClockTime pts = GST_BUFFER_PTS (frame.buffer);

  /* What this frame will be made from: nothing changes it meanwhile. */
  gboolean pos, heading;
  guint channel;
  g_object_get (h->element, "geolocation-valid-pos", &pos,
      "geolocation-valid-heading", &heading, "channel", &channel, NULL);
  GST_OBJECT_LOCK (h->element);
  const GstTagList *current = gst_tag_setter_get_tag_list (GST_TAG_SETTER (h->element));
  g_autoptr (GstTagList) tags = current ? gst_tag_list_copy (current) : nullptr;
  GST_OBJECT_UNLOCK (h->element);
  if (GstCustomMeta *meta = gst_buffer_get_custom_meta (frame.buffer, "GstExifMuxFrameMeta")) {
    GstTagList *own = frame_tags (tags, gst_custom_meta_get_structure (meta),
        &frame.meta_exposure);
    gst_clear_tag_list (&tags);
    tags = own;
  }
  const gchar *title = nullptr;
  if (title_due (h->element, tags))
    gst_tag_list_peek_string_index (tags, GST_TAG_TITLE, 0, &title);

#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
  GstBuffer *twin = gst_buffer_copy_deep (frame.buffer);
#endif
  const GstFlowReturn ret = gst_harness_push (h, frame.buffer);
  CHECK (ret == GST_FLOW_OK, "push returned %s", gst_flow_get_name (ret));
  GstBuffer *out = gst_harness_try_pull (h);
  CHECK (out, "no frame came out");
#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
  /* First, so that a difference is told as one. */
  check_same_as_direct (h, twin, out);
  gst_buffer_unref (twin);
#endif
  check_output (out, frame, tags, pos, heading, pts, channel, title);
  gst_buffer_unref (out);

  if (frame.extra_ref)
    CHECK (buffer_bytes (frame.extra_ref) == frame.bytes, "the other holder's buffer changed");
  if (frame.block_holder)
    CHECK (buffer_bytes (frame.block_holder) == frame.holder_bytes,
        "the other holder's block changed");
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  /* Only the element is needed: no system plugins in a sanitized process. */
  g_setenv ("GST_REGISTRY_FORK", "no", FALSE);
  g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", "", FALSE);
  g_setenv ("GST_PLUGIN_PATH_1_0", "", FALSE);
  g_setenv ("GST_REGISTRY_1_0", "/dev/null", FALSE);
  g_setenv ("TZ", "UTC", TRUE);
  tzset ();
  gst_init (nullptr, nullptr);
  g_log_set_default_handler (log_handler, nullptr);
  gst_plugin_exifmux_register ();
#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
  atexit (report);
#endif
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static GstCaps *utc_caps = gst_caps_new_empty_simple ("timestamp/x-utc");
  old_block.clear ();
  old_packet.clear ();
  if (size >= 6 && memcmp (data, "OLDX", 4) == 0) {
    const gsize n = MIN ((gsize) (data[4] << 8 | data[5]), size - 6);
    /* At most what one segment holds. */
    old_block.assign (data + 6, data + 6 + MIN (n, (gsize) 65533));
    data += 6 + n;
    size -= 6 + n;
  }
  if (size >= 6 && memcmp (data, "OLDP", 4) == 0) {
    const gsize n = MIN ((gsize) (data[4] << 8 | data[5]), size - 6);
    old_packet.assign (data + 6, data + 6 + MIN (n, (gsize) 65533 - kXmpNamespaceSize));
    data += 6 + n;
    size -= 6 + n;
  }
  FuzzedDataProvider fdp (data, size);

  GstHarness *h = gst_harness_new ("exifmux");
  CHECK (h, "no exifmux element");
  gst_harness_set_src_caps_str (h, "image/jpeg");

  const int n_frames = fdp.ConsumeIntegralInRange (1, kMaxFrames);
  for (int i = 0; i < n_frames; i++)
    run_frame (h, fdp, utc_caps);

#ifdef EXIFMUX_FUZZ_DIFFERENTIAL
  const GstExifMuxPrivate *priv = GST_EXIF_MUX (h->element)->priv;
  const BlockTemplate *tpl = priv->block_template;
  repeated += priv->frame_shortcut->hits ();
  located += priv->frame_shortcut->location_patches ();
  rebuilt += tpl->rebuilt ();
#endif
  gst_harness_teardown (h);
  free_frame_pools ();
  datacache_standin_clear_faults ();
  driver_faults = FALSE;
  frames_of_input = 0;
  return 0;
}
