/* Frames that carry an EXIF block already, from exiftool, from jifmux and
 * from exifmux itself, through the plugin file: one EXIF block comes out,
 * ours, in the old one's place, holding every old entry that ours does not
 * write and the old thumbnail; every other segment stays as and where it
 * was, and the image is not copied. Damaged old blocks stay in place. */
#include "test_util.h"

#include "exif_entries.h"
#include "old_block.h"

#include <glib/gstdio.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

using test::Bytes;

namespace {

gchar *work_dir;

void
make_work_dir ()
{
  work_dir = g_dir_make_tmp ("exifmux-retag-XXXXXX", nullptr);
  fail_unless (work_dir != nullptr);
}

void
remove_work_dir ()
{
  if (GDir *dir = g_dir_open (work_dir, 0, nullptr)) {
    while (const gchar *name = g_dir_read_name (dir)) {
      g_autofree gchar *path = g_build_filename (work_dir, name, nullptr);
      g_unlink (path);
    }
    g_dir_close (dir);
  }
  g_rmdir (work_dir);
  g_clear_pointer (&work_dir, g_free);
}

Bytes
encoded_frame (int width, int height)
{
  GstHarness *h = gst_harness_new ("jpegenc");
  g_autofree gchar *caps = g_strdup_printf (
      "video/x-raw,format=I420,width=%d,height=%d,framerate=1/1", width, height);
  gst_harness_set_src_caps_str (h, caps);
  GstBuffer *raw = gst_harness_create_buffer (h, width * height * 3 / 2);
  GstMapInfo map;
  gst_buffer_map (raw, &map, GST_MAP_WRITE);
  for (gsize i = 0; i < map.size; i++)
    map.data[i] = (guint8) (i * 13);
  gst_buffer_unmap (raw, &map);
  fail_unless_equals_int (gst_harness_push (h, raw), GST_FLOW_OK);
  GstBuffer *jpeg = gst_harness_pull (h);
  Bytes bytes = test::buffer_bytes (jpeg);
  gst_buffer_unref (jpeg);
  gst_harness_teardown (h);
  return bytes;
}

std::string
write_file (const char *name, const Bytes &bytes)
{
  g_autofree gchar *path = g_build_filename (work_dir, name, nullptr);
  fail_unless (g_file_set_contents (path, (const gchar *) bytes.data (), bytes.size (), nullptr));
  return path;
}

Bytes
read_file (const std::string &path)
{
  gchar *data = nullptr;
  gsize size = 0;
  fail_unless (g_file_get_contents (path.c_str (), &data, &size, nullptr));
  Bytes bytes (data, data + size);
  g_free (data);
  return bytes;
}

void
run (std::vector<const char *> argv)
{
  argv.push_back (nullptr);
  gint status = 0;
  g_autofree gchar *err = nullptr;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr,
      G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err, &status, nullptr));
  fail_unless (g_spawn_check_wait_status (status, nullptr), "%s: %s", argv[0], err);
}

/* `jpeg` with an APP2 ICC profile header (its content does not matter to
 * the element) inserted at `at`. */
Bytes
with_icc_profile (Bytes jpeg, gsize at)
{
  Bytes icc = { 0xFF, 0xE2, 0x00, 0x12 };
  const char id[] = "ICC_PROFILE";
  icc.insert (icc.end (), id, id + sizeof id);
  icc.insert (icc.end (), { 1, 1, 'a', 'b' });
  jpeg.insert (jpeg.begin () + at, icc.begin (), icc.end ());
  return jpeg;
}

/* A frame that exiftool tagged: big-endian EXIF with entries in all IFDs,
 * a thumbnail, and an ICC profile in APP2 behind it. */
