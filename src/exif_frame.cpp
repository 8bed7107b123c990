/* exifmux: the EXIF content of one frame, from tags, time and sensor. */
#include "exif_frame.h"

#include "exif_sensor_data.h"
#include "image_unique_id.h"
#include "tag_mapping.h"

#include <libexif/exif-utils.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

constexpr ExifByteOrder kOrder = kExifMuxByteOrder;

/* Pseudo-tags of libexif's ExifTag enum that our libexif may lack. */
constexpr ExifTag kTagTimeZoneOffset = (ExifTag) 0x882A;
constexpr ExifTag kTagSensitivityType = (ExifTag) 0x8830;

/* Where the frame's own entries go: entries of a data set (the direct
 * way), or plain values (the element's). Either hands back the zero-filled
 * bytes of a new entry, or NULL. */
struct DataSink {
  ExifData *exif;
  guint8 *add (ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned int components)
  {
    ExifEntry *e = exif_mux_add_entry (exif, ifd, tag, format, components);
    return e ? e->data : nullptr;
  }
};

struct ValuesSink {
  FrameValues *values;
  guint8 *add (ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned int components)
  {
    return values->add (ifd, tag, format, components);
  }
};

/* Intel order by hand, as every frame writes a dozen values: libexif's
 * setters switch on the byte order at each call. */
static_assert (kOrder == EXIF_BYTE_ORDER_INTEL, "the writers below are Intel order");

void
put_u16 (guint8 *d, guint16 v)
{
  d[0] = (guint8) v;
  d[1] = (guint8) (v >> 8);
}

void
put_u32 (guint8 *d, guint32 v)
{
  d[0] = (guint8) v;
  d[1] = (guint8) (v >> 8);
  d[2] = (guint8) (v >> 16);
  d[3] = (guint8) (v >> 24);
}

template <class Sink>
void
put_ascii (Sink &sink, ExifIfd ifd, ExifTag tag, const char *text)
{
  const size_t n = strlen (text) + 1;
  if (guint8 *d = sink.add (ifd, tag, EXIF_FORMAT_ASCII, (unsigned int) n))
    memcpy (d, text, n);
}

template <class Sink>
void
put_short (Sink &sink, ExifIfd ifd, ExifTag tag, ExifShort value)
{
  if (guint8 *d = sink.add (ifd, tag, EXIF_FORMAT_SHORT, 1))
    put_u16 (d, value);
}

template <class Sink>
void
put_rational (Sink &sink, ExifIfd ifd, ExifTag tag, ExifRational value)
{
  if (guint8 *d = sink.add (ifd, tag, EXIF_FORMAT_RATIONAL, 1)) {
    put_u32 (d, value.numerator);
    put_u32 (d + 4, value.denominator);
  }
}

template <class Sink>
void
put_srational (Sink &sink, ExifIfd ifd, ExifTag tag, ExifSRational value)
{
  if (guint8 *d = sink.add (ifd, tag, EXIF_FORMAT_SRATIONAL, 1)) {
    put_u32 (d, (guint32) value.numerator);
    put_u32 (d + 4, (guint32) value.denominator);
  }
}

/* A new data set with our option, data type and byte order, no entries. */
ExifDataPtr
new_empty_data ()
{
  ExifDataPtr exif (exif_data_new ());
  if (!exif)
    return exif;
  exif_data_set_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_data_type (exif.get (), EXIF_DATA_TYPE_COMPRESSED);
  exif_data_set_byte_order (exif.get (), kOrder);
  return exif;
}

/* The mandatory entries of a compressed image, made by libexif. */
ExifDataPtr
new_fixed_data ()
{
  ExifDataPtr exif = new_empty_data ();
  if (exif)
    exif_data_fix (exif.get ());
  return exif;
}

unsigned
entry_count (const ExifData *exif)
{
  unsigned n = 0;
  for (const ExifContent *content : exif->ifd)
    n += content->count;
  return n;
}

/* libexif leaves out, silently, an entry it could not allocate, or keeps
 * it without its value. On a complete set another exif_data_fix adds
 * nothing, and every entry has a value. */
bool
fixed_completely (ExifData *exif)
{
  const unsigned before = entry_count (exif);
  exif_data_fix (exif);
  if (entry_count (exif) != before)
    return false;
  for (const ExifContent *content : exif->ifd)
    for (unsigned i = 0; i < content->count; i++)
      if (!content->entries[i]->size || !content->entries[i]->data)
        return false;
  return true;
}

