/* A frame that differs from the one before only in its capture time,
 * exposure and thumbnail gets the last block with those written in; any
 * other change makes a new block. Either way the element pushes the bytes
 * the straightforward path writes for the frame. */
#include "test_util.h"

#include "app1_segment.h"
#include "datacache_standin.h"
#include "exif_entries.h"
#include "exif_frame.h"
#include "frame_shortcut.h"
#include "jpeg_head.h"
#include "old_block.h"
#include "quark_count.h"

#include <gst/gst.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

using namespace test;

namespace {

// Pushes JPEG frames one after another through the muxer element in a harness and checks both what
// comes out and how it was made. The expected bytes come from composing the same frame directly,
// under the same tags, before the push hands the buffer over. Counters read before and after the
// push tell a new block from a repeated or patched one. The frames of a stream build on each
// other: a step's expectation holds only after the steps before it, so the tables cannot be
// reordered freely. One test instead counts quark calls, and another reads the pushed block back
// with libexif.
constexpr guint64 kUtc = 1772366400000000000ull;  /* 2026-03-01 12:00:00 UTC */

/* What changes before a frame, and whether the last block may serve it:
 * as it is, or with a location tag's new value written in (patched). */
struct Step {
  const char *name;
  std::function<void (GstElement *)> change;
  bool repeated;
  // A patched block counts as a hit too, so a step with patched set needs repeated set as well.
  bool patched = false;
};

// Takes tag and value pairs ended by NULL. The values pass through varargs, so their C type must
// be the tag's own: 1u for an unsigned tag, 0.0 for a double, a guint64 for a duration, and two
// ints such as 1, 250 for a fraction. The object lock is held over the whole change, so several
// tags given in one call change together.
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

/* A list of values given as the tag's one value, as a tag event may
 * carry: its values need not have the tag's type, nor be single. The list
 * takes them. */
void
set_list (GstElement *element, const char *tag, std::vector<GValue> values)
{
  GValue list = G_VALUE_INIT;
  g_value_init (&list, GST_TYPE_LIST);
  // Appending moves each value into the list, so the vector's values must not be unset afterwards;
  // unsetting the list below frees them.
  for (GValue &v : values)
    gst_value_list_append_and_take_value (&list, &v);
  GST_OBJECT_LOCK (element);
  gst_tag_setter_add_tag_value (GST_TAG_SETTER (element), GST_TAG_MERGE_REPLACE, tag, &list);
  GST_OBJECT_UNLOCK (element);
  g_value_unset (&list);
}

// Handles just the four types below. Any other type would come back as g_value_init left it, with
// the argument ignored. The cast lets a plain 400 serve as the double 400.0.
template <typename T>
GValue
value_of (GType type, T value)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, type);
  if (type == G_TYPE_DOUBLE)
    g_value_set_double (&v, (gdouble) value);
  else if (type == G_TYPE_FLOAT)
    g_value_set_float (&v, (gfloat) value);
  else if (type == G_TYPE_INT64)
    g_value_set_int64 (&v, (gint64) value);
  else if (type == G_TYPE_LONG)
    g_value_set_long (&v, (glong) value);
  return v;
}

/* A list of strings as one value. */
GValue
strings (std::initializer_list<const char *> texts)
{
  GValue list = G_VALUE_INIT;
  g_value_init (&list, GST_TYPE_LIST);
  for (const char *t : texts) {
    GValue v = G_VALUE_INIT;
    g_value_init (&v, G_TYPE_STRING);
    g_value_set_string (&v, t);
    // The string was copied into v, and v now moves into the list, so nothing is left to free
    // here.
    gst_value_list_append_and_take_value (&list, &v);
  }
  return list;
}

void
reset_tags (GstElement *element)
{
  GST_OBJECT_LOCK (element);
  // Drops the setter's tags, but not the element's properties: the position and heading flags stay
  // as they were.
  gst_tag_setter_reset_tags (GST_TAG_SETTER (element));
  GST_OBJECT_UNLOCK (element);
}

/* An EXIF segment of another writer's, with an artist in it. */
Bytes
old_segment ()
{
  ExifPtr exif (exif_data_new ());
  exif_mux_set_ascii (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST, "Old");
  // libexif allocates this buffer and leaves it to the caller, hence the free below once the bytes
  // are copied.
  unsigned char *data;
  unsigned int size;
  exif_data_save_data (exif.get (), &data, &size);
  // The segment length is big-endian and counts its own two bytes but not the marker: for 300
  // bytes of data it is 302, written as 0x01 0x2E.
  Bytes segment = { 0xFF, 0xE1, (guint8) ((size + 2) >> 8), (guint8) (size + 2) };
  // The saved data already begins with the Exif identifier, so it can follow the length directly.
  segment.insert (segment.end (), data, data + size);
  free (data);
  return segment;
}

