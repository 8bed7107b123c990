/* exifmux-bench: what adding EXIF costs per frame.
 *
 * Pushes the same JPEG, with the same tags, a fresh "timestamp/x-utc"
 * reference timestamp and a fresh PTS on every frame, through exifmux,
 * jifmux and identity (the pass-through floor) in a GstHarness, and times
 * the bare libexif work of one frame beside them. Prints nanoseconds per
 * frame (median and minimum over repetitions) for several image sizes.
 *
 * With --count it pushes a given number of frames through one element and
 * prints nothing: scripts/bench.sh runs that under callgrind and DHAT at
 * two frame counts and divides the difference by the frame count.
 */
#include "quark_count.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<guint8>;

/* 2026-03-01 12:00:00 UTC, and 30 frames a second from there. */
constexpr guint64 kUtcStart = G_GUINT64_CONSTANT (1772366400) * GST_SECOND;
constexpr GstClockTime kFrameDuration = GST_SECOND / 30;
/* Frames per timed chunk: built untimed, then pushed under the clock. */
constexpr guint kChunk = 64;

struct HarnessFree {
  void operator() (GstHarness *h) const { gst_harness_teardown (h); }
};
using HarnessPtr = std::unique_ptr<GstHarness, HarnessFree>;

struct ExifDataFree {
  void operator() (ExifData *d) const { exif_data_unref (d); }
};

guint64
now_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return (guint64) ts.tv_sec * 1000000000u + (guint64) ts.tv_nsec;
}

/* ---- The JPEG: real jpegenc output of a noise picture ---- */

/* Noise over the whole range by default; with a smaller `noise`, a
 * diagonal gradient with that much noise on it, which compresses about as
 * well as a scene. */
Bytes
encode_noise (int width, int height, int quality = 90, guint noise = 256)
{
  HarnessPtr h (gst_harness_new ("jpegenc"));
  if (!h) {
    g_printerr ("jpegenc is missing (gstreamer1.0-plugins-good)\n");
    exit (1);
  }
  g_object_set (h->element, "quality", quality, NULL);
  g_autofree gchar *caps = g_strdup_printf (
      "video/x-raw,format=GRAY8,width=%d,height=%d,framerate=30/1", width, height);
  gst_harness_set_src_caps_str (h.get (), caps);

  /* GRAY8 rows are padded to 4 bytes. */
  const gsize stride = ((gsize) width + 3) & ~(gsize) 3;
  GstBuffer *raw = gst_buffer_new_allocate (nullptr, stride * height, nullptr);
  GstMapInfo map;
  gst_buffer_map (raw, &map, GST_MAP_WRITE);
  guint32 state = 12345;
  for (gsize i = 0; i < map.size; i++) {
    state = state * 1103515245u + 12345u;
    const guint gradient = (guint) (i % stride + i / stride);
    map.data[i] = noise >= 256 ? (guint8) (state >> 16)
        : (guint8) (gradient + (state >> 16) % noise);
  }
  gst_buffer_unmap (raw, &map);

  if (gst_harness_push (h.get (), raw) != GST_FLOW_OK) {
    g_printerr ("jpegenc refused a %dx%d frame\n", width, height);
    exit (1);
  }
  GstBuffer *jpeg = gst_harness_pull (h.get ());
  Bytes out (gst_buffer_get_size (jpeg));
  gst_buffer_extract (jpeg, 0, out.data (), out.size ());
  gst_buffer_unref (jpeg);
  return out;
}

/* A noise JPEG of about `target` bytes (within a few per cent), about 4:3. */
Bytes
jpeg_of_size (gsize target)
{
  /* Quality-90 grey noise costs about 0.9 bytes a pixel; measure, then
   * correct the area once or twice. */
  double pixels = target / 0.9;
  Bytes jpeg;
  for (int attempt = 0; attempt < 3; attempt++) {
    const int width = std::max (16, (int) std::lround (std::sqrt (pixels * 4.0 / 3.0)) & ~1);
    const int height = std::max (16, (int) std::lround (pixels / width) & ~1);
    jpeg = encode_noise (width, height);
    const double ratio = (double) target / (double) jpeg.size ();
    if (ratio > 0.97 && ratio < 1.03)
      break;
    pixels = (double) width * height * ratio;
  }
  return jpeg;
}

Bytes
cached_jpeg (gsize target, const std::string &dir)
{
  const std::string path = dir + "/noise-" + std::to_string (target) + ".jpg";
  std::ifstream in (path, std::ios::binary | std::ios::ate);
  if (in) {
    Bytes b ((gsize) in.tellg ());
    in.seekg (0);
    if (in.read ((char *) b.data (), b.size ()) && b.size () > 4 && b[0] == 0xFF
        && b[1] == 0xD8)
      return b;
  }
  Bytes b = jpeg_of_size (target);
  g_mkdir_with_parents (dir.c_str (), 0755);
  std::ofstream (path, std::ios::binary).write ((const char *) b.data (), b.size ());
  return b;
}

/* ---- Frames: the same bytes, fresh buffer, PTS and capture time ---- */

class FrameSource {
 public:
  explicit FrameSource (const Bytes &jpeg)
      : jpeg_ (jpeg), utc_ (gst_caps_new_empty_simple ("timestamp/x-utc")) {}
  ~FrameSource () { gst_caps_unref (utc_); }

  /* A buffer whose one memory block belongs to it alone, over the shared
   * bytes, as an encoder's output buffer would be. Nothing downstream of
   * the elements measured writes into the image. */
  GstBuffer *next ()
  {
    GstBuffer *buffer = gst_buffer_new ();
    gst_buffer_append_memory (buffer, gst_memory_new_wrapped ((GstMemoryFlags) 0,
        const_cast<guint8 *> (jpeg_.data ()), jpeg_.size (), 0, jpeg_.size (),
        nullptr, nullptr));
    GST_BUFFER_PTS (buffer) = n_ * kFrameDuration;
    GST_BUFFER_DURATION (buffer) = kFrameDuration;
    gst_buffer_add_reference_timestamp_meta (buffer, utc_,
        kUtcStart + n_ * kFrameDuration + 1234567, GST_CLOCK_TIME_NONE);
    n_++;
    return buffer;
  }

  const Bytes &jpeg () const { return jpeg_; }

 private:
  const Bytes &jpeg_;
  GstCaps *utc_;
  guint64 n_ = 1;
};

/* ---- The elements ---- */

/* Tags of every group the element maps: text, resolution, date, capture
 * settings, orientation and location. The capture time of the frame's
 * reference timestamp wins over the date tag. */
