/* The EXIF content and the splice of each frame, read back with libexif. */
#include "test_util.h"

#include <gst/gst.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

using namespace test;

namespace {

// The two tag numbers are plain int, not ExifTag, so that they can stand beside the ints that
// ifd_tags () returns, in the sorted lists and in the loops over tags.
constexpr int kTimeZoneOffset = 0x882A;
constexpr int kSensitivityType = 0x8830;

// Borrowed: the harness owns the element, so the caller must not unref it nor use it after
// gst_harness_teardown ().
GstElement *
element (GstHarness *h)
{
  return h->element;
}

// GST_TAG_MERGE_REPLACE makes a second call for the same tag override the first value instead of
// adding to it. The setter copies the value, so the caller still owns and unsets its GValue.
void
set_tags (GstHarness *h, const gchar *tag, const GValue *value)
{
  gst_tag_setter_add_tag_value (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
      tag, value);
}

// Wraps the double in a GValue for set_tags (). The bits pass unchanged, which the tables below
// need for NaN, infinities and -0.0.
void
set_double_tag (GstHarness *h, const gchar *tag, gdouble v)
{
  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_DOUBLE);
  g_value_set_double (&value, v);
  set_tags (h, tag, &value);
  g_value_unset (&value);
}

// Attaches one reference timestamp in nanoseconds, without a duration. The meta holds its own
// reference to the caps, so the local one is dropped here. It may be called more than once on a
// buffer, as the caps test does to put a decoy before the timestamp under test.
void
add_utc_timestamp (GstBuffer *buffer, guint64 ns, const gchar *caps = "timestamp/x-utc")
{
  GstCaps *ref = gst_caps_from_string (caps);
  gst_buffer_add_reference_timestamp_meta (buffer, ref, ns, GST_CLOCK_TIME_NONE);
  gst_caps_unref (ref);
}

// Changes the zone of the whole process, not of one element, and it stays until the next call. A
// test that compares local dates must therefore set the zone itself first. tzset () makes the C
// library take up the new TZ at once.
void
set_zone (const char *tz)
{
  setenv ("TZ", tz, 1);
  tzset ();
}

// Takes the vector by value, so the caller's order stays. Comparing two sorted lists ignores the
// order of the entries in the IFD but still fails on a missing, extra or repeated tag.
std::vector<int>
sorted (std::vector<int> v)
{
  std::sort (v.begin (), v.end ());
  return v;
}

// Called by GStreamer when the watched object is freed. It writes through a pointer to the
// caller's bool, so that bool must outlive the weak reference.
void
note_gone (gpointer gone, GstMiniObject *)
{
  *static_cast<bool *> (gone) = true;
}

/* Ways an output's last reference goes elsewhere than where it was made:
 * a thread's function takes the reference. */
gpointer
drop_now (gpointer buffer)
{
  gst_buffer_unref (GST_BUFFER_CAST (buffer));
  return nullptr;
}

// GLib runs the destroy function for a thread's non-NULL value when that thread ends, so the
// buffer is released during thread teardown and not by the thread's own function.
GPrivate held_until_exit = G_PRIVATE_INIT ((GDestroyNotify) gst_buffer_unref);

gpointer
drop_at_thread_exit (gpointer buffer)
{
  // The reference moves into the thread's private slot; there is no unref here because the slot's
  // destroy function does it after the return.
  g_private_set (&held_until_exit, buffer);
  return nullptr;
}

}  // namespace

/* A bare frame carries libexif's mandatory entries, our fixed values and
 * SensitivityType, and nothing in GPS. */
GST_START_TEST (test_bare_frame)
{
  GstHarness *h = new_harness ();
  ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));

  // The expected tags come from libexif itself, not from a written list, so the test follows the
  // library in use. The data type has to be set before exif_data_fix (), which chooses the
  // mandatory entries by it.
  ExifPtr reference (exif_data_new ());
  exif_data_set_data_type (reference.get (), EXIF_DATA_TYPE_COMPRESSED);
  exif_data_fix (reference.get ());

  fail_unless (sorted (ifd_tags (exif.get (), EXIF_IFD_0))
      == sorted (ifd_tags (reference.get (), EXIF_IFD_0)));
  std::vector<int> exif_ifd = ifd_tags (reference.get (), EXIF_IFD_EXIF);
  // The one tag in the EXIF IFD that libexif does not add by itself. The lists are compared whole,
  // so a new fixed entry in the element needs a line here too.
  exif_ifd.push_back (kSensitivityType);
  fail_unless (sorted (ifd_tags (exif.get (), EXIF_IFD_EXIF)) == sorted (exif_ifd));
  fail_unless (ifd_tags (exif.get (), EXIF_IFD_GPS).empty ());

  // ExifVersion is four characters without a closing NUL, hence the UNDEFINED format and the plain
  // bytes instead of ascii ().
  Entry version = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION);
  fail_unless (version.data == (Bytes { '0', '2', '3', '2' }));
  fail_unless_equals_int (version.format, EXIF_FORMAT_UNDEFINED);
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_COLOR_SPACE).data == le16 (1));
  Entry sensitivity = entry (exif.get (), EXIF_IFD_EXIF, kSensitivityType);
  fail_unless_equals_int (sensitivity.format, EXIF_FORMAT_SHORT);
  fail_unless (sensitivity.data == le16 (0));
  // The le16 () comparisons above read the raw entry bytes, so they hold only for little-endian
  // (Intel) data.
  fail_unless_equals_int (exif_data_get_byte_order (exif.get ()), EXIF_BYTE_ORDER_INTEL);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The 1000-byte frame comes out as head, APP1, rest; Intel TIFF. */