/* Frame `i`, of `width` pixels a line after its head, with an EXIF block
 * there when `old`: a new capture time and PTS each time, unless left
 * out. */
GstBuffer *
frame (guint i, bool with_time, bool with_pts, guint16 width, bool old = false)
{
  Bytes bytes = jpeg_bytes ();
  // A start-of-frame segment of 11 bytes after the marker: 8-bit samples, 48 lines, the width and
  // one component. A width of 64 is written as 0x00 0x40, and one of 80 as 0x00 0x50.
  const Bytes sof = { 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x30,
    (guint8) (width >> 8), (guint8) width, 0x01, 0x01, 0x11, 0x00 };
  bytes.insert (bytes.begin () + 20, sof.begin (), sof.end ());
  if (old) {
    const Bytes segment = old_segment ();
    // This goes in at the same offset after the SOF did, so the EXIF segment ends up ahead of the
    // SOF.
    bytes.insert (bytes.begin () + 20, segment.begin (), segment.end ());
  }
  GstBuffer *buffer = buffer_from (bytes);
  if (with_time) {
    GstCaps *caps = gst_caps_new_empty_simple ("timestamp/x-utc");
    // GST_SECOND / 30 is 33333333 ns, so frame 0 is taken at 12:00:00.001234567 and frame 1 at
    // 12:00:00.034567900. The time therefore changes with each frame, below the second as well.
    gst_buffer_add_reference_timestamp_meta (buffer, caps,
        kUtc + i * (GST_SECOND / 30) + 1234567, GST_CLOCK_TIME_NONE);
    // The meta holds its own reference to the caps.
    gst_caps_unref (caps);
  }
  // Frame 0 has a PTS of 0, which is a valid time and not the same as having none.
  GST_BUFFER_PTS (buffer) = with_pts ? i * (GST_SECOND / 30) : GST_CLOCK_TIME_NONE;
  return buffer;
}

// Gives the APP1 payload that the element should push for this frame, made without its shortcut.
// It reads the element's present tags and properties, so it must run after they change and before
// the next change. The caller keeps both the buffer and the thumbnail.
Bytes
direct_payload (GstExifMux *self, GstBuffer *buffer, GstBuffer *thumbnail = nullptr)
{
  const JpegHead head = exif_mux_read_jpeg_head (buffer);
  ExifDataPtr exif = exif_mux_compose_frame_direct (self, buffer, head);
  /* The frame's own block is carried over into ours. */
  if (head.exif_offset >= 0) {
    const char *why = nullptr;
    // A block that cannot be read fails the test here, with the reason in why, rather than showing
    // up later as a difference in bytes.
    ExifDataPtr old = exif_mux_read_old_block (buffer, (gsize) head.exif_offset,
        head.exif_length, &why);
    fail_unless (old != nullptr, "the old block does not read: %s", why);
    exif_mux_carry_over (exif.get (), old.get (), exif_mux_mandatory_entries ().get ());
  }
  GstMemory *app1 = exif_mux_build_app1 (exif.get (), thumbnail);
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  // Skips the marker and the length field, two bytes each, to compare from the Exif identifier on.
  const Bytes bytes (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  return bytes;
}

}  // namespace