GstTagList *
frame_tags ()
{
  g_autoptr (GDateTime) local = g_date_time_new_local (2026, 3, 1, 13, 0, 0.0);
  g_autoptr (GstDateTime) date = gst_date_time_new_from_g_date_time (g_date_time_ref (local));
  GstTagList *tags = gst_tag_list_new (
      GST_TAG_DEVICE_MANUFACTURER, "Example Optics",
      GST_TAG_DEVICE_MODEL, "EX-1 field camera",
      GST_TAG_APPLICATION_NAME, "camera-app 4.2.0",
      GST_TAG_ARTIST, "Field Team North",
      GST_TAG_COPYRIGHT, "(c) 2026 Example Optics",
      GST_TAG_DESCRIPTION, "gate 4, north side",
      "exif-mux-serial", "SN-00421337",
      "exif-mux-exposure-mode", 1u,
      GST_TAG_DATE_TIME, date,
      GST_TAG_IMAGE_ORIENTATION, "rotate-90",
      GST_TAG_GEO_LOCATION_LATITUDE, 48.858370,
      GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481,
      GST_TAG_GEO_LOCATION_ELEVATION, 35.5,
      GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, 1.5,
      GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, 270.0,
      GST_TAG_GEO_LOCATION_HORIZONTAL_ERROR, 4.0,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 123.4,
      NULL);
  /* libgsttag's photography tags, registered by the element class. */
  gst_tag_list_add (tags, GST_TAG_MERGE_REPLACE,
      "image-horizontal-ppi", 300.0, "image-vertical-ppi", 300.0,
      "capturing-shutter-speed", 1, 250, "capturing-focal-ratio", 2.8,
      "capturing-iso-speed", 400, "capturing-focal-length", 35.0,
      "capturing-focal-length-35mm", 50.0, "capturing-digital-zoom-ratio", 1.0,
      "capturing-exposure-compensation", -0.3,
      "capturing-exposure-program", "aperture-priority",
      "capturing-metering-mode", "pattern", "capturing-flash-fired", FALSE,
      "capturing-white-balance", "auto", "capturing-scene-capture-type", "landscape",
      "capturing-gain-adjustment", "none", "capturing-contrast", "normal",
      "capturing-saturation", "normal", "capturing-sharpness", "hard",
      "capturing-source", "dsc", NULL);
  return tags;
}

/* A typical camera's tags: make, model, software, serial, position,
 * elevation, heading, orientation, artist and copyright. With the capture
 * time meta of every frame and the driver's exposure. */
GstTagList *
camera_tags ()
{
  return gst_tag_list_new (
      GST_TAG_DEVICE_MANUFACTURER, "Example Optics",
      GST_TAG_DEVICE_MODEL, "EX-1 field camera",
      GST_TAG_APPLICATION_NAME, "camera-app 4.2.0",
      "exif-mux-serial", "SN-00421337",
      GST_TAG_GEO_LOCATION_LATITUDE, 48.858370,
      GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481,
      GST_TAG_GEO_LOCATION_ELEVATION, 35.5,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 123.4,
      GST_TAG_IMAGE_ORIENTATION, "rotate-90",
      GST_TAG_ARTIST, "Field Team North",
      GST_TAG_COPYRIGHT, "(c) 2026 Example Optics",
      NULL);
}

/* The camera's set with tags that only XMP holds: each frame also gets
 * an XMP packet. */
GstTagList *
camera_xmp_tags ()
{
  GstTagList *tags = camera_tags ();
  gst_tag_list_add (tags, GST_TAG_MERGE_REPLACE, GST_TAG_KEYWORDS, "gate 4",
      GST_TAG_KEYWORDS, "north side", GST_TAG_TITLE, "Morning round",
      GST_TAG_GEO_LOCATION_CITY, "Paris", GST_TAG_GEO_LOCATION_COUNTRY, "France", NULL);
  return tags;
}

enum class TagSet { kNone, kCamera, kFull, kCameraXmp };

/* How the position changes before every frame: not at all, by a tag event
 * (merged with REPLACE), through the element's GstTagSetter, or in the
 * frame's own meta (GstExifMuxFrameMeta, which only exifmux reads). */
enum class Change { kNone, kEvent, kSetter, kMeta };

/* The frame meta, as an application attaches it: by name alone. */
void
attach_position (GstBuffer *buffer, const GstTagList *position)
{
  GstCustomMeta *meta = gst_buffer_add_custom_meta (buffer, "GstExifMuxFrameMeta");
  if (!meta) {
    g_printerr ("GstExifMuxFrameMeta is not registered\n");
    exit (1);
  }
  GstStructure *s = gst_custom_meta_get_structure (meta);
  for (const char *tag : { GST_TAG_GEO_LOCATION_LATITUDE, GST_TAG_GEO_LOCATION_LONGITUDE })
    gst_structure_set_value (s, tag, gst_tag_list_get_value_index (position, tag, 0));
}

/* The custom tags exist once the exifmux class does. */
void
load_exifmux (const char *plugin_path)
{
  GError *error = nullptr;
  GstPlugin *plugin = gst_plugin_load_file (plugin_path, &error);
  if (!plugin) {
    g_printerr ("cannot load %s: %s\n", plugin_path, error->message);
    exit (1);
  }
  gst_object_unref (plugin);
  GstElementFactory *factory = gst_element_factory_find ("exifmux");
  GstPluginFeature *loaded = gst_plugin_feature_load (GST_PLUGIN_FEATURE (factory));
  g_type_class_unref (g_type_class_ref (gst_element_factory_get_element_type (
      GST_ELEMENT_FACTORY (loaded))));
  gst_object_unref (loaded);
  gst_object_unref (factory);
}

HarnessPtr
new_element (const char *name, TagSet set = TagSet::kFull)
{
  HarnessPtr h (gst_harness_new (name));
  if (!h) {
    g_printerr ("element %s is missing\n", name);
    exit (1);
  }
  gst_harness_set_src_caps_str (h.get (), "image/jpeg");
  if (GST_IS_TAG_SETTER (h->element))
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
  if (GST_IS_TAG_SETTER (h->element) && set != TagSet::kNone) {
    GstTagList *tags = set == TagSet::kFull ? frame_tags ()
        : set == TagSet::kCameraXmp ? camera_xmp_tags () : camera_tags ();
    /* exifmux walks its tags under the object lock while streaming. */
    GST_OBJECT_LOCK (h->element);
    gst_tag_setter_merge_tags (GST_TAG_SETTER (h->element), tags, GST_TAG_MERGE_REPLACE);
    GST_OBJECT_UNLOCK (h->element);
    gst_tag_list_unref (tags);
  }
  if (g_str_equal (name, "exifmux"))
    g_object_set (h->element, "geolocation-valid-pos", TRUE,
        "geolocation-valid-heading", TRUE, NULL);
  return h;
}

/* Nanoseconds spent pushing `frames` frames and taking them back. */
guint64
push_frames (GstHarness *h, FrameSource &source, guint frames)
{
  GstBuffer *chunk[kChunk];
  guint64 spent = 0;
  for (guint done = 0; done < frames;) {
    const guint n = std::min (kChunk, frames - done);
    for (guint i = 0; i < n; i++)
      chunk[i] = source.next ();
    const guint64 start = now_ns ();
    for (guint i = 0; i < n; i++) {
      if (gst_harness_push (h, chunk[i]) != GST_FLOW_OK) {
        g_printerr ("push failed\n");
        exit (1);
      }
      gst_buffer_unref (gst_harness_pull (h));
    }
    spent += now_ns () - start;
    done += n;
  }
  return spent;
}

/* A new position for frame `n`, about a metre further each time. */
GstTagList *
position (guint64 n)
{
  return gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, 48.858370 + n * 1e-5,
      GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481 + n * 1e-5, NULL);
}

/* push_frames with the position changed before every frame, the change
 * timed with the frame. Events that reach the harness's sink are dropped. */
guint64
push_frames_changing (GstHarness *h, FrameSource &source, guint frames, Change change)
{
  static guint64 n = 0;
  GstBuffer *chunk[kChunk];
  GstEvent *events[kChunk];
  GstTagList *lists[kChunk];
  guint64 spent = 0;
  for (guint done = 0; done < frames;) {
    const guint c = std::min (kChunk, frames - done);
    for (guint i = 0; i < c; i++) {
      chunk[i] = source.next ();
      lists[i] = change == Change::kNone ? nullptr : position (n++);
      events[i] = change == Change::kEvent ? gst_event_new_tag (gst_tag_list_ref (lists[i]))
                                           : nullptr;
      if (change == Change::kMeta)
        attach_position (chunk[i], lists[i]);
    }
    const guint64 start = now_ns ();
    for (guint i = 0; i < c; i++) {
      if (events[i]) {
        gst_harness_push_event (h, events[i]);
      } else if (change == Change::kSetter && GST_IS_TAG_SETTER (h->element)) {
        /* The locking rule of the element: its object lock around the call. */
        GST_OBJECT_LOCK (h->element);
        gst_tag_setter_merge_tags (GST_TAG_SETTER (h->element), lists[i],
            GST_TAG_MERGE_REPLACE);
        GST_OBJECT_UNLOCK (h->element);
      }
      if (gst_harness_push (h, chunk[i]) != GST_FLOW_OK) {
        g_printerr ("push failed\n");
        exit (1);
      }
      gst_buffer_unref (gst_harness_pull (h));
      while (GstEvent *e = gst_harness_try_pull_event (h))
        gst_event_unref (e);
    }
    spent += now_ns () - start;
    for (guint i = 0; i < c; i++)
      if (lists[i])
        gst_tag_list_unref (lists[i]);
    done += c;
  }
  return spent;
}

