/* exifmux: which GStreamer tags become which EXIF entries. */
#pragma once

#include "gstexifmux.h"

#include <libexif/exif-data.h>

/* Reads one value from the list and adds its entries. The dispatch has
 * checked the value's type and the row's gate already. */
using TagConverter = void (*) (GstExifMux *self, ExifData *exif,
    const GstTagList *list, const gchar *tag, ExifIfd ifd, ExifTag exif_tag);

/* One tag's value, read without GStreamer's typed getters: they abort the
 * process on a list of values for a tag that takes one, which a tag event
 * or an application may give. The tag's only value, in place (a list of
 * one is that value); several merged as GStreamer merges them, for a tag
 * that merges them; none for several of a tag that takes one, nor for an
 * empty list. */
class TagValue {
 public:
  TagValue (const GstTagList *list, const gchar *tag);
  ~TagValue ();
  TagValue (const TagValue &) = delete;
  TagValue &operator= (const TagValue &) = delete;

  /* The value if it is of `type`, else NULL; valid while this lives. */
  const GValue *of_type (GType type) const
  {
    return value_ && G_VALUE_HOLDS (value_, type) ? value_ : nullptr;
  }

 private:
  GValue merged_ = G_VALUE_INIT;
  const GValue *value_ = nullptr;
};

/* Which geolocation property must be on for a row to write anything. */
enum class TagGate { kNone, kPosition, kHeading };

struct TagMapping {
  const gchar *tag;
  ExifIfd ifd;
  ExifTag exif_tag;
  TagConverter convert;
  TagGate gate;
};

/* User data of one frame's walk over the tag list. */
struct TagForeachContext {
  ExifData *exif;
  GstExifMux *self;
};

/* Has GStreamer's tag library register its tags (the photography ones
 * the table maps among them), as it defines them: applications and
 * taginject can then set them on the element without linking the
 * library, and whatever else in the process reads them sees the
 * library's nicks and descriptions. */
void tag_mapping_register_tags ();

/* An index from tag name to row; it owns neither keys nor rows. */
GHashTable *tag_mapping_new_index ();

/* GstTagForeachFunc: hands each mapped tag to its row's converter. */
void tag_foreach_cb (const GstTagList *list, const gchar *tag, gpointer user_data);

/* A compass direction in degrees, as tenths over 10, with its reference
 * "T" (true north); [0, 360) only. */
void convert_direction (GstExifMux *self, ExifData *exif, const GstTagList *list,
    const gchar *tag, ExifIfd ifd, ExifTag exif_tag);

/* The APEX values beside ExposureTime and FNumber, for the tags and the
 * driver alike: ShutterSpeedValue = -log2 (seconds), none for 0 s, and
 * ApertureValue = 2 log2 (f-number), none below f/1, rounded as
 * GStreamer's writer rounds them. */
void exif_mux_set_shutter_speed_value (ExifData *exif, gdouble seconds);
void exif_mux_set_aperture_value (ExifData *exif, gdouble f_number);
/* The same values, for writing elsewhere; false where there is none. */
bool exif_mux_shutter_speed_value (gdouble seconds, ExifSRational *value);
bool exif_mux_aperture_value (gdouble f_number, ExifRational *value);

struct DmsCoordinate {
  ExifRational degrees;  /* over 1 */
  ExifRational minutes;  /* over 1 */
  ExifRational seconds;  /* thousandths, over 1000 */
  char ref[2];           /* "N", "S", "E" or "W" */
};

DmsCoordinate degrees_to_dms (gboolean is_longitude, gdouble value);

/* Whether the tag's row is one of the location rows (position,
 * elevation, movement, heading): their entries hold their own value alone
 * and keep their shape while it is in range. */
gboolean tag_mapping_is_location (GstExifMux *self, const gchar *tag);

/* The gate of the tag's row; kNone for a tag without one or without a
 * row. `tag` as a tag list names it (the interned name). */
TagGate tag_mapping_gate (GstExifMux *self, const gchar *tag);

class FrameValues;

/* The entries that the tag's row writes for `value`, as plain values into
 * `out`, made by the writer its converter uses: for a position and an
 * elevation with their gate open and a value in range. False where the
 * converter must run (any other tag or case); `out` may then hold part. */
bool tag_mapping_location_values (GstExifMux *self, const gchar *tag, const GValue *value,
    FrameValues *out);

/* Whether an entry comes from a free-length tag, a string or the maker
 * note: with the extra entries, the only ones that can push a block past
 * what one APP1 segment holds, and the ones left out to fit. */
gboolean tag_mapping_is_string_entry (ExifIfd ifd, ExifTag tag);

/* The tag whose string or maker note becomes that entry, or NULL. */
const gchar *tag_mapping_string_tag (ExifIfd ifd, ExifTag tag);

/* Says, once per element and tag, that `tag` is left out for holding
 * `value` of another type than its own, and how to give it the right one. */
void tag_mapping_report_wrong_type (GstExifMux *self, const gchar *tag,
    const GValue *value);