// Runs one long stream in which each step makes its change and then pushes one frame. The change
// stays in force, so an empty change means the same as the last frame but for a new capture time
// and PTS.
GST_START_TEST (test_repeats_only_what_may_be_repeated)
{
  const DatacacheStandinValue rows[] = { { 0, 0, { 0, 400, 28, 8000 } } };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  // A zone with summer time, starting on the last Sunday in March. The frames are from 1 March, so
  // local time is still one hour ahead of UTC: 13:00 for 12:00. Setting it here keeps the result
  // the same on any machine.
  setenv ("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take up the new TZ, as not every local time function rereads it.
  tzset ();

  // These describe the next frame. The steps capture them by reference, so a step that sets one
  // alters its own frame and those after it until another step sets it back. They must outlive the
  // loop below.
  bool with_time = true, with_pts = true, old = false;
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
        // Same length, so the bytes would fit in place, but strings are not patched: only location
        // tags are.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, "EX-2", NULL);
      }, false },
    { "a number in place", [] (GstElement *e) {
        // The latitude entries keep their shape from 48.85 to 48.86, so the new value goes into
        // the last block and counts both as a hit and as a patch.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 48.86, NULL);
      }, true, true },
    { "a number and a string", [] (GstElement *e) {
        // One change that could be patched does not help when another cannot: the new model string
        // forces a new block.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 48.87,
            GST_TAG_DEVICE_MODEL, "EX-3", NULL);
      }, false },
    { "-0.0 for 0.0", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 0.0, NULL);
      }, true, true },
    { "then -0.0", [] (GstElement *e) {
        // In C, 0.0 == -0.0 is true, so a plain comparison would see no change and count no patch.
        // The step expects the patch.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, -0.0, NULL);
      }, true, true },
    { "a fraction", [] (GstElement *e) {
        // A fraction is a number too, but not a location tag, so it is not written in place.
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-shutter-speed", 1, 500, NULL);
      }, false },
    { "a second artist appended", [] (GstElement *e) {
        // The artist tag now holds two values, North and South, instead of a single string.
        set_tags (e, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, "South", NULL);
      }, false },
    { "the same two artists", [] (GstElement *) {}, true },
    { "the second artist changed", [] (GstElement *e) {
        // Replacing and appending again leaves the first value equal and changes the second alone,
        // so comparing just the first value would miss it.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_ARTIST, "North", NULL);
        set_tags (e, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, "West", NULL);
      }, false },
    /* Every kind of value is compared by its own type. */
    { "an unsigned number set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "exif-mux-exposure-mode", 1u, NULL);
      }, false },
    { "the same unsigned number", [] (GstElement *e) {
        // The tag is set anew but to an equal value. What counts is the value and not that the
        // setter was called.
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
    { "a boolean set", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-flash-fired", TRUE, NULL);
      }, false },
    { "the same boolean", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-flash-fired", TRUE, NULL);
      }, true },
    { "another boolean", [] (GstElement *e) {
        // The tag is still there, with FALSE as its value, which is not the same as having no tag.
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-flash-fired", FALSE, NULL);
      }, false },
    /* Values that a list lets in: of another type than the tag's, or
     * lists themselves. */
    { "the ISO speed as a double", [] (GstElement *e) {
        // The last value was the integer 400 and this is the double 400.0: the same number in
        // another type counts as a change.
        set_list (e, "capturing-iso-speed", { value_of (G_TYPE_DOUBLE, 400) });
      }, false },
    { "the same double", [] (GstElement *e) {
        set_list (e, "capturing-iso-speed", { value_of (G_TYPE_DOUBLE, 400) });
      }, true },
    { "a float", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_FLOAT, 1.0f) });
      }, false },
    { "the same float", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_FLOAT, 1.0f) });
      }, true },
    { "a float one bit above", [] (GstElement *e) {
        // The literal rounds to the next float above 1, about 1.00000012, so a comparison with any
        // tolerance would wrongly repeat the block.
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_FLOAT, 1.0000001f) });
      }, false },
    { "a signed 64-bit number", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_INT64, -5) });
      }, false },
    { "the same signed 64-bit number", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_INT64, -5) });
      }, true },
    { "a type that is not compared", [] (GstElement *e) {
        // A long is a type whose equality the shortcut does not decide, so it has to take it as
        // changed. The next step sets nothing at all and still expects a new block.
        set_list (e, GST_TAG_TITLE, { value_of (G_TYPE_LONG, 5) });
      }, false },
    { "the same value of it", [] (GstElement *) {}, false },
    { "a list in the list", [] (GstElement *e) {
        // The tag's outer list holds one value, which is itself a list of two strings, so the
        // comparison has to go down a level.
        set_list (e, GST_TAG_TITLE, { strings ({ "a", "b" }) });
      }, false },
    { "the same list in it", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { strings ({ "a", "b" }) });
      }, true },
    { "its first value changed", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { strings ({ "x", "b" }) });
      }, false },
    { "one value more", [] (GstElement *e) {
        // The first two strings are as before, so comparing only as far as the shorter list would
        // miss the third. The step after this one tries the same with a value less.
        set_list (e, GST_TAG_TITLE, { strings ({ "x", "b", "c" }) });
      }, false },
    { "one value less", [] (GstElement *e) {
        set_list (e, GST_TAG_TITLE, { strings ({ "x", "b" }) });
      }, false },
    { "position flag on", [] (GstElement *e) {
        g_object_set (e, "geolocation-valid-pos", TRUE, NULL);
      }, false },
    { "position flag still on", [] (GstElement *) {}, true },
    /* No position, no GPS time: the frame's own is dropped again. */
    { "no position written", [] (GstElement *e) {
        // 91 is past the pole, so the position entries go away. That changes the block's layout
        // and cannot be patched.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 91.0, NULL);
      }, false },
    { "still no position", [] (GstElement *) {}, true },
    { "a position again", [] (GstElement *e) {
        // The last block has no latitude entries to write into, so getting a position back needs a
        // new block.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_LATITUDE, 48.86, NULL);
      }, false },
    { "the position kept", [] (GstElement *) {}, true },
    { "heading flag on", [] (GstElement *e) {
        g_object_set (e, "geolocation-valid-heading", TRUE, NULL);
      }, false },
    { "no capture time", [&] (GstElement *) { with_time = false; }, false },
    { "still none", [] (GstElement *) {}, true },
    /* Without a capture time the date tag counts, compared as the value
     * it is. */
    { "a date tag", [] (GstElement *e) {
        // The first argument is the zone's offset in hours, so this is 07:08:09 UTC. The tag list
        // holds its own reference, hence the unref.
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
    { "two tags", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_ARTIST, "A", GST_TAG_COPYRIGHT, "C", NULL);
      }, false },
    { "the two the other way round", [] (GstElement *e) {
        reset_tags (e);
        // The same two tags with the same values, put in the other order after a reset. This
        // counts as a change.
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_COPYRIGHT, "C", GST_TAG_ARTIST, "A", NULL);
      }, false },
    { "no tags, no capture time, no exposure", [&] (GstElement *e) {
        reset_tags (e);
        with_time = with_pts = false;
      }, false },
    { "still none of them", [] (GstElement *) {}, true },
    { "an EXIF block in the frame", [&] (GstElement *) { old = true; }, false },
    { "none in the next", [&] (GstElement *) { old = false; }, false },
  };

  GstHarness *h = new_harness ();
  auto *self = GST_EXIF_MUX (h->element);
  // The counters are read through this one pointer for the whole stream.
  const FrameShortcut *shortcut = self->priv->frame_shortcut;
  guint i = 0;
  for (const Step &s : steps) {
    // The change comes before the frame is built, since it may alter the capture time, PTS, width
    // or old block that the frame gets.
    s.change (h->element);
    GstBuffer *buffer = frame (i, with_time, with_pts, width, old);
    // Must come before the push, which takes the buffer. No tag changes in between, so both paths
    // see the same input.
    const Bytes direct = direct_payload (self, buffer);
    const guint64 hits = shortcut->hits (), patches = shortcut->location_patches ();
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (app1_payload (buffer_bytes (out)) == direct, "%s: not the direct bytes", s.name);
    // The counter must move by exactly one or not at all. Equal bytes alone would not show which
    // way the block was made.
    fail_unless (shortcut->hits () - hits == (s.repeated ? 1u : 0u), "%s: %s", s.name,
        s.repeated ? "block made anew" : "last block repeated");
    fail_unless (shortcut->location_patches () - patches == (s.patched ? 1u : 0u), "%s: %s",
        s.name, s.patched ? "location not patched" : "location patched");
    gst_buffer_unref (out);
    // Also moves the capture time and PTS on, so a repeated block with a stale time would fail the
    // byte comparison.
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
  // Local to this test, where it hides the Step of the first test.
  struct Step {
    const char *name;
    gsize thumbnail;  /* bytes; 0: none */
    bool soi;         /* a thumbnail without SOI is not used */
    bool repeated;
  };
  // What matters is whether the last block and this one both hold a thumbnail, not its size: 64 to
  // 900 to 40 bytes repeats, while going to none or coming back does not. A segment's length field
  // ends at 65535 with its own two bytes included, so a thumbnail of 65400 bytes leaves 133 for
  // all the rest of the payload.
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
  // The steps without a thumbnail push the frame alone and must not be held up waiting for one.
  // The cast is needed as g_object_set reads the value from varargs at the property's own width.
  g_object_set (h->element, "thumbnail-timeout", (guint64) 0, NULL);
  // A second harness on the same element that only feeds the thumbnail pad. The output is still
  // pulled from the first one.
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
      // The pattern shifts by 31 with each frame, so thumbnail bytes left over from the last block
      // would show. For the step that is not a JPEG, frame 7, it starts with 217 and 224, which is
      // not an SOI.
      for (gsize k = 0; k < b.size (); k++)
        b[k] = (guint8) (i * 31 + k * 7);
      if (s.soi) {
        b[0] = 0xFF;
        b[1] = 0xD8;
      }
      small = buffer_from (b);
      GST_BUFFER_PTS (small) = GST_BUFFER_PTS (buffer);
      // The thumbnail goes in ahead of its frame, with the same PTS. The push takes a reference,
      // so an extra one is given to keep the buffer for the direct path below.
      fail_unless_equals_int (gst_harness_push (thumb, gst_buffer_ref (small)), GST_FLOW_OK);
    }
    // The thumbnail is passed even when it has no SOI or is too large, so the direct path has to
    // make the same choice as the element.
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

