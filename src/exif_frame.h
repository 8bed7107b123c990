/* exifmux: composing the EXIF data of one frame. */
#pragma once

#include "exif_entries.h"
#include "extra_entries.h"
#include "frame_sources.h"
#include "gstexifmux.h"
#include "jpeg_head.h"

/* The whole EXIF content of one frame: mandatory entries, the image size
 * found in its head, tags, fixed values, capture time and sensor exposure.
 * NULL only when libexif could not allocate the data set itself. */
ExifDataPtr exif_mux_compose_frame (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);

/* A new data set of the entries that libexif makes mandatory, with its
 * default values, as every frame starts with them; NULL when it could not
 * be made. */
ExifDataPtr exif_mux_mandatory_entries ();

/* What the tag stage of a composition read, under the object lock: a copy
 * of the tag list (NULL when the element had none), the geolocation flags
 * and the extra entries, with the frame meta's entries; and whether it
 * dropped the frame's GPS time, there being no position to go with it. */
struct TagStageInputs {
  GstTagList *tags = nullptr;
  gboolean valid_pos = FALSE;
  gboolean valid_heading = FALSE;
  ExtraEntrySetPtr extras;
  std::vector<ExtraEntry> frame_entries;
  bool gps_time_dropped = false;
  TagStageInputs () = default;
  TagStageInputs (const TagStageInputs &) = delete;
  TagStageInputs &operator= (const TagStageInputs &) = delete;
  ~TagStageInputs () { gst_clear_tag_list (&tags); }
};

/* For a location tag (position, elevation, movement, heading): adds the
 * entries that the tag stage makes from it alone, from `list`, to `exif`,
 * and returns true; false for any other tag. Nothing but such a tag writes
 * them, unless the frame's own entries or the mandatory ones hold them.
 * Under the object lock when `list` is the element's. */
bool exif_mux_add_location_entries (GstExifMux *self, ExifData *exif,
    const GstTagList *list, const gchar *tag);

/* The entries that change from frame to frame, capture time (with its
 * GPS time, which the tag stage drops unless it writes a position),
 * exposure and the unique image ID, as plain values in the order the composer adds them: tag, format,
 * count and bytes in our byte order, as libexif would hold them. A frame
 * whose block is repeated makes no libexif object for them. */
struct FrameValue {
  ExifIfd ifd;
  ExifTag tag;
  ExifFormat format;
  unsigned int components;
  unsigned int size;
  guint8 data[36];
};

class FrameValues {
 public:
  FrameValues () = default;
  FrameValues (const FrameValues &) = delete;
  FrameValues &operator= (const FrameValues &) = delete;

  /* A zero-filled value to fill in; NULL when the IFD holds the tag
   * already (as libexif refuses a second entry) or it does not fit. */
  guint8 *add (ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned int components);
  bool holds (int ifd, ExifTag tag) const;

  const FrameValue *begin () const { return values_; }
  const FrameValue *end () const { return values_ + count_; }
  unsigned int count () const { return count_; }
  /* Every value asked for went in. */
  bool complete () const { return complete_; }

  /* Capture time 12, exposure 5, unique ID 1, with room to spare. */
  static constexpr unsigned int kMax = 24;

 private:
  FrameValue values_[kMax];
  unsigned int count_ = 0;
  bool complete_ = true;
};

/* The frame's own values of `buffer`, into an empty `values`; the
 * driver's exposure where `sources` leaves it to the driver. */
void exif_mux_frame_values (GstExifMux *self, GstBuffer *buffer, const FrameSources &sources,
    FrameValues *values);

/* exif_mux_compose_frame with the frame's values found beforehand: they
 * are added where the composer would add them. `all_added` tells whether
 * every one of them went in as it is; `seen`, when given, gets what the
 * tag stage read. The tags and entries are those `sources` names. */
ExifDataPtr exif_mux_compose_frame_from (GstExifMux *self, const JpegHead &head,
    const FrameSources &sources, const FrameValues &frame, bool *all_added,
    TagStageInputs *seen);

/* The same content made the direct way, exif_data_fix on the frame's own
 * data set. The element does not use it: it is what the frame path must
 * equal, byte for byte, once serialised. */
ExifDataPtr exif_mux_compose_frame_direct (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);
