/* The XMP packet: which frames get one and what it holds, read back with
 * GStreamer's own XMP reader (gst_tag_list_from_xmp_buffer) and, where it
 * is installed, exiftool's validator; the schemas an application picks
 * through GstTagXmpWriter; the packet following the tags frame by frame;
 * the segment's size limit; values the tag library cannot write; and
 * frames that carry a packet already. */
#include "test_util.h"

#include "frame_sources.h"

#include <gst/tag/tag.h>
#include <gst/tag/xmpwriter.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using test::Bytes;

namespace {

const char kXmpId[] = "http://ns.adobe.com/xap/1.0/";

bool
is_xmp (const test::Segment &s)
{
  return s.marker == 0xE1 && s.payload.size () >= sizeof kXmpId
      && memcmp (s.payload.data (), kXmpId, sizeof kXmpId) == 0;
}

bool
is_exif (const test::Segment &s)
{
  return s.marker == 0xE1 && s.payload.size () >= 6
      && memcmp (s.payload.data (), "Exif\0", 6) == 0;
}

/* The packets of the frame's XMP segments, in order. */
std::vector<Bytes>
xmp_packets (const Bytes &jpeg)
{
  std::vector<Bytes> out;
  for (const test::Segment &s : test::head_segments (jpeg))
    if (is_xmp (s))
      out.emplace_back (s.payload.begin () + sizeof kXmpId, s.payload.end ());
  return out;
}

/* The one packet of the frame, which must follow its EXIF segment unless
 * it is an old one left where it was. */
Bytes
the_packet (const char *name, const Bytes &jpeg, bool behind_exif = true)
{
  const std::vector<test::Segment> head = test::head_segments (jpeg);
  const std::vector<Bytes> packets = xmp_packets (jpeg);
  fail_unless (packets.size () == 1, "%s: %zu XMP packets", name, packets.size ());
  for (gsize i = 0; behind_exif && i + 1 < head.size (); i++)
    if (is_exif (head[i]))
      fail_unless (is_xmp (head[i + 1]), "%s: the XMP packet does not follow EXIF", name);
  return packets[0];
}

GstTagList *
read_packet (const Bytes &packet)
{
  g_autoptr (GstBuffer) b = gst_buffer_new_memdup (packet.data (), packet.size ());
  GstTagList *list = gst_tag_list_from_xmp_buffer (b);
  fail_unless (list != nullptr, "GStreamer cannot read the packet");
  return list;
}

GstTagList *
tags_from (const std::string &text)
{
  GstTagList *list = gst_tag_list_new_from_string (("taglist, " + text).c_str ());
  fail_unless (list != nullptr, "%s does not parse", text.c_str ());
  return list;
}

/* A small frame of jpegenc's. */
Bytes
encoded_frame ()
{
  GstHarness *h = gst_harness_new ("jpegenc");
  gst_harness_set_src_caps_str (h, "video/x-raw,format=I420,width=32,height=24,framerate=1/1");
  GstBuffer *raw = gst_harness_create_buffer (h, 32 * 24 * 3 / 2);
  gst_buffer_memset (raw, 0, 0x80, gst_buffer_get_size (raw));
  fail_unless_equals_int (gst_harness_push (h, raw), GST_FLOW_OK);
  GstBuffer *jpeg = gst_harness_pull (h);
  Bytes bytes = test::buffer_bytes (jpeg);
  gst_buffer_unref (jpeg);
  gst_harness_teardown (h);
  return bytes;
}

Bytes
push (GstHarness *h, const Bytes &in)
{
  fail_unless_equals_int (gst_harness_push (h, test::buffer_from (in)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  Bytes bytes = test::buffer_bytes (out);
  gst_buffer_unref (out);
  return bytes;
}

void
send_tags (GstHarness *h, GstTagList *tags)
{
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags)));
}

/* Whether the tag's values read back are the ones given: text exactly,
 * numbers as closely as XMP's fractions and minutes keep them. */
bool
same_values (const GstTagList *given, const GstTagList *back, const gchar *tag)
{
  const guint n = gst_tag_list_get_tag_size (given, tag);
  if (gst_tag_list_get_tag_size (back, tag) != n)
    return false;
  for (guint i = 0; i < n; i++) {
    const GValue *a = gst_tag_list_get_value_index (given, tag, i);
    const GValue *b = gst_tag_list_get_value_index (back, tag, i);
    if (G_VALUE_HOLDS_DOUBLE (a) && G_VALUE_HOLDS_DOUBLE (b)) {
      if (fabs (g_value_get_double (a) - g_value_get_double (b)) > 1e-4)
        return false;
    } else if (gst_value_compare (a, b) != GST_VALUE_EQUAL) {
      return false;
    }
  }
  return true;
}

std::string
exiftool_validate (const Bytes &jpeg)
{
  g_autofree gchar *dir = g_dir_make_tmp ("exifmux-xmp-XXXXXX", nullptr);
  g_autofree gchar *file = g_build_filename (dir, "frame.jpg", nullptr);
  fail_unless (g_file_set_contents (file, (const gchar *) jpeg.data (), jpeg.size (), nullptr));
  const char *argv[] = { g_getenv ("EXIFTOOL"), "-validate", "-warning", "-error", "-a",
    "-s3", file, nullptr };
  gchar *report = nullptr;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
      nullptr, nullptr, &report, nullptr, nullptr, nullptr));
  std::string said = g_strstrip (report);
  g_free (report);
  g_unlink (file);
  g_rmdir (dir);
  return said;
}

bool
have_exiftool ()
{
  const char *e = g_getenv ("EXIFTOOL");
  return e && *e;
}

/* The frame is the input with one EXIF segment behind APP0: the bytes of a
 * frame that gets no packet are today's. */
