/* exifmux-camera: what the camera's own application does with exifmux.
 *
 * A test source stands in for the sensor. Every frame gets its wall-clock
 * capture time as a "timestamp/x-utc" reference timestamp when it leaves
 * the source, and its position, where a camera moving at --speed along
 * --heading from the start point is at that moment, in exifmux's frame
 * meta; it is encoded by jpegenc, receives its EXIF block from exifmux
 * and is written as a numbered JPEG. The camera's identity and capture
 * direction are set on exifmux through the GstTagSetter interface.
 *
 * The plugin is found like any other: installed, or through
 * GST_PLUGIN_PATH (for the build tree: GST_PLUGIN_PATH=build/src).
 *
 * Copyright (C) 2026 the exifmux authors. LGPL-2.1-or-later. */
#include <gst/gst.h>

#include <glib/gstdio.h>

#include <cmath>
#include <ctime>
#include <map>
#include <mutex>

namespace {

/* The capture time of each frame, by its PTS, for the summary lines. */
struct CaptureTimes {
  std::mutex lock;
  std::map<GstClockTime, gint64> utc_us;
};

/* The wall-clock time in UTC, in microseconds. Not g_get_real_time ():
 * a GLib built with a 32-bit time_t (Debian 12's armhf one) cannot read a
 * clock past January 2038, and this program is built with a 64-bit one. */
gint64
wall_clock_us ()
{
  struct timespec ts;
  if (clock_gettime (CLOCK_REALTIME, &ts) != 0)
    return g_get_real_time ();
  return (gint64) ts.tv_sec * G_USEC_PER_SEC + ts.tv_nsec / 1000;
}

/* The camera's track: where it starts, and how fast and which way it
 * moves. */
struct Track {
  gdouble latitude, longitude;  /* degrees */
  gdouble speed;                /* metres per second */
  gdouble heading;              /* degrees from north */
};

/* Where the camera is `seconds` after the start, on a sphere of the
 * earth's mean radius: close enough over a walk or a drive. */
void
position_at (const Track &track, gdouble seconds, gdouble *latitude, gdouble *longitude)
{
  const gdouble radius = 6371000.0, to_rad = G_PI / 180.0;
  const gdouble distance = track.speed * seconds;
  *latitude = track.latitude + distance * cos (track.heading * to_rad) / radius / to_rad;
  *longitude = track.longitude + distance * sin (track.heading * to_rad)
      / (radius * cos (track.latitude * to_rad)) / to_rad;
  *latitude = CLAMP (*latitude, -90.0, 90.0);
  *longitude = remainder (*longitude, 360.0);
}

struct Capture {
  CaptureTimes times;
  Track track;
};

/* At capture: stamp the frame with the wall-clock time in UTC, and give it
 * the position of that moment in exifmux's frame meta. The meta needs
 * nothing of exifmux's but its name, which the plugin registered when the
 * pipeline's exifmux was made. */
GstPadProbeReturn
stamp_capture (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  static GstCaps *utc_caps = gst_caps_new_empty_simple ("timestamp/x-utc");
  auto *capture = static_cast<Capture *> (user_data);

  const gint64 now_us = wall_clock_us ();
  GstBuffer *buffer = gst_buffer_make_writable (GST_PAD_PROBE_INFO_BUFFER (info));
  gst_buffer_add_reference_timestamp_meta (buffer, utc_caps,
      (GstClockTime) now_us * GST_USECOND, GST_CLOCK_TIME_NONE);
  /* The live source's PTS counts from the start. */
  gdouble latitude, longitude;
  const GstClockTime pts = GST_BUFFER_PTS (buffer);
  position_at (capture->track, GST_CLOCK_TIME_IS_VALID (pts) ? (gdouble) pts / GST_SECOND : 0,
      &latitude, &longitude);
  if (GstCustomMeta *meta = gst_buffer_add_custom_meta (buffer, "GstExifMuxFrameMeta"))
    gst_structure_set (gst_custom_meta_get_structure (meta),
        GST_TAG_GEO_LOCATION_LATITUDE, G_TYPE_DOUBLE, latitude,
        GST_TAG_GEO_LOCATION_LONGITUDE, G_TYPE_DOUBLE, longitude,
        GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, G_TYPE_DOUBLE, capture->track.speed,
        GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, G_TYPE_DOUBLE, capture->track.heading,
        NULL);
  GST_PAD_PROBE_INFO_DATA (info) = buffer;

  std::lock_guard<std::mutex> guard (capture->times.lock);
  capture->times.utc_us[pts] = now_us;
  return GST_PAD_PROBE_OK;
}

/* The camera's identity and the way it looks, which hold for every frame.
 * exifmux reads its tags in the streaming thread under its object lock,
 * so the application holds that lock too: this may be called again at
 * any time while streaming. */
void
set_camera_tags (GstElement *exifmux, gdouble direction)
{
  GstTagSetter *setter = GST_TAG_SETTER (exifmux);
  GST_OBJECT_LOCK (exifmux);
  gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, "NORVEX",
      GST_TAG_DEVICE_MODEL, "Demo Camera",
      GST_TAG_APPLICATION_NAME, "exifmux-camera " EXIFMUX_VERSION,
      "exif-mux-serial", "DEMO-000001",
      "exif-mux-exposure-mode", 0u,  /* auto exposure */
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, direction,
      NULL);
  GST_OBJECT_UNLOCK (exifmux);
}