/* A frame's data set with the mandatory entries. One that libexif left
 * short counts as a failed allocation, so that no later frame repeats its
 * block. */
ExifDataPtr
new_frame_data ()
{
  ExifDataPtr exif = new_fixed_data ();
  if (exif && !fixed_completely (exif.get ()))
    exif_mux_note_allocation_failure ();
  return exif;
}

void
add_fixed_entries (ExifData *exif)
{
  ExifContent *ifd = exif->ifd[EXIF_IFD_EXIF];
  if (ExifEntry *version = exif_content_get_entry (ifd, EXIF_TAG_EXIF_VERSION))
    if (version->size >= 4)
      memcpy (version->data, "0232", 4);
  if (ExifEntry *space = exif_content_get_entry (ifd, EXIF_TAG_COLOR_SPACE))
    if (space->size >= 2)
      exif_set_short (space->data, kOrder, 1);  /* sRGB */
}

/* The mandatory pixel dimensions hold the frame's real size when its head
 * names one; the entries keep the format the mandatory set gave them. */
void
set_dimension (ExifData *exif, ExifTag tag, guint16 value)
{
  ExifEntry *e = exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], tag);
  if (!e || e->components != 1)
    return;
  if (e->format == EXIF_FORMAT_LONG && e->size >= 4)
    exif_set_long (e->data, kOrder, value);
  else if (e->format == EXIF_FORMAT_SHORT && e->size >= 2)
    exif_set_short (e->data, kOrder, value);
}

void
add_image_size (GstExifMux *self, ExifData *exif, const JpegHead &head)
{
  if (!head.has_size) {
    GST_LOG_OBJECT (self, "no start-of-frame in the head: pixel dimensions left at 0");
    return;
  }
  set_dimension (exif, EXIF_TAG_PIXEL_X_DIMENSION, head.width);
  set_dimension (exif, EXIF_TAG_PIXEL_Y_DIMENSION, head.height);
  GST_LOG_OBJECT (self, "image size %ux%u", head.width, head.height);
}

/* The heading as the destination's bearing too. */
void
add_bearing (GstExifMux *self, ExifData *exif, const GstTagList *list)
{
  if (gst_exif_mux_valid_heading (self))
    convert_direction (self, exif, list, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION,
        EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_DEST_BEARING);
}

/* "YYYY:MM:DD HH:MM:SS", as strftime's "%Y:%m:%d %H:%M:%S" writes it for
 * four-digit years, by hand: it runs for every frame. FALSE for a year
 * that does not fit the entry. */
bool
format_date (const struct tm &tm, char (&out)[20])
{
  const long year = tm.tm_year + 1900L;
  if (year < 1000 || year > 9999)
    return false;  /* a guard: nanoseconds since 1970 in a guint64 end in 2554 */
  auto two = [&out] (int at, int v) {
    out[at] = char ('0' + v / 10 % 10);
    out[at + 1] = char ('0' + v % 10);
  };
  two (0, (int) (year / 100));
  two (2, (int) (year % 100));
  two (5, tm.tm_mon + 1);
  two (8, tm.tm_mday);
  two (11, tm.tm_hour);
  two (14, tm.tm_min);
  two (17, tm.tm_sec);
  out[4] = out[7] = ':';
  out[10] = ' ';
  out[13] = out[16] = ':';
  out[19] = '\0';
  return true;
}

/* GPSDateStamp and GPSTimeStamp of an instant in UTC, milliseconds kept:
 * the time the position is written for. */
template <class Sink>
void
add_gps_time (Sink &sink, const struct tm &utc, unsigned milliseconds)
{
  char date[20];
  if (!format_date (utc, date))
    return;
  date[10] = '\0';
  put_ascii (sink, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_DATE_STAMP, date);
  guint8 *d = sink.add (EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_TIME_STAMP,
      EXIF_FORMAT_RATIONAL, 3);
  if (!d)
    return;
  put_u32 (d, (ExifLong) utc.tm_hour);
  put_u32 (d + 4, 1);
  put_u32 (d + 8, (ExifLong) utc.tm_min);
  put_u32 (d + 12, 1);
  put_u32 (d + 16, (ExifLong) utc.tm_sec * 1000 + milliseconds % 1000);
  put_u32 (d + 20, 1000);
}