Bytes
exiftool_frame ()
{
  const std::string thumb = write_file ("thumb.jpg", encoded_frame (32, 24));
  const std::string frame = write_file ("exiftool.jpg", encoded_frame (160, 120));
  const std::string thumb_arg = "-ThumbnailImage<=" + thumb;
  run ({ g_getenv ("EXIFTOOL"), "-q", "-overwrite_original", "-Orientation#=6",
      "-Artist=Old Artist", "-Copyright=Old (c)", "-XResolution=300", "-YResolution=300",
      "-UserComment=kept as it was", "-ImageUniqueID=0123456789abcdef", "-GPSAltitude=123.5",
      "-GPSAltitudeRef=0", "-Make=Old Make", "-LensModel=Old Lens", thumb_arg.c_str (),
      frame.c_str () });
  Bytes tagged = read_file (frame);
  /* An ICC profile right behind the EXIF block. */
  for (const test::Segment &s : test::head_segments (tagged)) {
    if (s.marker == 0xE1)
      return with_icc_profile (tagged, s.offset + 4 + s.payload.size ());
  }
  return tagged;
}

/* A frame that GStreamer's jifmux tagged: Intel EXIF and an XMP APP1. */
Bytes
jifmux_frame ()
{
  GstHarness *h = gst_harness_new ("jifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true");
  GstTagList *tags = gst_tag_list_new_from_string ("taglist, artist=(string)\"Old Artist\", "
      "copyright=(string)\"Old (c)\", description=(string)\"old description\", "
      "device-manufacturer=(string)OldMake, capturing-focal-length=(double)4.2, "
      "geo-location-elevation=(double)80.0");
  fail_unless (tags != nullptr);
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags)));
  fail_unless_equals_int (gst_harness_push (h, test::buffer_from (encoded_frame (160, 120))),
      GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  Bytes bytes = test::buffer_bytes (out);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
  return bytes;
}

/* The frame through the plugin's exifmux with a few tags of its own; the
 * output buffer and its bytes. */
struct Muxed {
  Bytes bytes;
  bool image_shared;  /* the last input block's bytes are in the output unmoved */
};

Muxed
retag (const Bytes &in, gsize sos = 0, const char *tags = "artist=(string)\"New Artist\", "
    "device-model=(string)NewModel")
{
  GstHarness *h = gst_harness_new ("exifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg");
  GstTagList *list = gst_tag_list_new_from_string ((std::string ("taglist, ") + tags).c_str ());
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (list)));
  /* The image in a block of its own, behind the head, as after an encoder
   * that writes its head separately. */
  if (!sos)
    sos = test::head_segments (in).back ().offset;
  GstBuffer *buffer = test::buffer_from (in, { sos });
  GstMemory *image = gst_buffer_peek_memory (buffer, 1);
  GstMapInfo map;
  gst_memory_map (image, &map, GST_MAP_READ);
  const guint8 *image_data = map.data;
  gst_memory_unmap (image, &map);

  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  Muxed m { test::buffer_bytes (out), false };
  GstMemory *last = gst_buffer_peek_memory (out, gst_buffer_n_memory (out) - 1);
  gst_memory_map (last, &map, GST_MAP_READ);
  m.image_shared = map.data == image_data && map.size == in.size () - sos;
  gst_memory_unmap (last, &map);
  gst_buffer_unref (out);
  gst_harness_teardown (h);
  return m;
}

/* libexif's text for every entry, by IFD and tag: byte order does not
 * matter to it. */
using Values = std::map<std::pair<int, int>, std::string>;

test::ExifPtr
load (const Bytes &payload)
{
  test::ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data (exif.get (), payload.data (), payload.size ());
  return exif;
}

Values
values (ExifData *exif)
{
  Values v;
  for (int ifd = 0; ifd < EXIF_IFD_COUNT; ifd++) {
    for (unsigned i = 0; i < exif->ifd[ifd]->count; i++) {
      ExifEntry *e = exif->ifd[ifd]->entries[i];
      char text[1024];
      exif_entry_get_value (e, text, sizeof text);
      v[{ ifd, e->tag }] = text;
    }
  }
  return v;
}