void
check_no_packet (const char *name, const Bytes &in, const Bytes &out)
{
  fail_unless (xmp_packets (out).empty (), "%s: an XMP packet", name);
  const std::vector<test::Segment> head = test::head_segments (out);
  fail_unless (head.size () > 2 && is_exif (head[1]), "%s: no EXIF segment", name);
  const gsize after = head[2].offset;
  const gsize app0_end = 20;
  fail_unless (Bytes (out.begin () + (long) after, out.end ())
      == Bytes (in.begin () + (long) app0_end, in.end ()), "%s: more than EXIF added", name);
}

struct DueCase {
  const char *name;
  const char *tags;
  gboolean valid_pos;
  bool packet;
  /* Tags the packet must not hold, though the list does. */
  std::vector<const char *> left_out;
};

}  // namespace

/* A packet for a value that no EXIF entry holds, with every tag that the
 * library maps; none where EXIF holds them all or nothing holds them. */
GST_START_TEST (test_which_frames_get_a_packet)
{
  const std::vector<DueCase> cases = {
    { "no tags", "", FALSE, false, {} },
    { "EXIF holds all", "artist=(string)Me, copyright=(string)\"(c) Me\", "
      "device-manufacturer=(string)Acme, device-model=(string)X1, "
      "application-name=(string)cam, description=(string)\"a frame\", "
      "geo-location-latitude=(double)48.5, geo-location-longitude=(double)2.25",
      TRUE, false, {} },
    { "nothing holds it", "genre=(string)Rock", FALSE, false, {} },
    { "keywords", "keywords={ (string)sea, (string)sun }, artist=(string)Me, "
      "device-manufacturer=(string)Acme, device-model=(string)X1", FALSE, true, {} },
    { "title", "title=(string)\"At the sea\", description=(string)\"a frame\"", FALSE, true,
      {} },
    { "rating", "user-rating=(uint)80", FALSE, true, {} },
    { "city", "geo-location-city=(string)Lyon", FALSE, true, {} },
    { "country", "geo-location-country=(string)France", FALSE, true, {} },
    { "sublocation", "geo-location-sublocation=(string)\"Vieux Lyon\"", FALSE, true, {} },
    { "position off", "title=(string)T, geo-location-latitude=(double)-33.5, "
      "geo-location-longitude=(double)151.25, geo-location-elevation=(double)-12.0",
      FALSE, true, { "geo-location-latitude", "geo-location-longitude",
        "geo-location-elevation" } },
    { "position on", "title=(string)T, geo-location-latitude=(double)-33.5, "
      "geo-location-longitude=(double)151.25, geo-location-elevation=(double)-12.0, "
      "copyright=(string)\"(c) Me\", capturing-exposure-compensation=(double)-1.0",
      TRUE, true, {} },
  };
  const Bytes frame = encoded_frame ();
  for (const DueCase &c : cases) {
    GstHarness *h = test::new_harness ();
    g_object_set (h->element, "geolocation-valid-pos", c.valid_pos, NULL);
    g_autoptr (GstTagList) tags = tags_from (c.tags);
    send_tags (h, gst_tag_list_copy (tags));
    const Bytes out = push (h, frame);
    gst_harness_teardown (h);
    if (!c.packet) {
      check_no_packet (c.name, frame, out);
      continue;
    }
    g_autoptr (GstTagList) back = read_packet (the_packet (c.name, out));
    for (gint i = 0; i < gst_tag_list_n_tags (tags); i++) {
      const gchar *tag = gst_tag_list_nth_tag_name (tags, i);
      bool out_on_purpose = false;
      for (const char *l : c.left_out)
        out_on_purpose = out_on_purpose || g_str_equal (l, tag);
      if (out_on_purpose)
        fail_unless (gst_tag_list_get_tag_size (back, tag) == 0, "%s: %s written", c.name, tag);
      else
        fail_unless (same_values (tags, back, tag), "%s: %s not read back as given", c.name,
            tag);
    }
    if (have_exiftool ())
      fail_unless (exiftool_validate (out) == "OK", "%s: exiftool says %s", c.name,
          exiftool_validate (out).c_str ());
  }
}
GST_END_TEST;

struct SchemaCase {
  std::vector<const char *> schemas;  /* none: as the element starts */
  const char *tags;
  bool packet;
  std::vector<const char *> held, not_held;
};

/* Schemas that the application adds mean a packet with those on every
 * frame that has a tag they carry; removing them all goes back to a
 * packet only where EXIF falls short. */
