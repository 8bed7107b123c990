/* exifmux: one element's last EXIF block, and where its values lie. */
#include "block_template.h"

#include "app1_segment.h"

#include <libexif/exif-utils.h>
#include <cstring>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

constexpr ExifTag kPointerTags[] = {
  EXIF_TAG_EXIF_IFD_POINTER, EXIF_TAG_GPS_INFO_IFD_POINTER,
  EXIF_TAG_INTEROPERABILITY_IFD_POINTER, EXIF_TAG_JPEG_INTERCHANGE_FORMAT,
  EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH,
};

/* What libexif writes from the entry alone, value bytes copied as they
 * are: not a maker note (rewritten while saving), not a tag libexif
 * writes itself, data present and as long as its format says. */
bool
plain_entry (const ExifEntry *e)
{
  if (e->tag == EXIF_TAG_MAKER_NOTE)
    return false;
  for (ExifTag tag : kPointerTags)
    if (e->tag == tag)
      return false;
  const unsigned int size = exif_format_get_size (e->format) * e->components;
  return size == e->size && (e->data || size == 0);
}

/* A directory entry of the block as libexif wrote it. */
struct Record {
  int ifd;
  ExifTag tag;
  ExifFormat format;
  unsigned long components;
  gsize at;  /* of the value, from the start of the block */
};

/* Reads the directories of a block that libexif wrote: the records of
 * every IFD, and where the thumbnail lies. FALSE when it is not one. */
class BlockReader {
 public:
  BlockReader (const std::vector<guint8> &block, ExifByteOrder order)
      : b_ (block), order_ (order) {}

  bool read (std::vector<Record> *records, gssize *thumbnail_at, gsize *thumbnail_size,
      gssize *length_at)
  {
    records_ = records;
    static const guint8 header[] = { 'E', 'x', 'i', 'f', 0, 0 };
    if (b_.size () < 14 || memcmp (b_.data (), header, 6) != 0)
      return false;
    if (!ifd (exif_get_long (&b_[10], order_), EXIF_IFD_0))
      return false;
    if (thumb_at_ >= 0 && (gsize) thumb_at_ + thumb_size_ > b_.size () - 6)
      return false;
    *thumbnail_at = thumb_at_ < 0 ? -1 : thumb_at_ + 6;
    *thumbnail_size = thumb_size_;
    *length_at = length_at_ < 0 ? -1 : length_at_ + 6;
    return true;
  }

 private:
  /* Offsets are from the TIFF header, 6 bytes into the block. */
  bool ifd (gsize off, int which)
  {
    const gsize tiff = b_.size () - 6;
    const guint8 *t = b_.data () + 6;
    if (off + 2 > tiff)
      return false;
    const unsigned n = exif_get_short (t + off, order_);
    if (off + 2 + 12 * (gsize) n + 4 > tiff)
      return false;
    for (unsigned i = 0; i < n; i++) {
      const gsize rec = off + 2 + 12 * (gsize) i;
      const auto tag = (ExifTag) exif_get_short (t + rec, order_);
      const auto format = (ExifFormat) exif_get_short (t + rec + 2, order_);
      const unsigned long components = exif_get_long (t + rec + 4, order_);
      const gsize value = exif_get_long (t + rec + 8, order_);
      const gsize size = (gsize) exif_format_get_size (format) * components;
      const gsize at = size > 4 ? value : rec + 8;
      if (at + size > tiff)
        return false;
      bool ok = true;
      if (which == EXIF_IFD_0 && tag == EXIF_TAG_EXIF_IFD_POINTER)
        ok = ifd (value, EXIF_IFD_EXIF);
      else if (which == EXIF_IFD_0 && tag == EXIF_TAG_GPS_INFO_IFD_POINTER)
        ok = ifd (value, EXIF_IFD_GPS);
      else if (which == EXIF_IFD_EXIF && tag == EXIF_TAG_INTEROPERABILITY_IFD_POINTER)
        ok = ifd (value, EXIF_IFD_INTEROPERABILITY);
      else if (which == EXIF_IFD_1 && tag == EXIF_TAG_JPEG_INTERCHANGE_FORMAT)
        thumb_at_ = (gssize) value;
      else if (which == EXIF_IFD_1 && tag == EXIF_TAG_JPEG_INTERCHANGE_FORMAT_LENGTH
               && format == EXIF_FORMAT_LONG && components == 1)
        thumb_size_ = value, length_at_ = (gssize) (rec + 8);
      else
        records_->push_back ({ which, tag, format, components, at + 6 });
      if (!ok)
        return false;
    }
    const gsize next = exif_get_long (t + off + 2 + 12 * (gsize) n, order_);
    if (which == EXIF_IFD_0 && next)
      return ifd (next, EXIF_IFD_1);
    return next == 0;
  }

  const std::vector<guint8> &b_;
  ExifByteOrder order_;
  std::vector<Record> *records_ = nullptr;
  gssize thumb_at_ = -1;
  gsize thumb_size_ = 0;
  gssize length_at_ = -1;
};

}  // namespace

