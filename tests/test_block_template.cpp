/* The block template keeps, frame after frame, the very bytes that libexif
 * writes for the frame's own data set, and finds where each of its values
 * lies in them: a patchable block holds every entry that fitted at the
 * place it names, and nothing at all for an entry left out. */
#include "test_util.h"

#include "app1_segment.h"
#include "block_template.h"
#include "exif_entries.h"

#include <libexif/exif-utils.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace test;

namespace {

/* A data set as the frame path sets one up, filled by `fill`. */
ExifPtr
data_set (const std::function<void (ExifData *)> &fill)
{
  ExifPtr exif (exif_data_new ());
  exif_data_set_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_data_type (exif.get (), EXIF_DATA_TYPE_COMPRESSED);
  // libexif keeps entry values as raw bytes in the data set's byte order, so the order is settled
  // before fill adds the first entry.
  exif_data_set_byte_order (exif.get (), kExifMuxByteOrder);
  fill (exif.get ());
  return exif;
}

void
set_thumbnail (ExifData *exif, gsize size, guint8 seed)
{
  // Must come from malloc, since libexif's default allocator releases it with free.
  exif->data = static_cast<unsigned char *> (malloc (size));  /* freed by libexif */
  exif->size = (unsigned int) size;
  // Cut to a byte, so seed 1 gives 1, 8, 15 and so on. Two different seeds differ at every
  // position, so a byte left over from the last thumbnail cannot pass for a new one.
  for (gsize i = 0; i < size; i++)
    exif->data[i] = (guint8) (seed + i * 7);
}

/* An entry of any tag in any IFD, as a block carried over may hold one;
 * its bytes all `fill`. */
struct Extra {
  ExifIfd ifd;
  ExifTag tag;
  ExifFormat format;
  unsigned long components;
  guint8 fill;
};

/* One frame's entries: strings and numbers that may change per frame.
 * Without a date, only the extra entries (and the thumbnail). */
struct Frame {
  const char *name;
  std::string make, model;
  const char *date;
  guint16 iso;
  bool gps;
  gsize thumbnail;  /* bytes; 0: none */
  guint8 seed;
  bool ifd1_entry, maker_note, model_first;
  bool patchable;  /* expected: its values can be written in place */
  std::vector<Extra> extra;
};

// Depends on f alone, so two calls with the same frame give equal data sets; the test relies on
// that for its reference.
void
fill (ExifData *exif, const Frame &f)
{
  // An entry that could not be added is skipped. The size comes from the entry itself, so the fill
  // covers all components whatever the format.
  for (const Extra &x : f.extra)
    if (ExifEntry *e = exif_mux_add_entry (exif, x.ifd, x.tag, x.format, x.components))
      memset (e->data, x.fill, e->size);
  // Set before the date check, so that a frame without a date can still carry a thumbnail.
  if (f.thumbnail)
    set_thumbnail (exif, f.thumbnail, f.seed);
  if (!f.date)
    return;
  // An empty model leaves the entry out, while the make is written whenever there is a date.
  auto model = [&] {
    if (!f.model.empty ())
      exif_mux_set_ascii (exif, EXIF_IFD_0, EXIF_TAG_MODEL, f.model.c_str ());
  };
  if (f.model_first)
    model ();
  exif_mux_set_ascii (exif, EXIF_IFD_0, EXIF_TAG_MAKE, f.make.c_str ());
  if (!f.model_first)
    model ();
  exif_mux_set_ascii (exif, EXIF_IFD_0, EXIF_TAG_DATE_TIME, f.date);
  exif_mux_set_ascii (exif, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, f.date);
  exif_mux_set_short (exif, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, f.iso);
  exif_mux_set_rational (exif, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, { f.iso, 1000000 });
  // The cast is needed because libexif defines the GPS tags as plain numbers, outside the ExifTag
  // enumeration.
  if (f.gps)
    exif_mux_set_rational (exif, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_IMG_DIRECTION,
        { f.iso, 10 });
  if (f.ifd1_entry)
    exif_mux_set_short (exif, EXIF_IFD_1, EXIF_TAG_COMPRESSION, 6);
  // The bytes are the same in every frame, yet the table expects a new block each time a maker
  // note is present, even when only other values changed.
  if (f.maker_note)
    if (ExifEntry *e = exif_mux_add_entry (exif, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE,
            EXIF_FORMAT_UNDEFINED, 8))
      memcpy (e->data, "NOTE1234", 8);
}

Bytes
fitted (ExifData *exif)
{
  // The bytes are copied out, so the result does not depend on the local block; a size of 0 gives
  // empty Bytes.
  SavedBlock block;
  exif_mux_save_fitting (exif, &block);
  return Bytes (block.data, block.data + block.size);
}

}  // namespace