/* The segments other than the EXIF APP1, in order, and the bytes from SOS. */
std::vector<Bytes>
other_segments (const Bytes &jpeg)
{
  std::vector<Bytes> kept;
  static const guint8 exif_id[] = { 'E', 'x', 'i', 'f', 0, 0 };
  const std::vector<test::Segment> head = test::head_segments (jpeg);
  for (const test::Segment &s : head) {
    const bool exif = s.marker == 0xE1 && s.payload.size () >= 6
        && memcmp (s.payload.data (), exif_id, 6) == 0;
    if (!exif)
      kept.push_back (Bytes (jpeg.begin () + s.offset, jpeg.begin () + s.offset + 4
          + s.payload.size ()));
  }
  kept.push_back (Bytes (jpeg.begin () + head.back ().offset, jpeg.end ()));
  return kept;
}

int
exif_index (const Bytes &jpeg)
{
  int i = 0;
  for (const test::Segment &s : test::head_segments (jpeg)) {
    if (s.marker == 0xE1 && s.payload.size () >= 6 && memcmp (s.payload.data (), "Exif\0", 6) == 0)
      return i;
    i++;
  }
  return -1;
}

/* What every re-tagged frame must show. `ours` are the entries the tags
 * set, with libexif's text for them. */
void
check_retagged (const char *name, const Bytes &in, const Muxed &out,
    const Values &ours)
{
  const std::vector<Bytes> old_blocks = test::exif_payloads (in);
  fail_unless_equals_int ((int) old_blocks.size (), 1);
  const std::vector<Bytes> new_blocks = test::exif_payloads (out.bytes);
  fail_unless ((int) new_blocks.size () == 1, "%s: %zu EXIF blocks", name, new_blocks.size ());

  fail_unless (other_segments (out.bytes) == other_segments (in),
      "%s: other segments changed", name);
  fail_unless (exif_index (out.bytes) == exif_index (in), "%s: EXIF block moved", name);
  fail_unless (out.image_shared, "%s: image copied", name);

  test::ExifPtr old = load (old_blocks[0]);
  test::ExifPtr now = load (new_blocks[0]);
  const Values before = values (old.get ()), after = values (now.get ());
  /* What the element writes into a frame without a block (every frame
   * here is 160 x 120). */
  const Values fresh = values (load (test::exif_payloads (retag (encoded_frame (160,
      120)).bytes)[0]).get ());
  for (const auto &[key, text] : before) {
    const auto found = after.find (key);
    fail_unless (found != after.end (), "%s: IFD %d 0x%04x lost", name, key.first, key.second);
    const auto own = ours.find (key);
    const std::string &expected = own != ours.end () ? own->second : text;
    /* The element writes EXIF 2.32, sRGB and the frame's real size. */
    const bool element_fixed = key.first == EXIF_IFD_EXIF
        && (key.second == EXIF_TAG_EXIF_VERSION || key.second == EXIF_TAG_COLOR_SPACE
            || key.second == EXIF_TAG_PIXEL_X_DIMENSION
            || key.second == EXIF_TAG_PIXEL_Y_DIMENSION);
    const std::string &want = element_fixed ? fresh.at (key) : expected;
    fail_unless (found->second == want, "%s: IFD %d 0x%04x is '%s', not '%s'", name,
        key.first, key.second, found->second.c_str (), want.c_str ());
  }
  /* A GPS IFD only where the old block had one: no tag here makes one. */
  auto has_gps = [] (const Values &v) {
    for (const auto &[key, text] : v)
      if (key.first == EXIF_IFD_GPS)
        return true;
    return false;
  };
  fail_unless (has_gps (after) == has_gps (before), "%s: GPS IFD %s", name,
      has_gps (after) ? "made up" : "lost");
  for (const auto &[key, text] : ours)
    fail_unless (after.count (key) && after.at (key) == text, "%s: our 0x%04x missing", name,
        key.second);
  /* Compared by size first: a block without a thumbnail has no data pointer. */
  fail_unless (now->size == old->size
      && (old->size == 0 || memcmp (now->data, old->data, old->size) == 0),
      "%s: thumbnail not kept", name);

  /* And exiftool has nothing to say about it (no capture time here, so not
   * even the TimeZoneOffset note). */
  const char *exiftool = g_getenv ("EXIFTOOL");
  if (!exiftool || !*exiftool)
    return;
  const std::string file = write_file ("retagged.jpg", out.bytes);
  const char *argv[] = { exiftool, "-validate", "-warning", "-error", "-a", "-s3",
    file.c_str (), nullptr };
  gchar *report = nullptr;
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
      nullptr, nullptr, &report, nullptr, nullptr, nullptr));
  fail_unless (g_str_equal (g_strstrip (report), "OK"), "%s: exiftool says %s", name, report);
  g_free (report);
}