GST_START_TEST (test_splice_layout)
{
  GstHarness *h = new_harness ();
  // The argument is the part after the head: 20 bytes of SOI and APP0 plus 980 make the 1000-byte
  // frame.
  const Bytes in = jpeg_bytes (980);
  fail_unless_equals_int (gst_harness_push (h, buffer_from (in)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes bytes = buffer_bytes (out);
  const Bytes payload = app1_payload (bytes);
  const gsize n = payload.size ();

  // The 4 is the APP1 marker (2 bytes) and its length field (2 bytes), which the payload size n
  // does not include.
  fail_unless_equals_int (bytes.size (), 1000 + n + 4);
  fail_unless (Bytes (bytes.begin (), bytes.begin () + 20) == Bytes (in.begin (), in.begin () + 20));
  // The payload starts with the EXIF signature "Exif" and two NULs, then the TIFF header: "II" for
  // little-endian and the number 42 as 2A 00.
  fail_unless (Bytes (payload.begin (), payload.begin () + 10)
      == (Bytes { 'E', 'x', 'i', 'f', 0, 0, 0x49, 0x49, 0x2A, 0x00 }));
  // The old bytes resume at 20 (head) + 4 (marker and length) + n in the output, and at 20 in the
  // input.
  fail_unless (Bytes (bytes.begin () + 24 + n, bytes.end ()) == Bytes (in.begin () + 20, in.end ()));
  /* One new block, head and segment, in front of the shrunken original. */
  fail_unless_equals_int (gst_buffer_n_memory (out), 2);
  // Peeking takes no reference, so the block is valid only until the unref below.
  fail_unless_equals_int (gst_buffer_peek_memory (out, 0)->size, 20 + 4 + n);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Where the segment goes for heads other than SOI + 16-byte APP0, and
 * buffers split across blocks: bytes are always in, segment, rest. */
GST_START_TEST (test_splice_offsets)
{
  // One input and where its APP1 segment is expected. The splits are byte positions at which
  // buffer_from () cuts the input into separate memory blocks; an empty list leaves it uncut.
  struct Case {
    const char *name;
    Bytes in;
    std::vector<gsize> splits;
    std::optional<gsize> offset;  /* none: passed on unchanged */
  };
  // An APP0 longer than the usual 16 bytes. Its length field 0x20 (32) counts itself but not the
  // marker, so the segment ends at 2 + 2 + 32 = 36, the offset expected below. Ten more bytes
  // follow, so there is something after the splice to compare.
  Bytes thumb = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x20 };
  thumb.resize (2 + 2 + 0x20 + 10, 0x11);
  // There is no APP0 here: an APP1 follows SOI directly. The new segment goes in front of it at
  // offset 2, and the old APP1 must come through untouched behind it.
  Bytes app1_first = { 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xD9 };
  // The length field promises 16 bytes, which would end the segment at 20, but the buffer stops
  // after 8. No splice point can be found, so the frame has to pass unchanged.
  Bytes cut_app0 = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F' };
  const Case cases[] = {
    { "standard head", jpeg_bytes (), {}, 20 },
    { "head over three blocks", jpeg_bytes (), { 3, 11 }, 20 },
    { "head ends at a block end", jpeg_bytes (), { 20 }, 20 },
    { "further blocks kept", jpeg_bytes (), { 400, 700 }, 20 },
    { "APP0 with thumbnail", thumb, {}, 36 },
    { "APP1 right after SOI", app1_first, {}, 2 },
    { "SOI alone", { 0xFF, 0xD8 }, {}, 2 },
    { "not a JPEG", { 'G', 'I', 'F', '8', '9', 'a' }, {}, std::nullopt },
    { "APP0 longer than the buffer", cut_app0, {}, std::nullopt },
    { "empty", {}, {}, std::nullopt },
  };
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    fail_unless_equals_int (gst_harness_push (h, buffer_from (c.in, c.splits)), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const Bytes bytes = buffer_bytes (out);
    gst_buffer_unref (out);
    // A frame that cannot be spliced still has to come out, with GST_FLOW_OK and the same bytes;
    // it is neither dropped nor an error.
    if (!c.offset) {
      fail_unless (bytes == c.in, "%s: changed", c.name);
    } else {
      const gsize at = *c.offset;
      // The size is tested first so that the two marker bytes may be read. For SOI alone, at is 2
      // and the output needs at least 4 bytes.
      fail_unless (bytes.size () > at + 1 && bytes[at] == 0xFF && bytes[at + 1] == 0xE1,
          "%s: no APP1 at %zu", c.name, at);
      // The expected output is the input cut at the offset with the output's own segment put
      // between the halves. The comparison thus proves that the surrounding bytes are kept and
      // nothing else was added; it says nothing of the segment's content, which is parsed
      // separately.
      const Bytes payload = app1_payload (bytes, at);
      Bytes expected (c.in.begin (), c.in.begin () + at);
      expected.insert (expected.end (), bytes.begin () + at, bytes.begin () + at + 4 + payload.size ());
      expected.insert (expected.end (), c.in.begin () + at, c.in.end ());
      fail_unless (bytes == expected, "%s: wrong splice", c.name);
      parse_exif (payload);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A first block shared with another holder is spliced on a private copy;
 * a full buffer is merged and still gives the same bytes. */
GST_START_TEST (test_splice_shared_and_full)
{
  GstHarness *h = new_harness ();
  const Bytes in = jpeg_bytes ();
  GstBuffer *buffer = buffer_from (in);
  GstBuffer *other = gst_buffer_new ();
  // gst_buffer_get_memory () returns a new reference and the append takes it over, so the same
  // block now sits in both buffers. A block with two holders may not be written in place.
  gst_buffer_append_memory (other, gst_buffer_get_memory (buffer, 0));
  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  // Had the element shrunk or overwritten the shared block itself, this second holder would see
  // it.
  fail_unless (buffer_bytes (other) == in);
  const Bytes bytes = buffer_bytes (out);
  const gsize n = app1_payload (bytes).size ();
  fail_unless (Bytes (bytes.begin () + 24 + n, bytes.end ()) == Bytes (in.begin () + 20, in.end ()));
  gst_buffer_unref (out);
  gst_buffer_unref (other);

  std::vector<gsize> splits;
  // One cut fewer than the block limit gives a buffer that is exactly full. With a limit of 16,
  // the cuts are 50, 100 and so on to 750, and no room is left for a further block in front.
  for (guint i = 1; i < gst_buffer_get_max_memory (); i++)
    splits.push_back (i * 50);
  fail_unless_equals_int (gst_harness_push (h, buffer_from (in, splits)), GST_FLOW_OK);
  out = gst_harness_pull (h);
  const Bytes merged = buffer_bytes (out);
  fail_unless (Bytes (merged.begin (), merged.begin () + 20) == Bytes (in.begin (), in.begin () + 20));
  // n is still the payload size of the first frame. The same element with unchanged settings must
  // write a segment of the same length, so the rest begins at the same place.
  fail_unless (Bytes (merged.begin () + 24 + n, merged.end ()) == Bytes (in.begin () + 20, in.end ()));
  gst_buffer_unref (out);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Outputs held downstream while later frames come: each keeps its own
 * bytes and its own front block (frames a second apart, so each block
 * differs in its date). */
GST_START_TEST (test_held_outputs_keep_their_bytes)
{
  // The dates below are written out for UTC, so the zone must be fixed before the first frame.
  set_zone ("UTC0");
  GstHarness *h = new_harness ();
  const Bytes in = jpeg_bytes ();
  // A pulled buffer and a copy of its bytes from that moment. Held has no destructor that drops
  // the reference, so the buffer has to be unreffed before its entry is erased.
  struct Held {
    GstBuffer *out;
    Bytes bytes;
  };
  std::vector<Held> held;
  for (guint64 i = 0; i < 12; i++) {
    GstBuffer *buffer = buffer_from (in);
    // Frame 0 is at 12:26:40 UTC and frame 11 at 12:26:51, so the seconds 40 + i in the date
    // string never run past 59.
    add_utc_timestamp (buffer, 1600000000000000000ull + i * GST_SECOND);
    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const GstMemory *front = gst_buffer_peek_memory (out, 0);
    // The earlier outputs are still alive, so an equal address would mean one block in two
    // buffers. The byte comparison finds a block that was rewritten after it was handed out.
    for (const Held &k : held) {
      fail_unless (gst_buffer_peek_memory (k.out, 0) != front, "frame %u", (guint) i);
      fail_unless (buffer_bytes (k.out) == k.bytes, "frame %u", (guint) i);
    }
    const Bytes bytes = buffer_bytes (out);
    g_autofree gchar *date = g_strdup_printf ("2020:09:13 12:26:%02u", (guint) (40 + i));
    fail_unless (entry (parse_exif (app1_payload (bytes)).get (), EXIF_IFD_0,
                     EXIF_TAG_DATE_TIME).data == ascii (date), "frame %u", (guint) i);
    held.push_back ({ out, bytes });
    /* The last three are held; every fourth frame all are let go. */
    if (held.size () > 3 || i % 4 == 3) {
      // Traced from the start: frames 0, 1 and 2 leave 1, 2 and 3 outputs held. Frame 3 makes it
      // 4, keep is 0 and all go, so frame 4 begins with none held. The element thus runs both with
      // earlier blocks in use and after they are released.
      const size_t keep = i % 4 == 3 ? 0 : 3;
      while (held.size () > keep) {
        gst_buffer_unref (held.front ().out);
        held.erase (held.begin ());
      }
    }
  }
  for (const Held &k : held) {
    fail_unless (buffer_bytes (k.out) == k.bytes);
    gst_buffer_unref (k.out);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* An output's front block is freed with the output's last reference,
 * wherever that goes: a weak reference on it fires, and the next frame's
 * block carries none of the old one's qdata. */
GST_START_TEST (test_dropped_output_frees_its_front)
{
  // The quark names the qdata slot. A pointer found in it on a later block can only have come from
  // this test.
  const GQuark mark = g_quark_from_static_string ("exifmux-test-old-frame");
  // The three places where the last unref can run. A thread function takes over the output's
  // reference; without one the test's own thread drops it.
  const struct {
    const char *where;
    GThreadFunc drop;  /* none: where it was made */
  } cases[] = {
    { "the thread that made it", nullptr },
    { "another thread", drop_now },
    { "a thread-exit destructor", drop_at_thread_exit },
  };
  GstHarness *h = new_harness ();
  for (const auto &c : cases) {
    fail_unless_equals_int (gst_harness_push (h, buffer_from (jpeg_bytes ())), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    // Borrowed on purpose: a reference of our own would keep the block alive and the weak
    // reference would not fire.
    auto *front = GST_MINI_OBJECT_CAST (gst_buffer_peek_memory (out, 0));
    bool gone = false;
    gst_mini_object_weak_ref (front, note_gone, &gone);
    // The value is a string literal and there is no destroy function, so the mark owns nothing and
    // cleans up nothing.
    gst_mini_object_set_qdata (front, mark, (gpointer) c.where, nullptr);
    // Joining makes the order certain: the thread has ended, its private data destructors
    // included, before the next frame is pushed.
    if (c.drop)
      g_thread_join (g_thread_new ("drop", c.drop, out));
    else
      gst_buffer_unref (out);

    fail_unless_equals_int (gst_harness_push (h, buffer_from (jpeg_bytes ())), GST_FLOW_OK);
    GstBuffer *next = gst_harness_pull (h);
    // A block handed out again instead of freed would still carry the mark. This is checked before
    // the weak reference, so such reuse is reported as what it is.
    fail_unless (!gst_mini_object_get_qdata (
                     GST_MINI_OBJECT_CAST (gst_buffer_peek_memory (next, 0)), mark),
        "dropped in %s: the next frame's block has the old frame's qdata", c.where);
    gst_buffer_unref (next);
    // Catches the other way to fail: an old block that is not reused but is still kept somewhere.
    fail_unless (gone, "dropped in %s: the front block lives on", c.where);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The capture time in the process's zone, with milliseconds and the
 * offset, both as whole hours and as photo software reads it. */
GST_START_TEST (test_capture_time_zones)
{
  // A zone and an instant, with the texts expected for them. hours is the signed TimeZoneOffset as
  // it is stored, in 16-bit two's complement: -3 is 65536 - 3 = 65533.
  struct Case {
    const char *tz;
    guint64 ns;
    const char *date;
    guint16 hours;
    const char *offset;
    const char *subsec;
  };
  constexpr guint64 kSeptember = 1600000000123456789ull;  /* 2020-09-13 12:26:40 UTC */
  constexpr guint64 kJanuary = 1580000000000000000ull;    /* 2020-01-26 00:53:20 UTC */
  // Rules the rows pin down: the whole hours are cut toward zero, so -03:30 gives -3 and +05:45
  // gives 5. Milliseconds are cut, not rounded: 999999 ns gives "000" and 7000000 ns gives "007".
  // In POSIX zone strings the sign is reversed, so IST-5:30 lies east of UTC. The 2040 row has
  // more seconds than a signed 32-bit time can hold.
  const Case cases[] = {
    { "UTC0", kSeptember, "2020:09:13 12:26:40", 0, "+00:00", "123" },
    { "UTC", kSeptember, "2020:09:13 12:26:40", 0, "+00:00", "123" },
    { "Asia/Kolkata", kSeptember, "2020:09:13 17:56:40", 5, "+05:30", "123" },
    { "IST-5:30", kSeptember, "2020:09:13 17:56:40", 5, "+05:30", "123" },
    { "Asia/Kathmandu", kSeptember, "2020:09:13 18:11:40", 5, "+05:45", "123" },
    { "America/St_Johns", kJanuary, "2020:01:25 21:23:20", 65533, "-03:30", "000" },
    { "America/St_Johns", kSeptember, "2020:09:13 09:56:40", 65534, "-02:30", "123" },
    { "NST3:30", kSeptember, "2020:09:13 08:56:40", 65533, "-03:30", "123" },
    { "Europe/Berlin", kJanuary, "2020:01:26 01:53:20", 1, "+01:00", "000" },
    { "Europe/Berlin", kSeptember, "2020:09:13 14:26:40", 2, "+02:00", "123" },
    { "CET-1CEST,M3.5.0,M10.5.0/3", 1600000000000000000ull, "2020:09:13 14:26:40", 2,
      "+02:00", "000" },
    { "America/Los_Angeles", kJanuary, "2020:01:25 16:53:20", 65528, "-08:00", "000" },
    { "Pacific/Kiritimati", kJanuary, "2020:01:26 14:53:20", 14, "+14:00", "000" },
    { "Australia/Brisbane", kSeptember, "2020:09:13 22:26:40", 10, "+10:00", "123" },
    { "UTC0", 1600000000007000000ull, "2020:09:13 12:26:40", 0, "+00:00", "007" },
    { "UTC0", 1600000000000999999ull, "2020:09:13 12:26:40", 0, "+00:00", "000" },
    { "UTC0", 1000000000100000000ull, "2001:09:09 01:46:40", 0, "+00:00", "100" },
    { "UTC0", 2208988800999000000ull, "2040:01:01 00:00:00", 0, "+00:00", "999" },
  };
  for (const Case &c : cases) {
    // The zone changes from row to row, so it is set before the element is made and the frame
    // pushed.
    set_zone (c.tz);
    GstHarness *h = new_harness ();
    GstBuffer *buffer = buffer_from (jpeg_bytes ());
    add_utc_timestamp (buffer, c.ns);
    ExifPtr exif = push_and_parse (h, buffer);
    for (auto [ifd, tag] : { std::pair { EXIF_IFD_0, EXIF_TAG_DATE_TIME },
             { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL },
             { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED } }) {
      Entry e = entry (exif.get (), ifd, tag);
      fail_unless (e.data == ascii (c.date), "%s: date in %s", c.tz, exif_tag_get_name (tag));
      // EXIF dates have a fixed form of 19 characters, and the count includes the NUL.
      fail_unless_equals_int (e.components, 20);
    }
    Entry zone = entry (exif.get (), EXIF_IFD_EXIF, kTimeZoneOffset);
    fail_unless_equals_int (zone.format, EXIF_FORMAT_SHORT);
    // SHORT carries no sign, so negative hours are compared as their two's complement bytes: 65528
    // for -8.
    fail_unless (zone.data == le16 (c.hours), "%s: TimeZoneOffset", c.tz);
    for (int tag : { EXIF_TAG_OFFSET_TIME, EXIF_TAG_OFFSET_TIME_ORIGINAL,
             EXIF_TAG_OFFSET_TIME_DIGITIZED }) {
      Entry e = entry (exif.get (), EXIF_IFD_EXIF, tag);
      fail_unless_equals_int (e.format, EXIF_FORMAT_ASCII);
      fail_unless (e.data == ascii (c.offset), "%s: %s is '%.*s'", c.tz,
          exif_tag_get_name ((ExifTag) tag), (int) e.data.size (), (const char *) e.data.data ());
    }
    for (int tag : { EXIF_TAG_SUB_SEC_TIME, EXIF_TAG_SUB_SEC_TIME_ORIGINAL,
             EXIF_TAG_SUB_SEC_TIME_DIGITIZED }) {
      Entry e = entry (exif.get (), EXIF_IFD_EXIF, tag);
      fail_unless (e.data == ascii (c.subsec), "%s: %s", c.tz, exif_tag_get_name ((ExifTag) tag));
      // Three digits and the NUL.
      fail_unless_equals_int (e.components, 4);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* Frames of one second in one stream, the zone changed between them:
 * each frame's local date follows the zone, and the UTC date stays. */
GST_START_TEST (test_zone_changed_within_a_second)
{
  // Returning to UTC0 after Kolkata, and St_Johns twice in a row, covers both a changed and an
  // unchanged zone between two frames.
  const struct {
    const char *tz;
    const char *date;
    const char *offset;
  } frames[] = {
    { "UTC0", "2020:09:13 12:26:40", "+00:00" },
    { "Asia/Kolkata", "2020:09:13 17:56:40", "+05:30" },
    { "UTC0", "2020:09:13 12:26:40", "+00:00" },
    { "America/St_Johns", "2020:09:13 09:56:40", "-02:30" },
    { "America/St_Johns", "2020:09:13 09:56:40", "-02:30" },
    { "Pacific/Kiritimati", "2020:09:14 02:26:40", "+14:00" },
  };
  // One element for the whole sequence, unlike the table above: a date it kept from an earlier
  // frame of the same second would show here as the old zone's time.
  GstHarness *h = new_harness ();
  // The GPS date checked below is written only together with a position, so the flag and the
  // coordinates are needed although they are not tested here.
  g_object_set (element (h), "geolocation-valid-pos", TRUE, NULL);
  GST_OBJECT_LOCK (element (h));
  set_double_tag (h, GST_TAG_GEO_LOCATION_LATITUDE, 48.85);
  set_double_tag (h, GST_TAG_GEO_LOCATION_LONGITUDE, 2.29);
  GST_OBJECT_UNLOCK (element (h));
  guint64 ns = 1600000000100000000ull;  /* 2020-09-13 12:26:40.100 UTC */
  for (const auto &f : frames) {
    set_zone (f.tz);
    GstBuffer *buffer = buffer_from (jpeg_bytes ());
    add_utc_timestamp (buffer, ns);
    // Steps of 100 ms take the six frames from .100 to .600, so the UTC second stays 1600000000
    // and only the zone can change the local date.
    ns += 100000000;
    ExifPtr exif = push_and_parse (h, buffer);
    for (auto [ifd, tag] : { std::pair { EXIF_IFD_0, EXIF_TAG_DATE_TIME },
             { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL } })
      fail_unless (entry (exif.get (), ifd, tag).data == ascii (f.date), "%s: %s", f.tz,
          exif_tag_get_name (tag));
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL).data
        == ascii (f.offset), "%s: offset", f.tz);
    // Kiritimati shows the difference: its local date is already the 14th, while the GPS date
    // stays on the 13th.
    fail_unless (entry (exif.get (), EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_DATE_STAMP).data
        == ascii ("2020:09:13"), "%s: GPS date", f.tz);
  }
  gst_harness_teardown (h);
  // The zone outlives the harness, so the last frame's one is not left set.
  set_zone ("UTC0");
}
GST_END_TEST;

/* Only a reference timestamp whose caps are "timestamp/x-utc" counts. */
GST_START_TEST (test_other_reference_timestamp_ignored)
{
  set_zone ("UTC0");
  GstHarness *h = new_harness ();
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  add_utc_timestamp (buffer, 1600000000000000000ull, "timestamp/x-ntp");
  ExifPtr exif = push_and_parse (h, buffer);
  // Without a capture time the date, the zone and the sub-second entries are all left out; no
  // default is written in their place.
  fail_if (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_DATE_TIME).present);
  for (int tag : { kTimeZoneOffset, (int) EXIF_TAG_OFFSET_TIME_ORIGINAL,
           (int) EXIF_TAG_SUB_SEC_TIME })
    fail_if (entry (exif.get (), EXIF_IFD_EXIF, tag).present);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Which reference timestamp dates the frame, for caps of every kind: the
 * one gst_buffer_get_reference_timestamp_meta finds for "timestamp/x-utc"
 * (a subset test), and no other. A decoy with another time comes first. */
GST_START_TEST (test_reference_timestamp_caps)
{
  set_zone ("UTC0");
  // Caps with extra fields, with memory features, with several structures, with a name that merely
  // starts the same, and the two special caps ANY and EMPTY.
  const gchar *cases[] = { "timestamp/x-utc", "timestamp/x-utc, clock=(string)gps",
    "timestamp/x-utc(memory:DMABuf)", "timestamp/x-utc(ANY)",
    "timestamp/x-utc(memory:SystemMemory)", "timestamp/x-utc; timestamp/x-utc, a=(int)1",
    "timestamp/x-utc; timestamp/x-ntp", "timestamp/x-ntp", "timestamp/x-utcx", "ANY",
    "EMPTY" };
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  for (const gchar *caps : cases) {
    GstHarness *h = new_harness ();
    GstBuffer *buffer = buffer_from (jpeg_bytes ());
    add_utc_timestamp (buffer, 1500000000000000000ull, "timestamp/x-ntp");
    add_utc_timestamp (buffer, 1600000000000000000ull, caps);
    // GStreamer's own lookup decides what is expected, so the table needs no answers. It has to be
    // asked before the push, which gives the buffer away; meta belongs to the buffer and is not
    // read after that.
    GstReferenceTimestampMeta *meta = gst_buffer_get_reference_timestamp_meta (buffer, utc);
    const bool dated = meta != nullptr;
    // When a meta is found it must be the second one, otherwise the decoy from 2017 would decide
    // the expected result.
    fail_unless (!dated || meta->timestamp == 1600000000000000000ull, "%s", caps);
    ExifPtr exif = push_and_parse (h, buffer);
    Entry e = entry (exif.get (), EXIF_IFD_0, EXIF_TAG_DATE_TIME);
    fail_unless (e.present == dated, "%s: dated %d", caps, dated);
    fail_unless (!dated || e.data == ascii ("2020:09:13 12:26:40"), "%s: date", caps);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* Text and number tags: where they land and how they are encoded. */
GST_START_TEST (test_tag_entries)
{
  GstHarness *h = new_harness ();
  // The title tag has no EXIF entry among the cases; it is set to show that an unmapped tag does
  // no harm to the others.
  gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, "abc", GST_TAG_DEVICE_MODEL, "abc",
      GST_TAG_APPLICATION_NAME, "fw 1.2", "exif-mux-serial", "SN-0042",
      "exif-mux-exposure-mode", 1u, GST_TAG_TITLE, "not mapped", NULL);
  ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));

  struct Case {
    ExifIfd ifd;
    int tag;
    ExifFormat format;
    Bytes data;
  };
  const Case cases[] = {
    { EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, { 0x61, 0x62, 0x63, 0x00 } },
    { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, { 0x61, 0x62, 0x63, 0x00 } },
    { EXIF_IFD_0, EXIF_TAG_SOFTWARE, EXIF_FORMAT_ASCII, ascii ("fw 1.2") },
    { EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER, EXIF_FORMAT_ASCII, ascii ("SN-0042") },
    { EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE, EXIF_FORMAT_SHORT, { 0x01, 0x00 } },
  };
  for (const Case &c : cases) {
    Entry e = entry (exif.get (), c.ifd, c.tag);
    fail_unless (e.present, "%s missing", exif_tag_get_name ((ExifTag) c.tag));
    fail_unless_equals_int (e.format, c.format);
    fail_unless (e.data == c.data, "%s bytes", exif_tag_get_name ((ExifTag) c.tag));
    // ASCII entries count bytes with the NUL, so "abc" has 4 components; the SHORT entry counts
    // one value of two bytes.
    fail_unless_equals_int (e.components, c.format == EXIF_FORMAT_ASCII ? c.data.size () : 1);
  }
  // The serial number belongs to the EXIF IFD; a copy in IFD 0 would be misplaced.
  fail_if (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_BODY_SERIAL_NUMBER).present);
  fail_unless (ifd_tags (exif.get (), EXIF_IFD_GPS).empty ());

  /* Only the low 16 bits of the exposure mode. */
  gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
      "exif-mux-exposure-mode", 65537u, NULL);
  exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
  // 65537 is 0x10001, so the low half is 1. Assigning the new ExifPtr has already freed the first
  // frame's data.
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE).data == le16 (1));
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Heading: GPSImgDirection from the table and GPSDestBearing from the frame
 * path, both in tenths, 359.95 and up wrapping to 0.0; out-of-range values
 * and NaN write nothing, with one WARNING line for the two entries, while
 * GPSVersionID follows the flag all the same. */
GST_START_TEST (test_direction_table)
{
  // tenths is the numerator over 10; no value means that neither direction may be written.
  struct Case {
    gdouble degrees;
    std::optional<guint32> tenths;
  };
  // The value is rounded to the nearest tenth first and wrapped afterwards: 12.34 gives 123, 12.35
  // gives 124, and 359.95 rounds to 3600, which becomes 0. The range is tested on the unrounded
  // value, so 360.0 itself is refused while 359.9999999 is taken. -0.0 counts as 0.
  const Case cases[] = {
    { 0.0, 0 }, { -0.0, 0 }, { 12.34, 123 }, { 12.35, 124 }, { 90.0, 900 },
    { 359.94, 3599 }, { 359.95, 0 }, { 359.99, 0 }, { 359.9999999, 0 },
    { 360.0, std::nullopt },
    { -0.01, std::nullopt }, { INFINITY, std::nullopt }, { -INFINITY, std::nullopt },
    /* No value: a receiver without a fix. */
    { NAN, std::nullopt }, { -NAN, std::nullopt },
  };
  for (const Case &c : cases) {
    // A new capture for each row, made before the element, so the counts below belong to this row
    // alone.
    DebugCapture debug (GST_LEVEL_WARNING);
    GstHarness *h = new_harness ();
    g_object_set (element (h), "geolocation-valid-heading", TRUE, NULL);
    set_double_tag (h, GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, c.degrees);
    ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
    // Built with the same %g as the message is expected to use, so NaN and the infinities need no
    // spelling of their own here.
    g_autofree gchar *said = g_strdup_printf (GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION
        " left out: %g is out of range (0 up to 360)", c.degrees);
    fail_unless_equals_int (debug.find (GST_LEVEL_WARNING, { said }).size (), c.tenths ? 0 : 1);
    // The line above counts the expected message, this one every WARNING. Together they rule out a
    // second, different warning, and any warning at all for a value in range.
    fail_unless_equals_int (debug.find (GST_LEVEL_WARNING).size (), c.tenths ? 0 : 1);
    for (int tag : { EXIF_TAG_GPS_IMG_DIRECTION, EXIF_TAG_GPS_DEST_BEARING }) {
      Entry e = entry (exif.get (), EXIF_IFD_GPS, tag);
      if (!c.tenths) {
        fail_if (e.present, "%g: unexpected entry", c.degrees);
        continue;
      }
      fail_unless (e.present, "%g: no entry", c.degrees);
      fail_unless_equals_int (e.format, EXIF_FORMAT_RATIONAL);
      fail_unless (e.data == rationals ({ { *c.tenths, 10 } }), "%g: value", c.degrees);
    }
    /* Each reference with its direction, and only then. */
    for (int tag : { EXIF_TAG_GPS_IMG_DIRECTION_REF, EXIF_TAG_GPS_DEST_BEARING_REF }) {
      Entry ref = entry (exif.get (), EXIF_IFD_GPS, tag);
      fail_unless (ref.present == c.tenths.has_value (), "%g: %s", c.degrees,
          exif_tag_get_name_in_ifd ((ExifTag) tag, EXIF_IFD_GPS));
      if (ref.present)
        fail_unless (ref.data == ascii ("T") && ref.format == EXIF_FORMAT_ASCII);
    }
    // The version is expected in the refused rows too, because it depends on the flag and not on
    // the value.
    fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID).data
        == (Bytes { 2, 3, 0, 0 }));
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* GStreamer's orientation names become the EXIF Orientation codes; any
 * other string writes nothing. */
GST_START_TEST (test_orientation_table)
{
  // The names must match exactly: another case, a trailing space or the EXIF number as text gives
  // no entry.
  const struct {
    const char *tag;
    guint16 code;  /* 0: no entry */
  } cases[] = {
    { "rotate-0", 1 }, { "flip-rotate-0", 2 }, { "rotate-180", 3 },
    { "flip-rotate-180", 4 }, { "flip-rotate-270", 5 }, { "rotate-90", 6 },
    { "flip-rotate-90", 7 }, { "rotate-270", 8 },
    { "rotate-45", 0 }, { "ROTATE-90", 0 }, { "rotate-90 ", 0 }, { "", 0 }, { "6", 0 },
  };
  for (const auto &c : cases) {
    GstHarness *h = new_harness ();
    gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
        GST_TAG_IMAGE_ORIENTATION, c.tag, NULL);
    ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
    Entry e = entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ORIENTATION);
    // An unknown name leaves the entry out; it does not fall back to code 1, which would claim
    // that the picture is upright.
    fail_unless (e.present == (c.code != 0), "'%s': entry", c.tag);
    if (e.present) {
      fail_unless_equals_int (e.format, EXIF_FORMAT_SHORT);
      fail_unless (e.data == le16 (c.code), "'%s': code", c.tag);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* Latitude and longitude in degrees, minutes and thousandths of seconds;
 * one WARNING line for a value out of range, NaN included. */
GST_START_TEST (test_coordinate_table)
{
  // The sign of the value goes into ref and dms holds the magnitude. ref is 0 in rows without dms
  // and is not read there.
  struct Case {
    const gchar *tag;
    gdouble value;
    std::optional<std::array<guint32, 3>> dms;  /* degrees, minutes, seconds x1000 */
    char ref;
  };
  const gchar *lat = GST_TAG_GEO_LOCATION_LATITUDE;
  const gchar *lon = GST_TAG_GEO_LOCATION_LONGITUDE;
  // Worked row: 33.8688 has 0.8688 * 60 = 52.128 minutes, and 0.128 * 60 = 7.68 seconds, stored as
  // 7680. Rounding to thousandths decides the carry: 10.9999999 ends in 59.99964 s, rounds to
  // 60000 and becomes 11 0 0, while 7.9999998 ends in 59.99928 s and stays 59999. A tiny negative
  // value keeps S although its numbers are all 0, but -0.0 counts as N or E.
  const Case cases[] = {
    { lat, 51.5, { { 51, 30, 0 } }, 'N' },
    { lat, -33.8688, { { 33, 52, 7680 } }, 'S' },
    { lon, -122.4194, { { 122, 25, 9840 } }, 'W' },
    { lon, 151.2093, { { 151, 12, 33480 } }, 'E' },
    { lat, 12.3456789, { { 12, 20, 44444 } }, 'N' },
    { lat, 0.0002777, { { 0, 0, 1000 } }, 'N' },
    { lat, 0.3833333333333333, { { 0, 23, 0 } }, 'N' },
    /* Seconds that round up to 60 carry into the minutes and degrees. */
    { lat, 10.9999999, { { 11, 0, 0 } }, 'N' },
    { lat, 45.9999999, { { 46, 0, 0 } }, 'N' },
    { lat, -45.9999999, { { 46, 0, 0 } }, 'S' },
    { lat, 10.4999999, { { 10, 30, 0 } }, 'N' },
    { lat, 89.9999999, { { 90, 0, 0 } }, 'N' },
    { lon, 179.9999999, { { 180, 0, 0 } }, 'E' },
    { lon, -7.9999998, { { 7, 59, 59999 } }, 'W' },
    { lat, 90.0, { { 90, 0, 0 } }, 'N' },
    { lat, -90.0, { { 90, 0, 0 } }, 'S' },
    { lat, 90.0000001, std::nullopt, 0 },
    { lon, 180.0, { { 180, 0, 0 } }, 'E' },
    { lon, -180.0, { { 180, 0, 0 } }, 'W' },
    { lon, -180.0000001, std::nullopt, 0 },
    { lat, -0.0, { { 0, 0, 0 } }, 'N' },
    { lon, -0.0, { { 0, 0, 0 } }, 'E' },
    { lat, -0.000000001, { { 0, 0, 0 } }, 'S' },
    /* No value: a receiver without a fix, not 0 degrees. */
    { lat, NAN, std::nullopt, 0 },
    { lon, NAN, std::nullopt, 0 },
    { lat, -NAN, std::nullopt, 0 },
    { lon, -NAN, std::nullopt, 0 },
    { lat, INFINITY, std::nullopt, 0 },
    { lat, -INFINITY, std::nullopt, 0 },
    { lon, INFINITY, std::nullopt, 0 },
    { lon, -INFINITY, std::nullopt, 0 },
  };
  for (const Case &c : cases) {
    // Compares pointers, not text. That works because the rows use the two variables lat and lon
    // themselves.
    const bool is_lat = c.tag == lat;
    const int coord_tag = is_lat ? EXIF_TAG_GPS_LATITUDE : EXIF_TAG_GPS_LONGITUDE;
    const int ref_tag = is_lat ? EXIF_TAG_GPS_LATITUDE_REF : EXIF_TAG_GPS_LONGITUDE_REF;
    const int other_tag = is_lat ? EXIF_TAG_GPS_LONGITUDE : EXIF_TAG_GPS_LATITUDE;
    DebugCapture debug (GST_LEVEL_WARNING);
    GstHarness *h = new_harness ();
    g_object_set (element (h), "geolocation-valid-pos", TRUE, NULL);
    set_double_tag (h, c.tag, c.value);
    ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
    g_autofree gchar *said = g_strdup_printf ("%s left out: %g is out of range (%s)", c.tag,
        c.value, is_lat ? "-90 to 90" : "-180 to 180");
    fail_unless_equals_int (debug.find (GST_LEVEL_WARNING, { said }).size (), c.dms ? 0 : 1);
    fail_unless_equals_int (debug.find (GST_LEVEL_WARNING).size (), c.dms ? 0 : 1);
    Entry coord = entry (exif.get (), EXIF_IFD_GPS, coord_tag);
    Entry ref = entry (exif.get (), EXIF_IFD_GPS, ref_tag);
    // One coordinate is written without the other: a row sets a single tag and must not bring in
    // the missing half.
    fail_if (entry (exif.get (), EXIF_IFD_GPS, other_tag).present);
    fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_VERSION_ID).data
        == (Bytes { 2, 3, 0, 0 }), "%s %g: GPSVersionID", c.tag, c.value);
    if (!c.dms) {
      fail_if (coord.present || ref.present, "%s %g: unexpected entries", c.tag, c.value);
    } else {
      const auto &d = *c.dms;
      fail_unless_equals_int (coord.format, EXIF_FORMAT_RATIONAL);
      fail_unless_equals_int (coord.components, 3);
      // Degrees and minutes are whole numbers over 1; the fraction is kept in the seconds alone,
      // over 1000.
      fail_unless (coord.data == rationals ({ { d[0], 1 }, { d[1], 1 }, { d[2], 1000 } }),
          "%s %.10g: coordinate", c.tag, c.value);
      fail_unless_equals_int (ref.format, EXIF_FORMAT_ASCII);
      fail_unless (ref.data == (Bytes { (guint8) c.ref, 0 }), "%s %g: ref", c.tag, c.value);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* The geolocation properties gate every GPS entry; GPSVersionID follows
 * either flag even without tags. */
GST_START_TEST (test_geolocation_flags)
{
  // The two flags and what they allow. position and direction matter only in the pass with tags;
  // version holds for both passes.
  struct Case {
    gboolean pos, heading;
    bool version, position, direction;
  };
  const Case cases[] = {
    { FALSE, FALSE, false, false, false },
    { TRUE, FALSE, true, true, false },
    { FALSE, TRUE, true, false, true },
    { TRUE, TRUE, true, true, true },
  };
  // The second pass sets the flags on an element without any tags, where at most the version entry
  // may remain.
  for (bool with_tags : { true, false }) {
    for (const Case &c : cases) {
      GstHarness *h = new_harness ();
      g_object_set (element (h), "geolocation-valid-pos", c.pos,
          "geolocation-valid-heading", c.heading, NULL);
      if (with_tags)
        gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
            GST_TAG_GEO_LOCATION_LATITUDE, 51.5, GST_TAG_GEO_LOCATION_LONGITUDE, -0.1,
            GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 90.0, NULL);
      ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
      // The whole GPS IFD is compared, so an entry that slips past its flag fails as surely as a
      // missing one. No GPS time is expected, since these frames have no capture time.
      std::vector<int> expected;
      if (c.version)
        expected.push_back (EXIF_TAG_GPS_VERSION_ID);
      if (with_tags && c.position)
        expected.insert (expected.end (), { EXIF_TAG_GPS_LATITUDE_REF,
            EXIF_TAG_GPS_LATITUDE, EXIF_TAG_GPS_LONGITUDE_REF, EXIF_TAG_GPS_LONGITUDE });
      if (with_tags && c.direction)
        expected.insert (expected.end (), { EXIF_TAG_GPS_IMG_DIRECTION_REF,
            EXIF_TAG_GPS_IMG_DIRECTION, EXIF_TAG_GPS_DEST_BEARING_REF,
            EXIF_TAG_GPS_DEST_BEARING });
      fail_unless (sorted (ifd_tags (exif.get (), EXIF_IFD_GPS)) == sorted (expected),
          "pos %d heading %d tags %d", c.pos, c.heading, with_tags);
      gst_harness_teardown (h);
    }
  }
}
GST_END_TEST;

/* GPSDateStamp and GPSTimeStamp, the capture instant in UTC, go with a
 * written position and a capture time only: from the meta, from the
 * clock, or from a `datetime` tag, whose zone is taken out. */
GST_START_TEST (test_gps_time_table)
{
  // Rows without a GPS time end at the nullptr date; the three numbers left out are then 0 and are
  // not read. milliseconds holds the seconds as well: 40.123 s is 40123.
  struct Case {
    const char *name;
    gboolean pos, heading;
    const char *tags;  /* in GstTagList's text form */
    guint64 utc_ns;    /* 0: no reference timestamp */
    gboolean from_clock;
    const char *date;  /* GPSDateStamp, NULL: no GPS time */
    guint32 hours, minutes, milliseconds;
  };
  const char *position = "geo-location-latitude=(double)51.5, "
      "geo-location-longitude=(double)-0.1";
  // The order of the sources is covered by the rows with two of them: the reference timestamp wins
  // over the clock and over the tag. Taking out the zone: 02:30:15.250 at +05:30 is 21:00:15.250
  // the day before, and 22:00 at -03:30 is 01:30 the day after. 9999-12-31 23:59:59 at -01:00
  // falls in the year 10000 in UTC, which the four-digit year cannot hold, so nothing is written.
  const Case cases[] = {
    /* 2020-09-13 12:26:40.123 UTC, 17:56:40 in the process's zone */
    { "meta", TRUE, FALSE, position, 1600000000123456789ull, FALSE, "2020:09:13", 12, 26, 40123 },
    { "meta, last millisecond", TRUE, FALSE, position, 1600000000999999999ull, FALSE,
      "2020:09:13", 12, 26, 40999 },
    { "meta on the clock property too", TRUE, FALSE, position, 1600000000123456789ull, TRUE,
      "2020:09:13", 12, 26, 40123 },
    { "latitude alone", TRUE, FALSE, "geo-location-latitude=(double)51.5",
      1600000000123456789ull, FALSE, "2020:09:13", 12, 26, 40123 },
    { "longitude alone", TRUE, FALSE, "geo-location-longitude=(double)-0.1",
      1600000000123456789ull, FALSE, "2020:09:13", 12, 26, 40123 },
    { "position flag off", FALSE, TRUE, position, 1600000000123456789ull, FALSE, nullptr },
    { "no position tags", TRUE, TRUE, "geo-location-capture-direction=(double)90.0",
      1600000000123456789ull, FALSE, nullptr },
    { "no fix", TRUE, FALSE, "geo-location-latitude=(double)nan, "
      "geo-location-longitude=(double)nan", 1600000000123456789ull, FALSE, nullptr },
    { "out of range", TRUE, FALSE, "geo-location-latitude=(double)91.0",
      1600000000123456789ull, FALSE, nullptr },
    { "no capture time", TRUE, FALSE, position, 0, FALSE, nullptr },
    /* The tag's own zone, not the process's; the UTC date is the day before. */
    { "datetime tag", TRUE, FALSE,
      "geo-location-latitude=(double)51.5, datetime=(datetime)2021-01-01T02:30:15.250+05:30",
      0, FALSE, "2020:12:31", 21, 0, 15250 },
    { "datetime tag west", TRUE, FALSE,
      "geo-location-latitude=(double)51.5, datetime=(datetime)2020-12-31T22:00:00-03:30",
      0, FALSE, "2021:01:01", 1, 30, 0 },
    { "meta before datetime tag", TRUE, FALSE,
      "geo-location-latitude=(double)51.5, datetime=(datetime)2021-01-01T02:30:15+05:30",
      1600000000123456789ull, FALSE, "2020:09:13", 12, 26, 40123 },
    { "datetime tag without position", TRUE, FALSE,
      "datetime=(datetime)2021-01-01T02:30:15+05:30", 0, FALSE, nullptr },
    { "datetime tag without seconds", TRUE, FALSE,
      "geo-location-latitude=(double)51.5, datetime=(datetime)2021-01-01T02:30+05:30",
      0, FALSE, nullptr },
    { "datetime tag past 9999 in UTC", TRUE, FALSE,
      "geo-location-latitude=(double)51.5, datetime=(datetime)9999-12-31T23:59:59-01:00",
      0, FALSE, nullptr },
  };
  // Any zone away from UTC would do: local time written by mistake then differs from the expected
  // hours and minutes.
  set_zone ("IST-5:30");
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    // Replaces the harness's test clock with the real one, so a time wrongly taken from the clock
    // would be the present and not the 2020 date of the timestamp.
    gst_harness_use_systemclock (h);
    g_object_set (element (h), "geolocation-valid-pos", c.pos,
        "geolocation-valid-heading", c.heading, "capture-time-from-clock", c.from_clock, NULL);
    // The text form of a tag list starts with the name "taglist"; the row supplies the fields
    // after it.
    const std::string text = std::string ("taglist, ") + c.tags;
    GstTagList *tags = gst_tag_list_new_from_string (text.c_str ());
    fail_unless (tags != nullptr, "%s: tags do not parse", c.name);
    // Here the tags arrive in the stream and not through the tag setter. The event has to go
    // before the buffer to apply to it, and it takes over the tag list.
    fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags)));
    GstBuffer *buffer = buffer_from (jpeg_bytes ());
    if (c.utc_ns)
      add_utc_timestamp (buffer, c.utc_ns);
    ExifPtr exif = push_and_parse (h, buffer);
    const Entry date = entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_DATE_STAMP);
    const Entry time = entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_TIME_STAMP);
    // The two entries go together: a date without a time, or the reverse, fails for any row.
    fail_unless (date.present == (c.date != nullptr) && time.present == date.present,
        "%s: GPS time %s", c.name, c.date ? "missing" : "unexpected");
    if (c.date) {
      fail_unless_equals_int (date.format, EXIF_FORMAT_ASCII);
      fail_unless (date.data == ascii (c.date), "%s: GPSDateStamp", c.name);
      fail_unless_equals_int (time.format, EXIF_FORMAT_RATIONAL);
      fail_unless (time.data == rationals ({ { c.hours, 1 }, { c.minutes, 1 },
          { c.milliseconds, 1000 } }), "%s: GPSTimeStamp", c.name);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* Tag strings too long for one APP1 segment are left out, largest first;
 * the rest of the block stays. */
GST_START_TEST (test_oversized_strings)
{
  GstHarness *h = new_harness ();
  // The length field of a segment has 16 bits, so a segment holds less than 65536 bytes. 70000
  // characters can never fit and 40000 fit alone, so dropping the model is enough and the software
  // string must survive.
  const std::string huge (70000, 'm');
  const std::string big (40000, 's');
  gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MODEL, huge.c_str (), GST_TAG_APPLICATION_NAME, big.c_str (),
      GST_TAG_DEVICE_MANUFACTURER, "abc", NULL);
  ExifPtr exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
  fail_if (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL).present);
  fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_SOFTWARE).data == ascii (big));
  fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MAKE).data == ascii ("abc"));
  fail_unless (entry (exif.get (), EXIF_IFD_EXIF, kSensitivityType).present);

  // Now both strings have 40000 characters, 80000 together, so one of them has to go.
  gst_tag_setter_add_tags (GST_TAG_SETTER (element (h)), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MODEL, big.c_str (), NULL);
  exif = push_and_parse (h, buffer_from (jpeg_bytes ()));
  // The strings are equally long, so the test does not say which one is dropped, only that exactly
  // one is left: losing both would be too much.
  fail_unless_equals_int (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL).present
      + entry (exif.get (), EXIF_IFD_0, EXIF_TAG_SOFTWARE).present, 1);
  gst_harness_teardown (h);
}
GST_END_TEST;

