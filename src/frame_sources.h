/* exifmux: which source gives each of a frame's values. */
#pragma once

#include "extra_entries.h"
#include "gstexifmux.h"

#include <string>
#include <vector>

/* The per-frame meta's name: a GstCustomMeta whose structure's fields are
 * GStreamer tag names with values of their tags' types, and EXIF entry
 * names with values as `extra-entries` takes them. */
#define GST_EXIF_MUX_FRAME_META "GstExifMuxFrameMeta"

/* Registers the frame meta with no meta tags, so that converters,
 * scalers, encoders, queues and tees copy it along. Once per process:
 * a second call, or a custom meta of that name that an application
 * registered first, keeps the one there. FALSE when the name belongs to a
 * meta that is not a custom one. */
gboolean exif_mux_frame_meta_register ();

/* Sets `values`' fields in `buffer`'s frame meta, adding the meta where
 * the buffer has none. Refuses a buffer that is not writable as
 * gst_buffer_add_meta does: a critical, and FALSE. */
gboolean exif_mux_frame_meta_attach (GstBuffer *buffer, const GstStructure *values);

/* What each field name of a frame meta is, learnt once per element and
 * kept by its text: a structure promises nothing about the pointers it
 * hands out for its names, nor how long they live. Used under the object
 * lock. */
class FrameMetaNames {
 public:
  enum class Kind { kTag, kEntry };
  struct Name {
    std::string name;
    Kind kind;
    GType type;     /* the tag's */
    int gate;       /* the tag row's TagGate */
    unsigned exposure;  /* the driver's values that the tag stands for */
  };
  const Name &find (GstExifMux *self, const gchar *name);

 private:
  std::vector<Name> names_;
};

/* Where each of a frame's values comes from, decided once per frame and
 * handed as one record to everything that writes the frame's block. The
 * frame's meta wins over the element's sources for the values it holds:
 * its tags replace the element's tags of the same name (stream tags and
 * the setter's are one list), a NaN position or heading takes the
 * element's away ("no fix for this frame"), its exposure tags keep the
 * driver's values out, and its entries go over what tags and
 * `extra-entries` wrote. The geolocation flags gate the result as they
 * gate the element's tags. Without a meta, the record names the
 * element's sources as they stand when the tag stage reads them, under
 * the object lock, so that such a frame costs no copy. */
class FrameSources {
 public:
  /* The element's sources alone. */
  FrameSources () = default;
  /* `buffer`'s frame meta, when it has one, over the element's sources.
   * Takes the object lock then. */
  FrameSources (GstExifMux *self, GstBuffer *buffer);
  ~FrameSources () { gst_clear_tag_list (&tags_); }
  FrameSources (const FrameSources &) = delete;
  FrameSources &operator= (const FrameSources &) = delete;

  /* The tags the frame is written from; under the object lock. */
  const GstTagList *tags (GstExifMux *self) const
  {
    /* The element is a tag setter: no checked cast per frame. */
    return tags_ ? tags_ : gst_tag_setter_get_tag_list (reinterpret_cast<GstTagSetter *> (self));
  }
  /* Whether the data-cache driver's exposure may write `tag`. */
  bool driver_writes (ExifTag tag) const;
  /* The meta's entries, in place of any entry of the same name. */
  const std::vector<ExtraEntry> &entries () const { return entries_; }
  void write_entries (ExifData *exif) const;

  /* The driver's values that an exposure tag stands for. */
  static constexpr unsigned kShutter = 1, kAperture = 2, kIso = 4;

 private:
  void read (GstExifMux *self, const GstStructure *values);
  void add_tag (GstExifMux *self, const FrameMetaNames::Name &name, const GValue *value);
  void add_entry (GstExifMux *self, const gchar *name, const GValue *value);
  void own_tags (GstExifMux *self);
  void drop_gated (GstExifMux *self, int gate);

  GstTagList *tags_ = nullptr;
  std::vector<ExtraEntry> entries_;
  unsigned exposure_ = 0;
};