/* The same with a thumbnail pushed on the thumbnail pad before each
 * frame, with the frame's PTS, as a second encoder branch delivers it.
 * They take turns, and differ in size as an encoder's do from frame to
 * frame, so that no frame's block has the shape of the one before. */
guint64
push_frames_with_thumbnail (GstHarness *h, GstHarness *thumb_h, FrameSource &source,
    const std::vector<Bytes> &thumbnails, guint frames)
{
  GstBuffer *chunk[kChunk], *thumbs[kChunk];
  guint64 spent = 0;
  for (guint done = 0; done < frames;) {
    const guint n = std::min (kChunk, frames - done);
    for (guint i = 0; i < n; i++) {
      chunk[i] = source.next ();
      const Bytes &thumbnail = thumbnails[(done + i) % thumbnails.size ()];
      thumbs[i] = gst_buffer_new ();
      gst_buffer_append_memory (thumbs[i], gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY,
          const_cast<guint8 *> (thumbnail.data ()), thumbnail.size (), 0,
          thumbnail.size (), nullptr, nullptr));
      GST_BUFFER_PTS (thumbs[i]) = GST_BUFFER_PTS (chunk[i]);
    }
    const guint64 start = now_ns ();
    for (guint i = 0; i < n; i++) {
      if (gst_harness_push (thumb_h, thumbs[i]) != GST_FLOW_OK
          || gst_harness_push (h, chunk[i]) != GST_FLOW_OK) {
        g_printerr ("push failed\n");
        exit (1);
      }
      gst_buffer_unref (gst_harness_pull (h));
    }
    spent += now_ns () - start;
    done += n;
  }
  return spent;
}

/* Where the output's image bytes live: the source bytes themselves, or a
 * copy; for a frame of its own, or one that another holder shares, as a
 * tee's other branch does. Checked once per size, outside the timing. */
bool
image_is_copied (GstHarness *h, FrameSource &source, bool behind_tee)
{
  const guint8 *image = source.jpeg ().data () + 20;
  GstBuffer *in = source.next ();
  GstBuffer *other = behind_tee ? gst_buffer_ref (in) : nullptr;
  gst_harness_push (h, in);
  GstBuffer *out = gst_harness_pull (h);
  if (other)
    gst_buffer_unref (other);
  bool copied = true;
  for (guint i = 0; i < gst_buffer_n_memory (out); i++) {
    GstMapInfo map;
    GstMemory *mem = gst_buffer_peek_memory (out, i);
    if (gst_memory_map (mem, &map, GST_MAP_READ)) {
      if (map.data == image)
        copied = false;
      gst_memory_unmap (mem, &map);
    }
  }
  gst_buffer_unref (out);
  return copied;
}

/* ---- The bare libexif work of one frame ---- */

void
add_entry (ExifData *exif, ExifIfd ifd, int tag, ExifFormat format,
    unsigned long components, const void *value)
{
  ExifMem *mem = exif_mem_new_default ();
  ExifEntry *e = exif_entry_new_mem (mem);
  const unsigned size = components * exif_format_get_size (format);
  e->data = (unsigned char *) exif_mem_alloc (mem, size);
  memcpy (e->data, value, size);
  e->size = size;
  e->tag = (ExifTag) tag;
  e->format = format;
  e->components = components;
  exif_content_add_entry (exif->ifd[ifd], e);
  exif_entry_unref (e);
  exif_mem_unref (mem);
}

struct LibexifWork {
  bool fix = true;
  bool entries = true;
};

/* What a straightforward element does with libexif for one frame: a new
 * data set, libexif's mandatory entries, the frame's entries, serialised. */