/* The camera's tags: strings, an orientation and four doubles. */
void
set_camera_tags (GstElement *element)
{
  // The four doubles are latitude, longitude, elevation and capture direction. The quark limits
  // and the starting values of the last test depend on this set, so a change here has to be
  // followed there.
  set_tags (element, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MANUFACTURER, "Example Optics",
      GST_TAG_DEVICE_MODEL, "EX-1", GST_TAG_APPLICATION_NAME, "camera-app 4.2",
      "exif-mux-serial", "SN-1", GST_TAG_GEO_LOCATION_LATITUDE, 48.85837,
      GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481, GST_TAG_GEO_LOCATION_ELEVATION, 35.5,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 123.4, GST_TAG_IMAGE_ORIENTATION,
      "rotate-90", GST_TAG_ARTIST, "North", GST_TAG_COPYRIGHT, "(c) 2026", NULL);
  g_object_set (element, "geolocation-valid-pos", TRUE, "geolocation-valid-heading", TRUE,
      NULL);
}

/* Tags unchanged since the last frame: GLib's process-wide quark lock is
 * taken only for the values that gst_tag_list_is_equal cannot tell apart
 * exactly (doubles, fractions, date-times, lists), once per value at most
 * (GStreamer 1.26 reads a value by name without a quark). Counted inside
 * the element alone, not in the harness around it. */