/* The GPS time of a `datetime` tag's full date, which has a zone, in UTC. */
void
add_gps_time_of_tag (ExifData *exif, const GstTagList *list)
{
  const TagValue value (list, GST_TAG_DATE_TIME);
  const GValue *when = value.of_type (GST_TYPE_DATE_TIME);
  if (!when || !g_value_get_boxed (when))
    return;
  g_autoptr (GDateTime) local = gst_date_time_to_g_date_time (
      static_cast<GstDateTime *> (g_value_get_boxed (when)));
  g_autoptr (GDateTime) utc = local ? g_date_time_to_utc (local) : nullptr;
  if (!utc)
    return;  /* past year 9999 in UTC */
  struct tm tm = {};
  tm.tm_year = g_date_time_get_year (utc) - 1900;
  tm.tm_mon = g_date_time_get_month (utc) - 1;
  tm.tm_mday = g_date_time_get_day_of_month (utc);
  tm.tm_hour = g_date_time_get_hour (utc);
  tm.tm_min = g_date_time_get_minute (utc);
  tm.tm_sec = g_date_time_get_second (utc);
  DataSink sink { exif };
  add_gps_time (sink, tm, (unsigned) (g_date_time_get_microsecond (utc) / 1000));
}

/* GPS time goes with a position only, GPSLatitude or GPSLongitude. The
 * frame's own capture time gave it already when it has one; else a
 * `datetime` tag that wrote the dates gives it. TRUE when it dropped the
 * frame's. */
bool
settle_gps_time (ExifData *exif, const GstTagList *list, bool frame_dated)
{
  ExifContent *gps = exif->ifd[EXIF_IFD_GPS];
  if (!exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_LATITUDE)
      && !exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_LONGITUDE)) {
    const bool had = exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_DATE_STAMP)
        || exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_TIME_STAMP);
    exif_mux_remove_entry (exif, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_DATE_STAMP);
    exif_mux_remove_entry (exif, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_TIME_STAMP);
    return had;
  }
  if (frame_dated || !list || exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_TIME_STAMP)
      || !exif_content_get_entry (exif->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME))
    return false;
  add_gps_time_of_tag (exif, list);
  return false;
}

/* Tag-derived entries, walked under the object lock: applications that
 * change tags while streaming hold it around their tag setter calls. */
void
add_tag_entries (GstExifMux *self, ExifData *exif, const FrameSources &sources,
    TagStageInputs *seen = nullptr)
{
  /* Dates from the frame's capture time, before any tag's. */
  const bool frame_dated = exif_content_get_entry (exif->ifd[EXIF_IFD_0], EXIF_TAG_DATE_TIME);
  GST_OBJECT_LOCK (self);
  const GstTagList *list = sources.tags (self);
  /* The properties are set under the same lock: the flags read here are
   * the ones the converters see. */
  if (seen) {
    gst_clear_tag_list (&seen->tags);
    seen->tags = list ? gst_tag_list_copy (list) : nullptr;
    seen->valid_pos = gst_exif_mux_valid_pos (self);
    seen->valid_heading = gst_exif_mux_valid_heading (self);
    seen->extras = self->priv->extra_entries->current ();
    seen->frame_entries = sources.entries ();
  }
  TagForeachContext ctx = { exif, self };
  if (list)
    gst_tag_list_foreach (list, tag_foreach_cb, &ctx);

  add_fixed_entries (exif);
  if (gst_exif_mux_valid_pos (self) || gst_exif_mux_valid_heading (self)) {
    ExifEntry *entry = exif_mux_add_entry (exif, EXIF_IFD_GPS,
        (ExifTag) EXIF_TAG_GPS_VERSION_ID, EXIF_FORMAT_BYTE, 4);
    if (entry) {
      static const guint8 version[4] = { 2, 3, 0, 0 };
      memcpy (entry->data, version, sizeof version);
    }
  }
  if (list)
    add_bearing (self, exif, list);
  const bool dropped = settle_gps_time (exif, list, frame_dated);
  if (seen)
    seen->gps_time_dropped = dropped;
  /* Last: they fill in only what the element and the tags leave open. */
  self->priv->extra_entries->add_to (GST_OBJECT (self), exif);
  /* The frame's own entries over all of those. */
  sources.write_entries (exif);
  GST_OBJECT_UNLOCK (self);
}