GST_START_TEST (test_application_chooses_schemas)
{
  const std::vector<SchemaCase> cases = {
    { {}, "artist=(string)Me", false, {}, {} },
    { { "dc" }, "artist=(string)Me, device-model=(string)X1", true, { "artist" },
      { "device-model" } },
    { { "dc", "tiff" }, "artist=(string)Me, device-model=(string)X1", true,
      { "artist", "device-model" }, {} },
    { { "photoshop" }, "artist=(string)Me", false, {}, {} },
    { { "photoshop" }, "artist=(string)Me, geo-location-city=(string)Lyon, "
      "keywords=(string)sea", true, { "geo-location-city" }, { "artist", "keywords" } },
  };
  const Bytes frame = encoded_frame ();
  for (gsize i = 0; i < cases.size (); i++) {
    const SchemaCase &c = cases[i];
    g_autofree gchar *name = g_strdup_printf ("case %zu", i);
    GstHarness *h = test::new_harness ();
    auto *writer = GST_TAG_XMP_WRITER (h->element);
    for (const char *s : c.schemas)
      gst_tag_xmp_writer_add_schema (writer, s);
    send_tags (h, tags_from (c.tags));
    const Bytes out = push (h, frame);
    if (!c.packet) {
      check_no_packet (name, frame, out);
    } else {
      g_autoptr (GstTagList) back = read_packet (the_packet (name, out));
      for (const char *t : c.held)
        fail_unless (gst_tag_list_get_tag_size (back, t) > 0, "%s: %s missing", name, t);
      for (const char *t : c.not_held)
        fail_unless (gst_tag_list_get_tag_size (back, t) == 0, "%s: %s written", name, t);
    }
    /* And back to no schemas chosen: a packet only where EXIF falls short. */
    gst_tag_xmp_writer_remove_all_schemas (writer);
    const Bytes again = push (h, frame);
    bool needs = false;
    g_autoptr (GstTagList) tags = tags_from (c.tags);
    needs = gst_tag_list_get_tag_size (tags, GST_TAG_KEYWORDS) > 0
        || gst_tag_list_get_tag_size (tags, GST_TAG_GEO_LOCATION_CITY) > 0;
    fail_unless (xmp_packets (again).size () == (needs ? 1u : 0u), "%s: after removing the "
        "schemas, %zu packets", name, xmp_packets (again).size ());
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* The packet repeats while nothing changes, and follows each change: a
 * new keyword, a new position patched into the repeated EXIF block, the
 * position flag, the schemas; and schemas chosen after positions were
 * patched while no packet was due. */
GST_START_TEST (test_packet_follows_changes)
{
  const Bytes frame = encoded_frame ();
  GstHarness *h = test::new_harness ();
  g_object_set (h->element, "geolocation-valid-pos", TRUE, NULL);
  gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
  send_tags (h, tags_from ("keywords=(string)sea, geo-location-latitude=(double)10.0, "
      "geo-location-longitude=(double)20.0"));
  const Bytes first = the_packet ("first", push (h, frame));
  fail_unless (the_packet ("again", push (h, frame)) == first, "packet changed on its own");

  for (double latitude : { 10.5, 11.0, -3.25 }) {
    g_autoptr (GstTagList) moved = gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, latitude,
        NULL);
    send_tags (h, gst_tag_list_copy (moved));
    g_autoptr (GstTagList) back = read_packet (the_packet ("moved", push (h, frame)));
    fail_unless (same_values (moved, back, GST_TAG_GEO_LOCATION_LATITUDE),
        "latitude %f not followed", latitude);
  }

  send_tags (h, tags_from ("keywords=(string)snow"));
  {
    g_autoptr (GstTagList) back = read_packet (the_packet ("keyword", push (h, frame)));
    g_autoptr (GstTagList) want = tags_from ("keywords=(string)snow");
    fail_unless (same_values (want, back, GST_TAG_KEYWORDS), "new keyword not followed");
  }

  g_object_set (h->element, "geolocation-valid-pos", FALSE, NULL);
  {
    g_autoptr (GstTagList) back = read_packet (the_packet ("flag", push (h, frame)));
    fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_GEO_LOCATION_LATITUDE) == 0,
        "position written with the flag off");
  }

  g_object_set (h->element, "geolocation-valid-pos", TRUE, NULL);
  gst_tag_xmp_writer_add_schema (GST_TAG_XMP_WRITER (h->element), "exif");
  {
    g_autoptr (GstTagList) back = read_packet (the_packet ("schemas", push (h, frame)));
    fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 0,
        "keywords written without their schema");
    fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_GEO_LOCATION_LATITUDE) == 1,
        "position not written with the flag on again");
  }
  gst_harness_teardown (h);

  /* Positions patched into repeated blocks while no packet was due: the
   * packet that the schemas then make holds the last one. */
  h = test::new_harness ();
  g_object_set (h->element, "geolocation-valid-pos", TRUE, NULL);
  gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
  send_tags (h, tags_from ("geo-location-latitude=(double)10.0, "
      "geo-location-longitude=(double)20.0"));
  fail_unless (xmp_packets (push (h, frame)).empty (), "a packet with EXIF holding all");
  for (double latitude : { 10.5, 11.0 }) {
    send_tags (h, gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, latitude, NULL));
    fail_unless (xmp_packets (push (h, frame)).empty (), "a packet for a new position");
  }
  gst_tag_xmp_writer_add_schema (GST_TAG_XMP_WRITER (h->element), "exif");
  {
    g_autoptr (GstTagList) back = read_packet (the_packet ("schemas later", push (h, frame)));
    g_autoptr (GstTagList) want = gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, 11.0, NULL);
    fail_unless (same_values (want, back, GST_TAG_GEO_LOCATION_LATITUDE),
        "the packet holds an older position");
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Values that GStreamer lets into a tag list only inside a list of
 * values (empty text, text that is no UTF-8) are the tag's as any other:
 * left out with a warning, as the library cannot write them or XML cannot
 * carry them, and, given first, no reason to take the tag for one that no
 * schema holds, so that a later value that no EXIF entry holds makes the
 * packet due. */