GST_START_TEST (test_unchanged_tags_take_few_quark_locks)
{
  // Were the calls not intercepted, the count would stay at zero and every limit below would pass
  // without proving anything.
  fail_unless (quark_count::intercepts (), "GLib's quark calls are not counted");
  const DatacacheStandinValue rows[] = { { 0, 0, { 0, 400, 28, 8000 } } };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  struct Case {
    const char *name;
    std::function<void (GstElement *)> tags;
    guint most;  /* quark calls a frame */
  };
  // The limits add up from the values that need a look of their own: four for the camera's
  // doubles, two more for a fraction and a date-time make 6, and three artists on top of the four
  // doubles make 7. Plain strings and integers cost none.
  const Case cases[] = {
    { "no tags", [] (GstElement *) {}, 0 },
    { "strings and numbers", [] (GstElement *e) {
        set_tags (e, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, "EX-1", GST_TAG_ARTIST,
            "North", "exif-mux-exposure-mode", 1u, "capturing-iso-speed", 200, NULL);
      }, 0 },
    { "the camera's set", set_camera_tags, 4 },
    { "with a fraction and a date", [] (GstElement *e) {
        set_camera_tags (e);
        GstDateTime *d = gst_date_time_new (1.0, 2025, 5, 6, 7, 8, 9);
        set_tags (e, GST_TAG_MERGE_REPLACE, "capturing-shutter-speed", 1, 250,
            GST_TAG_DATE_TIME, d, NULL);
        gst_date_time_unref (d);
      }, 6 },
    { "with three artists", [] (GstElement *e) {
        set_camera_tags (e);
        // Appended to the artist that the camera's tags already hold, which gives three values.
        set_tags (e, GST_TAG_MERGE_APPEND, GST_TAG_ARTIST, "South", GST_TAG_ARTIST, "West",
            NULL);
      }, 7 },
  };
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    quark_count::count_only_inside (h->element);
    const FrameShortcut *shortcut = GST_EXIF_MUX (h->element)->priv->frame_shortcut;
    c.tags (h->element);
    // The first frame makes the block and the second repeats it, so the cost of starting up stays
    // out of the count.
    for (guint i = 0; i < 2; i++)
      gst_buffer_unref (gst_harness_push_and_pull (h, frame (i, true, true, 64)));
    constexpr guint kFrames = 10;
    const guint64 hits = shortcut->hits ();
    guint64 calls = 0;
    for (guint i = 2; i < 2 + kFrames; i++) {
      // Built before counting starts, as the output is pulled after it stops, so the window holds
      // the push alone.
      GstBuffer *in = frame (i, true, true, 64);
      quark_count::start ();
      fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
      calls += quark_count::stop ();
      gst_buffer_unref (gst_harness_pull (h));
    }
    // All ten frames must have been repeats, or the count would be of another path.
    fail_unless_equals_int (shortcut->hits () - hits, kFrames);
    g_autofree gchar *version = gst_version_string ();
    g_print ("quark calls a frame inside the element, %s, %s: %.1f\n", version, c.name,
        (double) calls / kFrames);
    // The limit is on the sum, so 4 a frame allows 40 calls over the ten frames and does not look
    // at single frames.
    fail_unless (calls <= c.most * kFrames, "%s: %" G_GUINT64_FORMAT " quark calls in %u frames,"
        " at most %u a frame expected", c.name, calls, kFrames, c.most);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A rational entry as libexif reads it, as a double; NaN when absent. */
double
rational_at (ExifData *exif, ExifIfd ifd, int tag, unsigned index = 0)
{
  ExifEntry *e = exif_content_get_entry (exif->ifd[ifd], (ExifTag) tag);
  // A wrong format or too few components reads like a missing entry. NaN equals nothing, so a case
  // that expects a number then fails.
  if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components <= index)
    return NAN;
  // A rational is two 4-byte numbers, so index 2, the seconds of a latitude, starts at byte 16.
  // The byte order is the block's own.
  const ExifRational r = exif_get_rational (e->data + 8 * index, exif_data_get_byte_order (exif));
  return r.denominator ? (double) r.numerator / r.denominator : NAN;
}

