/* exifmux: the XMP packet for what EXIF cannot hold. */
#pragma once

#include "gstexifmux.h"

#include <string>
#include <utility>
#include <vector>

class FrameSources;
struct TagStageInputs;

/* The namespace that opens an XMP APP1 segment's payload, its NUL
 * included. */
constexpr gsize kXmpIdSize = 29;
extern const char kXmpId[kXmpIdSize];

/* A frame's XMP APP1 segment, made by GStreamer's tag library from the
 * element's tags with the schemas of its GstTagXmpWriter interface.
 *
 * Which frames get one: while the application has chosen no schemas (as
 * the element starts), a frame gets a packet with every schema only when
 * a tag holds a value that no EXIF entry holds but XMP does (keywords,
 * title, rating, location names, ...); otherwise its bytes are what they
 * are without XMP. Once the application adds schemas through the
 * interface, every frame gets a packet with those schemas, whenever they
 * carry any of its tags. Removing all schemas goes back to the first way.
 *
 * The segment is made again only when the tags, the geolocation flags or
 * the schemas changed; a frame with an old packet gets one of its own,
 * holding what the old one held that the tag library can read, beneath
 * the element's tags. One per element; the streaming thread's but for
 * holds (), which a direct composition may ask too. */
class XmpPacket {
 public:
  XmpPacket ();
  ~XmpPacket ();
  XmpPacket (const XmpPacket &) = delete;
  XmpPacket &operator= (const XmpPacket &) = delete;

  /* The element is the writer whose schemas count: called once, from its
   * instance init, so that no streaming thread ever sets the interface's
   * data on the object. */
  static void init_writer (GstExifMux *self);

  /* Whether the frame's EXIF block has a capture time of its own (its
   * reference timestamp, the clock), which wins over the `datetime` tag:
   * then the packet holds no date of the tag's either. Every frame. */
  void frame_dated (bool dated);
  /* What a full composition's tag stage read (taken as it is, not over). */
  void tags_changed (const TagStageInputs *seen);
  /* A repeated block was patched with new locations from `sources`: read
   * now where the packet may hold them, else only once it may. */
  void tags_moved (GstExifMux *self, const FrameSources &sources);

  /* The whole segment, FF E1 and length included, for the frame, or NULL
   * when it gets none; valid until the next call. `old`, when the frame
   * has one, is the payload of its XMP segment after the namespace:
   * then the old segment is to be replaced by this one, and when NULL
   * comes back it stays as it was. */
  const guint8 *segment (GstExifMux *self, const std::vector<guint8> *old, gsize *size);

  /* Whether `tag` of `list` goes into a packet with the writer's schemas
   * (all of them while none are chosen), and so is no tag that nothing
   * holds. Under the object lock when `list` is the element's. */
  bool holds (GstExifMux *self, const GstTagList *list, const gchar *tag);

 private:
  bool rebuild (GstExifMux *self, const GstTagList *old_tags, std::vector<guint8> *out);
  bool keep_due_tags (GstExifMux *self, GstTagList *list);
  void leave_out_unwritable_text (GstExifMux *self, GstTagList *list);
  std::string lost_tag (const GstTagList *list, const std::vector<guint8> &packet);
  bool settle_lost (GstExifMux *self, GstTagList *list, const gchar *lost);
  std::vector<guint8> written (GstExifMux *self, GstTagList *list, bool retag);
  bool fit_segment (GstExifMux *self, GstTagList *list, std::vector<guint8> *packet,
      bool *padded);
  gsize empty_size (bool padded);
  guint read_schemas (GstExifMux *self);
  const guint8 *retagged (GstExifMux *self, const std::vector<guint8> &old, gsize *size);
  bool holds_for (guint schemas, const GstTagList *list, const gchar *tag);

  GstTagList *tags_ = nullptr;  /* what the segment was made from */
  gboolean valid_pos_ = FALSE, valid_heading_ = FALSE;
  bool dated_ = false;
  bool stale_ = true;     /* tags_ must be read again */
  bool dirty_ = true;     /* segment_ must be made again */
  guint schemas_ = 0;     /* the writer's schemas, one bit each */
  GstTagList *no_tags_;   /* to ask the writer whether any are chosen */
  std::vector<guint8> segment_;
  std::vector<guint8> retagged_;
  /* The last check of what the library writes: the tags checked, with
   * which schemas, and what it merged (true) or left out, in order. */
  GstTagList *checked_ = nullptr;
  guint checked_schemas_ = ~0u;
  std::vector<std::pair<std::string, bool>> fixes_;
  /* The size of a packet that holds nothing, unpadded and padded. */
  guint empty_for_ = ~0u;
  gsize empty_size_[2] = { 0, 0 };
  /* holds (): tag name and answer, for the schemas `held_for_`. */
  GMutex lock_;
  guint held_for_ = 0;
  std::vector<std::pair<std::string, bool>> held_;
};

/* The packet's size without the NULs and white space that may pad it. */
gsize xmp_packet_size (const guint8 *packet, gsize size);

/* Whether `packet` (without padding) is an XMP packet that can be read
 * whole: UTF-8, the xpacket header and trailer, elements that nest and
 * close, and nothing GStreamer's reader cannot take. NULL when it is,
 * else what is wrong. */
const char *xmp_packet_fault (const guint8 *packet, gsize size);

/* The properties an XMP packet holds (qualified names of elements and
 * attributes, but for those of RDF and the packet's own), once each. */
std::vector<std::string> xmp_packet_properties (const guint8 *packet, gsize size);