GST_START_TEST (test_values_let_in_by_a_list)
{
  struct Case {
    const char *name;
    const char *tag;
    const char *first;
    const char *later;
    bool written;
  };
  const std::vector<Case> cases = {
    { "title after empty text", GST_TAG_TITLE, "", "Holiday", true },
    { "not UTF-8", GST_TAG_APPLICATION_NAME, "\xff\xfe", nullptr, false },
    { "control character after empty text", GST_TAG_APPLICATION_NAME, "", "bell\x07",
      false },
  };
  const Bytes frame = encoded_frame ();
  for (const Case &c : cases) {
    test::DebugCapture debug (GST_LEVEL_WARNING);
    GstHarness *h = test::new_harness ();
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
    /* Keywords make a packet due whatever the tag's value. */
    const bool keywords = !c.written;
    for (const char *value : { c.first, c.later }) {
      if (!value)
        continue;
      GValue listed = G_VALUE_INIT, one = G_VALUE_INIT;
      g_value_init (&listed, GST_TYPE_LIST);
      g_value_init (&one, G_TYPE_STRING);
      g_value_set_static_string (&one, value);
      gst_value_list_append_and_take_value (&listed, &one);
      GstTagList *tags = gst_tag_list_new_empty ();
      gst_tag_list_add_value (tags, GST_TAG_MERGE_REPLACE, c.tag, &listed);
      g_value_unset (&listed);
      if (keywords)
        gst_tag_list_add (tags, GST_TAG_MERGE_APPEND, GST_TAG_KEYWORDS, "sea", NULL);
      send_tags (h, tags);
      const Bytes out = push (h, frame);
      if (!*value) {
        if (keywords)
          the_packet (c.name, out);
        else
          fail_unless (xmp_packets (out).empty (), "%s: a packet for empty text", c.name);
        continue;
      }
      const Bytes packet = the_packet (c.name, out);
      fail_unless (g_utf8_validate ((const gchar *) packet.data (), (gssize) packet.size (),
          nullptr), "%s: the packet is no UTF-8", c.name);
      g_autoptr (GstTagList) back = read_packet (packet);
      const gchar *read = nullptr;
      const bool found = gst_tag_list_peek_string_index (back, c.tag, 0, &read);
      fail_unless (found == c.written, "%s: %s", c.name, found ? read : "not written");
      if (found)
        fail_unless_equals_string (read, value);
    }
    const auto said = debug.find (GST_LEVEL_WARNING, { c.tag, "left out of the XMP packet" });
    fail_unless (said.size () == 1, "%s: said %zu times", c.name, said.size ());
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A tag given as an empty list counts as there, not as one missing: a
 * list of as many tags, one of them gone and an empty one new, is a change
 * that the packet follows. */
GST_START_TEST (test_empty_list_replaces_a_tag)
{
  const Bytes frame = encoded_frame ();
  GstHarness *h = test::new_harness ();
  g_autoptr (GstTagList) titled = tags_from ("keywords=(string)sea, title=(string)Harbour");
  g_autoptr (GstTagList) untitled = tags_from ("keywords=(string)sea");
  GValue none = G_VALUE_INIT;
  g_value_init (&none, GST_TYPE_LIST);
  gst_tag_list_add_value (untitled, GST_TAG_MERGE_REPLACE, GST_TAG_GEO_LOCATION_CITY, &none);
  g_value_unset (&none);
  fail_unless_equals_int (gst_tag_list_n_tags (untitled), gst_tag_list_n_tags (titled));
  for (const GstTagList *tags : { (const GstTagList *) titled, (const GstTagList *) untitled }) {
    GST_OBJECT_LOCK (h->element);
    gst_tag_setter_reset_tags (GST_TAG_SETTER (h->element));
    gst_tag_setter_merge_tags (GST_TAG_SETTER (h->element), tags, GST_TAG_MERGE_REPLACE_ALL);
    GST_OBJECT_UNLOCK (h->element);
    g_autoptr (GstTagList) back = read_packet (the_packet ("frame", push (h, frame)));
    fail_unless_equals_int (gst_tag_list_get_tag_size (back, GST_TAG_TITLE),
        gst_tag_list_get_tag_size (tags, GST_TAG_TITLE));
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

struct SizeCase {
  gsize keyword;  /* bytes of the large keyword */
  bool kept;
};

/* Tags too large for one segment: the padding goes first, then the
 * largest value, with one warning; the frame and the other values stay. */
GST_START_TEST (test_segment_size_limit)
{
  const std::vector<SizeCase> cases = {
    { 60000, true },   /* fits with the padding */
    { 64000, true },   /* fits without it */
    { 70000, false },  /* fits not at all */
  };
  const Bytes frame = encoded_frame ();
  for (const SizeCase &c : cases) {
    test::DebugCapture debug (GST_LEVEL_WARNING);
    GstHarness *h = test::new_harness ();
    const std::string large (c.keyword, 'k');
    send_tags (h, gst_tag_list_new (GST_TAG_KEYWORDS, large.c_str (), GST_TAG_KEYWORDS,
        "small", GST_TAG_TITLE, "kept", NULL));
    for (int i = 0; i < 2; i++) {
      const Bytes out = push (h, frame);
      g_autoptr (GstTagList) back = read_packet (the_packet ("size", out));
      const gchar *title = nullptr;
      fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_TITLE, 0, &title)
          && g_str_equal (title, "kept"), "%zu: title lost", c.keyword);
      fail_unless ((gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 2) == c.kept,
          "%zu: keywords %s", c.keyword, c.kept ? "lost" : "kept");
    }
    const auto said = debug.find (GST_LEVEL_WARNING, { "keywords", "XMP", "65533" });
    fail_unless_equals_int ((int) said.size (), c.kept ? 0 : 1);
    gst_harness_teardown (h);
  }

  /* One that fits only without the declaration of the rating's prefix,
   * which the element adds to the library's packet: the largest value
   * goes, and the packet stays. */
  const std::string probe_keyword (1000, 'k');
  g_autoptr (GstTagList) probe = gst_tag_list_new (GST_TAG_KEYWORDS, probe_keyword.c_str (),
      GST_TAG_KEYWORDS, "small", GST_TAG_TITLE, "kept", GST_TAG_USER_RATING, 50u, NULL);
  g_autoptr (GstBuffer) unpadded = gst_tag_list_to_xmp_buffer (probe, TRUE, nullptr);
  const std::string large (1000 + (65533 - 29 - 20) - gst_buffer_get_size (unpadded), 'k');
  test::DebugCapture debug (GST_LEVEL_WARNING);
  GstHarness *h = test::new_harness ();
  send_tags (h, gst_tag_list_new (GST_TAG_KEYWORDS, large.c_str (), GST_TAG_KEYWORDS, "small",
      GST_TAG_TITLE, "kept", GST_TAG_USER_RATING, 50u, NULL));
  g_autoptr (GstTagList) back = read_packet (the_packet ("prefix", push (h, frame)));
  gst_harness_teardown (h);
  fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_TITLE) == 1
      && gst_tag_list_get_tag_size (back, GST_TAG_USER_RATING) == 1, "prefix: values lost");
  fail_unless_equals_int ((int) gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS), 0);
  fail_unless_equals_int ((int) debug.find (GST_LEVEL_WARNING, { "keywords", "65533" }).size (),
      1);
}
GST_END_TEST;