unsigned
libexif_frame (LibexifWork work)
{
  constexpr ExifByteOrder o = EXIF_BYTE_ORDER_INTEL;
  std::unique_ptr<ExifData, ExifDataFree> exif (exif_data_new ());
  ExifData *d = exif.get ();
  exif_data_set_option (d, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_data_type (d, EXIF_DATA_TYPE_COMPRESSED);
  exif_data_set_byte_order (d, o);
  if (work.fix)
    exif_data_fix (d);
  if (!work.entries)
    return 0;

  if (ExifEntry *v = exif_content_get_entry (d->ifd[EXIF_IFD_EXIF], EXIF_TAG_EXIF_VERSION))
    memcpy (v->data, "0232", 4);
  if (ExifEntry *c = exif_content_get_entry (d->ifd[EXIF_IFD_EXIF], EXIF_TAG_COLOR_SPACE))
    exif_set_short (c->data, o, 1);

  auto text = [d] (ExifIfd ifd, int tag, const char *s) {
    add_entry (d, ifd, tag, EXIF_FORMAT_ASCII, strlen (s) + 1, s);
  };
  auto shrt = [d] (ExifIfd ifd, int tag, ExifShort v) {
    unsigned char b[2];
    exif_set_short (b, o, v);
    add_entry (d, ifd, tag, EXIF_FORMAT_SHORT, 1, b);
  };
  auto rats = [d] (ExifIfd ifd, int tag, std::initializer_list<ExifRational> v) {
    unsigned char b[24];
    unsigned n = 0;
    for (ExifRational r : v)
      exif_set_rational (b + 8 * n++, o, r);
    add_entry (d, ifd, tag, EXIF_FORMAT_RATIONAL, n, b);
  };

  text (EXIF_IFD_0, EXIF_TAG_MAKE, "Example Optics");
  text (EXIF_IFD_0, EXIF_TAG_MODEL, "EX-1 field camera");
  text (EXIF_IFD_0, EXIF_TAG_SOFTWARE, "camera-app 4.2.0");
  text (EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER, "SN-00421337");
  shrt (EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE, 1);
  rats (EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, { { 48, 1 }, { 51, 1 }, { 30132, 1000 } });
  text (EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, "N");
  rats (EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, { { 2, 1 }, { 17, 1 }, { 40132, 1000 } });
  text (EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE_REF, "E");
  rats (EXIF_IFD_GPS, EXIF_TAG_GPS_IMG_DIRECTION, { { 1234, 10 } });
  static const guint8 gps_version[4] = { 2, 3, 0, 0 };
  add_entry (d, EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID, EXIF_FORMAT_BYTE, 4, gps_version);
  rats (EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING, { { 1234, 10 } });
  text (EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2026:03:01 12:00:00");
  text (EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, "2026:03:01 12:00:00");
  text (EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, "2026:03:01 12:00:00");
  shrt (EXIF_IFD_EXIF, 0x882A, 0);
  text (EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, "001");
  text (EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_DIGITIZED, "001");
  shrt (EXIF_IFD_EXIF, 0x8830, 0);
  shrt (EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, 400);
  rats (EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, { { 8000, 1000000 } });
  rats (EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, { { 28, 10 } });

  unsigned char *block = nullptr;
  unsigned int size = 0;
  exif_data_save_data (d, &block, &size);
  free (block);
  return size;
}

guint64
time_libexif (LibexifWork work, guint frames)
{
  const guint64 start = now_ns ();
  for (guint i = 0; i < frames; i++)
    libexif_frame (work);
  return now_ns () - start;
}

/* ---- Statistics and the table ---- */

struct Figure {
  double median = 0;
  double min = 0;
};

/* One thing timed: a function that runs n frames and returns the ns spent. */
struct Case {
  std::function<guint64 (guint)> run;
  guint frames = 0;
  std::vector<double> per_frame;

  /* Size the repetitions from a short trial, then one untimed warm-up. */
  void calibrate (guint64 rep_ns)
  {
    const double trial = (double) run (16) / 16;
    frames = (guint) std::clamp (rep_ns / std::max (trial, 1.0), 16.0, 200000.0);
    run (frames);
  }

  Figure figure () const
  {
    std::vector<double> v = per_frame;
    std::sort (v.begin (), v.end ());
    const gsize n = v.size ();
    return { n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front () };
  }
};

/* Repetitions taken in turns, so that a busy spell of the machine falls on
 * every case alike instead of on whichever ran then. */
void
run_in_turns (std::vector<Case *> &cases, guint reps)
{
  for (guint r = 0; r < reps; r++)
    for (gsize k = 0; k < cases.size (); k++) {
      Case &c = *cases[(k + r) % cases.size ()];
      c.per_frame.push_back ((double) c.run (c.frames) / c.frames);
    }
}

gsize
parse_size (const char *s)
{
  char *end = nullptr;
  const double v = g_ascii_strtod (s, &end);
  gsize scale = 1;
  if (end && (*end == 'k' || *end == 'K'))
    scale = 1000;
  else if (end && (*end == 'm' || *end == 'M'))
    scale = 1000 * 1000;
  return (gsize) (v * scale);
}

std::string
size_label (gsize bytes)
{
  char b[32];
  if (bytes >= 1000 * 1000)
    g_snprintf (b, sizeof b, "%.1f MB", bytes / 1e6);
  else
    g_snprintf (b, sizeof b, "%.0f KB", bytes / 1e3);
  return b;
}

std::string
ns (double v)
{
  char b[32];
  const long long n = (long long) (v + 0.5);
  if (n >= 1000000)
    g_snprintf (b, sizeof b, "%lld,%03lld,%03lld", n / 1000000, n / 1000 % 1000, n % 1000);
  else if (n >= 1000)
    g_snprintf (b, sizeof b, "%lld,%03lld", n / 1000, n % 1000);
  else
    g_snprintf (b, sizeof b, "%lld", n);
  return b;
}

const char *const kElements[] = { "exifmux", "jifmux", "identity" };

/* ---- Many streams, changing tags, quark lookups ---- */

/* One stream of the scaling curve: its element and its frames. */
struct Stream {
  const char *element;
  TagSet tags;
};

/* Aggregate frames/s of `n` streams, each in a thread of its own, pushing
 * for about `ms` milliseconds after a warm-up; every thread starts at once
 * and counts only its pushes. */
double
streams_rate (const Stream &what, const Bytes &jpeg, guint n, guint ms)
{
  std::vector<HarnessPtr> harness;
  std::vector<std::unique_ptr<FrameSource>> sources;
  for (guint i = 0; i < n; i++) {
    harness.push_back (new_element (what.element, what.tags));
    sources.push_back (std::make_unique<FrameSource> (jpeg));
    push_frames (harness.back ().get (), *sources.back (), 32);
  }
  std::vector<double> rates (n);
  std::atomic<guint> ready { 0 };
  std::vector<std::thread> threads;
  for (guint i = 0; i < n; i++)
    threads.emplace_back ([&, i] {
      ready++;
      while (ready.load () < n)
        std::this_thread::yield ();
      guint64 spent = 0, frames = 0;
      const guint64 end = now_ns () + (guint64) ms * 1000000u;
      while (now_ns () < end) {
        spent += push_frames (harness[i].get (), *sources[i], kChunk);
        frames += kChunk;
      }
      rates[i] = frames * 1e9 / std::max<guint64> (spent, 1);
    });
  for (std::thread &t : threads)
    t.join ();
  double sum = 0;
  for (double r : rates)
    sum += r;
  return sum;
}

/* Quark and intern calls a frame inside the element (not in the harness,
 * nor in the application's own GstTagSetter calls), over `frames` frames
 * after a warm-up. */
double
quarks_per_frame (GstHarness *h, FrameSource &source, Change change, guint frames)
{
  quark_count::count_only_inside (h->element);
  push_frames_changing (h, source, 8, change);
  quark_count::start ();
  push_frames_changing (h, source, frames, change);
  return (double) quark_count::stop () / frames;
}

/* The camera's tag set at one image size: constant, and with the position
 * changing before every frame, beside jifmux and identity. */
void
print_camera_table (const Bytes &jpeg, guint reps, guint64 rep_ns)
{
  struct Row {
    const char *element;
    Change change;
    HarnessPtr h;
    std::unique_ptr<FrameSource> source;
    Case c;
  };
  const char *const elements[] = { "exifmux", "jifmux", "identity" };
  const Change changes[] = { Change::kNone, Change::kEvent, Change::kSetter, Change::kMeta };
  std::vector<std::unique_ptr<Row>> rows;
  for (const char *e : elements)
    for (Change change : changes) {
      if (g_str_equal (e, "identity") && change == Change::kSetter)
        continue;
      /* No other element reads the frame meta: they are set beside
       * their tag events. */
      if (!g_str_equal (e, "exifmux") && change == Change::kMeta)
        continue;
      auto row = std::make_unique<Row> ();
      row->element = e;
      row->change = change;
      row->h = new_element (e, TagSet::kCamera);
      row->source = std::make_unique<FrameSource> (jpeg);
      GstHarness *h = row->h.get ();
      FrameSource *source = row->source.get ();
      row->c.run = [h, source, change] (guint n) {
        return change == Change::kNone ? push_frames (h, *source, n)
                                       : push_frames_changing (h, *source, n, change);
      };
      rows.push_back (std::move (row));
    }
  std::vector<Case *> all;
  for (auto &row : rows) {
    row->c.calibrate (rep_ns);
    all.push_back (&row->c);
  }
  run_in_turns (all, reps);
  auto median = [&rows] (const char *e, Change change) {
    for (auto &row : rows)
      if (g_str_equal (row->element, e) && row->change == change)
        return row->c.figure ().median;
    return 0.0;
  };
  const char *const names[] = { "constant", "new position by tag event",
    "new position by GstTagSetter", "new position in the frame meta (jifmux, identity: by tag event)" };
  /* What the other elements are set beside: their tag events for the meta. */
  auto other = [] (Change change) { return change == Change::kMeta ? Change::kEvent : change; };
  g_print ("\ncamera tag set at %s (make, model, software, serial, position, elevation, "
      "heading, orientation, artist, copyright; capture time meta, driver exposure), "
      "ns per frame, median of %u repetitions:\n\n", size_label (jpeg.size ()).c_str (), reps);
  g_print ("| tags | exifmux | jifmux | identity | exifmux / identity "
      "| jifmux / exifmux | exifmux / its constant-tag cost |\n");
  g_print ("|---|---|---|---|---|---|---|\n");
  const double constant = median ("exifmux", Change::kNone);
  for (guint k = 0; k < G_N_ELEMENTS (changes); k++) {
    const Change change = changes[k];
    const double x = median ("exifmux", change), j = median ("jifmux", other (change));
    const double id = median ("identity", change == Change::kSetter ? Change::kNone
        : other (change));
    g_print ("| %s | %s | %s | %s | %.2f | %.2fx | %.2f |\n", names[k], ns (x).c_str (),
        ns (j).c_str (), ns (id).c_str (), x / id, j / x, x / constant);
  }
  g_print ("\ntargets (this run | target | before):\n");
  g_print ("  exifmux / identity, constant camera set:  %.2f | at most 2.5 | 4.6\n",
      constant / median ("identity", Change::kNone));
  for (guint k = 1; k < G_N_ELEMENTS (changes); k++) {
    const double x = median ("exifmux", changes[k]);
    g_print ("  %s: jifmux / exifmux %.2fx | at least 2x | about 1x (setter); "
        "exifmux / constant %.2f | at most 2 | 2.7 (setter)\n", names[k],
        median ("jifmux", other (changes[k])) / x, x / constant);
  }

  g_print ("\nGLib quark and intern calls a frame inside the element (each takes the "
      "process-wide quark lock)%s:\n\n", quark_count::intercepts () ? "" : " NOT COUNTED: not intercepted");
  g_print ("| element | tags | quark calls a frame | before |\n|---|---|---|---|\n");
  const struct {
    const char *element;
    TagSet set;
    Change change;
    const char *label;
    const char *before;
  } counted[] = {
    { "identity", TagSet::kNone, Change::kNone, "none", "-" },
    { "exifmux", TagSet::kNone, Change::kNone, "none", "-" },
    { "exifmux", TagSet::kCamera, Change::kNone, "camera set, constant", "22" },
    { "exifmux", TagSet::kFull, Change::kNone, "full set, constant", "about 72" },
    { "exifmux", TagSet::kCamera, Change::kEvent, "camera set, new position by tag event", "-" },
    { "exifmux", TagSet::kCamera, Change::kSetter, "camera set, new position by GstTagSetter", "-" },
    { "exifmux", TagSet::kCamera, Change::kMeta, "camera set, new position in the frame meta", "-" },
  };
  for (const auto &c : counted) {
    HarnessPtr h = new_element (c.element, c.set);
    FrameSource source (jpeg);
    g_print ("| %s | %s | %.1f | %s |\n", c.element, c.label,
        quarks_per_frame (h.get (), source, c.change, 200), c.before);
  }
}

/* The camera's set with and without tags that only XMP holds, constant
 * and with a new position before every frame: what the XMP packet costs
 * a frame once it is made. */
void
print_xmp_case (const Bytes &jpeg, guint reps, guint64 rep_ns)
{
  struct Row {
    TagSet set;
    Change change;
    HarnessPtr h;
    std::unique_ptr<FrameSource> source;
    Case c;
  };
  const Change changes[] = { Change::kNone, Change::kEvent };
  std::vector<std::unique_ptr<Row>> rows;
  for (Change change : changes)
    for (TagSet set : { TagSet::kCamera, TagSet::kCameraXmp }) {
      auto row = std::make_unique<Row> ();
      row->set = set;
      row->change = change;
      row->h = new_element ("exifmux", set);
      row->source = std::make_unique<FrameSource> (jpeg);
      GstHarness *h = row->h.get ();
      FrameSource *source = row->source.get ();
      row->c.run = [h, source, change] (guint n) {
        return change == Change::kNone ? push_frames (h, *source, n)
                                       : push_frames_changing (h, *source, n, change);
      };
      rows.push_back (std::move (row));
    }
  /* The packet's size, from one frame. */
  gsize with = 0, without = 0;
  for (auto &row : rows) {
    if (row->change != Change::kNone)
      continue;
    GstBuffer *frame = row->source->next ();
    gst_harness_push (row->h.get (), frame);
    GstBuffer *out = gst_harness_pull (row->h.get ());
    (row->set == TagSet::kCameraXmp ? with : without) = gst_buffer_get_size (out);
    gst_buffer_unref (out);
  }
  std::vector<Case *> all;
  for (auto &row : rows) {
    row->c.calibrate (rep_ns);
    all.push_back (&row->c);
  }
  run_in_turns (all, reps);
  auto median = [&rows] (TagSet set, Change change) {
    for (auto &row : rows)
      if (row->set == set && row->change == change)
        return row->c.figure ().median;
    return 0.0;
  };
  g_print ("\nXMP beside EXIF alone at %s: the camera set, and the camera set with keywords, "
      "title, city and country, which only XMP holds (an XMP packet of %zu bytes in every "
      "frame); ns per frame, median of %u repetitions:\n\n", size_label (jpeg.size ()).c_str (),
      with - without, reps);
  g_print ("| tags | EXIF only | EXIF and XMP | EXIF and XMP / EXIF only |\n|---|---|---|---|\n");
  const char *const names[] = { "constant", "new position by tag event" };
  for (guint k = 0; k < G_N_ELEMENTS (changes); k++) {
    const double e = median (TagSet::kCamera, changes[k]);
    const double x = median (TagSet::kCameraXmp, changes[k]);
    g_print ("| %s | %s | %s | %.2f |\n", names[k], ns (e).c_str (), ns (x).c_str (), x / e);
  }
  g_print ("\ntarget (this run | target): EXIF and XMP / EXIF only, constant tags: %.2f | "
      "at most 1.10\n", median (TagSet::kCameraXmp, Change::kNone)
      / median (TagSet::kCamera, Change::kNone));
}

/* The scaling curve: N streams in N threads of one process. */
void
print_scaling (const Bytes &jpeg, guint ms)
{
  const Stream streams[] = { { "identity", TagSet::kNone }, { "exifmux", TagSet::kNone },
    { "exifmux", TagSet::kCamera }, { "jifmux", TagSet::kCamera } };
  const guint cores = std::max (1u, std::thread::hardware_concurrency ());
  std::vector<guint> counts = { 1, 2, 4, 8 };
  if (cores != 1 && cores != 2 && cores != 4 && cores != 8)
    counts.push_back (cores);
  g_print ("\nmany streams at %s: N streams in N threads of one process, aggregate "
      "frames/s (and N streams / 1 stream), about %u ms each:\n\n",
      size_label (jpeg.size ()).c_str (), ms);
  g_print ("| N | identity | exifmux, no tags | exifmux, camera set | jifmux, camera set |\n");
  g_print ("|---|---|---|---|---|\n");
  std::vector<double> one (G_N_ELEMENTS (streams));
  for (guint n : counts) {
    g_print ("| %u |", n);
    for (gsize s = 0; s < G_N_ELEMENTS (streams); s++) {
      const double rate = streams_rate (streams[s], jpeg, n, ms);
      if (n == 1)
        one[s] = rate;
      g_print (" %.0f (%.1fx) |", rate, rate / one[s]);
    }
    g_print ("\n");
  }
  g_print ("\nbefore: 14 streams reached about 1.1x one stream's frames/s with the camera "
      "set, 3.5x with no tags\n");
}

/* ---- The camera's pipeline: whose values each frame gets ---- */

/* Frame i's own position: no two frames share one. */
double
latitude_of (int i)
{
  return 10.0 + i * 0.001;
}

/* GPSLatitude of a JPEG with its reference, or NaN. */
double
exif_latitude (GstBuffer *jpeg)
{
  GstMapInfo map;
  if (!gst_buffer_map (jpeg, &map, GST_MAP_READ))
    return NAN;
  ExifData *exif = exif_data_new_from_data (map.data, (unsigned) map.size);
  gst_buffer_unmap (jpeg, &map);
  double degrees = NAN;
  if (ExifEntry *e = exif ? exif_content_get_entry (exif->ifd[EXIF_IFD_GPS],
          (ExifTag) EXIF_TAG_GPS_LATITUDE) : nullptr) {
    const ExifByteOrder order = exif_data_get_byte_order (exif);
    degrees = 0;
    for (unsigned k = 0; k < 3 && k < e->components; k++) {
      const ExifRational r = exif_get_rational (e->data + 8 * k, order);
      degrees += (double) r.numerator / r.denominator / std::pow (60.0, k);
    }
  }
  if (exif)
    exif_data_unref (exif);
  return degrees;
}

/* Raw frames, each with its own position, through a camera's pipeline: a
 * converter, a scaler, the tee, queues and the encoder before exifmux,
 * and the thumbnail branch. The position goes in each frame's meta, or as
 * a tag event into exifmux's sink pad from the application's thread right
 * after the frame is pushed, as applications did before the meta. How many
 * frames got another frame's position. */
int
frames_with_another_position (bool by_meta, int frames)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (
      "appsrc name=src format=time block=true max-bytes=100000 "
      "caps=video/x-raw,format=RGB,width=320,height=240,framerate=30/1 ! videoconvert "
      "! videoscale ! video/x-raw,format=I420,width=640,height=480 ! tee name=t "
      "t. ! queue ! jpegenc ! queue ! exifmux name=m geolocation-valid-pos=true "
      "! appsink name=sink sync=false wait-on-eos=false "
      "t. ! queue ! videoscale ! video/x-raw,width=160,height=120 ! jpegenc ! m.thumbnail",
      &error);
  if (!pipeline) {
    g_printerr ("pipeline: %s\n", error->message);
    exit (1);
  }
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  GstElement *mux = gst_bin_get_by_name (GST_BIN (pipeline), "m");
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (mux), GST_TAG_MERGE_REPLACE);
  GstPad *mux_sink = gst_element_get_static_pad (mux, "sink");
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  const gsize size = 320 * 240 * 3;
  for (int i = 0; i < frames; i++) {
    GstBuffer *buffer = gst_buffer_new_allocate (nullptr, size, nullptr);
    gst_buffer_memset (buffer, 0, (guint8) i, size);
    GST_BUFFER_PTS (buffer) = i * kFrameDuration;
    GST_BUFFER_DURATION (buffer) = kFrameDuration;
    GstTagList *position = gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, latitude_of (i),
        GST_TAG_GEO_LOCATION_LONGITUDE, 20.0, NULL);
    if (by_meta)
      attach_position (buffer, position);
    GstFlowReturn ret;
    g_signal_emit_by_name (src, "push-buffer", buffer, &ret);
    gst_buffer_unref (buffer);
    if (by_meta)
      gst_tag_list_unref (position);
    else
      gst_pad_send_event (mux_sink, gst_event_new_tag (position));
  }
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *end = gst_bus_timed_pop_filtered (bus, 120 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!end || GST_MESSAGE_TYPE (end) != GST_MESSAGE_EOS) {
    g_printerr ("the camera's pipeline did not finish\n");
    exit (1);
  }
  gst_message_unref (end);
  int other = 0, seen = 0;
  for (;;) {
    GstSample *sample = nullptr;
    g_signal_emit_by_name (sink, "pull-sample", &sample);
    if (!sample)
      break;
    GstBuffer *out = gst_sample_get_buffer (sample);
    const int i = (int) ((GST_BUFFER_PTS (out) + kFrameDuration / 2) / kFrameDuration);
    if (!(std::fabs (exif_latitude (out) - latitude_of (i)) < 1e-6))
      other++;
    seen++;
    gst_sample_unref (sample);
  }
  if (seen != frames) {
    g_printerr ("%d frames of %d came out\n", seen, frames);
    exit (1);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (mux_sink);
  for (GstElement *e : { src, mux, sink, pipeline })
    gst_object_unref (e);
  gst_object_unref (bus);
  return other;
}