/* The real-time clock in nanoseconds. Not g_get_real_time (): a GLib built
 * with a 32-bit time_t (Debian 12's armhf one) cannot read the clock past
 * January 2038, and this code is built with a 64-bit one. */
gint64
real_time_ns ()
{
  struct timespec ts;
  if (clock_gettime (CLOCK_REALTIME, &ts) != 0)
    return g_get_real_time () * 1000;
  return (gint64) ts.tv_sec * GST_SECOND + ts.tv_nsec;
}

/* When the frame was captured, in UTC: its PTS as running time plus the
 * base time is the moment on the pipeline clock, which the clock's
 * current distance from the real-time clock turns into UTC. */
gboolean
clock_capture_time (GstExifMux *self, GstBuffer *buffer, guint64 *utc_ns)
{
  const GstSegment &segment = self->priv->segment;
  const GstClockTime running = segment.format == GST_FORMAT_TIME
      ? gst_segment_to_running_time (&segment, GST_FORMAT_TIME, GST_BUFFER_PTS (buffer))
      : GST_CLOCK_TIME_NONE;
  g_autoptr (GstClock) clock = gst_element_get_clock (GST_ELEMENT (self));
  if (!GST_CLOCK_TIME_IS_VALID (running) || !clock) {
    GST_LOG_OBJECT (self, "no running time or no clock: no capture time");
    return FALSE;
  }
  const GstClockTime captured = running + gst_element_get_base_time (GST_ELEMENT (self));
  const gint64 age = GST_CLOCK_DIFF (captured, gst_clock_get_time (clock));
  const gint64 utc = real_time_ns () - age;
  if (utc < 0)
    return FALSE;
  *utc_ns = (guint64) utc;
  return TRUE;
}

/* The frame's timestamp/x-utc reference timestamp, else the clock when
 * the element is asked to use it. */
gboolean
capture_time (GstExifMux *self, GstBuffer *buffer, guint64 *utc_ns)
{
  if (GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (buffer, self->priv->timestamp_caps)) {
    *utc_ns = meta->timestamp;
    return TRUE;
  }
  if (gst_exif_mux_capture_time_from_clock (self))
    return clock_capture_time (self, buffer, utc_ns);
  GST_LOG_OBJECT (self, "no timestamp/x-utc reference timestamp: no date entries");
  return FALSE;
}

/* gmtime_r, which depends on nothing but `seconds` (unlike local time,
 * which a new zone changes): frames of the same second, per thread, share
 * the last answer. */
bool
utc_time (time_t seconds, struct tm *utc)
{
  thread_local time_t last_seconds;
  thread_local struct tm last;
  thread_local bool known = false;
  if (!known || seconds != last_seconds) {
    known = gmtime_r (&seconds, &last) != nullptr;
    last_seconds = seconds;
    if (!known)
      return false;
  }
  *utc = last;
  return true;
}

/* Capture date and time in local time, with milliseconds and zone. */
template <class Sink>
void
add_capture_time (GstExifMux *self, Sink &sink, GstBuffer *buffer)
{
  guint64 t;
  if (!capture_time (self, buffer, &t))
    return;
  const time_t seconds = (time_t) (t / GST_SECOND);
  const guint64 microseconds = (t - (guint64) seconds * GST_SECOND) / 1000;

  struct tm local;
  char date[20];
  if (!localtime_r (&seconds, &local)
      || !format_date (local, date)) {
    GST_LOG_OBJECT (self, "capture time %" G_GUINT64_FORMAT " ns not representable", t);
    return;
  }
  const long hours = local.tm_gmtoff / 3600;
  const unsigned milliseconds = (unsigned) (microseconds / 1000);
  char subsec[4], offset[7];
  exif_mux_capture_time_texts (milliseconds, local.tm_gmtoff, subsec, offset);
  for (const CaptureTimeEntry &e : kCaptureTimeEntries)
    put_ascii (sink, e.ifd, e.tag, e.text == CaptureTimeEntry::kDate ? date
        : e.text == CaptureTimeEntry::kSubsec ? subsec : offset);
  put_short (sink, EXIF_IFD_EXIF, kTagTimeZoneOffset, (ExifShort) (hours & 0xFFFF));
  GST_LOG_OBJECT (self, "captured %s.%03u, %+ld s from UTC", date, milliseconds,
      (long) local.tm_gmtoff);
  /* Always made with the frame's entries: the tag stage, which reads the
   * position flag under the object lock with the tags, drops it when it
   * writes no position. A flag read here too could change in between. */
  struct tm utc;
  if (utc_time (seconds, &utc))
    add_gps_time (sink, utc, milliseconds);
}

