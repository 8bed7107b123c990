/* Frames and tags that a camera's pipeline should never send, and what the
 * element must make of them: the input with exactly one APP1 segment at
 * the stated offset, or the input unchanged, checked byte for byte. */
#include "test_util.h"

#include "app1_segment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using test::Bytes;

namespace {

constexpr gssize kUnchanged = -1;
constexpr gsize kMaxExifBlock = 65533;

Bytes
concat (std::initializer_list<Bytes> parts)
{
  Bytes b;
  for (const Bytes &p : parts)
    b.insert (b.end (), p.begin (), p.end ());
  return b;
}

Bytes
prefix (const Bytes &b, gsize n)
{
  return Bytes (b.begin (), b.begin () + std::min (n, b.size ()));
}

/* SOI and an APP0 segment of the given length field, its body filled. */
Bytes
soi_app0 (guint16 length)
{
  Bytes b = { 0xFF, 0xD8, 0xFF, 0xE0, (guint8) (length >> 8), (guint8) length };
  for (guint16 i = 2; i < length; i++)
    b.push_back ((guint8) (0x40 + i));
  return b;
}

const Bytes kScan = { 0xFF, 0xDB, 0x00, 0x04, 0x11, 0x22, 0xFF, 0xDA, 0x01, 0xFF, 0xD9 };

/* The segment the element inserted at `offset`, after checking that the
 * rest of `out` is `in` byte for byte; empty when nothing was inserted. */
Bytes
inserted_segment (const char *name, const Bytes &in, const Bytes &out, gssize offset)
{
  if (offset == kUnchanged) {
    fail_unless (out == in, "%s: frame changed: %zu -> %zu bytes", name, in.size (),
        out.size ());
    return {};
  }
  const gsize at = (gsize) offset;
  fail_unless (out.size () >= at + 4 && out[at] == 0xFF && out[at + 1] == 0xE1,
      "%s: no APP1 segment at %zu", name, at);
  const Bytes payload = test::app1_payload (out, at);
  const Bytes segment (out.begin () + at, out.begin () + at + 4 + payload.size ());
  const Bytes expected = concat ({ prefix (in, at), segment,
      Bytes (in.begin () + at, in.end ()) });
  fail_unless (out == expected, "%s: not the input with one segment at %zd", name, offset);
  return segment;
}

ExifData *
parse_segment (const Bytes &segment)
{
  return exif_data_new_from_data (segment.data () + 4, (unsigned) segment.size () - 4);
}

/* --- hostile buffers --------------------------------------------------- */

struct BufferCase {
  const char *name;
  std::function<Bytes ()> bytes;
  std::vector<gsize> splits;  /* block boundaries; {} is one block */
  gssize offset;              /* where the segment goes, or kUnchanged */
};

const std::vector<BufferCase> &
buffer_cases ()
{
  static const std::vector<BufferCase> cases = {
    { "empty block", [] { return Bytes (); }, {}, kUnchanged },
    { "not a JPEG", [] { return Bytes { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
        0, 0, 0, 0x0D, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1 }; }, {}, kUnchanged },
    /* Half a start-of-image marker is not one. */
    { "FF, then not D8", [] { return concat ({ { 0xFF, 0x00 }, kScan }); }, {}, kUnchanged },
    { "D8 without its FF", [] { return concat ({ { 0x00, 0xD8 }, kScan }); }, {}, kUnchanged },
    { "SOI, then no APP0", [] { return concat ({ { 0xFF, 0xD8 }, kScan }); }, {}, 2 },
    { "SOI, then an APP1 already", [] {
        return concat ({ { 0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0 },
            kScan }); }, {}, 2 },
    { "APP0 with a thumbnail", [] { return concat ({ soi_app0 (16 + 3 * 2 * 2), kScan }); },
      {}, 4 + 16 + 12 },
    /* Only the first APP0 counts: a JFXX extension behind it stays behind
     * the new segment. */
    { "two APP0 segments", [] {
        return concat ({ soi_app0 (16), { 0xFF, 0xE0, 0x00, 0x08, 'J', 'F', 'X', 'X', 0, 0x13 },
            kScan }); }, {}, 20 },
    { "fill bytes before the first marker", [] {
        return concat ({ { 0xFF, 0xD8, 0xFF, 0xFF, 0xE0, 0x00, 0x10 }, kScan }); }, {}, 2 },
    { "APP0 of length 0", [] { return concat ({ soi_app0 (0), kScan }); }, {}, kUnchanged },
    { "APP0 of length 1", [] { return concat ({ soi_app0 (1), kScan }); }, {}, kUnchanged },
    { "APP0 of length 2", [] { return concat ({ soi_app0 (2), kScan }); }, {}, 6 },
    { "APP0 longer than the frame", [] { return prefix (test::jpeg_bytes (), 19); },
      {}, kUnchanged },
    { "APP0 to the last byte", [] { return prefix (test::jpeg_bytes (), 20); }, {}, 20 },
    { "head over many small blocks", [] { return test::jpeg_bytes (100); },
      { 1, 2, 3, 5, 8, 13 }, 20 },
    { "first block shorter than the head", [] { return test::jpeg_bytes (100); },
      { 5 }, 20 },
    { "head ends with its block", [] { return test::jpeg_bytes (100); }, { 20 }, 20 },
    { "head ends with its block, more blocks", [] { return test::jpeg_bytes (100); },
      { 20, 50 }, 20 },
    { "SOI ends with its block", [] { return concat ({ { 0xFF, 0xD8 }, kScan }); },
      { 2 }, 2 },
    { "empty blocks in front", [] { return test::jpeg_bytes (100); }, { 0, 0, 0 }, 20 },
    { "APP0 length split over two blocks", [] { return test::jpeg_bytes (100); },
      { 5, 6 }, 20 },
    { "most blocks a buffer holds", [] { return test::jpeg_bytes (100); }, [] {
        std::vector<gsize> s;
        for (guint i = 1; i < gst_buffer_get_max_memory (); i++)
          s.push_back (i * 7);
        return s;
      } (), 20 },
  };
  return cases;
}

void
check_buffer_case (GstHarness *h, const char *name, GstBuffer *buffer, const Bytes &in,
    gssize offset)
{
  GST_INFO ("case: %s", name);
  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  fail_unless (out != nullptr, "%s: nothing came out", name);
  const Bytes got = test::buffer_bytes (out);
  gst_buffer_unref (out);
  const Bytes segment = inserted_segment (name, in, got, offset);
  if (!segment.empty ()) {
    test::ExifPtr exif (parse_segment (segment));
    fail_unless (exif != nullptr, "%s: EXIF does not parse", name);
    fail_unless (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION).present,
        "%s: no ExifVersion", name);
  }
}

