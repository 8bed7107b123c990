/* exifmux: typed EXIF entry setters over libexif. */
#include "exif_entries.h"


#include <libexif/exif-utils.h>
#include <cstring>
#include <initializer_list>

namespace {

// Each multi-byte setter below encodes with this constant and does not ask the data set for its
// order, so a set given another byte order would have these values misread.
constexpr ExifByteOrder kOrder = kExifMuxByteOrder;

struct ExifMemUnref {
  void operator() (ExifMem *mem) const { exif_mem_unref (mem); }
};

// It only counts up and is not reset here, so a caller compares readings from before and after its
// work. Being per thread, it needs no lock.
thread_local unsigned allocation_failures;

/* NULL for a failed allocation, counted. */
ExifEntry *
out_of_memory ()
{
  allocation_failures++;
  return nullptr;
}

}  // namespace

unsigned
exif_mux_allocation_failures ()
{
  return allocation_failures;
}

void
exif_mux_note_allocation_failure ()
{
  allocation_failures++;  /* a block that could not be saved */
}

ExifEntry *
exif_mux_add_entry (ExifData *exif, ExifIfd ifd, ExifTag tag,
    ExifFormat format, unsigned long components)
{
  // The entry takes its own reference to this allocator, so ours can be dropped on every return
  // path while the entry lives on.
  std::unique_ptr<ExifMem, ExifMemUnref> mem (exif_mem_new_default ());
  if (!mem)
    return out_of_memory ();
  ExifEntry *entry = exif_entry_new_mem (mem.get ());
  if (!entry)
    return out_of_memory ();

  // In bytes: three RATIONAL components of 8 bytes each give 24.
  const unsigned long size = components * exif_format_get_size (format);
  entry->data = static_cast<unsigned char *> (exif_mem_alloc (mem.get (), size));
  // A zero-size request may yield NULL without having failed, so only a non-zero size counts as
  // out of memory.
  if (!entry->data && size > 0) {
    exif_entry_unref (entry);
    return out_of_memory ();
  }
  entry->size = size;
  entry->tag = tag;
  entry->components = components;
  entry->format = format;
  // On success the IFD takes its own reference and sets the entry's parent, which is what the
  // check below reads. That check has to come before our unref, which may free the entry.
  exif_content_add_entry (exif->ifd[ifd], entry);
  /* libexif refuses a second entry with the same tag (or fails to grow the
   * IFD): then our reference is the last one and the entry is gone. */
  const bool added = entry->parent == exif->ifd[ifd];
  exif_entry_unref (entry);
  // Tells the two refusals apart: if the tag is found, it was a duplicate and is not counted; if
  // it is absent, the IFD could not grow.
  if (!added && !exif_content_get_entry (exif->ifd[ifd], tag))
    return out_of_memory ();
  // The pointer is borrowed: the IFD holds the remaining reference.
  return added ? entry : nullptr;
}

// If the IFD already holds the tag, the add gives NULL and the old value stays, as in the other
// setters here. To overwrite, call exif_mux_remove_entry first.
void
exif_mux_set_ascii (ExifData *exif, ExifIfd ifd, ExifTag tag, const char *text)
{
  // The NUL counts as a component: "042" makes 4.
  const size_t n = strlen (text) + 1;
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_ASCII, n);
  if (entry)
    memcpy (entry->data, text, n);
}

void
exif_mux_set_short (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifShort value)
{
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_SHORT, 1);
  if (entry)
    exif_set_short (entry->data, kOrder, value);
}

void
exif_mux_set_rational (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifRational value)
{
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_RATIONAL, 1);
  if (entry)
    exif_set_rational (entry->data, kOrder, value);
}

void
exif_mux_set_srational (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifSRational value)
{
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_SRATIONAL, 1);
  if (entry)
    exif_set_srational (entry->data, kOrder, value);
}

void
exif_mux_set_long (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifLong value)
{
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_LONG, 1);
  if (entry)
    exif_set_long (entry->data, kOrder, value);
}

void
exif_mux_set_undefined_byte (ExifData *exif, ExifIfd ifd, ExifTag tag, unsigned char value)
{
  ExifEntry *entry = exif_mux_add_entry (exif, ifd, tag, EXIF_FORMAT_UNDEFINED, 1);
  if (entry)
    entry->data[0] = value;
}

void
exif_mux_capture_time_texts (unsigned milliseconds, long utc_offset, char (&subsec)[4],
    char (&offset)[7])
{
  /* Digits by hand: this runs for every frame, and snprintf alone cost
   * more than the rest of it. */
  const unsigned ms = milliseconds % 1000;
  // For 1042 the remainder is 42, giving "042".
  subsec[0] = char ('0' + ms / 100);
  subsec[1] = char ('0' + ms / 10 % 10);
  subsec[2] = char ('0' + ms % 10);
  subsec[3] = '\0';
  /* "+05:30"; seconds of a historic zone are cut off. */
  const long magnitude = utc_offset < 0 ? -utc_offset : utc_offset;
  // Worked on the magnitude so that no digit goes negative: -12600 gives 3 hours and 210 % 60 = 30
  // minutes, "-03:30".
  const long hours = magnitude / 3600 % 100, minutes = magnitude / 60 % 60;
  offset[0] = utc_offset < 0 ? '-' : '+';
  offset[1] = char ('0' + hours / 10);
  offset[2] = char ('0' + hours % 10);
  offset[3] = ':';
  offset[4] = char ('0' + minutes / 10);
  offset[5] = char ('0' + minutes % 10);
  offset[6] = '\0';
}

void
exif_mux_set_capture_time (ExifData *exif, const char *date, unsigned milliseconds,
    long utc_offset)
{
  char subsec[4], offset[7];
  exif_mux_capture_time_texts (milliseconds, utc_offset, subsec, offset);
  for (const CaptureTimeEntry &e : kCaptureTimeEntries)
    exif_mux_set_ascii (exif, e.ifd, e.tag,
        e.text == CaptureTimeEntry::kDate ? date
        : e.text == CaptureTimeEntry::kSubsec ? subsec : offset);
}

void
exif_mux_remove_entry (ExifData *exif, ExifIfd ifd, ExifTag tag)
{
  // Removal drops the IFD's reference, so pointers to the entry or its data must not be used
  // afterwards.
  if (ExifEntry *entry = exif_content_get_entry (exif->ifd[ifd], tag))
    exif_content_remove_entry (exif->ifd[ifd], entry);
}