/* Values the library cannot write are left out with one warning each,
 * never written as an empty property; the rest of the packet stays. */
GST_START_TEST (test_values_the_library_cannot_write)
{
  struct Case {
    const char *name;
    const char *tag;
    const char *text;  /* string tags */
    guint number;      /* the rating */
    guint second;      /* a second rating, in a list, when not 0 */
  };
  const std::vector<Case> cases = {
    { "control character", GST_TAG_TITLE, "bell\x07", 0, 0 },
    { "rating above 100", GST_TAG_USER_RATING, nullptr, 150, 0 },
    { "unknown orientation", GST_TAG_IMAGE_ORIENTATION, "rotate-45", 0, 0 },
    /* GStreamer merges no values of a tag that takes one. */
    { "two ratings", GST_TAG_USER_RATING, nullptr, 20, 40 },
  };
  const Bytes frame = encoded_frame ();
  for (const Case &c : cases) {
    test::DebugCapture debug (GST_LEVEL_WARNING);
    GstHarness *h = test::new_harness ();
    gst_tag_xmp_writer_add_all_schemas (GST_TAG_XMP_WRITER (h->element));
    GstTagList *tags = gst_tag_list_new (GST_TAG_KEYWORDS, "sea", NULL);
    GValue v = G_VALUE_INIT;
    if (c.text) {
      g_value_init (&v, G_TYPE_STRING);
      g_value_set_static_string (&v, c.text);
    } else if (!c.second) {
      g_value_init (&v, G_TYPE_UINT);
      g_value_set_uint (&v, c.number);
    } else {
      g_value_init (&v, GST_TYPE_LIST);
      for (guint rating : { c.number, c.second }) {
        GValue one = G_VALUE_INIT;
        g_value_init (&one, G_TYPE_UINT);
        g_value_set_uint (&one, rating);
        gst_value_list_append_and_take_value (&v, &one);
      }
    }
    gst_tag_list_add_value (tags, GST_TAG_MERGE_REPLACE, c.tag, &v);
    g_value_unset (&v);
    gst_tag_setter_merge_tags (GST_TAG_SETTER (h->element), tags, GST_TAG_MERGE_REPLACE);
    gst_tag_list_unref (tags);
    /* A moving position: the packet is made again, with what the last
     * one left out left out again. */
    g_object_set (h->element, "geolocation-valid-pos", TRUE, NULL);
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
    for (int i = 0; i < 3; i++) {
      g_autoptr (GstTagList) moved = gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE,
          10.0 + i, NULL);
      send_tags (h, gst_tag_list_copy (moved));
      const Bytes out = push (h, frame);
      const Bytes packet = the_packet (c.name, out);
      g_autoptr (GstTagList) back = read_packet (packet);
      fail_unless (same_values (moved, back, GST_TAG_GEO_LOCATION_LATITUDE),
          "%s: position not followed", c.name);
      fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 1, "%s: keywords lost",
          c.name);
      fail_unless (gst_tag_list_get_tag_size (back, c.tag) == 0, "%s: written", c.name);
      const std::string text (packet.begin (), packet.end ());
      fail_unless (text.find ("></") == std::string::npos, "%s: an empty property", c.name);
      if (have_exiftool ())
        fail_unless (exiftool_validate (out) == "OK", "%s: exiftool says %s", c.name,
            exiftool_validate (out).c_str ());
    }
    const auto said = debug.find (GST_LEVEL_WARNING, { c.tag, "left out of the XMP packet" });
    fail_unless ((int) said.size () == 1, "%s: said %zu times", c.name, said.size ());
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A frame dated by its reference timestamp has that date in its EXIF
 * block over the `datetime` tag's, and its packet gives no other; a frame
 * without one is dated by the tag in both. */
GST_START_TEST (test_capture_time_over_the_tag)
{
  const Bytes frame = encoded_frame ();
  GstHarness *h = test::new_harness ();
  send_tags (h, tags_from ("keywords=(string)sea, datetime=(datetime)2001-02-03T04:05:06Z"));
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  for (bool stamped : { true, false, true }) {
    const char *name = stamped ? "reference timestamp" : "no reference timestamp";
    GstBuffer *in = test::buffer_from (frame);
    if (stamped)
      gst_buffer_add_reference_timestamp_meta (in, utc, 1798761600ull * GST_SECOND,
          GST_CLOCK_TIME_NONE);
    fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const Bytes bytes = test::buffer_bytes (out);
    gst_buffer_unref (out);
    g_autoptr (GstTagList) back = read_packet (the_packet (name, bytes));
    fail_unless (gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 1, "%s: keywords lost",
        name);
    fail_unless ((gst_tag_list_get_tag_size (back, GST_TAG_DATE_TIME) == 0) == stamped,
        "%s: %s the tag's date", name, stamped ? "with" : "without");
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A frame meta's tags are the frame's: its packet holds them, over the
 * element's, and the next frame without a meta goes back to the
 * element's. */
GST_START_TEST (test_frame_meta_tags)
{
  const Bytes frame = encoded_frame ();
  GstHarness *h = test::new_harness ();
  send_tags (h, tags_from ("title=(string)T, keywords=(string)element"));
  const char *const metas[] = { "m, keywords=(string)sea", "m, keywords=(string)snow", nullptr };
  for (const char *meta : metas) {
    GstBuffer *in = test::buffer_from (frame);
    if (meta) {
      g_autoptr (GstStructure) values = gst_structure_new_from_string (meta);
      GstCustomMeta *m = gst_buffer_add_custom_meta (in, GST_EXIF_MUX_FRAME_META);
      fail_unless (m != nullptr);
      gst_structure_set_value (gst_custom_meta_get_structure (m), "keywords",
          gst_structure_get_value (values, "keywords"));
    }
    fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const Bytes bytes = test::buffer_bytes (out);
    gst_buffer_unref (out);
    g_autoptr (GstTagList) back = read_packet (the_packet (meta ? meta : "no meta", bytes));
    const gchar *k = nullptr, *t = nullptr;
    fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_KEYWORDS, 0, &k)
        && gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 1);
    fail_unless (g_str_equal (k, meta ? strchr (meta, ')') + 1 : "element"),
        "%s: keywords %s", meta ? meta : "no meta", k);
    fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_TITLE, 0, &t)
        && g_str_equal (t, "T"), "title lost");
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The INFO line for a tag without an EXIF entry stays for tags that XMP
 * does not hold either. */
