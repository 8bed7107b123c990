/* libexif running out of memory while a frame is composed and saved: one
 * allocation made through libexif's allocator fails, each in turn. The
 * frame must still go on, with a segment whose length agrees with its
 * bytes and whose entries, if any, are exactly those of a good frame; and
 * the frames after it must be whole again.
 *
 * libexif's allocator entry points are replaced in this program: every
 * allocation libexif makes, and every one the frame path asks of it, goes
 * through them. */
#include "test_util.h"

#include "app1_segment.h"
#include "datacache_standin.h"
#include "exif_frame.h"
#include "frame_shortcut.h"

#include <libexif/exif-mem.h>

#include <dlfcn.h>

using namespace test;

namespace {

/* Armed only around a push from the test's thread; then the Nth
 * allocation fails. */
thread_local bool armed;
thread_local unsigned long allocations;
thread_local unsigned long fail_at;

bool
fails_now ()
{
  return armed && ++allocations == fail_at;
}

}  // namespace

extern "C" void *
exif_mem_alloc (ExifMem *mem, ExifLong size)
{
  using Fn = void *(*) (ExifMem *, ExifLong);
  static const Fn next = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, "exif_mem_alloc"));
  return fails_now () ? nullptr : next (mem, size);
}

extern "C" void *
exif_mem_realloc (ExifMem *mem, void *ptr, ExifLong size)
{
  using Fn = void *(*) (ExifMem *, void *, ExifLong);
  static const Fn next = reinterpret_cast<Fn> (dlsym (RTLD_NEXT, "exif_mem_realloc"));
  return fails_now () ? nullptr : next (mem, ptr, size);
}