const guint8 *
BlockTemplate::serialise (ExifData *exif, gsize *size)
{
  if (!exif) {
    valid_ = false;
    *size = 0;
    return nullptr;
  }
  rebuild (exif);
  rebuilt_++;
  *size = block_.size ();
  return block_.data ();
}

bool
BlockTemplate::replace_thumbnail (const guint8 *data, unsigned int size)
{
  if (!usable () || thumbnail_at_ < 0 || !data || !size)
    return false;
  if (size != thumbnail_size_) {
    /* Another size moves nothing but the block's end: the thumbnail is the
     * last thing libexif writes. Unless the block must shrink to fit. */
    if (!thumbnail_last_ || (gsize) thumbnail_at_ + size > kMaxExifBlock)
      return false;
    block_.resize ((gsize) thumbnail_at_ + size);
    exif_set_long (block_.data () + thumbnail_length_at_, order_, size);
    thumbnail_size_ = size;
  }
  memcpy (block_.data () + thumbnail_at_, data, size);
  return true;
}

gssize
BlockTemplate::value_at (int ifd, ExifTag tag, ExifFormat format,
    unsigned long components, unsigned int size) const
{
  if (!usable ())
    return -1;
  gsize first = 0;
  for (int i = 0; i < ifd; i++)
    first += counts_[i];
  for (gsize k = first; k < first + counts_[ifd]; k++) {
    const Slot &slot = slots_[k];
    if (slot.tag == tag)
      return slot.format == format && slot.components == components && slot.size == size
          ? slot.at : -1;
  }
  return -1;
}

/* libexif's block for `exif`, and where its values lie in it. */
void
BlockTemplate::rebuild (ExifData *exif)
{
  order_ = exif_data_get_byte_order (exif);
  thumbnail_size_ = exif->data ? exif->size : 0;
  thumbnail_at_ = -1;
  thumbnail_length_at_ = -1;
  thumbnail_last_ = false;
  slots_.clear ();
  patchable_ = exif->size == thumbnail_size_;
  for (int i = 0; i < EXIF_IFD_COUNT; i++) {
    const ExifContent *content = exif->ifd[i];
    counts_[i] = content->count;
    for (unsigned k = 0; k < content->count; k++) {
      const ExifEntry *e = content->entries[k];
      slots_.push_back ({ e->tag, e->format, e->components, e->size, -1 });
      patchable_ = patchable_ && plain_entry (e);
    }
  }

  SavedBlock saved;
  exif_mux_save_fitting (exif, &saved);
  block_.assign (saved.data, saved.data + saved.size);
  left_out_.swap (saved.left_out);
  /* A block lost for lack of memory says nothing about the next frame. */
  valid_ = !saved.out_of_memory;
  if (patchable_)
    patchable_ = locate (exif);
  GST_LOG ("EXIF block template of %zu bytes, %zu entries, %s", block_.size (),
      slots_.size (), patchable_ ? "patchable" : "not patchable");
}

/* Finds each slot's value in the block: every entry still in `exif` (as
 * fitted) once, with its format, count and bytes, every entry left out
 * nowhere, and the thumbnail where IFD 1 points. Any doubt: FALSE. */
bool
BlockTemplate::locate (const ExifData *exif)
{
  if (block_.empty ())
    return true;  /* nothing fitted; the same shape will not fit either */
  std::vector<Record> records;
  gssize thumbnail_at, length_at;
  gsize thumbnail_size;
  if (!BlockReader (block_, order_).read (&records, &thumbnail_at, &thumbnail_size, &length_at))
    return false;

  gsize found = 0;
  bool all_kept = true;
  Slot *slot = slots_.data ();
  for (int i = 0; i < EXIF_IFD_COUNT; i++) {
    for (unsigned k = 0; k < counts_[i]; k++, slot++) {
      const ExifEntry *kept = exif_content_get_entry (exif->ifd[i], slot->tag);
      const Record *record = nullptr;
      for (const Record &r : records)
        if (r.ifd == i && r.tag == slot->tag)
          record = &r;
      if (!record != !kept)
        return false;
      if (!record) {
        all_kept = false;
        continue;
      }
      if (record->format != slot->format || record->components != slot->components
          || kept->size != slot->size
          || (slot->size && memcmp (&block_[record->at], kept->data, slot->size) != 0))
        return false;
      slot->at = (gssize) record->at;
      found++;
    }
  }
  if (found != records.size ())
    return false;
  if (thumbnail_size_ && exif->data) {
    if (thumbnail_at < 0 || thumbnail_size != thumbnail_size_
        || memcmp (&block_[thumbnail_at], exif->data, thumbnail_size_) != 0)
      return false;
    thumbnail_at_ = thumbnail_at;
    thumbnail_length_at_ = length_at;
    /* Nothing was left out to fit, so a thumbnail of another size that
     * fits changes nothing else. */
    thumbnail_last_ = all_kept && length_at >= 0
        && (gsize) thumbnail_at + thumbnail_size_ == block_.size ();
  } else if (thumbnail_at >= 0) {
    return false;
  }
  return true;
}