/* One template through a stream of frames; each block against libexif's
 * own for the same entries. */
GST_START_TEST (test_blocks_equal_libexif)
{
  const std::string big (40000, 'm'), big2 (40000, 'n'), huge (70000, 'h');
  const char *d1 = "2026:03:01 12:00:00", *d2 = "2026:03:01 12:00:01";
  /* No string to leave out: no block at all. */
  const Extra comment = { EXIF_IFD_EXIF, EXIF_TAG_USER_COMMENT, EXIF_FORMAT_UNDEFINED, 70000, 'c' };
  const Extra make4 = { EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, 4, 'a' };
  const Extra model4 = { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, 4, 'b' };
  const Extra interop = { EXIF_IFD_INTEROPERABILITY, EXIF_TAG_INTEROPERABILITY_INDEX,
    EXIF_FORMAT_ASCII, 4, 'R' };
  const Frame frames[] = {
    /* First, while the template has never held a block. */
    { "too large for a block, with a thumbnail", "", "", nullptr, 0, false, 100, 1, false, false, false, false, { comment } },
    { "again", "", "", nullptr, 0, false, 100, 2, false, false, false, false, { comment } },
    { "too large for a block", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { comment } },
    { "again, other values", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { { comment.ifd, comment.tag, comment.format, comment.components, 'd' } } },
    { "first", "Example", "EX-1", d1, 100, false, 0, 0, false, false, false, true },
    { "new values", "Example", "EX-1", d2, 200, false, 0, 0, false, false, false, true },
    { "longer string", "Examples", "EX-1", d2, 200, false, 0, 0, false, false, false, true },
    { "same length, other text", "Elpmaxes", "EX-2", d1, 7, false, 0, 0, false, false, false, true },
    { "one entry more", "Elpmaxes", "EX-2", d1, 7, true, 0, 0, false, false, false, true },
    { "entries in another order", "Elpmaxes", "EX-2", d1, 7, true, 0, 0, false, false, true, true },
    { "thumbnail", "Example", "EX-1", d1, 9, true, 100, 1, false, false, false, true },
    { "other thumbnail bytes", "Example", "EX-1", d2, 9, true, 100, 2, false, false, false, true },
    { "thumbnail of another size", "Example", "EX-1", d2, 9, true, 120, 2, false, false, false, true },
    { "a smaller one", "Example", "EX-1", d1, 9, true, 77, 5, false, false, false, true },
    { "one too large to fit", "Example", "EX-1", d1, 9, true, 65500, 6, false, false, false, false },
    { "a small one again", "Example", "EX-1", d1, 9, true, 120, 2, false, false, false, true },
    { "IFD 1 entry", "Example", "EX-1", d2, 9, true, 120, 3, true, false, false, true },
    { "IFD 1 entry, new values", "Example", "EX-1", d1, 8, true, 120, 4, true, false, false, true },
    { "no thumbnail, no IFD 1", "Example", "EX-1", d1, 8, true, 0, 0, false, false, false, true },
    { "maker note", "Example", "EX-1", d1, 8, false, 0, 0, false, true, false, false },
    { "maker note, new values", "Example", "EX-1", d2, 9, false, 0, 0, false, true, false, false },
    { "strings left out to fit", big, big, d1, 1, false, 0, 0, false, false, false, true },
    { "left out again, other text", big2, big, d2, 2, false, 0, 0, false, false, false, true },
    { "nothing fits", "x", huge, d2, 2, false, 0, 0, false, false, false, true },
    { "nothing fits again", "y", huge, d1, 3, false, 0, 0, false, false, false, true },
    { "interoperability IFD", "Example", "EX-1", d1, 100, false, 0, 0, false, false, false, true, { interop } },
    { "interoperability IFD, new values", "Example", "EX-1", d2, 7, false, 0, 0, false, false, false, true, { { interop.ifd, interop.tag, interop.format, 4, 'r' } } },
    /* Shapes that agree in part: IFD 0 alone, one tag for another. */
    { "IFD 0 only", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { make4, model4 } },
    { "one entry less", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { make4 } },
    { "another tag of that format and size", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_ASCII, 4, 'a' } } },
    { "that tag in another format of that size", "", "", nullptr, 0, false, 0, 0, false, false, false, true, { { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_UNDEFINED, 4, 'a' } } },
    { "a thumbnail without IFD 1 entries", "", "", nullptr, 0, false, 50, 3, false, false, false, true, { { EXIF_IFD_0, EXIF_TAG_MODEL, EXIF_FORMAT_UNDEFINED, 4, 'a' } } },
    { "back to the first", "Example", "EX-1", d1, 100, false, 0, 0, false, false, false, true },
  };
  BlockTemplate tpl;
  for (const Frame &f : frames) {
    ExifPtr reference = data_set ([&] (ExifData *e) { fill (e, f); });
    ExifPtr exif = data_set ([&] (ExifData *e) { fill (e, f); });
    gsize size;
    const guint8 *block = tpl.serialise (exif.get (), &size);
    fail_unless (Bytes (block, block + size) == fitted (reference.get ()),
        "%s: %zu bytes differ from libexif's", f.name, size);
    fail_unless (tpl.usable () == f.patchable, "%s: %s", f.name,
        f.patchable ? "not patchable" : "patchable");
    if (!tpl.usable ())
      continue;
    /* `reference` as fitted still holds an entry that the block kept. */
    ExifPtr whole = data_set ([&] (ExifData *e) { fill (e, f); });
    for (int i = 0; i < EXIF_IFD_COUNT; i++) {
      const ExifContent *all = whole->ifd[i];
      for (unsigned k = 0; k < all->count; k++) {
        const ExifEntry *e = all->entries[k];
        const gssize at = tpl.value_at (i, e->tag, e->format, e->components, e->size);
        if (!exif_content_get_entry (reference->ifd[i], e->tag)) {
          fail_unless (at < 0, "%s: %s left out, yet found", f.name, exif_tag_get_name (e->tag));
          continue;
        }
        fail_unless (at >= 0 && (gsize) at + e->size <= size
            && memcmp (block + at, e->data, e->size) == 0, "%s: %s not where it is said to be",
            f.name, exif_tag_get_name (e->tag));
      }
    }
  }
  gsize size = 1;
  tpl.serialise (nullptr, &size);
  fail_unless_equals_int (size, 0);
}
GST_END_TEST;

static Suite *
block_template_suite ()
{
  Suite *s = suite_create ("exifmux block template");
  TCase *tc = tcase_create ("blocks");
  // All rows share one test, since a test per row would begin each with a fresh template and
  // nothing to patch.
  tcase_add_test (tc, test_blocks_equal_libexif);
  suite_add_tcase (s, tc);
  return s;
}

// The macro's main calls the function named by its argument plus _suite, so the two names must
// stay in step.
GST_CHECK_MAIN (block_template);
