/* exifmux: a thumbnail lent to the EXIF block, with its IFD1. */
#include "exif_thumbnail.h"

#include "exif_entries.h"

// Lends a thumbnail's mapped bytes to an ExifData and rewrites IFD1 to match, without copying the
// image. ThumbnailBytes maps and checks the buffer; ThumbnailLoan points exif->data at it and puts
// the earlier pointer back when destroyed. Only that pointer and its size are restored: IFD1 stays
// as set_ifd1 or clear_ifd1 left it.
GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

constexpr ExifShort kCompressionJpeg = 6;
constexpr ExifShort kResolutionUnitInch = 2;
constexpr ExifRational kResolution = { 72, 1 };

void
clear_ifd1 (ExifData *exif)
{
  ExifContent *ifd1 = exif->ifd[EXIF_IFD_1];
  while (ifd1->count)
    exif_content_remove_entry (ifd1, ifd1->entries[ifd1->count - 1]);
}

/* IFD1 as it describes our thumbnail, and nothing else: a block carried
 * over may bring its own. */
void
set_ifd1 (ExifData *exif)
{
  clear_ifd1 (exif);
  exif_mux_set_short (exif, EXIF_IFD_1, EXIF_TAG_COMPRESSION, kCompressionJpeg);
  exif_mux_set_rational (exif, EXIF_IFD_1, EXIF_TAG_X_RESOLUTION, kResolution);
  exif_mux_set_rational (exif, EXIF_IFD_1, EXIF_TAG_Y_RESOLUTION, kResolution);
  exif_mux_set_short (exif, EXIF_IFD_1, EXIF_TAG_RESOLUTION_UNIT, kResolutionUnitInch);
}

}  // namespace

ThumbnailBytes::ThumbnailBytes (GstBuffer *thumbnail)
{
  if (!thumbnail || !gst_buffer_map (thumbnail, &map_, GST_MAP_READ))
    return;
  // The size test comes first so that two bytes can be read; G_MAXUINT bounds it because size ()
  // narrows to unsigned int.
  if (map_.size < 2 || map_.data[0] != 0xFF || map_.data[1] != 0xD8
      || map_.size > G_MAXUINT) {
    GST_DEBUG ("thumbnail %" GST_PTR_FORMAT " does not start with SOI: not used", thumbnail);
    gst_buffer_unmap (thumbnail, &map_);
    return;
  }
  // Set last: it alone marks the mapping as held.
  thumbnail_ = thumbnail;
}

ThumbnailBytes::~ThumbnailBytes ()
{
  if (thumbnail_)
    gst_buffer_unmap (thumbnail_, &map_);
}

ThumbnailLoan::ThumbnailLoan (ExifData *exif, GstBuffer *thumbnail)
    : exif_ (exif), bytes_ (exif ? thumbnail : nullptr),
      saved_data_ (exif ? exif->data : nullptr), saved_size_ (exif ? exif->size : 0)
{
  if (!bytes_.size ())
    return;
  /* libexif only reads it, when it saves. */
  exif->data = const_cast<unsigned char *> (bytes_.data ());
  exif->size = bytes_.size ();
  set_ifd1 (exif);
}

ThumbnailLoan::~ThumbnailLoan ()
{
  if (!exif_)
    return;
  // Runs before bytes_ is destroyed, so exif stops pointing at the buffer before it is unmapped.
  // This also undoes withdraw ().
  exif_->data = saved_data_;
  exif_->size = saved_size_;
}

unsigned int
ThumbnailLoan::withdraw ()
{
  if (!exif_ || !exif_->data || !exif_->size)
    return 0;
  const unsigned int size = exif_->size;
  exif_->data = nullptr;
  exif_->size = 0;
  clear_ifd1 (exif_);
  return size;
}