// Gives the text without its closing NUL, so the two bytes of a hemisphere entry read as one
// letter. A missing, empty or non-ASCII entry gives a dash, which the cases use to check that an
// entry is absent.
std::string
ascii_at (ExifData *exif, ExifIfd ifd, int tag)
{
  ExifEntry *e = exif_content_get_entry (exif->ifd[ifd], (ExifTag) tag);
  return e && e->format == EXIF_FORMAT_ASCII && e->size
      ? std::string ((const char *) e->data, e->size - 1) : std::string ("-");
}

/* Changes that GStreamer's own comparisons call no change: 0.0 and -0.0,
 * doubles 1e-8 apart, NaN, the same instant in another zone, another
 * microsecond of the same second. Each comes by tag event and through
 * GstTagSetter; each frame is the direct path's, and libexif reads the
 * new value back. Location tags that keep their entries' shape are
 * written into the last block in place. */
GST_START_TEST (test_almost_equal_changes_are_written)
{
  const DatacacheStandinValue rows[] = { { 0, 0, { 0, 400, 28, 8000 } } };
  fail_unless_equals_int (datacache_standin_set_values (rows, G_N_ELEMENTS (rows)), 0);
  setenv ("TZ", "UTC0", 1);
  tzset ();
  // Told apart by the counters: no new hit, a hit alone, or a hit together with a location patch.
  enum Made { kAnew, kRepeated, kPatched };
  struct Case {
    const char *name;
    const char *tag;
    // A function and not a value, because the table is run twice and each run unsets the value it
    // gets.
    GValue (*value) ();
    Made made;
    std::function<bool (ExifData *)> reads;
  };
  using V = GValue (*) ();
// The lambdas capture nothing, so they convert to the plain function pointer in the table.
#define DOUBLE(x) (V) [] { GValue v = G_VALUE_INIT; g_value_init (&v, G_TYPE_DOUBLE); \
    g_value_set_double (&v, (x)); return v; }
