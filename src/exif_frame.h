/* exifmux: composing the EXIF data of one frame. */
#pragma once

#include "exif_entries.h"
#include "extra_entries.h"
#include "gstexifmux.h"
#include "jpeg_head.h"

/* The whole EXIF content of one frame: mandatory entries, the image size
 * found in its head, tags, fixed values, capture time and sensor exposure.
 * NULL only when libexif could not allocate the data set itself. */
ExifDataPtr exif_mux_compose_frame (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);

/* The entries that libexif makes mandatory, with its default values, as
 * every frame starts with them; NULL when they could not be made. */
const ExifData *exif_mux_mandatory_entries ();

/* What the tag stage of a composition read, under the object lock: a copy
 * of the tag list (NULL when the element had none), the geolocation flags
 * and the extra entries; and whether it dropped the frame's GPS time,
 * there being no position to go with it. */
struct TagStageInputs {
  GstTagList *tags = nullptr;
  gboolean valid_pos = FALSE;
  gboolean valid_heading = FALSE;
  ExtraEntrySetPtr extras;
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
 * GPS time while the position flag is on), exposure and the unique image
 * ID, alone in a data set of this thread's arena, in the order the
 * composer adds them. NULL only when libexif could not allocate it. */
ExifDataPtr exif_mux_frame_entries (GstExifMux *self, GstBuffer *buffer);

/* exif_mux_compose_frame with the frame's entries made beforehand: they
 * are copied in where the composer would add them. `all_added` tells
 * whether every one of them went in as it is; `seen`, when given, gets
 * what the tag stage read. */
ExifDataPtr exif_mux_compose_frame_from (GstExifMux *self, const JpegHead &head,
    const ExifData *frame_entries, bool *all_added, TagStageInputs *seen);

/* The same content made the direct way, exif_data_fix on the frame's own
 * data set. The element does not use it: it is what the frame path must
 * equal, byte for byte, once serialised. */
ExifDataPtr exif_mux_compose_frame_direct (GstExifMux *self, GstBuffer *buffer,
    const JpegHead &head);