void
print_written (const GstStructure *s, CaptureTimes *times)
{
  const gchar *filename = gst_structure_get_string (s, "filename");
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  gst_structure_get_clock_time (s, "timestamp", &pts);
  if (!filename)
    return;

  GStatBuf st;
  const long long size = g_stat (filename, &st) == 0 ? (long long) st.st_size : -1;

  gint64 utc_us = -1;
  {
    std::lock_guard<std::mutex> guard (times->lock);
    auto it = times->utc_us.find (pts);
    if (it != times->utc_us.end ()) {
      utc_us = it->second;
      times->utc_us.erase (it);
    }
  }
  g_autofree gchar *when = nullptr;
  if (utc_us >= 0) {
    g_autoptr (GDateTime) local = g_date_time_new_from_unix_local (utc_us / G_USEC_PER_SEC);
    g_autofree gchar *date = local ? g_date_time_format (local, "%Y-%m-%d %H:%M:%S") : nullptr;
    g_autofree gchar *zone = local ? g_date_time_format (local, "%z") : nullptr;
    if (date)
      when = g_strdup_printf ("%s.%03d %s", date, (int) (utc_us % G_USEC_PER_SEC / 1000), zone);
  }
  g_print ("%s  %lld bytes  captured %s\n", filename, size, when ? when : "-");
}

/* "WxH", each from 1 to 65535, JPEG's largest. */
bool
parse_size (const gchar *text, guint *width, guint *height)
{
  g_auto (GStrv) parts = g_strsplit (text, "x", -1);
  guint64 w, h;
  if (g_strv_length (parts) != 2
      || !g_ascii_string_to_unsigned (parts[0], 10, 1, G_MAXUINT16, &w, nullptr)
      || !g_ascii_string_to_unsigned (parts[1], 10, 1, G_MAXUINT16, &h, nullptr))
    return false;
  *width = (guint) w;
  *height = (guint) h;
  return true;
}