/* A device fault is said once per element: on the bus and in the debug
 * log, at the first frame it costs its exposure. It is said again only
 * once the device has answered this many lookups in a row (about a second
 * of frames), so that one that fails now and then is not reported frame
 * after frame. */
constexpr guint kAnswersToRecover = 30;

GstResourceError
fault_code (const SensorFault &fault)
{
  if (fault.stage == SENSOR_FAULT_QUERY)
    return GST_RESOURCE_ERROR_READ;
  if (fault.stage == SENSOR_FAULT_OPEN && fault.error == ENOENT)
    return GST_RESOURCE_ERROR_NOT_FOUND;
  return GST_RESOURCE_ERROR_OPEN_READ_WRITE;
}

gchar *
fault_text (const SensorFault &fault)
{
  const char *what = fault.stage == SENSOR_FAULT_OPEN ? "cannot be opened"
      : fault.stage == SENSOR_FAULT_REGISTER ? "refused the registration"
      : "does not answer queries";
  return g_strdup_printf ("Data-cache device /dev/" DATACACHE_DEVICE_PREFIX "%u %s: %s",
      fault.device, what, g_strerror (fault.error));
}

void
report_device_fault (GstExifMux *self, guint channel, const SensorFault &lookup)
{
  GstExifMuxPrivate *priv = self->priv;
  auto &report = priv->device_report;
  const guint epoch = (guint) g_atomic_int_get (&priv->fault_epoch);
  if (report.epoch != epoch)
    report = { FALSE, epoch, 0 };
  report.answered = 0;
  if (report.said)
    return;
  report.said = TRUE;
  /* An element that never got the device: why it did not is the fault. */
  GST_OBJECT_LOCK (self);
  const SensorFault fault = priv->holds_channel || priv->acquire_fault.stage == SENSOR_FAULT_NONE
      ? lookup : priv->acquire_fault;
  GST_OBJECT_UNLOCK (self);
  g_autofree gchar *text = fault_text (fault);
  g_autofree gchar *debug = g_strdup_printf ("sensor channel %u: frames get no exposure "
      "entries until the device answers", channel);
  /* The macro takes the code as a name: one call for each. It also puts
   * both texts into the debug log. */
  switch (fault_code (fault)) {
    case GST_RESOURCE_ERROR_READ:
      GST_ELEMENT_WARNING (self, RESOURCE, READ, ("%s", text), ("%s", debug));
      break;
    case GST_RESOURCE_ERROR_NOT_FOUND:
      GST_ELEMENT_WARNING (self, RESOURCE, NOT_FOUND, ("%s", text), ("%s", debug));
      break;
    default:
      GST_ELEMENT_WARNING (self, RESOURCE, OPEN_READ_WRITE, ("%s", text), ("%s", debug));
      break;
  }
}

/* Costs one test per frame while nothing was said. */
void
note_device_answer (GstExifMux *self, guint channel)
{
  auto &report = self->priv->device_report;
  if (G_LIKELY (!report.said))
    return;
  if (report.epoch != (guint) g_atomic_int_get (&self->priv->fault_epoch)) {
    report.said = FALSE;  /* said about another channel, or before a stop */
    return;
  }
  if (++report.answered < kAnswersToRecover)
    return;
  GST_INFO_OBJECT (self, "data-cache device /dev/" DATACACHE_DEVICE_PREFIX "%u answers "
      "again: frames on sensor channel %u have exposure entries again",
      exif_sensor_data_device (channel), channel);
  report.said = FALSE;
  report.answered = 0;
}

/* The APEX values of an exposure time and f-number. */
struct Apex {
  guint32 exposure_time_us, f_number_x10;
  bool has_shutter, has_aperture;
  ExifSRational shutter;
  ExifRational aperture;
};