// The value takes over the new date-time, so unsetting the value releases it. The arguments are
// the zone's offset in hours, the hour and the seconds, on 1 March 2026 with the minutes at 0.
#define DATE(tz, h, s) (V) [] { GValue v = G_VALUE_INIT; g_value_init (&v, GST_TYPE_DATE_TIME); \
    g_value_take_boxed (&v, gst_date_time_new ((tz), 2026, 3, 1, (h), 0, (s))); return v; }
  constexpr ExifIfd kGps = EXIF_IFD_GPS;
  // Each case starts from what the ones before it left, beginning with the camera's tags. An
  // elevation of NaN leaves no altitude entry, and a second NaN is expected to make a new block
  // rather than pass as unchanged.
  const Case cases[] = {
    { "heading 123.44999999", GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, DOUBLE (123.44999999),
      kPatched, [] (ExifData *e) {
        // Headings are written to a tenth of a degree. This value rounds down to 123.4 and the
        // next, only 2e-8 higher, rounds up to 123.5, so treating them as equal would leave a
        // wrong tenth in the block. Direction and bearing have to change together.
        return rational_at (e, kGps, EXIF_TAG_GPS_IMG_DIRECTION) == 123.4
            && rational_at (e, kGps, EXIF_TAG_GPS_DEST_BEARING) == 123.4; } },
    { "heading 2e-8 above", GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, DOUBLE (123.45000001),
      kPatched, [] (ExifData *e) {
        return rational_at (e, kGps, EXIF_TAG_GPS_IMG_DIRECTION) == 123.5
            && rational_at (e, kGps, EXIF_TAG_GPS_DEST_BEARING) == 123.5; } },
    { "the same heading", GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, DOUBLE (123.45000001),
      kRepeated, [] (ExifData *e) {
        return rational_at (e, kGps, EXIF_TAG_GPS_IMG_DIRECTION) == 123.5; } },
    { "latitude 0.0", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (0.0), kPatched,
      [] (ExifData *e) {
        // Zero belongs to the north, and so does -0.0 in the next case: the hemisphere follows
        // from being below zero, not from the sign bit. A latitude of -1e-8 is already south.
        return rational_at (e, kGps, EXIF_TAG_GPS_LATITUDE) == 0.0
            && ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "N"; } },
    { "latitude -0.0", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (-0.0), kPatched,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "N"; } },
    { "latitude 1e-8 below", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (-1e-8), kPatched,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "S"; } },
    { "latitude 1e-8 above", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (1e-8), kPatched,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "N"; } },
    { "elevation 1e-8 above", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (35.50000001), kPatched,
      [] (ExifData *e) {
        const double a = rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE);
        // The altitude must differ from 35.5 and be within 1e-8 of the new value, so the rational
        // needs a fine enough denominator.
        return a != 35.5 && std::fabs (a - 35.50000001) < 1e-8; } },
    { "elevation NaN", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (NAN), kAnew,
      [] (ExifData *e) { return std::isnan (rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE)); } },
    { "NaN again", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (NAN), kAnew,
      [] (ExifData *e) { return std::isnan (rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE)); } },
    { "elevation back", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (-35.5), kAnew,
      [] (ExifData *e) { return rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE) == 35.5; } },
    { "elevation -0.0", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (-0.0), kPatched,
      [] (ExifData *e) {
        // The altitude reference is a byte and not text, so it is read from the entry's data: 0
        // for above sea level, 1 for below. The altitude itself holds the magnitude alone, as
        // -35.5 above reads back as 35.5.
        ExifEntry *ref = exif_content_get_entry (e->ifd[kGps], (ExifTag) EXIF_TAG_GPS_ALTITUDE_REF);
        return ref && ref->data[0] == 0 && rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE) == 0; } },
    /* Without a capture time of the frame's own, the date tag is the one. */
    { "a date, 12:00:00.25 UTC", GST_TAG_DATE_TIME, DATE (0.0, 12, 0.25), kAnew,
      [] (ExifData *e) { return ascii_at (e, EXIF_IFD_0, EXIF_TAG_DATE_TIME) == "2026:03:01 12:00:00"; } },
    { "the same instant an hour east", GST_TAG_DATE_TIME, DATE (1.0, 13, 0.25), kAnew,
      [] (ExifData *e) { return ascii_at (e, EXIF_IFD_0, EXIF_TAG_DATE_TIME) == "2026:03:01 13:00:00"; } },
    { "half a second later", GST_TAG_DATE_TIME, DATE (1.0, 13, 0.75), kAnew,
      [] (ExifData *e) {
        // From .25 to .75 the date and time text stays the same, so only the sub-second entry
        // shows the change, in milliseconds.
        return ascii_at (e, EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL) == "750"; } },
    /* A tag that changes again is written as plain values into the places
     * that the last patch found: a new hemisphere, seconds that carry, the
     * bounds, and out of range. */
    { "latitude south", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (-10.5), kPatched,
      [] (ExifData *e) {
        // 10.5 degrees is 10 degrees 30 minutes, with the minutes at index 1.
        return rational_at (e, kGps, EXIF_TAG_GPS_LATITUDE, 1) == 30.0
            && ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "S"; } },
    { "latitude north, seconds that carry", GST_TAG_GEO_LOCATION_LATITUDE,
      DOUBLE (48.99999999999), kPatched, [] (ExifData *e) {
        // The value is 3.6e-8 seconds short of 49 degrees. Its seconds round up to 60, which has
        // to carry through the minutes into the degrees and give 49, 0, 0 instead of 48, 59, 60.
        return rational_at (e, kGps, EXIF_TAG_GPS_LATITUDE, 0) == 49.0
            && rational_at (e, kGps, EXIF_TAG_GPS_LATITUDE, 2) == 0.0
            && ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "N"; } },
    { "latitude -90", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (-90.0), kPatched,
      [] (ExifData *e) {
        // The pole itself is still in range and patched; 90.5 in the next case is not, and its
        // entries are left out.
        return rational_at (e, kGps, EXIF_TAG_GPS_LATITUDE) == 90.0
            && ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "S"; } },
    { "latitude past the pole", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (90.5), kAnew,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "-"; } },
    { "elevation below the sea", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (-12.25), kPatched,
      [] (ExifData *e) { return rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE) == 12.25; } },
    { "elevation above it", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (8848.86), kPatched,
      [] (ExifData *e) {
        ExifEntry *ref = exif_content_get_entry (e->ifd[kGps], (ExifTag) EXIF_TAG_GPS_ALTITUDE_REF);
        return ref && ref->data[0] == 0
            && std::fabs (rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE) - 8848.86) < 1e-6; } },
    { "elevation below again", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (-0.5), kPatched,
      [] (ExifData *e) {
        // The reference goes from 0 back to 1, so the patch has to write this byte as well as the
        // altitude.
        ExifEntry *ref = exif_content_get_entry (e->ifd[kGps], (ExifTag) EXIF_TAG_GPS_ALTITUDE_REF);
        return ref && ref->data[0] == 1 && rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE) == 0.5; } },
    { "longitude west", GST_TAG_GEO_LOCATION_LONGITUDE, DOUBLE (-122.419), kPatched,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LONGITUDE_REF) == "W"; } },
    { "longitude 180", GST_TAG_GEO_LOCATION_LONGITUDE, DOUBLE (180.0), kPatched,
      [] (ExifData *e) {
        return rational_at (e, kGps, EXIF_TAG_GPS_LONGITUDE) == 180.0
            && ascii_at (e, kGps, EXIF_TAG_GPS_LONGITUDE_REF) == "E"; } },
    { "longitude NaN", GST_TAG_GEO_LOCATION_LONGITUDE, DOUBLE (NAN), kAnew,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LONGITUDE_REF) == "-"; } },
    { "elevation infinite", GST_TAG_GEO_LOCATION_ELEVATION, DOUBLE (INFINITY), kAnew,
      [] (ExifData *e) { return std::isnan (rational_at (e, kGps, EXIF_TAG_GPS_ALTITUDE)); } },
    /* A list with no value, as an event may carry: the tag has none. */
    { "latitude an empty list", GST_TAG_GEO_LOCATION_LATITUDE,
      (V) [] { GValue v = G_VALUE_INIT; g_value_init (&v, GST_TYPE_LIST); return v; }, kAnew,
      [] (ExifData *e) {
        // The entry itself must be gone. The case after this one then needs a new block to bring
        // it back.
        return !exif_content_get_entry (e->ifd[kGps], (ExifTag) EXIF_TAG_GPS_LATITUDE); } },
    { "latitude after the empty list", GST_TAG_GEO_LOCATION_LATITUDE, DOUBLE (10.0), kAnew,
      [] (ExifData *e) { return ascii_at (e, kGps, EXIF_TAG_GPS_LATITUDE_REF) == "N"; } },
  };