void
print_pipeline_case ()
{
  const int frames = 300;
  g_print ("\nthe camera's pipeline (appsrc, videoconvert, videoscale, tee, queue, jpegenc, "
      "queue, exifmux; thumbnail branch), %d raw frames at 640x480 pushed as fast as it takes "
      "them, each with its own position: frames whose EXIF holds another frame's\n\n", frames);
  g_print ("| position given | frames with another frame's position |\n|---|---|\n");
  g_print ("| in the frame meta, at capture | %d of %d |\n",
      frames_with_another_position (true, frames), frames);
  g_print ("| by tag event into exifmux, from the application's thread after each push "
      "| %d of %d |\n", frames_with_another_position (false, frames), frames);
}

/* ---- The pool case: buffers an encoder's pool allocates per frame ---- */

/* A GstBufferPool that counts what it allocates. */
struct CountingPool {
  GstBufferPool parent;
  guint allocated;
};

struct CountingPoolClass {
  GstBufferPoolClass parent_class;
};

GType counting_pool_get_type ();
G_DEFINE_TYPE (CountingPool, counting_pool, GST_TYPE_BUFFER_POOL)

GstFlowReturn
counting_pool_alloc (GstBufferPool *pool, GstBuffer **buffer, GstBufferPoolAcquireParams *params)
{
  reinterpret_cast<CountingPool *> (pool)->allocated++;
  return GST_BUFFER_POOL_CLASS (counting_pool_parent_class)->alloc_buffer (pool, buffer, params);
}

