/* exifmux: reading a frame's old EXIF block and carrying its entries over. */
#include "old_block.h"


#include <libexif/exif-utils.h>
#include <cstring>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

struct ExifLogUnref {
  void operator() (ExifLog *log) const { exif_log_unref (log); }
};

/* The first report of corrupt data (or of no memory) while loading; its
 * debug chatter and notes on unknown tags do not count. */
void
note_error (ExifLog *, ExifLogCode code, const char *, const char *format,
    va_list args, void *user_data)
{
  auto *first = static_cast<gchar **> (user_data);
  if ((code != EXIF_LOG_CODE_CORRUPT_DATA && code != EXIF_LOG_CODE_NO_MEMORY) || *first)
    return;
  *first = g_strdup_vprintf (format, args);
}

/* "Exif\0\0", then a TIFF header whose byte order, 42 and first IFD's
 * offset hold within the block. */
const char *
tiff_header_fault (const std::vector<guint8> &b)
{
  static const guint8 kExifId[6] = { 'E', 'x', 'i', 'f', 0, 0 };
  if (b.size () < 6 + 8 || memcmp (b.data (), kExifId, 6) != 0)
    return "too short for a TIFF header";
  const guint8 *t = b.data () + 6;
  ExifByteOrder order;
  if (t[0] == 'I' && t[1] == 'I')
    order = EXIF_BYTE_ORDER_INTEL;
  else if (t[0] == 'M' && t[1] == 'M')
    order = EXIF_BYTE_ORDER_MOTOROLA;
  else
    return "no TIFF byte order mark";
  if (exif_get_short (t + 2, order) != 42)
    return "no TIFF magic number";
  const guint32 ifd0 = exif_get_long (t + 4, order);
  if (ifd0 < 8 || ifd0 > b.size () - 6 - 2)
    return "first IFD outside the block";
  return nullptr;
}

bool
copyable (const ExifEntry *e)
{
  return e->data && e->size == e->components * exif_format_get_size (e->format)
      && e->size > 0;
}

/* Whether `ours` is the mandatory entry exactly as libexif makes it. */
bool
is_placeholder (const ExifEntry *ours, const ExifData *placeholders, ExifIfd ifd)
{
  if (!placeholders)
    return false;
  const ExifEntry *p = exif_content_get_entry (placeholders->ifd[ifd], ours->tag);
  return p && p->format == ours->format && p->size == ours->size
      && (p->size == 0 || memcmp (p->data, ours->data, p->size) == 0);
}

void
copy_entry (ExifData *exif, ExifIfd ifd, const ExifEntry *e, ExifByteOrder from)
{
  ExifEntry *copy = exif_mux_add_entry (exif, ifd, e->tag, e->format, e->components);
  if (!copy)
    return;
  memcpy (copy->data, e->data, e->size);
  if (from != kExifMuxByteOrder)
    exif_array_set_byte_order (e->format, copy->data, e->components, from,
        kExifMuxByteOrder);
}

void
carry_thumbnail (ExifData *exif, const ExifData *old)
{
  ExifMem *mem = exif_mem_new_default ();
  exif->data = static_cast<unsigned char *> (exif_mem_alloc (mem, old->size));
  if (exif->data) {
    memcpy (exif->data, old->data, old->size);
    exif->size = old->size;
  }
  exif_mem_unref (mem);
}

}  // namespace

ExifDataPtr
exif_mux_read_old_block (GstBuffer *buffer, gsize offset, gsize length, const char **why)
{
  /* The payload behind the marker and the length field: metadata only,
   * at most 64 KiB. */
  std::vector<guint8> block (length > 4 ? length - 4 : 0);
  if (block.empty ()
      || gst_buffer_extract (buffer, offset + 4, block.data (), block.size ()) != block.size ()) {
    *why = "the block is empty";
    return nullptr;
  }
  if ((*why = tiff_header_fault (block)))
    return nullptr;

  ExifDataPtr old (exif_data_new ());
  std::unique_ptr<ExifLog, ExifLogUnref> log (exif_log_new ());
  if (!old || !log) {
    *why = "out of memory";
    return nullptr;
  }
  /* Everything as it stands: no fixes, unknown tags kept, maker notes
   * left alone. */
  exif_data_unset_option (old.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option (old.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_set_option (old.get (), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  g_autofree gchar *error = nullptr;
  exif_log_set_func (log.get (), note_error, &error);
  exif_data_log (old.get (), log.get ());
  exif_data_load_data (old.get (), block.data (), block.size ());
  exif_data_log (old.get (), nullptr);
  if (error) {
    GST_DEBUG ("old EXIF block: libexif reports: %s", error);
    *why = "libexif reports corrupt data";
    return nullptr;
  }
  return old;
}

void
exif_mux_carry_over (ExifData *exif, const ExifData *old, const ExifData *placeholders)
{
  const ExifByteOrder from = exif_data_get_byte_order (const_cast<ExifData *> (old));
  const bool own_thumbnail = exif->data != nullptr || exif->ifd[EXIF_IFD_1]->count > 0;
  unsigned carried = 0;
  for (int i = 0; i < EXIF_IFD_COUNT; i++) {
    const auto ifd = (ExifIfd) i;
    if (ifd == EXIF_IFD_1 && own_thumbnail)
      continue;
    const ExifContent *content = old->ifd[ifd];
    for (unsigned k = 0; k < content->count; k++) {
      const ExifEntry *e = content->entries[k];
      if (!copyable (e))
        continue;
      /* A maker note's own offsets count from the old block's TIFF
       * header, in a layout only its maker knows: moved into ours it would
       * point at the wrong bytes, and readers would find it corrupt. */
      if (e->tag == EXIF_TAG_MAKER_NOTE) {
        GST_DEBUG ("old block's maker note (%u bytes) not carried over", e->size);
        continue;
      }
      if (ExifEntry *ours = exif_content_get_entry (exif->ifd[ifd], e->tag)) {
        if (!is_placeholder (ours, placeholders, ifd))
          continue;
        exif_content_remove_entry (exif->ifd[ifd], ours);
      }
      copy_entry (exif, ifd, e, from);
      carried++;
    }
  }
  if (old->data && old->size && !own_thumbnail)
    carry_thumbnail (exif, old);
  /* A GPS IFD needs its version; some writers (jifmux) leave it out. */
  ExifContent *gps = exif->ifd[EXIF_IFD_GPS];
  if (gps->count && !exif_content_get_entry (gps, (ExifTag) EXIF_TAG_GPS_VERSION_ID)) {
    static const guint8 kVersion[4] = { 2, 3, 0, 0 };
    if (ExifEntry *v = exif_mux_add_entry (exif, EXIF_IFD_GPS, (ExifTag) EXIF_TAG_GPS_VERSION_ID,
            EXIF_FORMAT_BYTE, 4))
      memcpy (v->data, kVersion, sizeof kVersion);
  }
  GST_LOG ("carried %u entries%s over from the old block", carried,
      old->data && !own_thumbnail ? " and the thumbnail" : "");
}