const Values kOurs = {
  { { EXIF_IFD_0, EXIF_TAG_ARTIST }, "New Artist" },
  { { EXIF_IFD_0, EXIF_TAG_MODEL }, "NewModel" },
};

}  // namespace

GST_START_TEST (test_exiftool_frame)
{
  const Bytes in = exiftool_frame ();
  check_retagged ("exiftool", in, retag (in), kOurs);
}
GST_END_TEST;

GST_START_TEST (test_jifmux_frame)
{
  const Bytes in = jifmux_frame ();
  fail_unless (other_segments (in).size () > 2, "jifmux wrote no XMP");
  const Muxed out = retag (in);
  check_retagged ("jifmux", in, out, kOurs);
  /* jifmux writes the altitude without the GPS IFD's version: the version
   * our own GPS entries get goes in. */
  fail_if (test::entry (load (test::exif_payloads (in)[0]).get (), EXIF_IFD_GPS,
      EXIF_TAG_GPS_VERSION_ID).present);
  fail_unless (test::entry (load (test::exif_payloads (out.bytes)[0]).get (), EXIF_IFD_GPS,
      EXIF_TAG_GPS_VERSION_ID).data == Bytes ({ 2, 3, 0, 0 }));
}
GST_END_TEST;

/* Our own output through the element again: the same one block, the new
 * tags in it, the earlier ones kept; also when another segment comes
 * between the JFIF header and the block, where ours then goes too, and
 * when another holder shares the frame. */