GST_START_TEST (test_info_only_for_tags_nothing_holds)
{
  test::DebugCapture debug (GST_LEVEL_INFO);
  GstHarness *h = test::new_harness ();
  send_tags (h, tags_from ("keywords=(string)sea, genre=(string)Rock"));
  push (h, encoded_frame ());
  gst_harness_teardown (h);
  fail_unless_equals_int ((int) debug.find (GST_LEVEL_INFO,
      { "genre not written: no EXIF entry holds it" }).size (), 1);
  fail_unless_equals_int ((int) debug.find (GST_LEVEL_INFO, { "keywords not written" }).size (),
      0);
}
GST_END_TEST;

namespace {

/* An old packet as another program writes one: single quotes, a property
 * of its own that GStreamer's library does not know, an escaped "&" and
 * an escaped escape, which is text and stays as it is. */
enum class Damage { kNone, kUnclosed, kStructureAttribute, kFraction };

std::string
old_packet (Damage damage = Damage::kNone, const char *fraction = nullptr)
{
  std::string p = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      " <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'"
      " xmlns:xmp='http://ns.adobe.com/xap/1.0/'";
  if (damage == Damage::kStructureAttribute)
    p += " Iptc4xmpExt:LocationShown=\"x\"";
  if (damage == Damage::kFraction)
    p += " xmlns:exif='http://ns.adobe.com/exif/1.0/'";
  p += ">\n"
      "  <dc:title>Sun &amp; sea, &amp;amp;</dc:title>\n"
      "  <dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>\n"
      "  <photoshop:City>Oldtown";
  if (damage != Damage::kUnclosed)
    p += "</photoshop:City>";
  if (damage == Damage::kFraction)
    p += std::string ("\n  ") + fraction;
  p += "\n  <xmp:CreatorTool>Editor 1.0</xmp:CreatorTool>\n"
      " </rdf:Description>\n"
      "</rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end='w'?>";
  return p;
}

Bytes
xmp_segment (const std::string &packet)
{
  const gsize n = sizeof kXmpId + packet.size () + 2;
  std::string s = "\xFF\xE1";
  s += (char) (n >> 8);
  s += (char) (n & 0xFF);
  s.append (kXmpId, sizeof kXmpId);
  s += packet;
  return Bytes (s.begin (), s.end ());
}

Bytes
app2 ()
{
  /* An ICC profile's header, as in the EXIF re-tag cases. */
  return { 0xFF, 0xE2, 0x00, 0x12, 'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
    1, 1, 'a', 'b' };
}

/* `frame` (SOI, APP0 of 18 bytes, ...) with `segments` behind APP0. */
Bytes
with_segments (const Bytes &frame, const std::vector<Bytes> &segments)
{
  Bytes out (frame.begin (), frame.begin () + 20);
  for (const Bytes &s : segments)
    out.insert (out.end (), s.begin (), s.end ());
  out.insert (out.end (), frame.begin () + 20, frame.end ());
  return out;
}

/* The EXIF segment of a frame that exifmux tagged. */
Bytes
exif_segment_of (const Bytes &jpeg)
{
  for (const test::Segment &s : test::head_segments (jpeg))
    if (is_exif (s))
      return Bytes (jpeg.begin () + (long) s.offset,
          jpeg.begin () + (long) (s.offset + 4 + s.payload.size ()));
  fail ("no EXIF segment");
  return {};
}

std::vector<guint8>
markers (const Bytes &jpeg)
{
  std::vector<guint8> m;
  for (const test::Segment &s : test::head_segments (jpeg))
    m.push_back (is_xmp (s) ? 'X' : is_exif (s) ? 'E' : s.marker);
  return m;
}

struct RetagCase {
  const char *name;
  std::vector<Bytes> segments;  /* behind APP0, before the encoder's own */
  const char *tags;
  bool ours;        /* the element writes its own packet */
  std::vector<const char *> said;  /* words of each warning due, one each */
};

}  // namespace

/* Frames that carry a packet: one comes out, the old one as it was unless
 * the element writes its own, which then holds the old values GStreamer's
 * reader finds beneath the element's tags, and names what it cannot
 * carry over. A malformed old packet is dropped whole for the element's
 * own, or stays whole. */
