/* A frame that differs from the one before only in its capture time,
 * exposure and thumbnail gets the last block with those written in; any
 * other change makes a new block. Either way the element pushes the bytes
 * the straightforward path writes for the frame. */
#include "test_util.h"

#include "app1_segment.h"
#include "datacache_standin.h"
#include "exif_frame.h"
#include "frame_shortcut.h"
#include "jpeg_head.h"

#include <gst/gst.h>

#include <cstdlib>
#include <ctime>
#include <functional>

using namespace test;

namespace {

constexpr guint64 kUtc = 1772366400000000000ull;  /* 2026-03-01 12:00:00 UTC */

/* What changes before a frame, and whether the last block may serve it. */
struct Step {
  const char *name;
  std::function<void (GstElement *)> change;
  bool repeated;
};

void
set_tags (GstElement *element, GstTagMergeMode mode, const char *tag, ...)
{
  va_list args;
  va_start (args, tag);
  GST_OBJECT_LOCK (element);
  gst_tag_setter_add_tag_valist (GST_TAG_SETTER (element), mode, tag, args);
  GST_OBJECT_UNLOCK (element);
  va_end (args);
}

void
reset_tags (GstElement *element)
{
  GST_OBJECT_LOCK (element);
  gst_tag_setter_reset_tags (GST_TAG_SETTER (element));
  GST_OBJECT_UNLOCK (element);
}

/* Frame `i`, of `width` pixels a line after its head: a new capture time
 * and PTS each time, unless left out. */
GstBuffer *
frame (guint i, bool with_time, bool with_pts, guint16 width)
{
  Bytes bytes = jpeg_bytes ();
  const Bytes sof = { 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x30,
    (guint8) (width >> 8), (guint8) width, 0x01, 0x01, 0x11, 0x00 };
  bytes.insert (bytes.begin () + 20, sof.begin (), sof.end ());
  GstBuffer *buffer = buffer_from (bytes);
  if (with_time) {
    GstCaps *caps = gst_caps_new_empty_simple ("timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (buffer, caps,
        kUtc + i * (GST_SECOND / 30) + 1234567, GST_CLOCK_TIME_NONE);
    gst_caps_unref (caps);
  }
  GST_BUFFER_PTS (buffer) = with_pts ? i * (GST_SECOND / 30) : GST_CLOCK_TIME_NONE;
  return buffer;
}

Bytes
direct_payload (GstExifMux *self, GstBuffer *buffer, GstBuffer *thumbnail = nullptr)
{
  const JpegHead head = exif_mux_read_jpeg_head (buffer);
  ExifDataPtr exif = exif_mux_compose_frame_direct (self, buffer, head);
  GstMemory *app1 = exif_mux_build_app1 (exif.get (), thumbnail);
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  const Bytes bytes (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  return bytes;
}

}  // namespace

GST_START_TEST (test_repeats_only_what_may_be_repeated)
{
  const DatacacheStandinValue rows[] = { { 0, 0, { 0, 400, 28, 8000 } } };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  setenv ("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset ();

  bool with_time = true, with_pts = true;
  guint16 width = 64;
  const Step steps[] = {
    { "first frame", [] (GstElement *) {}, false },
    { "new time and exposure only", [] (GstElement *) {}, true },
    { "tags set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, "EX-1",
            GST_TAG_ARTIST, "North", GST_TAG_GEO_LOCATION_LATITUDE, 48.85,
            "capturing-shutter-speed", 1, 250, NULL);
      }, false },
    { "tags unchanged", [] (GstElement *) {}, true },
    { "a string of the same length", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, "EX-2", NULL);
      }, false },
    { "a number in place", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 48.86, NULL);
      }, false },
    { "-0.0 for 0.0", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 0.0, NULL);
      }, false },
    { "then -0.0", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, -0.0, NULL);
      }, false },
    { "a fraction", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-shutter-speed", 1, 500, NULL);
      }, false },
    { "a second artist appended", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, "South", NULL);
      }, false },
    { "the same two artists", [] (GstElement *) {}, true },
    { "the second artist changed", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_ARTIST, "North", NULL);
        set_tags (e, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, "West", NULL);
      }, false },
    /* Every kind of value is compared by its own type. */
    { "an unsigned number set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "exif-mux-exposure-mode", 1u, NULL);
      }, false },
    { "the same unsigned number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "exif-mux-exposure-mode", 1u, NULL);
      }, true },
    { "another unsigned number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "exif-mux-exposure-mode", 2u, NULL);
      }, false },
    { "a signed number set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-iso-speed", 200, NULL);
      }, false },
    { "the same signed number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-iso-speed", 200, NULL);
      }, true },
    { "another signed number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-iso-speed", 400, NULL);
      }, false },
    { "a 64-bit number set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, (guint64) GST_SECOND, NULL);
      }, false },
    { "the same 64-bit number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, (guint64) GST_SECOND, NULL);
      }, true },
    { "another 64-bit number", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, (guint64) 2 * GST_SECOND,
            NULL);
      }, false },
    { "position flag on", [] (GstElement *e) {
        g_object_set (e, "geolocation-valid-pos", TRUE, NULL);
      }, false },
    { "position flag still on", [] (GstElement *) {}, true },
    { "heading flag on", [] (GstElement *e) {
        g_object_set (e, "geolocation-valid-heading", TRUE, NULL);
      }, false },
    { "no capture time", [&] (GstElement *) { with_time = false; }, false },
    { "still none", [] (GstElement *) {}, true },
    /* Without a capture time the date tag counts, compared as the value
     * it is. */
    { "a date tag", [] (GstElement *e) {
        GstDateTime *d = gst_date_time_new (0, 2025, 5, 6, 7, 8, 9);
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, d, NULL);
        gst_date_time_unref (d);
      }, false },
    { "another date", [] (GstElement *e) {
        GstDateTime *d = gst_date_time_new (0, 2025, 5, 6, 7, 8, 10);
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, d, NULL);
        gst_date_time_unref (d);
      }, false },
    { "no PTS, no exposure", [&] (GstElement *) { with_time = true; with_pts = false; }, false },
    { "exposure back", [&] (GstElement *) { with_pts = true; }, false },
    { "another image size", [&] (GstElement *) { width = 80; }, false },
    { "that size again", [] (GstElement *) {}, true },
    { "tags reset", [] (GstElement *e) { reset_tags (e); }, false },
    { "no tags still", [] (GstElement *) {}, true },
  };

  GstHarness *h = new_harness ();
  auto *self = GST_EXIF_MUX (h->element);
  const FrameShortcut *shortcut = self->priv->frame_shortcut;
  guint i = 0;
  for (const Step &s : steps) {
    s.change (h->element);
    GstBuffer *buffer = frame (i, with_time, with_pts, width);
    const Bytes direct = direct_payload (self, buffer);
    const guint64 hits = shortcut->hits ();
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (app1_payload (buffer_bytes (out)) == direct, "%s: not the direct bytes", s.name);
    fail_unless (shortcut->hits () - hits == (s.repeated ? 1u : 0u), "%s: %s", s.name,
        s.repeated ? "block made anew" : "last block repeated");
    gst_buffer_unref (out);
    i++;
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Thumbnails on the request pad: one of another size still repeats the
 * last block, since it is the last thing in it; one that comes or goes
 * makes a new block. */
GST_START_TEST (test_thumbnails_repeat_the_last_block)
{
  const DatacacheStandinValue rows[] = { { 0, 0, { 0, 400, 28, 8000 } } };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  struct Step {
    const char *name;
    gsize thumbnail;  /* bytes; 0: none */
    bool soi;         /* a thumbnail without SOI is not used */
    bool repeated;
  };
  const Step steps[] = {
    { "first thumbnail", 64, true, false },
    { "another of the same size", 64, true, true },
    { "a larger one", 900, true, true },
    { "a smaller one", 40, true, true },
    { "none", 0, true, false },
    { "none again", 0, true, true },
    { "one again", 80, true, false },
    { "one that is not a JPEG", 80, false, false },
    { "a good one", 81, true, false },
    { "too large to fit", 65400, true, false },
  };

  GstHarness *h = new_harness ();
  g_object_set (h->element, "thumbnail-timeout", (guint64) 0, NULL);
  GstHarness *thumb = gst_harness_new_with_element (h->element, "thumbnail", nullptr);
  gst_harness_set_src_caps_str (thumb, "image/jpeg");
  auto *self = GST_EXIF_MUX (h->element);
  const FrameShortcut *shortcut = self->priv->frame_shortcut;
  guint i = 0;
  for (const Step &s : steps) {
    GstBuffer *buffer = frame (i, true, true, 64);
    GstBuffer *small = nullptr;
    if (s.thumbnail) {
      Bytes b (s.thumbnail);
      for (gsize k = 0; k < b.size (); k++)
        b[k] = (guint8) (i * 31 + k * 7);
      if (s.soi) {
        b[0] = 0xFF;
        b[1] = 0xD8;
      }
      small = buffer_from (b);
      GST_BUFFER_PTS (small) = GST_BUFFER_PTS (buffer);
      fail_unless_equals_int (gst_harness_push (thumb, gst_buffer_ref (small)), GST_FLOW_OK);
    }
    const Bytes direct = direct_payload (self, buffer, small);
    const guint64 hits = shortcut->hits ();
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (app1_payload (buffer_bytes (out)) == direct, "%s: not the direct bytes", s.name);
    fail_unless (shortcut->hits () - hits == (s.repeated ? 1u : 0u), "%s: %s", s.name,
        s.repeated ? "block made anew" : "last block repeated");
    gst_buffer_unref (out);
    if (small)
      gst_buffer_unref (small);
    i++;
  }
  gst_harness_teardown (thumb);
  gst_harness_teardown (h);
}
GST_END_TEST;

static Suite *
frame_shortcut_suite ()
{
  Suite *s = suite_create ("exifmux frame shortcut");
  TCase *tc = tcase_create ("stream");
  tcase_add_test (tc, test_repeats_only_what_may_be_repeated);
  tcase_add_test (tc, test_thumbnails_repeat_the_last_block);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (frame_shortcut);