GST_START_TEST (test_hostile_buffers)
{
  GstHarness *h = test::new_harness ();
  for (const BufferCase &c : buffer_cases ()) {
    const Bytes in = c.bytes ();
    check_buffer_case (h, c.name, test::buffer_from (in, c.splits), in, c.offset);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Every length below a complete head: SOI alone takes the segment, an
 * unfinished APP0 leaves the frame alone. */
GST_START_TEST (test_short_frames)
{
  GstHarness *h = test::new_harness ();
  const Bytes head = test::jpeg_bytes ();
  for (gsize n = 1; n < 20; n++) {
    const Bytes in = prefix (head, n);
    const gssize offset = (n == 2 || n == 3) ? 2 : kUnchanged;
    g_autofree gchar *name = g_strdup_printf ("%zu bytes", n);
    check_buffer_case (h, name, test::buffer_from (in), in, offset);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

GST_START_TEST (test_no_memory)
{
  GstHarness *h = test::new_harness ();
  check_buffer_case (h, "no memory", gst_buffer_new (), Bytes (), kUnchanged);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Another holder of the frame or of its first block keeps seeing the
 * bytes it had: the splice works on a private copy. */
GST_START_TEST (test_shared_input)
{
  GstHarness *h = test::new_harness ();
  const Bytes in = test::jpeg_bytes (200);
  const struct {
    const char *name;
    std::vector<gsize> splits;
  } layouts[] = { { "one block", {} }, { "head in two blocks", { 10 } },
      { "head ends with its block", { 20 } } };

  for (const auto &l : layouts) {
    /* The whole buffer shared, as a tee does. */
    GstBuffer *buffer = test::buffer_from (in, l.splits);
    GstBuffer *other = gst_buffer_ref (buffer);
    check_buffer_case (h, l.name, buffer, in, 20);
    fail_unless (test::buffer_bytes (other) == in, "%s: shared buffer changed", l.name);
    gst_buffer_unref (other);

    /* Only the first block shared, held by a second buffer. */
    buffer = test::buffer_from (in, l.splits);
    GstBuffer *holder = gst_buffer_new ();
    gst_buffer_append_memory (holder, gst_buffer_get_memory (buffer, 0));
    const Bytes held = test::buffer_bytes (holder);
    check_buffer_case (h, l.name, buffer, in, 20);
    fail_unless (test::buffer_bytes (holder) == held, "%s: shared block changed", l.name);
    gst_buffer_unref (holder);
  }

  /* A read-only block, as a mapped file gives. */
  Bytes mapped = in;
  GstBuffer *buffer = gst_buffer_new_wrapped_full (GST_MEMORY_FLAG_READONLY,
      mapped.data (), mapped.size (), 0, mapped.size (), nullptr, nullptr);
  check_buffer_case (h, "read-only block", buffer, in, 20);
  fail_unless (mapped == in, "read-only block written to");
  gst_harness_teardown (h);
}
GST_END_TEST;

/* --- tags that do not fit -------------------------------------------- */

struct StringTag {
  const char *tag;
  ExifIfd ifd;
  int exif_tag;
};

const StringTag kStringTags[] = {
  { GST_TAG_DEVICE_MANUFACTURER, EXIF_IFD_0, EXIF_TAG_MAKE },
  { GST_TAG_DEVICE_MODEL, EXIF_IFD_0, EXIF_TAG_MODEL },
  { GST_TAG_APPLICATION_NAME, EXIF_IFD_0, EXIF_TAG_SOFTWARE },
  { "exif-mux-serial", EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER },
};

/* Pushes a frame with a capture time and returns its EXIF payload. */
Bytes
push_tagged_frame (GstHarness *h)
{
  const Bytes in = test::jpeg_bytes (300);
  GstBuffer *buffer = test::buffer_from (in);
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  gst_buffer_add_reference_timestamp_meta (buffer, utc, 1600000000123456789, GST_CLOCK_TIME_NONE);
  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes got = test::buffer_bytes (out);
  gst_buffer_unref (out);
  const Bytes segment = inserted_segment ("tagged frame", in, got, 20);
  return Bytes (segment.begin () + 4, segment.end ());
}

void
set_strings (GstHarness *h, const std::vector<gsize> &lengths)
{
  GstTagSetter *setter = GST_TAG_SETTER (h->element);
  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_reset_tags (setter);
  for (gsize i = 0; i < lengths.size (); i++) {
    if (lengths[i] == 0)
      continue;
    const std::string value (lengths[i], (char) ('A' + i));
    gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE, kStringTags[i].tag,
        value.c_str (), NULL);
  }
  gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE, "exif-mux-exposure-mode", 1u, NULL);
  GST_OBJECT_UNLOCK (h->element);
}

/* Make, Model, Software and serial lengths (0: not set); which of them the
 * block keeps. Entries that are not free-length strings always stay. */
struct OversizeCase {
  const char *name;
  std::vector<gsize> lengths;
  std::vector<bool> kept;
};

GST_START_TEST (test_oversized_tags)
{
  GstHarness *h = test::new_harness ();

  /* How much room the block leaves: a model of 100 bytes as the yardstick. */
  set_strings (h, { 0, 100, 0, 0 });
  const gsize room = kMaxExifBlock - push_tagged_frame (h).size ();
  /* One byte of padding either way at most. */
  const gsize fits = 100 + room - 1, too_long = 100 + room + 2;

  const OversizeCase cases[] = {
    { "model that just fits", { 0, fits, 0, 0 }, { false, true, false, false } },
    { "model one past the limit", { 0, too_long, 0, 0 }, { false, false, false, false } },
    { "one huge model among short strings", { 10, 70000, 20, 30 },
      { true, false, true, true } },
    { "largest go first until it fits", { 30000, 70000, 2, 40000 },
      { true, false, true, false } },
    { "only the largest must go", { 16200, 16300, 16400, 16500 },
      { true, true, true, false } },
    /* Of equal lengths, the first in the block goes: IFD0 in tag order,
     * then the EXIF IFD. */
    { "two largest of one length", { 0, 40000, 0, 40000 }, { false, false, false, true } },
    { "all four too large on their own", { 66000, 67000, 68000, 69000 },
      { false, false, false, false } },
  };

  for (const OversizeCase &c : cases) {
    GST_INFO ("case: %s", c.name);
    set_strings (h, c.lengths);
    const Bytes payload = push_tagged_frame (h);
    fail_unless (payload.size () <= kMaxExifBlock, "%s: %zu-byte block", c.name,
        payload.size ());
    test::ExifPtr exif = test::parse_exif (payload);
    for (gsize i = 0; i < G_N_ELEMENTS (kStringTags); i++) {
      const test::Entry e = test::entry (exif.get (), kStringTags[i].ifd,
          kStringTags[i].exif_tag);
      fail_unless (e.present == c.kept[i], "%s: %s %s", c.name, kStringTags[i].tag,
          c.kept[i] ? "left out" : "kept");
      if (e.present)
        fail_unless (e.data == test::ascii (std::string (c.lengths[i], (char) ('A' + i))),
            "%s: %s altered", c.name, kStringTags[i].tag);
    }
    /* The rest of the content stays. */
    fail_unless (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE).data
        == test::le16 (1), "%s: ExposureMode", c.name);
    fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_DATE_TIME).present,
        "%s: DateTime", c.name);
    fail_unless (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL).present,
        "%s: SubSecTimeOriginal", c.name);
    fail_unless (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION).data
        == Bytes ({ '0', '2', '3', '2' }), "%s: ExifVersion", c.name);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A block too large even once no free-length entry is left to drop (no
 * tag makes one today; a large entry of another kind would, such as an
 * ICC profile) becomes an empty segment whose length agrees with it,
 * never a cut-off block. */