/* Two logarithms and two fractions cost more than the rest of the
 * exposure, and a sensor keeps its exposure for many frames: the last
 * ones are kept, per thread. */
const Apex &
apex_of (const SensorData &sensor)
{
  thread_local Apex last = { 0, 0, false, false, {}, {} };
  thread_local bool known = false;
  if (known && last.exposure_time_us == sensor.exposure_time_us
      && last.f_number_x10 == sensor.f_number_x10)
    return last;
  last.exposure_time_us = sensor.exposure_time_us;
  last.f_number_x10 = sensor.f_number_x10;
  last.has_shutter = exif_mux_shutter_speed_value (sensor.exposure_time_us / 1e6, &last.shutter);
  last.has_aperture = exif_mux_aperture_value (sensor.f_number_x10 / 10.0, &last.aperture);
  known = true;
  return last;
}

/* The exposure the sensor used for this frame, keyed by its PTS. */
template <class Sink>
void
add_exposure (GstExifMux *self, Sink &sink, GstBuffer *buffer, const FrameSources &sources)
{
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  if (!GST_CLOCK_TIME_IS_VALID (pts)) {
    GST_LOG_OBJECT (self, "no PTS: no exposure entries");
    return;
  }

  const guint channel = (guint) g_atomic_int_get ((gint *) &self->priv->channel);
  /* A channel that does not exist was reported when it was set. */
  if (channel > IMAGE_CHANNELS)
    return;
  SensorData sensor = {};
  const guint64 us = pts / 1000;
  const FrameTime time = { (guint32) (us / 1000000), (guint32) (us % 1000000) };
  SensorFault fault = {};
  if (!exif_sensor_data_lookup (&time, channel, &sensor, &fault)) {
    GST_LOG_OBJECT (self, "no sensor data for %u.%06u on channel %u",
        time.seconds, time.microseconds, channel);
    report_device_fault (self, channel, fault);
    return;
  }
  note_device_answer (self, channel);
  /* Those that the frame's meta gives are its own. */
  auto from_driver = [&sources] (ExifTag tag) { return sources.driver_writes (tag); };
  if (from_driver (EXIF_TAG_ISO_SPEED_RATINGS))
    put_short (sink, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, sensor.iso_speed);
  if (from_driver (EXIF_TAG_EXPOSURE_TIME))
    put_rational (sink, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME,
        { sensor.exposure_time_us, 1000000 });
  if (from_driver (EXIF_TAG_FNUMBER))
    put_rational (sink, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, { sensor.f_number_x10, 10 });
  /* The APEX values of the very numbers written above. */
  const Apex &apex = apex_of (sensor);
  if (apex.has_shutter && from_driver (EXIF_TAG_SHUTTER_SPEED_VALUE))
    put_srational (sink, EXIF_IFD_EXIF, EXIF_TAG_SHUTTER_SPEED_VALUE, apex.shutter);
  if (apex.has_aperture && from_driver (EXIF_TAG_APERTURE_VALUE))
    put_rational (sink, EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE, apex.aperture);
  GST_LOG_OBJECT (self, "exposure %u us, f-number %u/10, ISO %u",
      sensor.exposure_time_us, sensor.f_number_x10, sensor.iso_speed);
}

/* A new ImageUniqueID in every frame, when asked for. */
template <class Sink>
void
add_unique_id (GstExifMux *self, Sink &sink)
{
  if (!gst_exif_mux_image_unique_id (self))
    return;
  char id[33];
  exif_mux_next_image_unique_id (id);
  put_ascii (sink, EXIF_IFD_EXIF, EXIF_TAG_IMAGE_UNIQUE_ID, id);
}

}  // namespace