GST_START_TEST (test_frames_with_a_packet)
{
  const Bytes frame = encoded_frame ();
  /* An EXIF block of exifmux's own, to stand for an old one. */
  GstHarness *tagger = test::new_harness ();
  const Bytes old_exif = exif_segment_of (push (tagger, frame));
  gst_harness_teardown (tagger);
  const Bytes good = xmp_segment (old_packet ());
  const Bytes bad = xmp_segment (old_packet (Damage::kUnclosed));
  /* One that GStreamer's XMP reader would abort the process on. */
  const Bytes fatal = xmp_segment (old_packet (Damage::kStructureAttribute));
  /* The same, its header run into the xmpmeta element: markup read
   * strictly hides the attribute inside the header, GStreamer's reader
   * still finds it. */
  std::string loose = old_packet (Damage::kStructureAttribute);
  loose.erase (loose.find ("'?>\n<x"), 7);
  const Bytes fatal_loose = xmp_segment (loose);
  /* Its header run in as well, and a double quote that does not close in
   * the first tag behind it: GStreamer's reader runs past its copy of the
   * tag, reading and writing. */
  std::string odd = old_packet ();
  odd.erase (odd.find ("'?>\n<x"), 7);
  odd.insert (odd.find ("'>\n <rdf:Description"), "' a=\"b");
  const Bytes odd_quote = xmp_segment (odd);
  /* Ones on which it fails a check of its own, fatal where criticals
   * are: fractions with a zero denominator as it reads them. */
  const Bytes zero = xmp_segment (old_packet (Damage::kFraction,
      "<exif:GPSAltitude>1/0</exif:GPSAltitude><exif:GPSAltitudeRef>0</exif:GPSAltitudeRef>"));
  const Bytes zero_point = xmp_segment (old_packet (Damage::kFraction,
      "<exif:GPSSpeed>1/0.5</exif:GPSSpeed><exif:GPSSpeedRef>K</exif:GPSSpeedRef>"));
  /* Padded with NULs behind its trailer, as some writers leave room. */
  const Bytes padded = xmp_segment (old_packet () + std::string (8, '\0'));
  /* Another packet, whose values a frame with two must not take. */
  std::string second = old_packet ();
  second.replace (second.find ("Oldtown"), 7, "Newtown");
  const Bytes other = xmp_segment (second);
  /* The part of a packet too large for one segment, of another name. */
  const std::string ext_id = "http://ns.adobe.com/xmp/extension/";
  Bytes extension = { 0xFF, 0xE1, 0, (guint8) (2 + ext_id.size () + 1 + 40) };
  extension.insert (extension.end (), ext_id.begin (), ext_id.end ());
  extension.push_back (0);
  extension.resize (extension.size () + 32, 'A');  /* the digest */
  extension.resize (extension.size () + 8, 0);     /* full length, offset */
  const char *exif_only = "artist=(string)Me";
  const char *keywords = "keywords=(string)new, artist=(string)Me";
  const std::vector<RetagCase> cases = {
    { "nothing due", { good }, exif_only, false, {} },
    { "nothing due, EXIF and APP2 first", { old_exif, app2 (), good }, exif_only, false,
      {} },
    { "ours", { good }, keywords, true, { "xmp:CreatorTool" } },
    { "ours, behind EXIF and APP2", { old_exif, app2 (), good }, keywords, true,
      { "xmp:CreatorTool" } },
    { "ours, in front of EXIF", { good, old_exif }, keywords, true, { "xmp:CreatorTool" } },
    { "malformed, nothing due", { bad }, exif_only, false, { "kept as it was" } },
    { "malformed, ours", { old_exif, bad }, keywords, true, { "malformed" } },
    { "malformed, ours, a structure attribute", { fatal }, keywords, true, { "malformed" } },
    { "malformed, ours, a structure attribute in the header", { fatal_loose }, keywords, true,
      { "malformed" } },
    { "malformed, ours, a double quote that does not close", { odd_quote }, keywords, true,
      { "malformed" } },
    { "malformed, nothing due, a zero denominator", { zero }, exif_only, false,
      { "kept as it was" } },
    { "malformed, ours, a zero denominator", { zero }, keywords, true, { "malformed" } },
    { "malformed, ours, a denominator of 0.5", { zero_point }, keywords, true, { "malformed" } },
    { "ours, padded", { padded }, keywords, true, { "xmp:CreatorTool" } },
    /* A frame keeps one packet: the first, or ours with its values. */
    { "nothing due, two packets", { good, other }, exif_only, false, { "the first one" } },
    { "nothing due, two packets apart", { other, old_exif, app2 (), good }, exif_only, false,
      { "the first one" } },
    { "ours, two packets", { good, other, old_exif }, keywords, true,
      { "xmp:CreatorTool", "the element's" } },
    { "ours, three packets apart", { good, old_exif, other, app2 (), other }, keywords, true,
      { "xmp:CreatorTool", "2 more XMP packets" } },
    { "malformed, nothing due, two packets", { bad, good }, exif_only, false,
      { "kept as it was", "the first one" } },
    /* An extended part is no packet of its own: it stays. */
    { "nothing due, an extended part", { good, extension }, exif_only, false, {} },
    { "ours, an extended part", { good, extension }, keywords, true, { "xmp:CreatorTool" } },
  };
  for (const RetagCase &c : cases) {
    test::DebugCapture debug (GST_LEVEL_WARNING);
    const Bytes in = with_segments (frame, c.segments);
    GstHarness *h = test::new_harness ();
    send_tags (h, tags_from (c.tags));
    const Bytes out = push (h, in);
    const Bytes out2 = push (h, in);
    gst_harness_teardown (h);
    fail_unless (out2 == out, "%s: second frame differs", c.name);
    const Bytes packet = the_packet (c.name, out, c.ours);
    const std::vector<Bytes> before = xmp_packets (in);

    /* Every other segment stays, in its order; ours sits behind EXIF. */
    std::vector<guint8> want = markers (in);
    if (std::find (want.begin (), want.end (), 'E') == want.end ())
      want.insert (want.begin () + 1, 'E');
    const auto first = std::find (want.begin (), want.end (), 'X');
    want.erase (std::remove (first + 1, want.end (), 'X'), want.end ());
    if (c.ours) {
      want.erase (std::find (want.begin (), want.end (), 'X'));
      want.insert (std::find (want.begin (), want.end (), 'E') + 1, 'X');
    }
    fail_unless (markers (out) == want, "%s: segments out of place", c.name);

    if (!c.ours) {
      fail_unless (packet == before[0], "%s: old packet changed", c.name);
    } else {
      g_autoptr (GstTagList) back = read_packet (packet);
      const gchar *s = nullptr;
      fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_KEYWORDS, 0, &s)
          && g_str_equal (s, "new") && gst_tag_list_get_tag_size (back, GST_TAG_KEYWORDS) == 1,
          "%s: the element's keywords do not win", c.name);
      fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_ARTIST, 0, &s), "%s: artist",
          c.name);
      const bool malformed = g_str_equal (c.said[0], "malformed");
      fail_unless ((gst_tag_list_get_tag_size (back, GST_TAG_TITLE) == 1) == !malformed,
          "%s: old title %s", c.name, malformed ? "half-parsed" : "lost");
      fail_unless ((gst_tag_list_get_tag_size (back, GST_TAG_GEO_LOCATION_CITY) == 1)
          == !malformed, "%s: old city %s", c.name, malformed ? "half-parsed" : "lost");
      const std::string text (packet.begin (), packet.end ());
      if (!malformed) {
        fail_unless (text.find ("<dc:title>Sun &amp; sea, &amp;amp;</dc:title>") != std::string::npos,
            "%s: the old title's text changed", c.name);
        fail_unless (gst_tag_list_peek_string_index (back, GST_TAG_GEO_LOCATION_CITY, 0, &s)
            && g_str_equal (s, "Oldtown"), "%s: the city is not the first packet's", c.name);
      }
    }
    const auto said = debug.find (GST_LEVEL_WARNING, { "XMP" });
    fail_unless (said.size () == c.said.size (), "%s: %zu XMP warnings%s%s", c.name,
        said.size (), said.empty () ? "" : ", the first: ", said.empty () ? "" : said[0].c_str ());
    for (const char *words : c.said)
      fail_unless (std::count_if (said.begin (), said.end (), [words] (const std::string &w) {
        return w.find (words) != std::string::npos;
      }) == 1, "%s: \"%s\" not said once", c.name, words);
    /* exiftool warns of the input's own faults: the malformed packet, an
     * extended part that no packet names. */
    if (have_exiftool () && !g_str_has_prefix (c.name, "malformed, nothing")
        && !g_str_has_suffix (c.name, "extended part"))
      fail_unless (exiftool_validate (out) == "OK", "%s: exiftool says %s", c.name,
          exiftool_validate (out).c_str ());
  }
}
GST_END_TEST;