GST_START_TEST (test_oversized_without_strings)
{
  test::ExifPtr exif (exif_data_new ());
  const struct {
    ExifIfd ifd;
    ExifTag tag;
    ExifFormat format;
    unsigned size;
  } entries[] = {
    { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, 100 },
    { EXIF_IFD_0, EXIF_TAG_INTER_COLOR_PROFILE, EXIF_FORMAT_UNDEFINED, 70000 },
  };
  for (const auto &e : entries) {
    ExifEntry *entry = exif_entry_new ();
    entry->tag = e.tag;
    entry->format = e.format;
    entry->components = e.size;
    entry->size = e.size;
    /* libexif's default allocator frees it. */
    entry->data = static_cast<unsigned char *> (calloc (e.size, 1));
    memset (entry->data, 'x', e.size - 1);
    exif_content_add_entry (exif->ifd[e.ifd], entry);
    exif_entry_unref (entry);
  }

  GstMemory *app1 = exif_mux_build_app1 (exif.get ());
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  fail_unless (Bytes (map.data, map.data + map.size) == Bytes ({ 0xFF, 0xE1, 0x00, 0x02 }));
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  /* The string went first, all the same. */
  fail_if (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL).present);
}
GST_END_TEST;

/* --- strings that are not plain ASCII -------------------------------- */