namespace {

/* Adds the frame's values to `exif` in their order; FALSE when one did
 * not go in. */
bool
copy_entries (ExifData *exif, const FrameValues &from)
{
  bool all = from.complete ();
  for (const FrameValue &v : from) {
    ExifEntry *copy = exif_mux_add_entry (exif, v.ifd, v.tag, v.format, v.components);
    if (copy && copy->size == v.size)
      memcpy (copy->data, v.data, v.size);
    else
      all = false;
  }
  return all;
}

/* The whole content; the frame's entries from `frame` when given, else
 * made here. Whatever the composer comes to read beyond the buffer's
 * time and exposure, the head's size, the tags and the geolocation flags
 * must join what the frame shortcut compares before it repeats a block. */
ExifDataPtr
compose_frame (GstExifMux *self, GstBuffer *buffer, const JpegHead &head,
    ExifDataPtr exif, const FrameSources &sources, const FrameValues *frame = nullptr,
    bool *all_added = nullptr, TagStageInputs *seen = nullptr)
{
  if (!exif)
    return exif;
  add_image_size (self, exif.get (), head);
  /* Sources closer to the frame first: the tags fill in only what the
   * capture time and the driver's exposure leave open. */
  if (frame) {
    const bool all = copy_entries (exif.get (), *frame);
    if (all_added)
      *all_added = all;
  } else if (buffer) {
    DataSink sink { exif.get () };
    add_capture_time (self, sink, buffer);
    add_exposure (self, sink, buffer, sources);
    add_unique_id (self, sink);
  }
  add_tag_entries (self, exif.get (), sources, seen);
  /* Unknown, unless an ISO speed tag said what kind it is. */
  if (!exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], kTagSensitivityType))
    exif_mux_set_short (exif.get (), EXIF_IFD_EXIF, kTagSensitivityType, 0);
  GST_LOG_OBJECT (self, "EXIF entries: %u in IFD 0, %u in EXIF, %u in GPS",
      exif->ifd[EXIF_IFD_0]->count, exif->ifd[EXIF_IFD_EXIF]->count,
      exif->ifd[EXIF_IFD_GPS]->count);
  return exif;
}

}  // namespace

bool
exif_mux_add_location_entries (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag)
{
  if (!tag_mapping_is_location (self, tag))
    return false;
  TagForeachContext ctx = { exif, self };
  tag_foreach_cb (list, tag, &ctx);
  if (g_str_equal (tag, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION))
    add_bearing (self, exif, list);
  return true;
}

ExifDataPtr
exif_mux_mandatory_entries ()
{
  return new_fixed_data ();
}

guint8 *
FrameValues::add (ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned int components)
{
  /* Each writer adds its tag once; a second one would not go into a data
   * set, and then the frame gets a new block (copy_entries). */
  unsigned int unit;
  switch (format) {
    case EXIF_FORMAT_ASCII: unit = 1; break;
    case EXIF_FORMAT_SHORT: unit = 2; break;
    case EXIF_FORMAT_RATIONAL:
    case EXIF_FORMAT_SRATIONAL: unit = 8; break;
    default: unit = exif_format_get_size (format); break;  /* a table walk */
  }
  const unsigned int size = components * unit;
  if (count_ == kMax || size > sizeof values_[0].data) {
    complete_ = false;
    return nullptr;
  }
  FrameValue &v = values_[count_++];
  v.ifd = ifd;
  v.tag = tag;
  v.format = format;
  v.components = components;
  v.size = size;
  memset (v.data, 0, size);
  return v.data;
}

bool
FrameValues::holds (int ifd, ExifTag tag) const
{
  for (const FrameValue &v : *this)
    if (v.ifd == ifd && v.tag == tag)
      return true;
  return false;
}

void
exif_mux_frame_values (GstExifMux *self, GstBuffer *buffer, const FrameSources &sources,
    FrameValues *values)
{
  ValuesSink sink { values };
  add_capture_time (self, sink, buffer);
  add_exposure (self, sink, buffer, sources);
  add_unique_id (self, sink);
}

ExifDataPtr
exif_mux_compose_frame_from (GstExifMux *self, const JpegHead &head,
    const FrameSources &sources, const FrameValues &frame, bool *all_added,
    TagStageInputs *seen)
{
  *all_added = false;
  return compose_frame (self, nullptr, head, new_frame_data (), sources, &frame, all_added,
      seen);
}

ExifDataPtr
exif_mux_compose_frame (GstExifMux *self, GstBuffer *buffer, const JpegHead &head)
{
  const FrameSources sources (self, buffer);
  FrameValues frame;
  exif_mux_frame_values (self, buffer, sources, &frame);
  bool all_added;
  return exif_mux_compose_frame_from (self, head, sources, frame, &all_added, nullptr);
}

ExifDataPtr
exif_mux_compose_frame_direct (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head)
{
  const FrameSources sources (self, buffer);
  return compose_frame (self, buffer, head, new_fixed_data (), sources);
}