GST_START_TEST (test_own_frame)
{
  const Bytes first = retag (encoded_frame (160, 120), 0, "artist=(string)First, "
      "copyright=(string)\"(c) kept\"").bytes;
  check_retagged ("exifmux twice", first, retag (first), kOurs);
  const Bytes behind_icc = with_icc_profile (first, test::head_segments (first)[1].offset);
  fail_unless_equals_int (test::head_segments (behind_icc)[2].marker, 0xE1);
  check_retagged ("exifmux twice, behind an ICC profile", behind_icc, retag (behind_icc), kOurs);

  /* Shared with another holder, as behind a tee: the holder keeps the
   * bytes it had, old block included. */
  GstHarness *h = gst_harness_new ("exifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg");
  GstBuffer *buffer = test::buffer_from (first, { test::head_segments (first).back ().offset });
  GstBuffer *other = gst_buffer_ref (buffer);
  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  fail_unless_equals_int ((int) test::exif_payloads (test::buffer_bytes (out)).size (), 1);
  fail_unless (test::buffer_bytes (other) == first, "the other holder's frame changed");
  gst_buffer_unref (out);
  gst_buffer_unref (other);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Damaged old blocks stay where they are, byte for byte, and ours goes in
 * as into a frame without EXIF: right after SOI and APP0. */
GST_START_TEST (test_damaged_blocks_stay)
{
  const Bytes plain = encoded_frame (160, 120);
  fail_unless (plain[2] == 0xFF && plain[3] == 0xE0 && plain[5] == 16);
  auto app1 = [] (std::initializer_list<guint8> tiff, gsize claimed_extra = 0) {
    Bytes payload = { 'E', 'x', 'i', 'f', 0, 0 };
    payload.insert (payload.end (), tiff);
    const gsize length = payload.size () + 2 + claimed_extra;
    Bytes seg = { 0xFF, 0xE1, (guint8) (length >> 8), (guint8) length };
    seg.insert (seg.end (), payload.begin (), payload.end ());
    return seg;
  };
  const struct {
    const char *name;
    Bytes segment;
  } cases[] = {
    { "no byte order mark", app1 ({ 'X', 'X', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
    { "no magic number", app1 ({ 'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 }) },
    { "first IFD past the end", app1 ({ 'I', 'I', 0x2A, 0, 0xF0, 0xFF, 0, 0, 0, 0 }) },
    { "cut short", app1 ({ 'M', 'M', 0, 0x2A }) },
    /* A sound header: libexif itself finds the fault while loading. */
    { "IFD1 past the end", app1 ({ 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0xF0, 0, 0, 0 }) },
  };
  for (const auto &c : cases) {
    Bytes in (plain.begin (), plain.begin () + 20);
    in.insert (in.end (), c.segment.begin (), c.segment.end ());
    in.insert (in.end (), plain.begin () + 20, plain.end ());
    const Muxed out = retag (in);
    /* Ours first, then the input from its APP0 on, untouched. */
    const Bytes ours = test::app1_payload (out.bytes);
    const gsize ours_end = 20 + 4 + ours.size ();
    fail_unless (out.bytes.size () == in.size () + 4 + ours.size (), "%s: size", c.name);
    fail_unless (std::equal (in.begin () + 20, in.end (), out.bytes.begin () + ours_end),
        "%s: old block or image changed", c.name);
    test::ExifPtr exif = test::parse_exif (ours);
    fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).data
        == test::ascii ("New Artist"), "%s: our block", c.name);
  }

  /* A sound header with an entry whose value lies outside the block: what
   * libexif can read is carried over, the unreadable value is not. */
  {
    Bytes in (plain.begin (), plain.begin () + 20);
    const Bytes seg = app1 ({ 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0,
        0x0E, 0x01, 2, 0, 3, 0, 0, 0, 'o', 'k', 0, 0,
        0x98, 0x82, 2, 0, 0x40, 0, 0, 0, 0x00, 0x10, 0, 0,
        0, 0, 0, 0 });
    in.insert (in.end (), seg.begin (), seg.end ());
    in.insert (in.end (), plain.begin () + 20, plain.end ());
    const Muxed out = retag (in);
    fail_unless_equals_int ((int) test::exif_payloads (out.bytes).size (), 1);
    test::ExifPtr exif = test::parse_exif (test::app1_payload (out.bytes));
    fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).data
        == test::ascii ("ok"), "value past the end: the sound entry is lost");
    fail_if (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_COPYRIGHT).present);
  }

  /* A length past the end of the frame: the walk cannot step over the
   * segment, so neither the old block nor what follows is touched. */
  Bytes in (plain.begin (), plain.begin () + 20);
  const Bytes seg = app1 ({ 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
      plain.size () + 100);
  in.insert (in.end (), seg.begin (), seg.end ());
  in.insert (in.end (), plain.begin () + 20, plain.end ());
  const Muxed out = retag (in, test::head_segments (plain).back ().offset + seg.size ());
  const Bytes ours = test::app1_payload (out.bytes);
  fail_unless (std::equal (in.begin () + 20, in.end (), out.bytes.begin () + 24 + ours.size ()),
      "length past the end: old block changed");
}
GST_END_TEST;

/* Small old blocks that libexif reads without complaint, each behind
 * the APP0 of a plain frame: ours takes the place of each, with the old
 * entries as they stand, none fixed or dropped. */
GST_START_TEST (test_sound_blocks_replaced)
{
  const Bytes plain = encoded_frame (160, 120);
  const struct {
    const char *name;
    Bytes tiff;
    ExifIfd ifd;
    int tag;  /* 0: no entry to carry over */
    Bytes value;
  } cases[] = {
    /* Rating, which libexif has no name for. */
    { "a tag libexif does not know", { 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0,
        0x46, 0x47, 3, 0, 1, 0, 0, 0, 3, 0, 0, 0,
        0, 0, 0, 0 }, EXIF_IFD_0, 0x4746, test::le16 (3) },
    /* Orientation as a LONG, where the standard has a SHORT. */
    { "a value in another format than the standard's", { 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0,
        0x12, 0x01, 4, 0, 1, 0, 0, 0, 6, 0, 0, 0,
        0, 0, 0, 0 }, EXIF_IFD_0, EXIF_TAG_ORIENTATION, { 6, 0, 0, 0 } },
    /* The entry count in the last two bytes, no next-IFD link after it. */
    { "an empty first IFD at the end", { 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0 }, EXIF_IFD_0,
      0, {} },
  };
  for (const auto &c : cases) {
    Bytes payload = { 'E', 'x', 'i', 'f', 0, 0 };
    payload.insert (payload.end (), c.tiff.begin (), c.tiff.end ());
    const gsize length = payload.size () + 2;
    Bytes in (plain.begin (), plain.begin () + 20);
    in.insert (in.end (), { 0xFF, 0xE1, (guint8) (length >> 8), (guint8) length });
    in.insert (in.end (), payload.begin (), payload.end ());
    in.insert (in.end (), plain.begin () + 20, plain.end ());

    const Muxed out = retag (in);
    fail_unless ((int) test::exif_payloads (out.bytes).size () == 1, "%s: old block kept",
        c.name);
    test::ExifPtr exif = load (test::app1_payload (out.bytes));
    fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).data
        == test::ascii ("New Artist"), "%s: our block", c.name);
    if (c.tag)
      fail_unless (test::entry (exif.get (), c.ifd, c.tag).data == c.value,
          "%s: 0x%04x not carried over as it was", c.name, c.tag);
  }
}
GST_END_TEST;

/* An old maker note is left out: its offsets count from the old block's
 * TIFF header and would point at the wrong bytes in ours. The entries
 * beside it are carried over as ever, and a maker note of the element's
 * own takes its place. */
GST_START_TEST (test_maker_note_left_out)
{
  const Bytes plain = encoded_frame (160, 120);
  /* IFD0: ImageDescription "ok" and the EXIF IFD at 38, which holds an
   * 8-byte MakerNote at 56. */
  const Bytes tiff = { 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0,
    0x0E, 0x01, 2, 0, 3, 0, 0, 0, 'o', 'k', 0, 0,
    0x69, 0x87, 4, 0, 1, 0, 0, 0, 38, 0, 0, 0,
    0, 0, 0, 0,
    1, 0, 0x7C, 0x92, 7, 0, 8, 0, 0, 0, 56, 0, 0, 0,
    0, 0, 0, 0,
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H' };
  Bytes payload = { 'E', 'x', 'i', 'f', 0, 0 };
  payload.insert (payload.end (), tiff.begin (), tiff.end ());
  const gsize length = payload.size () + 2;
  Bytes in (plain.begin (), plain.begin () + 20);
  in.insert (in.end (), { 0xFF, 0xE1, (guint8) (length >> 8), (guint8) length });
  in.insert (in.end (), payload.begin (), payload.end ());
  in.insert (in.end (), plain.begin () + 20, plain.end ());
  fail_unless (test::entry (test::parse_exif (payload).get (), EXIF_IFD_EXIF,
      EXIF_TAG_MAKER_NOTE).present, "the old block has no maker note to leave out");

  const Muxed out = retag (in);
  fail_unless_equals_int ((int) test::exif_payloads (out.bytes).size (), 1);
  test::ExifPtr exif = test::parse_exif (test::app1_payload (out.bytes));
  fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).data
      == test::ascii ("ok"), "the entry beside the maker note is lost");
  fail_if (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE).present,
      "the maker note was moved into the new block");

  /* The element's own maker note, from application-data, is written all
   * the same, and only it. */
  const Muxed own = retag (in, 0, "artist=(string)\"New Artist\", "
      "application-data=(sample)0102030405060708090a:None:None:None");
  exif = load (test::app1_payload (own.bytes));
  fail_unless (test::entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE).data
      == Bytes ({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }), "not the element's maker note");
  fail_unless (test::entry (exif.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).data
      == test::ascii ("ok"), "the old entry is lost beside a new maker note");
}
GST_END_TEST;