/* GStreamer keeps strings that are not UTF-8 out of tag lists (with a
 * warning); whatever UTF-8 gets in is stored byte for byte. */
GST_START_TEST (test_non_ascii_tags)
{
  GstHarness *h = test::new_harness ();
  GstTagSetter *setter = GST_TAG_SETTER (h->element);

  const struct {
    const char *name;
    const char *value;
    bool taken;
  } cases[] = {
    { "UTF-8 beyond ASCII", "Kamera \xC3\x9C \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xB7", true },
    { "control characters", "a\x01\x7F\tb\n", true },
    { "lone continuation byte", "abc\x80", false },
    { "truncated sequence", "abc\xE6\x97", false },
    { "overlong NUL", "\xC0\x80", false },
    { "Latin-1", "Gr\xFC\xDF" "e", false },
  };

  for (const auto &c : cases) {
    GST_INFO ("case: %s", c.name);
    GST_OBJECT_LOCK (h->element);
    gst_tag_setter_reset_tags (setter);
    gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, "before", NULL);
    if (c.taken) {
      gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE, GST_TAG_DEVICE_MODEL, c.value, NULL);
    } else {
      ASSERT_WARNING (gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
              GST_TAG_DEVICE_MODEL, c.value, NULL));
    }
    GST_OBJECT_UNLOCK (h->element);

    test::ExifPtr exif = test::parse_exif (push_tagged_frame (h));
    const test::Entry model = test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL);
    fail_unless (model.present, "%s: no Model", c.name);
    fail_unless (model.data == test::ascii (c.taken ? c.value : "before"),
        "%s: Model altered", c.name);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

}  // namespace

static Suite *
hostile_buffers_suite (void)
{
  Suite *s = suite_create ("exifmux-hostile");
  TCase *tc = tcase_create ("buffers");
  tcase_add_test (tc, test_hostile_buffers);
  tcase_add_test (tc, test_short_frames);
  tcase_add_test (tc, test_no_memory);
  tcase_add_test (tc, test_shared_input);
  suite_add_tcase (s, tc);

  TCase *tags = tcase_create ("tags");
  tcase_add_test (tags, test_oversized_tags);
  tcase_add_test (tags, test_oversized_without_strings);
  tcase_add_test (tags, test_non_ascii_tags);
  suite_add_tcase (s, tags);
  return s;
}

GST_CHECK_MAIN (hostile_buffers);