void
counting_pool_class_init (CountingPoolClass *klass)
{
  klass->parent_class.alloc_buffer = counting_pool_alloc;
}

void
counting_pool_init (CountingPool *)
{
}

enum class Downstream { kDropsAtOnce, kHoldsThree, kSecondOwner };

struct PoolRun {
  guint allocated = 0;
  guint dry = 0;  /* frames the pool had no buffer for */
};

/* `frames` frames from a pool of min 2, max 4 buffers, as an encoder's,
 * through `element`: each output dropped at once, the last three held
 * downstream, or each input also held by a second owner (as behind a tee)
 * that lets go of it before the output is dropped. */
PoolRun
run_pool_case (const char *element, const Bytes &jpeg, Downstream downstream, guint frames)
{
  auto *pool = static_cast<CountingPool *> (g_object_new (counting_pool_get_type (), nullptr));
  gst_object_ref_sink (pool);
  GstStructure *config = gst_buffer_pool_get_config (GST_BUFFER_POOL (pool));
  gst_buffer_pool_config_set_params (config, nullptr, (guint) jpeg.size (), 2, 4);
  gst_buffer_pool_set_config (GST_BUFFER_POOL (pool), config);
  gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), TRUE);
  HarnessPtr h = new_element (element);
  GstCaps *utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  std::deque<GstBuffer *> held;
  PoolRun run;
  GstBufferPoolAcquireParams dontwait = { GST_FORMAT_UNDEFINED, 0, 0,
    GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT, { nullptr } };
  for (guint n = 0; n < frames; n++) {
    GstBuffer *in = nullptr;
    if (gst_buffer_pool_acquire_buffer (GST_BUFFER_POOL (pool), &in, &dontwait) != GST_FLOW_OK) {
      run.dry++;
      continue;
    }
    gst_buffer_fill (in, 0, jpeg.data (), jpeg.size ());
    GST_BUFFER_PTS (in) = n * kFrameDuration;
    gst_buffer_add_reference_timestamp_meta (in, utc, kUtcStart + n * kFrameDuration,
        GST_CLOCK_TIME_NONE);
    GstBuffer *second_owner = downstream == Downstream::kSecondOwner ? gst_buffer_ref (in)
                                                                      : nullptr;
    if (gst_harness_push (h.get (), in) != GST_FLOW_OK) {
      g_printerr ("push failed\n");
      exit (1);
    }
    held.push_back (gst_harness_pull (h.get ()));
    /* The other branch is done with it first. */
    if (second_owner)
      gst_buffer_unref (second_owner);
    while (held.size () > (downstream == Downstream::kHoldsThree ? 3u : 0u)) {
      gst_buffer_unref (held.front ());
      held.pop_front ();
    }
  }
  for (GstBuffer *b : held)
    gst_buffer_unref (b);
  run.allocated = pool->allocated;
  gst_caps_unref (utc);
  h.reset ();
  gst_buffer_pool_set_active (GST_BUFFER_POOL (pool), FALSE);
  gst_object_unref (pool);
  return run;
}