#undef DOUBLE
#undef DATE
  // Each way of giving the tags gets a fresh element, so both start from the same camera tags and
  // must give the same results.
  for (const bool by_event : { true, false }) {
    GstHarness *h = new_harness ();
    auto *self = GST_EXIF_MUX (h->element);
    const FrameShortcut *shortcut = self->priv->frame_shortcut;
    // The camera's tags sit in the setter. In the event round a case changes the frame only if the
    // event's value wins over the setter's, hence the replace mode.
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
    set_camera_tags (h->element);
    guint i = 0;
    // Makes the first block, for the first case to patch. Neither this frame nor the later ones
    // have a capture time, since otherwise the date tag cases would have no effect.
    gst_buffer_unref (gst_harness_push_and_pull (h, frame (i++, false, true, 64)));
    for (const Case &c : cases) {
      GValue value = c.value ();
      if (by_event) {
        GstTagList *list = gst_tag_list_new_empty ();
        gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, c.tag, &value);
        // The event takes the list and the push takes the event, so neither is released here.
        fail_unless (gst_harness_push_event (h, gst_event_new_tag (list)));
      } else {
        GST_OBJECT_LOCK (h->element);
        gst_tag_setter_add_tag_value (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
            c.tag, &value);
        GST_OBJECT_UNLOCK (h->element);
      }
      g_value_unset (&value);
      GstBuffer *buffer = frame (i++, false, true, 64);
      const Bytes direct = direct_payload (self, buffer);
      const guint64 hits = shortcut->hits (), patches = shortcut->location_patches ();
      fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
      GstBuffer *out = gst_harness_pull (h);
      const Bytes payload = app1_payload (buffer_bytes (out));
      gst_buffer_unref (out);
      const char *how = by_event ? "by event" : "by setter";
      fail_unless (payload == direct, "%s %s: not the direct bytes", c.name, how);
      // A second check that does not rest on the direct path: if both paths wrote the same wrong
      // value, the comparison above would pass and this one would not.
      ExifPtr exif = parse_exif (payload);
      fail_unless (c.reads (exif.get ()), "%s %s: libexif reads another value", c.name, how);
      // Hits are looked at first, because a patched block raises both counters and a repeated one
      // raises only the hits.
      const Made made = shortcut->hits () == hits ? kAnew
          : shortcut->location_patches () == patches ? kRepeated : kPatched;
      fail_unless (made == c.made, "%s %s: made %d, not %d", c.name, how, (int) made,
          (int) c.made);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

// GST_CHECK_MAIN below builds this function's name from its argument, so the two must be renamed
// together.
static Suite *
frame_shortcut_suite ()
{
  Suite *s = suite_create ("exifmux frame shortcut");
  // Check by default runs each test in a process of its own, so the TZ and the exposure values
  // that one test sets do not reach the next.
  TCase *tc = tcase_create ("stream");
  tcase_add_test (tc, test_repeats_only_what_may_be_repeated);
  tcase_add_test (tc, test_thumbnails_repeat_the_last_block);
  tcase_add_test (tc, test_unchanged_tags_take_few_quark_locks);
  tcase_add_test (tc, test_almost_equal_changes_are_written);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (frame_shortcut);
