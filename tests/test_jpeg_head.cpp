/* The walk over a frame's marker segments: what it reports for heads of
 * every shape, and the pixel dimensions the element then writes, read back
 * with libexif and checked against a decoder for real encoder output. */
#include "test_util.h"

#include "jpeg_head.h"

#include <libexif/exif-utils.h>

#include <algorithm>
#include <cstring>
#include <string>

using test::Bytes;

namespace {

constexpr gssize kNone = -1;

Bytes
concat (std::initializer_list<Bytes> parts)
{
  Bytes b;
  for (const Bytes &p : parts)
    b.insert (b.end (), p.begin (), p.end ());
  return b;
}

/* A marker segment: FF, marker, a length field counting itself, payload. */
Bytes
segment (guint8 marker, const Bytes &payload)
{
  const gsize n = payload.size () + 2;
  return concat ({ { 0xFF, marker, (guint8) (n >> 8), (guint8) n }, payload });
}

/* A start-of-frame segment with three components. */
Bytes
sof (guint8 marker, guint16 width, guint16 height)
{
  return segment (marker, { 8, (guint8) (height >> 8), (guint8) height,
      (guint8) (width >> 8), (guint8) width, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1 });
}

const Bytes kSoi = { 0xFF, 0xD8 };
const Bytes kApp0 = segment (0xE0, { 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0 });
const Bytes kDqt = segment (0xDB, Bytes (65, 0x10));
const Bytes kScan = concat ({ segment (0xDA, { 1, 1, 0, 0, 0x3F, 0 }),
    { 0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9 } });
const Bytes kExif = segment (0xE1, { 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0 });
const Bytes kXmp = segment (0xE1, { 'h', 't', 't', 'p', ':', '/', '/', 'n', 's' });

/* The length field of the segment starting at `at` set to `length`. */
Bytes
with_length (Bytes b, gsize at, guint16 length)
{
  b[at + 2] = (guint8) (length >> 8);
  b[at + 3] = (guint8) length;
  return b;
}

Bytes
prefix (const Bytes &b, gsize n)
{
  return Bytes (b.begin (), b.begin () + std::min (n, b.size ()));
}

/* A buffer whose blocks are exactly as large as their bytes, so that a
 * read past a block's end lands outside the allocation. */
GstBuffer *
tight_buffer (const Bytes &bytes, const std::vector<gsize> &splits)
{
  GstBuffer *buffer = gst_buffer_new ();
  gsize start = 0;
  std::vector<gsize> ends = splits;
  ends.push_back (bytes.size ());
  for (gsize end : ends) {
    const gsize n = end - start;
    gpointer data = g_malloc (n ? n : 1);
    if (n)
      memcpy (data, bytes.data () + start, n);
    gst_buffer_append_memory (buffer, gst_memory_new_wrapped (
        GST_MEMORY_FLAG_READONLY, data, n, 0, n, data, g_free));
    start = end;
  }
  return buffer;
}

struct HeadCase {
  const char *name;
  Bytes bytes;
  std::vector<gsize> splits;
  gssize insert;
  guint16 width, height;  /* 0 x 0: no size found */
  gssize exif_offset;
  gsize exif_length;
  /* An APP1 that starts as an EXIF block but runs past the frame. */
  bool exif_fault = false;
};

const Bytes kJfifFrame = concat ({ kSoi, kApp0, kDqt, sof (0xC0, 640, 480), kScan });
/* Where the SOF segment of kJfifFrame starts, and its height field. */
const gsize kSofAt = 2 + 18 + 69;
const gsize kSofHeight = kSofAt + 5;

std::vector<HeadCase>
head_cases ()
{
  const Bytes exif_frame = concat ({ kSoi, kApp0, kExif, kDqt, sof (0xC0, 32, 16), kScan });
  return {
    { "JFIF, DQT, SOF0", kJfifFrame, {}, 20, 640, 480, kNone, 0 },
    { "SOF0 right after SOI", concat ({ kSoi, sof (0xC0, 8, 8), kScan }), {}, 2, 8, 8,
      kNone, 0 },
    { "progressive SOF2", concat ({ kSoi, kApp0, kDqt, sof (0xC2, 1920, 1080), kScan }),
      {}, 20, 1920, 1080, kNone, 0 },
    { "largest size", concat ({ kSoi, sof (0xC1, 65535, 65535), kScan }), {}, 2,
      65535, 65535, kNone, 0 },
    { "fill bytes before SOF", concat ({ kSoi, kApp0, { 0xFF, 0xFF, 0xFF },
        sof (0xC0, 5, 3), kScan }), {}, 20, 5, 3, kNone, 0 },
    { "restart marker before SOF", concat ({ kSoi, { 0xFF, 0xD3 }, sof (0xC0, 5, 3), kScan }),
      {}, 2, 5, 3, kNone, 0 },
    /* The ends of the marker range without a length, and TEM. */
    { "RST0 before SOF", concat ({ kSoi, { 0xFF, 0xD0 }, sof (0xC0, 5, 3), kScan }),
      {}, 2, 5, 3, kNone, 0 },
    { "RST7 before SOF", concat ({ kSoi, { 0xFF, 0xD7 }, sof (0xC0, 5, 3), kScan }),
      {}, 2, 5, 3, kNone, 0 },
    { "empty segment before SOF", concat ({ kSoi, kApp0, segment (0xE2, {}),
        sof (0xC0, 5, 3), kScan }), {}, 20, 5, 3, kNone, 0 },
    { "TEM before SOF", concat ({ kSoi, { 0xFF, 0x01 }, sof (0xC0, 5, 3), kScan }),
      {}, 2, 5, 3, kNone, 0 },
    /* Across memory blocks: the SOF in a later one, split inside, or
     * every byte a block of its own. */
    { "SOF in a later block", kJfifFrame, { kSofAt }, 20, 640, 480, kNone, 0 },
    { "SOF in the third block", kJfifFrame, { 20, kSofAt + 2 }, 20, 640, 480, kNone, 0 },
    { "height split over two blocks", kJfifFrame, { kSofHeight + 1 }, 20, 640, 480,
      kNone, 0 },
    { "empty blocks on the way", kJfifFrame, { 0, 20, 20, kSofAt, kSofAt }, 20, 640, 480,
      kNone, 0 },
    { "a block per byte", kJfifFrame, [] {
        std::vector<gsize> s;
        for (gsize i = 1; i < kSofAt + 12; i++)
          s.push_back (i);
        return s;
      } (), 20, 640, 480, kNone, 0 },
    /* An EXIF block already there: its marker and whole length. */
    { "EXIF APP1 after APP0", exif_frame, {}, 20, 32, 16, 20, kExif.size () },
    { "EXIF APP1 in a block of its own", exif_frame, { 20, 20 + kExif.size () }, 20, 32, 16,
      20, kExif.size () },
    { "EXIF APP1 right after SOI", concat ({ kSoi, kExif, sof (0xC0, 1, 1), kScan }), {}, 2,
      1, 1, 2, kExif.size () },
    { "XMP APP1, then EXIF APP1", concat ({ kSoi, kApp0, kXmp, kExif, sof (0xC0, 1, 1),
        kScan }), {}, 20, 1, 1, (gssize) (20 + kXmp.size ()), kExif.size () },
    { "two EXIF APP1s: the first", concat ({ kSoi, kApp0, kExif,
        segment (0xE1, { 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 0x2A, 0, 0 }),
        sof (0xC0, 1, 1), kScan }), {}, 20, 1, 1, 20, kExif.size () },
    { "fill bytes before EXIF APP1", concat ({ kSoi, { 0xFF }, kExif, sof (0xC0, 1, 1),
        kScan }), {}, 2, 1, 1, 3, kExif.size () },
    { "APP1 \"Exif\" without its zeros", concat ({ kSoi, kApp0,
        segment (0xE1, { 'E', 'x', 'i', 'f', 'I', 'I' }), sof (0xC0, 1, 1), kScan }), {},
      20, 1, 1, kNone, 0 },
    { "APP1 too short for the id", concat ({ kSoi, segment (0xE1, { 'E', 'x', 'i', 'f', 0 }),
        sof (0xC0, 1, 1), kScan }), {}, 2, 1, 1, kNone, 0 },
    { "EXIF APP1 of the id alone", concat ({ kSoi, kApp0,
        segment (0xE1, { 'E', 'x', 'i', 'f', 0, 0 }), sof (0xC0, 1, 1), kScan }), {}, 20,
      1, 1, 20, 10 },
    { "EXIF APP1 behind SOF", concat ({ kSoi, kApp0, sof (0xC0, 4, 4), kExif, kScan }), {},
      20, 4, 4, kNone, 0 },
    { "EXIF APP1 behind SOS", concat ({ kSoi, kScan, kExif }), {}, 2, 0, 0, kNone, 0 },
    /* Nothing behind the scan header counts, even segments right at it. */
    { "EXIF APP1 and SOF right behind the SOS header", concat ({ kSoi,
        segment (0xDA, { 1, 1, 0, 0, 0x3F, 0 }), kExif, sof (0xC0, 1, 1) }), {}, 2, 0, 0,
      kNone, 0 },
    { "EXIF APP1 longer than the frame",
      with_length (concat ({ kSoi, kApp0, kExif }), 20, 0x0100), {}, 20, 0, 0, kNone, 0,
      true },
    /* Only an APP1 is an EXIF block. */
    { "XMP APP1 longer than the frame",
      with_length (concat ({ kSoi, kApp0, kXmp }), 20, 0x0100), {}, 20, 0, 0, kNone, 0 },
    { "APP2 \"Exif\" longer than the frame", with_length (concat ({ kSoi, kApp0,
        segment (0xE2, { 'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0 }) }), 20, 0x0100), {},
      20, 0, 0, kNone, 0 },
    { "EXIF APP1 to the last byte", concat ({ kSoi, kExif }), {}, 2, 0, 0, 2, kExif.size () },
    /* Heads with no usable size: today's entries stay. */
    { "no SOF before SOS", concat ({ kSoi, kApp0, kDqt, kScan }), {}, 20, 0, 0, kNone, 0 },
    { "no SOF before EOI", concat ({ kSoi, kApp0, { 0xFF, 0xD9 } }), {}, 20, 0, 0, kNone, 0 },
    { "frame ends before SOF", concat ({ kSoi, kApp0, kDqt }), {}, 20, 0, 0, kNone, 0 },
    { "SOF length 0", with_length (kJfifFrame, kSofAt, 0), {}, 20, 0, 0, kNone, 0 },
    { "SOF length 7", with_length (kJfifFrame, kSofAt, 7), {}, 20, 0, 0, kNone, 0 },
    /* Up to the component count: all the walk reads lies inside. */
    { "SOF length 8, no components", concat ({ kSoi, segment (0xC0, { 8, 0, 3, 0, 5, 0 }),
        kScan }), {}, 2, 5, 3, kNone, 0 },
    { "SOF longer than 255 bytes", concat ({ kSoi, segment (0xC0, concat ({
        { 8, 0, 3, 0, 5, 86 }, Bytes (86 * 3, 0x11) })), kScan }), {}, 2, 5, 3, kNone, 0 },
    { "SOF length past the end", with_length (kJfifFrame, kSofAt,
        (guint16) (kJfifFrame.size () - kSofAt - 1)), {}, 20, 0, 0, kNone, 0 },
    { "SOF length to the last byte", prefix (kJfifFrame, kSofAt + sof (0xC0, 1, 1).size ()),
      {}, 20, 640, 480, kNone, 0 },
    { "frame ends in the SOF length", prefix (kJfifFrame, kSofAt + 3), {}, 20, 0, 0,
      kNone, 0 },
    { "frame ends in the SOF width", prefix (kJfifFrame, kSofAt + 8), {}, 20, 0, 0,
      kNone, 0 },
    { "frame ends in the SOF width, blocks", prefix (kJfifFrame, kSofAt + 8),
      { kSofAt, kSofAt + 6 }, 20, 0, 0, kNone, 0 },
    { "segment length past the end", with_length (kJfifFrame, 20, 0xFFFF), {}, 20, 0, 0,
      kNone, 0 },
    { "segment length 1", with_length (kJfifFrame, 20, 1), {}, 20, 0, 0, kNone, 0 },
    { "segment length 0", with_length (kJfifFrame, 20, 0), {}, 20, 0, 0, kNone, 0 },
    { "no marker where one belongs", concat ({ kSoi, kApp0, { 0x00 }, sof (0xC0, 1, 1) }),
      {}, 20, 0, 0, kNone, 0 },
    { "a stuffed zero as a marker", concat ({ kSoi, kApp0, { 0xFF, 0x00 }, sof (0xC0, 1, 1) }),
      {}, 20, 0, 0, kNone, 0 },
    { "fill bytes to the end", concat ({ kSoi, kApp0, { 0xFF, 0xFF } }), {}, 20, 0, 0,
      kNone, 0 },
    /* The walk ends at EOI and at a stuffed zero even where the bytes
     * behind would read as a length and lead on to a SOF. */
    { "EOI, then what reads as a segment", concat ({ kSoi, kApp0, { 0xFF, 0xD9, 0x00, 0x02 },
        sof (0xC0, 1, 1), kScan }), {}, 20, 0, 0, kNone, 0 },
    { "a stuffed zero, then what reads as a segment", concat ({ kSoi, kApp0,
        { 0xFF, 0x00, 0x00, 0x02 }, sof (0xC0, 1, 1), kScan }), {}, 20, 0, 0, kNone, 0 },
    { "height 0, given later by DNL", concat ({ kSoi, sof (0xC0, 64, 0), kScan }), {}, 2, 0,
      0, kNone, 0 },
    { "width 0", concat ({ kSoi, sof (0xC0, 0, 64), kScan }), {}, 2, 0, 0, kNone, 0 },
    /* APP0 lengths: a thumbnail makes one longer than 255 bytes; an empty
     * one may end the frame. An E0 without its FF is no APP0. */
    { "APP0 longer than 255 bytes", concat ({ kSoi, segment (0xE0, Bytes (296, 0x55)),
        sof (0xC0, 2, 2), kScan }), {}, 302, 2, 2, kNone, 0 },
    { "empty APP0 to the last byte", concat ({ kSoi, segment (0xE0, {}) }), {}, 6, 0, 0,
      kNone, 0 },
    { "APP0 marker without its FF", concat ({ kSoi, { 0x00 },
        Bytes (kApp0.begin () + 1, kApp0.end ()), sof (0xC0, 1, 1), kScan }), {}, 2, 0, 0,
      kNone, 0 },
    /* No JPEG head to splice into; the walk has nothing to say. */
    { "APP0 longer than the frame", with_length (kJfifFrame, 2, 0x7000), {}, kNone, 0, 0,
      kNone, 0 },
    { "not a JPEG", { 0x89, 'P', 'N', 'G', 0xFF, 0xC0, 0, 17, 8, 0, 1, 0, 1 }, {}, kNone, 0, 0,
      kNone, 0 },
    { "one byte", { 0xFF }, {}, kNone, 0, 0, kNone, 0 },
    { "nothing", {}, {}, kNone, 0, 0, kNone, 0 },
  };
}

guint32
pixel_dimension (ExifData *exif, ExifTag tag)
{
  ExifEntry *e = exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], tag);
  fail_unless (e != nullptr, "no %s", exif_tag_get_name (tag));
  fail_unless_equals_int (e->format, EXIF_FORMAT_LONG);
  fail_unless_equals_int (e->components, 1);
  return exif_get_long (e->data, exif_data_get_byte_order (exif));
}

/* The output is the input with one APP1 segment at `insert`, or the input
 * itself; the written dimensions are the expected ones, or today's 0. */
void
check_element_output (const HeadCase &c, const Bytes &out)
{
  if (c.insert == kNone) {
    fail_unless (out == c.bytes, "%s: frame changed", c.name);
    return;
  }
  const gsize at = (gsize) c.insert;
  const Bytes payload = test::app1_payload (out, at);
  const gsize added = 4 + payload.size ();
  fail_unless_equals_int (out.size (), c.bytes.size () + added);
  fail_unless (std::equal (c.bytes.begin (), c.bytes.begin () + at, out.begin ())
      && std::equal (c.bytes.begin () + at, c.bytes.end (), out.begin () + at + added),
      "%s: image bytes changed", c.name);
  test::ExifPtr exif = test::parse_exif (payload);
  fail_unless_equals_int (pixel_dimension (exif.get (), EXIF_TAG_PIXEL_X_DIMENSION), c.width);
  fail_unless_equals_int (pixel_dimension (exif.get (), EXIF_TAG_PIXEL_Y_DIMENSION), c.height);
}

}  // namespace

GST_START_TEST (test_head_records)
{
  GstHarness *h = test::new_harness ();
  for (const HeadCase &c : head_cases ()) {
    GST_INFO ("case: %s", c.name);
    GstBuffer *buffer = tight_buffer (c.bytes, c.splits);
    const JpegHead head = exif_mux_read_jpeg_head (buffer);
    fail_unless_equals_int64 (head.insert_offset, c.insert);
    const bool sized = c.width != 0;
    fail_unless (head.has_size == sized, "%s: size %sfound", c.name, sized ? "not " : "");
    if (sized) {
      fail_unless_equals_int (head.width, c.width);
      fail_unless_equals_int (head.height, c.height);
    }
    fail_unless_equals_int64 (head.exif_offset, c.exif_offset);
    fail_unless_equals_int64 (head.exif_length, c.exif_length);
    fail_unless ((head.exif_fault != nullptr) == c.exif_fault, "%s: fault %s", c.name,
        head.exif_fault ? head.exif_fault : "not reported");

    fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    fail_unless (out != nullptr, "%s: nothing came out", c.name);
    check_element_output (c, test::buffer_bytes (out));
    gst_buffer_unref (out);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Every marker from C0 to CF in the place of the SOF, with a SOF0 of
 * another size behind it: DHT, JPG and DAC are walked over, the rest
 * name the size. */
GST_START_TEST (test_start_of_frame_markers)
{
  for (guint m = 0xC0; m <= 0xCF; m++) {
    const bool is_sof = m != 0xC4 && m != 0xC8 && m != 0xCC;
    g_autoptr (GstBuffer) buffer = tight_buffer (concat ({ kSoi, kApp0,
        sof ((guint8) m, 300, 200), sof (0xC0, 7, 9), kScan }), {});
    const JpegHead head = exif_mux_read_jpeg_head (buffer);
    fail_unless (head.has_size, "marker %02X: no size", m);
    fail_unless_equals_int (head.width, is_sof ? 300 : 7);
    fail_unless_equals_int (head.height, is_sof ? 200 : 9);
  }
}
GST_END_TEST;

namespace {

/* The frame jpegenc makes of one flat grey picture, with exifmux behind
 * it. The raw frame is filled to its last byte, stride padding included,
 * so that memcheck sees no uninitialised pixel go through the encoder. */
Bytes
encode (int width, int height, const char *format)
{
  GstHarness *h = gst_harness_new_parse ("jpegenc ! exifmux");
  g_autofree gchar *caps = g_strdup_printf ("video/x-raw,format=%s,width=%d,"
      "height=%d,framerate=10/1", format, width, height);
  gst_harness_set_src_caps_str (h, caps);
  /* More than any of these layouts needs, rows rounded up to 4 bytes. */
  const gsize size = (gsize) (width + 8) * (height + 2) * 3;
  GstBuffer *raw = gst_harness_create_buffer (h, size);
  gst_buffer_memset (raw, 0, 0x80, size);
  GST_BUFFER_PTS (raw) = 0;
  fail_unless_equals_int (gst_harness_push (h, raw), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  fail_unless (out != nullptr);
  Bytes bytes = test::buffer_bytes (out);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
  return bytes;
}

}  // namespace

/* Real encoder output of several sizes, odd ones and chroma layouts
 * included: the written size is the one a decoder finds. */
GST_START_TEST (test_encoder_sizes)
{
  test::register_element ();
  const struct {
    int width, height;
    const char *format;
  } sizes[] = {
    { 1, 1, "I420" }, { 17, 9, "I420" }, { 320, 240, "I420" }, { 641, 479, "Y42B" },
    { 1280, 720, "I420" }, { 1920, 1080, "Y444" }, { 4000, 16, "GRAY8" },
  };
  for (const auto &s : sizes) {
    const Bytes jpeg = encode (s.width, s.height, s.format);
    const auto [w, h] = test::decoded_size (jpeg);
    fail_unless_equals_int (w, s.width);
    fail_unless_equals_int (h, s.height);
    test::ExifPtr exif = test::parse_exif (test::app1_payload (jpeg));
    fail_unless_equals_int (pixel_dimension (exif.get (), EXIF_TAG_PIXEL_X_DIMENSION), w);
    fail_unless_equals_int (pixel_dimension (exif.get (), EXIF_TAG_PIXEL_Y_DIMENSION), h);
  }
}
GST_END_TEST;

static Suite *
jpeg_head_suite (void)
{
  Suite *s = suite_create ("jpeg_head");
  TCase *tc = tcase_create ("general");
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_head_records);
  tcase_add_test (tc, test_start_of_frame_markers);
  tcase_add_test (tc, test_encoder_sizes);
  return s;
}

GST_CHECK_MAIN (jpeg_head);