// The tests are registered by hand: one that is written above but not added here is compiled and
// never run.
static Suite *
frame_suite (void)
{
  Suite *s = suite_create ("exifmux-frame");
  TCase *tc = tcase_create ("frame");
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_bare_frame);
  tcase_add_test (tc, test_splice_layout);
  tcase_add_test (tc, test_splice_offsets);
  tcase_add_test (tc, test_splice_shared_and_full);
  tcase_add_test (tc, test_held_outputs_keep_their_bytes);
  tcase_add_test (tc, test_dropped_output_frees_its_front);
  tcase_add_test (tc, test_capture_time_zones);
  tcase_add_test (tc, test_zone_changed_within_a_second);
  tcase_add_test (tc, test_other_reference_timestamp_ignored);
  tcase_add_test (tc, test_reference_timestamp_caps);
  tcase_add_test (tc, test_tag_entries);
  tcase_add_test (tc, test_direction_table);
  tcase_add_test (tc, test_orientation_table);
  tcase_add_test (tc, test_coordinate_table);
  tcase_add_test (tc, test_geolocation_flags);
  tcase_add_test (tc, test_gps_time_table);
  tcase_add_test (tc, test_oversized_strings);
  return s;
}

// The macro builds the function name from its argument and calls frame_suite () from the main ()
// it defines, so the two names must change together.
GST_CHECK_MAIN (frame);