namespace {

/* `bytes` in a buffer of a plain GStreamer pool, as an encoder's. */
GstBuffer *
pooled (GstBufferPool *pool, const Bytes &bytes)
{
  GstBuffer *b = nullptr;
  fail_unless_equals_int (gst_buffer_pool_acquire_buffer (pool, &b, nullptr), GST_FLOW_OK);
  fail_unless_equals_int ((int) gst_buffer_fill (b, 0, bytes.data (), bytes.size ()),
      (int) bytes.size ());
  gst_buffer_set_size (b, (gssize) bytes.size ());
  return b;
}

}  // namespace

/* A frame from an upstream pool, as the camera's encoder gives them, gets
 * the same bytes as one of its own, new packet or replaced one, and the
 * pooled buffer keeps its bytes for the pool. */
GST_START_TEST (test_pooled_frames)
{
  const Bytes frame = encoded_frame ();
  GstHarness *tagger = test::new_harness ();
  const Bytes old_exif = exif_segment_of (push (tagger, frame));
  gst_harness_teardown (tagger);
  const std::vector<Bytes> inputs = {
    frame,
    with_segments (frame, { old_exif, app2 (), xmp_segment (old_packet ()) }),
    with_segments (frame, { xmp_segment (old_packet ()), old_exif }),
    with_segments (frame, { xmp_segment (old_packet ()), old_exif, app2 (),
      xmp_segment (old_packet ()), xmp_segment (old_packet ()) }),
  };
  for (gsize i = 0; i < inputs.size (); i++) {
    const Bytes &in = inputs[i];
    GstBufferPool *pool = gst_buffer_pool_new ();
    GstStructure *config = gst_buffer_pool_get_config (pool);
    gst_buffer_pool_config_set_params (config, nullptr, (guint) in.size (), 2, 4);
    fail_unless (gst_buffer_pool_set_config (pool, config));
    fail_unless (gst_buffer_pool_set_active (pool, TRUE));

    GstHarness *h = test::new_harness ();
    send_tags (h, tags_from ("keywords=(string)new, artist=(string)Me"));
    const Bytes own = push (h, in);
    GstBuffer *b = pooled (pool, in);
    gst_buffer_ref (b);
    fail_unless_equals_int (gst_harness_push (h, b), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (test::buffer_bytes (out) == own, "input %zu: pooled frame differs", i);
    fail_unless (test::buffer_bytes (b) == in, "input %zu: pooled bytes changed", i);
    the_packet ("pooled", test::buffer_bytes (out));
    gst_buffer_unref (out);
    gst_buffer_unref (b);
    gst_harness_teardown (h);
    fail_unless (gst_buffer_pool_set_active (pool, FALSE));
    gst_object_unref (pool);
  }
}
GST_END_TEST;

static Suite *
xmp_packet_suite (void)
{
  Suite *s = suite_create ("xmp_packet");
  TCase *tc = tcase_create ("xmp");
  tcase_add_test (tc, test_which_frames_get_a_packet);
  tcase_add_test (tc, test_application_chooses_schemas);
  tcase_add_test (tc, test_packet_follows_changes);
  tcase_add_test (tc, test_values_let_in_by_a_list);
  tcase_add_test (tc, test_empty_list_replaces_a_tag);
  tcase_add_test (tc, test_segment_size_limit);
  tcase_add_test (tc, test_values_the_library_cannot_write);
  tcase_add_test (tc, test_capture_time_over_the_tag);
  tcase_add_test (tc, test_frame_meta_tags);
  tcase_add_test (tc, test_info_only_for_tags_nothing_holds);
  tcase_add_test (tc, test_frames_with_a_packet);
  tcase_add_test (tc, test_pooled_frames);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (xmp_packet);