void
print_pool_case (const Bytes &jpeg)
{
  struct Row {
    const char *name;
    Downstream downstream;
    guint frames;
  };
  const Row rows[] = {
    { "each output dropped at once", Downstream::kDropsAtOnce, 300 },
    { "last three outputs held downstream", Downstream::kHoldsThree, 120 },
    { "each input also held by a second owner (tee)", Downstream::kSecondOwner, 200 },
  };
  g_print ("\nthe pool case: buffers an upstream pool (min 2, max 4) allocates, "
      "in all and per frame, %zu-byte frames\n\n", jpeg.size ());
  g_print ("| downstream | frames | exifmux | identity | jifmux |\n");
  g_print ("|---|---|---|---|---|\n");
  for (const Row &row : rows) {
    g_print ("| %s | %u |", row.name, row.frames);
    for (const char *element : { "exifmux", "identity", "jifmux" }) {
      const PoolRun run = run_pool_case (element, jpeg, row.downstream, row.frames);
      g_print (" %u (%.2f)%s |", run.allocated, (double) run.allocated / row.frames,
          run.dry ? " RAN DRY" : "");
    }
    g_print ("\n");
  }
  g_print ("\ntarget (exifmux): at most 4 in all in every case, never dry | before: "
      "298, 118 and 198\n");
}

}  // namespace

