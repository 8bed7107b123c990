/* exifmux: typed EXIF entry setters, shared by the frame, the tag table
 * and the segment. */
#pragma once

#include <libexif/exif-data.h>
#include <memory>

struct ExifDataUnref {
  void operator() (ExifData *data) const { exif_data_unref (data); }
};
using ExifDataPtr = std::unique_ptr<ExifData, ExifDataUnref>;

/* Every multi-byte value we write is in Intel byte order. */
constexpr ExifByteOrder kExifMuxByteOrder = EXIF_BYTE_ORDER_INTEL;

/* Adds a zero-filled entry to an IFD that does not hold `tag` yet and
 * returns it for filling, or NULL when libexif could not allocate it. */
ExifEntry *exif_mux_add_entry (ExifData *exif, ExifIfd ifd, ExifTag tag,
    ExifFormat format, unsigned long components);

/* Allocations that failed on this thread so far, for an entry or a saved
 * block: a frame made while the count moved may lack entries, and must not
 * be the model for the next one. */
unsigned exif_mux_allocation_failures ();
void exif_mux_note_allocation_failure ();

/* One-component entries, and ASCII with its NUL, in Intel byte order. */
void exif_mux_set_ascii (ExifData *exif, ExifIfd ifd, ExifTag tag, const char *text);
void exif_mux_set_short (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifShort value);
void exif_mux_set_rational (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifRational value);
void exif_mux_set_srational (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifSRational value);
void exif_mux_set_long (ExifData *exif, ExifIfd ifd, ExifTag tag, ExifLong value);
/* One byte of format UNDEFINED, as FileSource and SceneType take it. */
void exif_mux_set_undefined_byte (ExifData *exif, ExifIfd ifd, ExifTag tag, unsigned char value);

/* One capture time in the three date entries, their three sub-second
 * entries and their three offsets, as photo software and conformance
 * checks read them together: `date` as "YYYY:MM:DD HH:MM:SS",
 * `milliseconds` below 1000, `utc_offset` in seconds east of UTC. */
void exif_mux_set_capture_time (ExifData *exif, const char *date, unsigned milliseconds,
    long utc_offset);

/* The entries of a capture time, in the order they are added, and which
 * text each holds. */
struct CaptureTimeEntry {
  enum Text { kDate, kSubsec, kOffset };
  ExifIfd ifd;
  ExifTag tag;
  Text text;
};
/* OffsetTime, -Original and -Digitized by number: our libexif may not
 * name them yet. */
inline constexpr CaptureTimeEntry kCaptureTimeEntries[] = {
  { EXIF_IFD_0, EXIF_TAG_DATE_TIME, CaptureTimeEntry::kDate },
  { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, CaptureTimeEntry::kDate },
  { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, CaptureTimeEntry::kDate },
  { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME, CaptureTimeEntry::kSubsec },
  { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, CaptureTimeEntry::kSubsec },
  { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_DIGITIZED, CaptureTimeEntry::kSubsec },
  { EXIF_IFD_EXIF, (ExifTag) 0x9010, CaptureTimeEntry::kOffset },
  { EXIF_IFD_EXIF, (ExifTag) 0x9011, CaptureTimeEntry::kOffset },
  { EXIF_IFD_EXIF, (ExifTag) 0x9012, CaptureTimeEntry::kOffset },
};
/* The sub-second text ("042") and the zone's offset ("+05:30") of a
 * capture time. */
void exif_mux_capture_time_texts (unsigned milliseconds, long utc_offset, char (&subsec)[4],
    char (&offset)[7]);

/* Drops the entry of `tag` from an IFD, if it holds one: for the few
 * entries that a later source overwrites rather than adds. */
void exif_mux_remove_entry (ExifData *exif, ExifIfd ifd, ExifTag tag);