namespace {

constexpr gsize kHead = 20;  /* where the segment goes in jpeg_bytes () */
constexpr GstClockTime kPts = 10 * GST_SECOND + 250 * GST_MSECOND;

GstHarness *
new_tagged_harness ()
{
  GstHarness *h = new_harness ();
  GstElement *e = h->element;
  g_object_set (e, "geolocation-valid-pos", TRUE, "geolocation-valid-heading", TRUE,
      NULL);
  GST_OBJECT_LOCK (e);
  gst_tag_setter_add_tags (GST_TAG_SETTER (e), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, "Example Optics", GST_TAG_DEVICE_MODEL, "EX-1",
      "exif-mux-serial", "SN-0042", "exif-mux-exposure-mode", 1u,
      GST_TAG_GEO_LOCATION_LATITUDE, 48.858370, GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 123.4, GST_TAG_GEO_LOCATION_ELEVATION, -12.5,
      "capturing-source", "dsc", NULL);
  GST_OBJECT_UNLOCK (e);
  return h;
}

/* The frame's bytes: a start-of-frame after the head, so that the pixel
 * dimensions are written too. */
Bytes
frame_bytes ()
{
  Bytes bytes = jpeg_bytes ();
  const Bytes sof = { 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x18, 0x00, 0x20, 0x01, 0x01,
    0x11, 0x00 };
  bytes.insert (bytes.begin () + kHead, sof.begin (), sof.end ());
  return bytes;
}

/* Everything a frame can carry: tags (one-byte entries among them), a
 * capture time, the image size and, through the stand-in, exposure. */
GstBuffer *
frame ()
{
  GstBuffer *buffer = buffer_from (frame_bytes ());
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  gst_buffer_add_reference_timestamp_meta (buffer, utc, 1600000000123456789ull,
      GST_CLOCK_TIME_NONE);
  GST_BUFFER_PTS (buffer) = kPts;
  return buffer;
}

/* The payload a good frame has, made the direct way. */
Bytes
reference_payload (GstHarness *h)
{
  GstBuffer *buffer = frame ();
  const JpegHead head = exif_mux_read_jpeg_head (buffer);
  ExifDataPtr exif = exif_mux_compose_frame_direct (GST_EXIF_MUX (h->element), buffer,
      head);
  gst_buffer_unref (buffer);
  GstMemory *app1 = exif_mux_build_app1 (exif.get ());
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  Bytes payload (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  fail_unless (payload.size () > 100);
  return payload;
}

/* Whether this process has pushed a frame yet. */
bool pushed_before;

/* Pushes a frame, the Nth allocation failing (0: none); returns the EXIF
 * payload after checking that the frame came out whole around its segment.
 * *failed tells whether an allocation was failed. */
Bytes
push (GstHarness *h, unsigned long n, bool *failed = nullptr)
{
  armed = true;
  allocations = 0;
  fail_at = n;
  const GstFlowReturn flow = gst_harness_push (h, frame ());
  armed = false;
  pushed_before = true;
  if (failed)
    *failed = n > 0 && allocations >= n;
  fail_unless_equals_int (flow, GST_FLOW_OK);

  GstBuffer *out = gst_harness_try_pull (h);
  fail_unless (out != nullptr, "allocation %lu: no frame came out", n);
  const Bytes got = buffer_bytes (out);
  gst_buffer_unref (out);
  const Bytes in = frame_bytes ();
  const Bytes payload = app1_payload (got, kHead);
  Bytes expected (in.begin (), in.begin () + kHead);
  expected.insert (expected.end (), got.begin () + kHead,
      got.begin () + kHead + 4 + payload.size ());
  expected.insert (expected.end (), in.begin () + kHead, in.end ());
  fail_unless (got == expected, "allocation %lu: frame altered around the segment", n);
  return payload;
}

/* Parsed as stored: no mandatory entries made up, no tag dropped. */
ExifPtr
parse_as_stored (const Bytes &payload)
{
  ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data (exif.get (), payload.data (), payload.size ());
  return exif;
}

/* Empty, or entries that a good frame holds too, byte for byte. */
void
expect_sound (const Bytes &payload, const Bytes &reference, unsigned long n)
{
  if (payload.empty ())
    return;
  ExifPtr got = parse_as_stored (payload);
  ExifPtr want = parse_as_stored (reference);
  unsigned entries = 0;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    for (int tag : ifd_tags (got.get (), (ExifIfd) ifd)) {
      const Entry e = entry (got.get (), (ExifIfd) ifd, tag);
      const Entry w = entry (want.get (), (ExifIfd) ifd, tag);
      fail_unless (w.present && e.format == w.format && e.components == w.components
          && e.data == w.data, "allocation %lu: entry 0x%04x of IFD %d is not a good "
          "frame's", n, tag, ifd);
      entries++;
    }
  }
  fail_unless (entries > 0, "allocation %lu: a block without entries", n);
}

/* Frames after the failing one, made while nothing fails. */
void
expect_whole_again (GstHarness *h, const Bytes &reference, unsigned long n)
{
  for (int i = 0; i < 2; i++) {
    const Bytes payload = push (h, 0);
    if (payload != reference) {
      ExifPtr got = parse_as_stored (payload);
      ExifPtr want = parse_as_stored (reference);
      for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
        for (int tag : ifd_tags (want.get (), (ExifIfd) ifd)) {
          const Entry e = entry (got.get (), (ExifIfd) ifd, tag);
          const Entry w = entry (want.get (), (ExifIfd) ifd, tag);
          fail_unless (e.present && e.format == w.format && e.components == w.components
              && e.data == w.data, "allocation %lu: frame %d after it: entry 0x%04x of "
              "IFD %d missing or changed", n, i + 1, tag, ifd);
        }
      }
      fail ("allocation %lu: frame %d after it differs from a good one", n, i + 1);
    }
  }
}

/* More than the first frame of a process allocates (its test says so). */
constexpr int kFirstFrameBound = 400;

}  // namespace

/* The first frame of a process: a failure there, in libexif's mandatory
 * entries among others, must not leave later frames short. One
 * allocation per case, each case a process of its own (CK_FORK). */