/* Old and new together past what one segment holds: rather than drop any
 * of the old block to fit, the element leaves it in place and inserts its
 * own in front, as into a frame without EXIF. */
GST_START_TEST (test_no_room_for_both)
{
  GstHarness *h = gst_harness_new ("jifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true");
  GstTagList *tags = gst_tag_list_new (GST_TAG_DESCRIPTION,
      std::string (40000, 'd').c_str (), NULL);
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags)));
  fail_unless_equals_int (gst_harness_push (h, test::buffer_from (encoded_frame (160, 120))),
      GST_FLOW_OK);
  GstBuffer *tagged = gst_harness_pull (h);
  const Bytes in = test::buffer_bytes (tagged);
  gst_buffer_unref (tagged);
  gst_harness_teardown (h);

  const std::string artist = "artist=(string)" + std::string (30000, 'a');
  const Muxed out = retag (in, 0, artist.c_str ());
  const std::vector<Bytes> blocks = test::exif_payloads (out.bytes);
  fail_unless_equals_int ((int) blocks.size (), 2);
  fail_unless (blocks[1] == test::exif_payloads (in)[0], "the old block changed");
  test::ExifPtr ours = test::parse_exif (blocks[0]);
  fail_unless (test::entry (ours.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).present);
  fail_if (test::entry (ours.get (), EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION).present);
  fail_unless (out.image_shared, "image copied");
}
GST_END_TEST;

