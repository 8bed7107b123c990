/* exifmux: EXIF entries by libexif's tag names, from `extra-entries`. */
#pragma once

#include <gst/gst.h>
#include <libexif/exif-data.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

/* Why a field writes nothing. */
enum class ExtraFault {
  kUnknownName,   /* libexif knows no tag of that name */
  kNotInJpeg,     /* not recorded in IFD 0, EXIF or GPS of a JPEG */
  kNoFormat,      /* a tag whose value we do not know how to make */
  kElementOwn,    /* an entry the element writes from its own sources */
  kFromTag,       /* written from a tag set on the element, which wins */
  kWrongType,
  kNegative,
  kNotFinite,
  kOutOfRange,
  kWrongCount,
  kTooLarge,      /* could never fit one APP1 segment */
};

/* One field converted: where its entry goes and its bytes, in Intel
 * order. */
struct ExtraEntry {
  std::string name;
  ExifIfd ifd = EXIF_IFD_0;
  ExifTag tag = (ExifTag) 0;
  ExifFormat format = EXIF_FORMAT_UNDEFINED;
  unsigned long components = 0;
  std::vector<unsigned char> data;
};

/* Converts one field of the structure. FALSE with the fault and a few
 * words on it when the field writes nothing. */
bool extra_entry_convert (const gchar *name, const GValue *value, ExtraEntry *out,
    ExtraFault *fault, std::string *detail);

/* A few words on why a field writes nothing. */
const char *extra_entry_fault_words (ExtraFault fault);

/* Adds the converted entry to `exif`, with the GPS version beside a GPS
 * entry; leaves it out where `exif` holds one already. */
void extra_entry_write (ExifData *exif, const ExtraEntry &e);

/* Entries the element writes from its own sources, whichever frame it
 * is: the mandatory ones, the capture time's, the exposure's, the GPS
 * ones, ImageUniqueID, the MakerNote and the IFD pointers. */
bool extra_entries_element_writes (ExifIfd ifd, ExifTag tag);

/* Every tag an extra entry can hold, with the format and the number of
 * values it is written with (0: any length), for the tests to hold
 * against another reader's tables. */
struct ExtraEntryFormat {
  ExifTag tag;
  ExifFormat format;
  unsigned count;
};
std::vector<ExtraEntryFormat> extra_entries_formats ();

/* Free-length text or bytes that an extra entry can hold: dropped,
 * largest first, like the tags' strings when a block would not fit. */
gboolean extra_entries_is_string_entry (ExifIfd ifd, ExifTag tag);

/* What one setting of the property made: immutable, shared with the
 * frame shortcut, which compares it by identity. */
struct ExtraEntrySet {
  GstStructure *structure = nullptr;  /* as set, for reading back */
  std::vector<ExtraEntry> entries;    /* the fields that converted */
  ExtraEntrySet () = default;
  ExtraEntrySet (const ExtraEntrySet &) = delete;
  ExtraEntrySet &operator= (const ExtraEntrySet &) = delete;
  ~ExtraEntrySet ()
  {
    if (structure)
      gst_structure_free (structure);
  }
};
using ExtraEntrySetPtr = std::shared_ptr<const ExtraEntrySet>;

/* One element's extra entries and the warnings it gave, one per field
 * and fault. Every call is made under the element's object lock. */
class ExtraEntries {
 public:
  /* Converts every field, warning of those that write nothing; NULL
   * clears. */
  void set (GstObject *owner, const GstStructure *structure);
  /* A copy of the structure as set, or NULL. */
  GstStructure *structure () const;
  const ExtraEntrySetPtr &current () const { return set_; }
  /* Adds the entries after the tag stage: one whose entry a tag wrote
   * is left out, with its warning. */
  void add_to (GstObject *owner, ExifData *exif);

 private:
  void warn (GstObject *owner, const std::string &name, ExtraFault fault,
      const std::string &detail);
  ExtraEntrySetPtr set_;
  std::set<std::pair<std::string, int>> warned_;
};