GST_START_TEST (test_first_frame)
{
  /* Without a child per case (CK_FORK=no, as the memory checkers run
   * the suite) only the first case has a first frame to fail. */
  if (pushed_before)
    return;
  const unsigned long n = (unsigned long) __i__ + 1;
  GstHarness *h = new_tagged_harness ();
  bool failed;
  const Bytes payload = push (h, n, &failed);
  /* Past the first frame's last allocation (see the bound's test). */
  if (failed) {
    const Bytes reference = reference_payload (h);
    expect_sound (payload, reference, n);
    expect_whole_again (h, reference, n);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The cases above reach past the last allocation of a first frame. */
GST_START_TEST (test_first_frame_bound)
{
  GstHarness *h = new_tagged_harness ();
  armed = true;
  allocations = 0;
  fail_at = 0;
  fail_unless_equals_int (gst_harness_push (h, frame ()), GST_FLOW_OK);
  armed = false;
  pushed_before = true;
  GST_INFO ("a first frame makes %lu allocations", allocations);
  fail_unless (allocations > 10 && allocations < (unsigned long) kFirstFrameBound,
      "%lu allocations in a first frame: raise kFirstFrameBound", allocations);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Later frames: every allocation of one that composes its block, failed
 * in turn. A frame that repeats the last block asks libexif for nothing. */
GST_START_TEST (test_later_frame)
{
  GstHarness *h = new_tagged_harness ();
  const Bytes reference = reference_payload (h);
  fail_unless (push (h, 0) == reference);
  fail_unless (push (h, 0) == reference);
  fail_unless_equals_int (allocations, 0);
  FrameShortcut *shortcut = GST_EXIF_MUX (h->element)->priv->frame_shortcut;
  unsigned long n = 1;
  for (bool failed = true; failed; n++) {
    shortcut->forget ();
    const Bytes payload = push (h, n, &failed);
    expect_sound (payload, reference, n);
    expect_whole_again (h, reference, n);
  }
  fail_unless (n > 10, "only %lu allocations in a frame", n - 2);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A frame that carries an EXIF block which libexif finds corrupt: however
 * reading it runs out of memory, it is never taken for a sound one. It
 * stays as it was, behind our segment. */
GST_START_TEST (test_damaged_old_block)
{
  GstHarness *h = new_tagged_harness ();
  Bytes in = jpeg_bytes ();
  /* IFD0 empty, IFD1 far past the block's end. */
  const Bytes old = { 0xFF, 0xE1, 0, 22, 'E', 'x', 'i', 'f', 0, 0,
    'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0 };
  in.insert (in.begin () + kHead, old.begin (), old.end ());
  unsigned long n = 1;
  for (bool failed = true; failed; n++) {
    armed = true;
    allocations = 0;
    fail_at = n;
    const GstFlowReturn flow = gst_harness_push (h, buffer_from (in));
    armed = false;
    pushed_before = true;
    failed = n > 0 && allocations >= n;
    fail_unless_equals_int (flow, GST_FLOW_OK);

    GstBuffer *out = gst_harness_try_pull (h);
    fail_unless (out != nullptr, "allocation %lu: no frame came out", n);
    const Bytes got = buffer_bytes (out);
    gst_buffer_unref (out);
    const gsize segment = 4 + app1_payload (got, kHead).size ();
    Bytes expected (in.begin (), in.begin () + kHead);
    expected.insert (expected.end (), got.begin () + kHead, got.begin () + kHead + segment);
    expected.insert (expected.end (), in.begin () + kHead, in.end ());
    fail_unless (got == expected, "allocation %lu: old block or frame altered", n);
  }
  fail_unless (n > 10, "only %lu allocations in a frame", n - 2);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* A frame that carries an EXIF block already, every allocation failed in
 * turn: when ours cannot be made or saved, the old block stays where it
 * was; an EXIF block always comes out. */
GST_START_TEST (test_later_frame_with_old_block)
{
  GstHarness *h = new_tagged_harness ();
  fail_unless_equals_int (gst_harness_push (h, frame ()), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes tagged = buffer_bytes (out);
  gst_buffer_unref (out);
  fail_unless_equals_int (exif_payloads (tagged).size (), 1);
  unsigned long n = 1;
  for (bool failed = true; failed; n++) {
    /* A frame without a block first, so that ours is made anew, not
     * patched, each time. */
    push (h, 0);
    GstBuffer *in = buffer_from (tagged);
    GST_BUFFER_PTS (in) = kPts;
    armed = true;
    allocations = 0;
    fail_at = n;
    const GstFlowReturn flow = gst_harness_push (h, in);
    armed = false;
    failed = allocations >= n;
    fail_unless_equals_int (flow, GST_FLOW_OK);
    out = gst_harness_pull (h);
    const Bytes got = buffer_bytes (out);
    gst_buffer_unref (out);
    fail_if (exif_payloads (got).empty (), "allocation %lu: no EXIF block left", n);
  }
  fail_unless (n > 10, "only %lu allocations in a frame", n - 2);
  gst_harness_teardown (h);
}
GST_END_TEST;

static Suite *
allocation_failures_suite (void)
{
  Suite *s = suite_create ("allocation_failures");
  TCase *tc = tcase_create ("allocations");
  tcase_set_timeout (tc, 120);
  tcase_add_loop_test (tc, test_first_frame, 0, kFirstFrameBound);
  tcase_add_test (tc, test_first_frame_bound);
  tcase_add_test (tc, test_later_frame);
  tcase_add_test (tc, test_damaged_old_block);
  tcase_add_test (tc, test_later_frame_with_old_block);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (allocation_failures);