/* What is wrong with the options, naming the option; NULL when nothing. */
gchar *
option_error (gint frames, gint channel, const gchar *resolution, const gchar *thumbnail,
    gdouble latitude, gdouble longitude, gdouble direction, gdouble speed, gdouble heading,
    guint *width, guint *height, guint *thumb_width, guint *thumb_height)
{
  if (frames < 1)
    return g_strdup_printf ("--frames must be 1 or more, not %d", frames);
  if (channel < 0 || channel > 2)
    return g_strdup_printf ("--channel must be 0, 1 or 2, not %d", channel);
  if (!parse_size (resolution, width, height))
    return g_strdup_printf ("--resolution must be WxH, such as 640x480, not '%s'", resolution);
  if (thumbnail && !parse_size (thumbnail, thumb_width, thumb_height))
    return g_strdup_printf ("--thumbnail must be WxH, such as 160x120, not '%s'", thumbnail);
  /* Written so that NaN is refused too. */
  if (!(latitude >= -90 && latitude <= 90))
    return g_strdup_printf ("--latitude must be from -90 to 90, not %g", latitude);
  if (!(longitude >= -180 && longitude <= 180))
    return g_strdup_printf ("--longitude must be from -180 to 180, not %g", longitude);
  if (!(direction >= 0 && direction < 360))
    return g_strdup_printf ("--direction must be from 0 up to 360, not %g", direction);
  if (!(speed >= 0 && speed <= 1000))
    return g_strdup_printf ("--speed must be from 0 to 1000, not %g", speed);
  if (!(heading >= 0 && heading < 360))
    return g_strdup_printf ("--heading must be from 0 up to 360, not %g", heading);
  return nullptr;
}

}  // namespace