int
main (int argc, char **argv)
{
  gchar *sizes_arg = nullptr, *cache_arg = nullptr, *csv_arg = nullptr;
  gchar *count_arg = nullptr, *plugin_arg = nullptr;
  gchar *tags_arg = nullptr, *change_arg = nullptr;
  gint reps = 15, rep_ms = 40, count_frames = 100, scaling_ms = 300;
  gboolean only_streams = FALSE;
  gboolean pool_case = FALSE, pooled = FALSE, pipeline_case = FALSE;
  GOptionEntry entries[] = {
    { "sizes", 0, 0, G_OPTION_ARG_STRING, &sizes_arg,
      "Image sizes, comma separated (default 100k,1m,4m,16m)", "LIST" },
    { "reps", 0, 0, G_OPTION_ARG_INT, &reps, "Timed repetitions (default 15)", "N" },
    { "rep-ms", 0, 0, G_OPTION_ARG_INT, &rep_ms,
      "About how long one repetition runs (default 40)", "MS" },
    { "cache", 0, 0, G_OPTION_ARG_FILENAME, &cache_arg,
      "Directory of the generated JPEGs (default bench-jpeg)", "DIR" },
    { "csv", 0, 0, G_OPTION_ARG_FILENAME, &csv_arg,
      "Also write the medians here, for the chart", "FILE" },
    { "plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin_arg,
      "The exifmux plugin to load (default: the build tree's)", "FILE" },
    { "count", 0, 0, G_OPTION_ARG_STRING, &count_arg,
      "Only push --frames frames through this element (exifmux, jifmux, "
      "identity or libexif) at the first size, quietly", "ELEMENT" },
    { "frames", 0, 0, G_OPTION_ARG_INT, &count_frames,
      "Frames of a --count run (default 100)", "N" },
    { "tags", 0, 0, G_OPTION_ARG_STRING, &tags_arg,
      "Tags of a --count run: full (default), camera, camera-xmp or none", "SET" },
    { "change", 0, 0, G_OPTION_ARG_STRING, &change_arg,
      "Position change before each frame of a --count run: none (default), event, "
      "setter or meta", "HOW" },
    { "scaling-ms", 0, 0, G_OPTION_ARG_INT, &scaling_ms,
      "How long each point of the scaling curve pushes (default 300)", "MS" },
    { "streams", 0, 0, G_OPTION_ARG_NONE, &only_streams,
      "Only the camera set, the quark calls and the scaling curve", nullptr },
    { "pipeline-case", 0, 0, G_OPTION_ARG_NONE, &pipeline_case,
      "Only print how many frames of a camera's pipeline get another frame's position, "
      "by frame meta and by tag event", nullptr },
    { "pool-case", 0, 0, G_OPTION_ARG_NONE, &pool_case,
      "Only print the buffers an upstream pool allocates per frame, at the first size",
      nullptr },
    { "pooled", 0, 0, G_OPTION_ARG_NONE, &pooled,
      "Frames of a --count run come from an upstream pool, each output dropped at once",
      nullptr },
    { nullptr },
  };
  g_autoptr (GOptionContext) context = g_option_context_new ("- exifmux cost per frame");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_option_context_add_group (context, gst_init_get_option_group ());
  GError *error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error)) {
    g_printerr ("%s\n", error->message);
    return 2;
  }
  gst_init (&argc, &argv);
  load_exifmux (plugin_arg ? plugin_arg : EXIFMUX_PLUGIN_FILE);

  const std::string cache = cache_arg ? cache_arg : "bench-jpeg";
  std::vector<gsize> sizes;
  g_auto (GStrv) size_list = g_strsplit (sizes_arg ? sizes_arg : "100k,1m,4m,16m", ",", -1);
  for (gchar **p = size_list; *p; p++)
    sizes.push_back (parse_size (*p));

  if (pool_case) {
    print_pool_case (cached_jpeg (sizes.front (), cache));
    return 0;
  }
  if (pipeline_case) {
    print_pipeline_case ();
    return 0;
  }

  if (count_arg) {
    const std::string what = count_arg;
    if (what == "libexif") {
      for (gint i = 0; i < count_frames; i++)
        libexif_frame ({});
      return 0;
    }
    const std::string set = tags_arg ? tags_arg : "full";
    const std::string how = change_arg ? change_arg : "none";
    const Bytes jpeg = cached_jpeg (sizes.front (), cache);
    if (pooled) {
      run_pool_case (what.c_str (), jpeg, Downstream::kDropsAtOnce, (guint) count_frames);
      return 0;
    }
    FrameSource source (jpeg);
    HarnessPtr h = new_element (what.c_str (), set == "camera" ? TagSet::kCamera
        : set == "camera-xmp" ? TagSet::kCameraXmp
        : set == "none" ? TagSet::kNone : TagSet::kFull);
    push_frames_changing (h.get (), source, (guint) count_frames, how == "event"
        ? Change::kEvent : how == "setter" ? Change::kSetter
        : how == "meta" ? Change::kMeta : Change::kNone);
    return 0;
  }

  const guint64 rep_ns = (guint64) rep_ms * 1000000u;
  const char *preload = g_getenv ("LD_PRELOAD");
  g_print ("exifmux-bench: %d repetitions of ~%d ms in turns; data-cache stand-in %s\n",
      reps, rep_ms, preload && strstr (preload, "datacache") ? "preloaded" : "NOT preloaded");
  if (only_streams) {
    const Bytes jpeg = cached_jpeg (sizes.front (), cache);
    print_camera_table (jpeg, (guint) reps, rep_ns);
    print_xmp_case (jpeg, (guint) reps, rep_ns);
    print_scaling (jpeg, (guint) scaling_ms);
    return 0;
  }

  /* libexif alone does not depend on the image: the straightforward frame,
   * the same without exif_data_fix, and a bare data set with and without
   * exif_data_fix, whose difference is what exif_data_fix costs. */
  const LibexifWork kLibexif[] = { {}, { false, true }, { true, false }, { false, false } };
  std::vector<Case> lib (G_N_ELEMENTS (kLibexif));
  for (gsize i = 0; i < lib.size (); i++)
    lib[i].run = [w = kLibexif[i]] (guint n) { return time_libexif (w, n); };

  struct SizeRow {
    Bytes jpeg;
    std::unique_ptr<FrameSource> source;
    std::vector<HarnessPtr> harness;
    std::vector<Case> cases;  /* as kElements */
    bool copied = true;
    /* An exifmux of its own with a thumbnail pad, fed one before each
     * frame; the pad's harness goes first. */
    HarnessPtr thumb_element, thumb_harness;
    Case with_thumbnail;
  };
  /* 160x120 thumbnails at quality 75, as DCF and the README's branch. */
  std::vector<Bytes> thumbnails;
  gsize thumbnail_bytes = 0;
  for (guint noise : { 40, 44, 48, 52 }) {
    thumbnails.push_back (encode_noise (160, 120, 75, noise));
    thumbnail_bytes += thumbnails.back ().size ();
  }
  std::vector<SizeRow> rows (sizes.size ());
  std::vector<Case *> all;
  for (Case &c : lib)
    all.push_back (&c);
  for (gsize i = 0; i < sizes.size (); i++) {
    SizeRow &row = rows[i];
    row.jpeg = cached_jpeg (sizes[i], cache);
    row.source = std::make_unique<FrameSource> (row.jpeg);
    row.cases.resize (G_N_ELEMENTS (kElements));
    for (gsize e = 0; e < G_N_ELEMENTS (kElements); e++) {
      row.harness.push_back (new_element (kElements[e]));
      GstHarness *h = row.harness.back ().get ();
      FrameSource *source = row.source.get ();
      if (e == 0)
        row.copied = image_is_copied (h, *source, false)
            || image_is_copied (h, *source, true);
      row.cases[e].run = [h, source] (guint n) { return push_frames (h, *source, n); };
    }
    for (Case &c : row.cases)
      all.push_back (&c);
    row.thumb_element = new_element ("exifmux");
    GstHarness *h = row.thumb_element.get ();
    row.thumb_harness.reset (gst_harness_new_with_element (h->element, "thumbnail", nullptr));
    GstHarness *th = row.thumb_harness.get ();
    gst_harness_set_src_caps_str (th, "image/jpeg");
    FrameSource *source = row.source.get ();
    row.with_thumbnail.run = [h, th, source, &thumbnails] (guint n) {
      return push_frames_with_thumbnail (h, th, *source, thumbnails, n);
    };
    all.push_back (&row.with_thumbnail);
  }
  for (Case *c : all)
    c->calibrate (rep_ns);
  run_in_turns (all, (guint) reps);

  const Figure lib_full = lib[0].figure (), lib_nofix = lib[1].figure ();
  const double fix_alone = lib[2].figure ().median - lib[3].figure ().median;
  std::vector<std::vector<Figure>> table;  /* [size][element] */
  std::vector<gsize> actual;
  std::vector<bool> copied;
  for (SizeRow &row : rows) {
    std::vector<Figure> figures;
    for (const Case &c : row.cases)
      figures.push_back (c.figure ());
    table.push_back (figures);
    actual.push_back (row.jpeg.size ());
    copied.push_back (row.copied);
  }

  if (FILE *csv = csv_arg ? fopen (csv_arg, "w") : nullptr) {
    fprintf (csv, "# bytes exifmux jifmux identity libexif (median ns per frame)\n");
    for (gsize i = 0; i < table.size (); i++)
      fprintf (csv, "%zu %.0f %.0f %.0f %.0f\n", actual[i], table[i][0].median,
          table[i][1].median, table[i][2].median, lib_full.median);
    fclose (csv);
  }

  g_print ("\nns per frame, median (min) of %d repetitions\n\n", reps);
  g_print ("| image | exifmux | jifmux | identity | jifmux / exifmux "
      "| exifmux - identity | image copied by exifmux (own frame or behind a tee) |\n");
  g_print ("|---|---|---|---|---|---|---|\n");
  for (gsize i = 0; i < table.size (); i++) {
    const auto &r = table[i];
    g_print ("| %s | %s (%s) | %s (%s) | %s (%s) | %.1fx | %s | %s |\n",
        size_label (actual[i]).c_str (), ns (r[0].median).c_str (), ns (r[0].min).c_str (),
        ns (r[1].median).c_str (), ns (r[1].min).c_str (), ns (r[2].median).c_str (),
        ns (r[2].min).c_str (), r[1].median / r[0].median,
        ns (r[0].median - r[2].median).c_str (), copied[i] ? "YES" : "no");
  }
  g_print ("\nexifmux with a 160x120 thumbnail (%zu bytes on average) on its thumbnail pad "
      "before each frame (ns per frame, median (min)):\n\n",
      thumbnail_bytes / thumbnails.size ());
  g_print ("| image | exifmux | exifmux + thumbnail | the thumbnail's share |\n");
  g_print ("|---|---|---|---|\n");
  for (gsize i = 0; i < rows.size (); i++) {
    const Figure with = rows[i].with_thumbnail.figure ();
    g_print ("| %s | %s (%s) | %s (%s) | %s |\n", size_label (actual[i]).c_str (),
        ns (table[i][0].median).c_str (), ns (table[i][0].min).c_str (),
        ns (with.median).c_str (), ns (with.min).c_str (),
        ns (with.median - table[i][0].median).c_str ());
  }
  g_print ("\nlibexif alone, one frame's entries, no GStreamer (ns, median (min)):\n");
  g_print ("  new data set + exif_data_fix + entries + exif_data_save_data: %s (%s)\n",
      ns (lib_full.median).c_str (), ns (lib_full.min).c_str ());
  g_print ("  the same without exif_data_fix:                                %s (%s)\n",
      ns (lib_nofix.median).c_str (), ns (lib_nofix.min).c_str ());
  g_print ("  exif_data_fix alone (new+fix minus new):                       %s\n",
      ns (fix_alone).c_str ());
  if (!table.empty ()) {
    const double small = table.front ()[0].median, large = table.back ()[0].median;
    g_print ("\nexifmux %s / %s: %.2fx; exifmux / libexif straightforward frame: %.2fx\n",
        size_label (actual.back ()).c_str (), size_label (actual.front ()).c_str (),
        large / small, small / lib_full.median);
    /* The figures before the arena, the block template and the shared
     * splice, measured the same way: 5.0 us against 0.65 us at 100 KB with
     * the 8 tags of the time. With this tag set and the first two but not
     * the frame shortcut: 13.1 us against 0.75 us. */
    const bool any_copied = std::find (copied.begin (), copied.end (), true) != copied.end ();
    g_print ("\ntargets (this run | target | before):\n");
    g_print ("  exifmux / identity at %s:  %.2f | at most 2.5 | 7.7 (8 tags; "
        "17.5 with these, no shortcut)\n",
        size_label (actual.front ()).c_str (), small / table.front ()[2].median);
    g_print ("  exifmux %s / exifmux %s:  %.2f | at most 1.1 | 1.0\n",
        size_label (actual.back ()).c_str (), size_label (actual.front ()).c_str (),
        large / small);
    g_print ("  image bytes copied, own frame and behind a tee:  %s | none | "
        "none, and the whole first block behind a tee\n", any_copied ? "SOME" : "none");
  }
  print_camera_table (rows.front ().jpeg, (guint) reps, rep_ns);
  print_xmp_case (rows.front ().jpeg, (guint) reps, rep_ns);
  print_scaling (rows.front ().jpeg, (guint) scaling_ms);
  return 0;
}