/* Carried over into a data set of libexif's own allocator, with no
 * mandatory set to tell placeholders by: every entry of ours stays, the
 * old block fills in what ours lacks, its thumbnail included. */
GST_START_TEST (test_carry_over_without_placeholders)
{
  test::ExifPtr ours (exif_data_new ()), old (exif_data_new ());
  auto set = [] (ExifData *exif, ExifTag tag, const char *text) {
    const size_t n = strlen (text) + 1;
    ExifEntry *e = exif_mux_add_entry (exif, EXIF_IFD_0, tag, EXIF_FORMAT_ASCII, n);
    fail_unless (e != nullptr);
    memcpy (e->data, text, n);
  };
  set (ours.get (), EXIF_TAG_ARTIST, "New Artist");
  set (old.get (), EXIF_TAG_ARTIST, "Old Artist");
  set (old.get (), EXIF_TAG_COPYRIGHT, "Old (c)");
  const Bytes thumbnail = { 0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9 };
  /* Freed by the data set, with libexif's default allocator. */
  old->data = static_cast<unsigned char *> (malloc (thumbnail.size ()));
  memcpy (old->data, thumbnail.data (), thumbnail.size ());
  old->size = thumbnail.size ();

  exif_mux_carry_over (ours.get (), old.get (), nullptr);
  fail_unless (test::entry (ours.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).data
      == test::ascii ("New Artist"), "our entry replaced");
  fail_unless (test::entry (ours.get (), EXIF_IFD_0, EXIF_TAG_COPYRIGHT).data
      == test::ascii ("Old (c)"), "old entry not carried over");
  fail_unless (ours->data && Bytes (ours->data, ours->data + ours->size) == thumbnail,
      "thumbnail not carried over");
}
GST_END_TEST;

static Suite *
retag_suite (void)
{
  Suite *s = suite_create ("retag");
  TCase *tc = tcase_create ("retag");
  tcase_add_checked_fixture (tc, make_work_dir, remove_work_dir);
  const char *exiftool = g_getenv ("EXIFTOOL");
  if (exiftool && *exiftool)
    tcase_add_test (tc, test_exiftool_frame);
  else
    g_print ("exiftool not found: its frames are left out\n");
  tcase_add_test (tc, test_jifmux_frame);
  tcase_add_test (tc, test_own_frame);
  tcase_add_test (tc, test_damaged_blocks_stay);
  tcase_add_test (tc, test_sound_blocks_replaced);
  tcase_add_test (tc, test_maker_note_left_out);
  tcase_add_test (tc, test_no_room_for_both);
  tcase_add_test (tc, test_carry_over_without_placeholders);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (retag);