int
main (int argc, char **argv)
{
  gint frames = 5;
  /* GOption overwrites string defaults without freeing them: NULL means
   * the default. */
  g_autofree gchar *resolution_arg = nullptr;
  g_autofree gchar *output_arg = nullptr;
  g_autofree gchar *thumbnail_arg = nullptr;
  gint channel = 1;
  gdouble latitude = 48.8583701, longitude = 2.2944813, direction = 90.0;
  gdouble speed = 0.0, heading = 0.0;

  const GOptionEntry entries[] = {
    { "frames", 'n', 0, G_OPTION_ARG_INT, &frames, "Frames to capture (5)", "N" },
    { "resolution", 'r', 0, G_OPTION_ARG_STRING, &resolution_arg,
      "Frame size (640x480)", "WxH" },
    { "output", 'o', 0, G_OPTION_ARG_FILENAME, &output_arg,
      "Folder for the JPEGs (out)", "DIR" },
    { "channel", 'c', 0, G_OPTION_ARG_INT, &channel,
      "Sensor channel for the exposure data, 0 to 2 (1)", "N" },
    { "latitude", 0, 0, G_OPTION_ARG_DOUBLE, &latitude,
      "Latitude in degrees, -90 to 90, negative south (48.8583701)", "DEG" },
    { "longitude", 0, 0, G_OPTION_ARG_DOUBLE, &longitude,
      "Longitude in degrees, -180 to 180, negative west (2.2944813)", "DEG" },
    { "direction", 0, 0, G_OPTION_ARG_DOUBLE, &direction,
      "Capture direction in degrees from north, 0 up to 360 (90)", "DEG" },
    { "speed", 0, 0, G_OPTION_ARG_DOUBLE, &speed,
      "Speed the camera moves at from the start point, in m/s, 0 to 1000 (0)", "M/S" },
    { "heading", 0, 0, G_OPTION_ARG_DOUBLE, &heading,
      "Direction the camera moves in, in degrees from north, 0 up to 360 (0)", "DEG" },
    { "thumbnail", 0, 0, G_OPTION_ARG_STRING, &thumbnail_arg,
      "Also put a thumbnail of this size into every JPEG (none; DCF's is 160x120)",
      "WxH" },
    {},
  };
  g_autoptr (GOptionContext) context =
      g_option_context_new ("- capture numbered JPEGs with EXIF");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, gst_init_get_option_group ());
  g_autoptr (GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error)) {
    g_printerr ("%s: error: %s\n", g_get_prgname (), error->message);
    return 2;
  }
  const gchar *resolution = resolution_arg ? resolution_arg : "640x480";
  const gchar *output = output_arg ? output_arg : "out";
  guint width = 0, height = 0, thumb_width = 0, thumb_height = 0;
  g_autofree gchar *wrong = option_error (frames, channel, resolution, thumbnail_arg,
      latitude, longitude, direction, speed, heading, &width, &height, &thumb_width,
      &thumb_height);
  if (wrong) {
    g_printerr ("%s: error: %s\n", g_get_prgname (), wrong);
    return 2;
  }

  g_autoptr (GstElementFactory) factory = gst_element_factory_find ("exifmux");
  if (!factory) {
    g_printerr ("exifmux not found: install the plugin, or point GST_PLUGIN_PATH "
        "at the folder that holds libgstexifmux.so (build/src)\n");
    return 1;
  }
  if (g_mkdir_with_parents (output, 0755) != 0) {
    g_printerr ("cannot create %s\n", output);
    return 1;
  }

  /* A live source paces the frames like a sensor and gives them PTS, which
   * exifmux uses to look up the frame's exposure. */
  g_autofree gchar *location = g_build_filename (output, "frame-%05d.jpg", nullptr);
  /* The thumbnail: a second, small encoder on the same raw frames, whose
   * output exifmux matches to the frames by PTS. */
  g_autofree gchar *thumbnail_branch = thumbnail_arg
      ? g_strdup_printf (" t. ! queue ! videoscale ! video/x-raw,width=%u,height=%u "
          "! jpegenc quality=75 ! exif.thumbnail", thumb_width, thumb_height)
      : g_strdup ("");
  g_autofree gchar *description = g_strdup_printf (
      "videotestsrc name=sensor is-live=true num-buffers=%d pattern=smpte "
      "! video/x-raw,width=%u,height=%u,framerate=10/1 ! tee name=t "
      "t. ! queue ! jpegenc ! exifmux name=exif "
      "! multifilesink name=sink post-messages=true%s",
      frames, width, height, thumbnail_branch);
  g_autoptr (GstElement) pipeline = gst_parse_launch (description, &error);
  if (!pipeline) {
    g_printerr ("pipeline: %s\n", error->message);
    return 1;
  }
  g_autoptr (GstElement) sensor = gst_bin_get_by_name (GST_BIN (pipeline), "sensor");
  g_autoptr (GstElement) exif = gst_bin_get_by_name (GST_BIN (pipeline), "exif");
  g_autoptr (GstElement) sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  g_object_set (sink, "location", location, nullptr);

  /* A frame waits for its thumbnail at most one frame interval. */
  g_object_set (exif, "channel", (guint) channel, "geolocation-valid-pos", TRUE,
      "geolocation-valid-heading", TRUE, "thumbnail-timeout", (guint64) (GST_SECOND / 10),
      nullptr);
  set_camera_tags (exif, direction);

  Capture capture;
  capture.track = { latitude, longitude, speed, heading };
  CaptureTimes &times = capture.times;
  g_autoptr (GstPad) sensor_pad = gst_element_get_static_pad (sensor, "src");
  gst_pad_add_probe (sensor_pad, GST_PAD_PROBE_TYPE_BUFFER, stamp_capture, &capture,
      nullptr);

  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  guint written = 0;
  bool failed = false;
  for (bool done = false; !done;) {
    g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus,
        GST_CLOCK_TIME_NONE,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING
            | GST_MESSAGE_ELEMENT));
    switch (GST_MESSAGE_TYPE (msg)) {
      case GST_MESSAGE_ELEMENT:
        if (gst_message_has_name (msg, "GstMultiFileSink")) {
          print_written (gst_message_get_structure (msg), &times);
          written++;
        }
        break;
      /* Said as gst-launch-1.0 says them: a camera without its driver
       * still writes frames, but without exposure, and must say so. */
      case GST_MESSAGE_WARNING:
      case GST_MESSAGE_ERROR: {
        const bool error = GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR;
        g_autoptr (GError) err = nullptr;
        g_autofree gchar *debug = nullptr;
        if (error)
          gst_message_parse_error (msg, &err, &debug);
        else
          gst_message_parse_warning (msg, &err, &debug);
        g_autofree gchar *path = gst_object_get_path_string (GST_MESSAGE_SRC (msg));
        g_printerr ("%s: from element %s: %s\n", error ? "ERROR" : "WARNING", path,
            err->message);
        if (debug)
          g_printerr ("Additional debug info:\n%s\n", debug);
        if (error)
          failed = done = true;
        break;
      }
      default:
        done = true;
        break;
    }
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);

  g_print ("%u JPEG%s written to %s\n", written, written == 1 ? "" : "s", output);
  return failed || written != (guint) frames ? 1 : 0;
}
