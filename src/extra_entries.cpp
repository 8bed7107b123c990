/* exifmux: converting `extra-entries` fields to EXIF entries. */
#include "extra_entries.h"

#include "app1_segment.h"
#include "exif_entries.h"

#include <libexif/exif-utils.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>

// Turns the fields of a GstStructure into ready-made EXIF entries once, then copies them into each
// ExifData it is given. ExtraEntries::set runs extra_entry_convert on every field, which finds the
// tag and its IFD by name, refuses what the element writes itself, and converts the value by its
// row in kFormats. The accepted entries wait in set_ as serialised bytes, so add_to has only to
// test for an entry already present and copy. A refused field costs only itself and is warned
// about once for each reason.
GST_DEBUG_CATEGORY_EXTERN (gst_exif_mux_debug);
#define GST_CAT_DEFAULT gst_exif_mux_debug

namespace {

constexpr ExifByteOrder kOrder = kExifMuxByteOrder;
constexpr ExifIfd k0 = EXIF_IFD_0, kExif = EXIF_IFD_EXIF, kGps = EXIF_IFD_GPS;

// The tag is an int because libexif defines the GPS tags as plain integers, not as ExifTag
// enumerators, and a row may hold either sort. Both members are needed to tell entries apart,
// since tag numbers are unique only within an IFD.
struct Place {
  ExifIfd ifd;
  int tag;
};

/* Never taken from an extra entry: the element writes these itself, in
 * every frame or whenever the frame's source has a value. Reserving them
 * whatever the frame keeps an entry from changing its source from one
 * frame to the next. */
const Place kElementOwn[] = {
  /* mandatory, with the element's values */
  { k0, EXIF_TAG_X_RESOLUTION }, { k0, EXIF_TAG_Y_RESOLUTION },
  { k0, EXIF_TAG_RESOLUTION_UNIT }, { k0, EXIF_TAG_YCBCR_POSITIONING },
  { kExif, EXIF_TAG_EXIF_VERSION }, { kExif, EXIF_TAG_COMPONENTS_CONFIGURATION },
  { kExif, EXIF_TAG_FLASH_PIX_VERSION }, { kExif, EXIF_TAG_COLOR_SPACE },
  { kExif, EXIF_TAG_PIXEL_X_DIMENSION }, { kExif, EXIF_TAG_PIXEL_Y_DIMENSION },
  /* the structure of the block */
  { k0, EXIF_TAG_EXIF_IFD_POINTER }, { k0, EXIF_TAG_GPS_INFO_IFD_POINTER },
  { kExif, EXIF_TAG_INTEROPERABILITY_IFD_POINTER },
  /* the capture time */
  { k0, EXIF_TAG_DATE_TIME }, { kExif, EXIF_TAG_DATE_TIME_ORIGINAL },
  { kExif, EXIF_TAG_DATE_TIME_DIGITIZED }, { kExif, EXIF_TAG_SUB_SEC_TIME },
  { kExif, EXIF_TAG_SUB_SEC_TIME_ORIGINAL }, { kExif, EXIF_TAG_SUB_SEC_TIME_DIGITIZED },
  { kExif, EXIF_TAG_OFFSET_TIME }, { kExif, EXIF_TAG_OFFSET_TIME_ORIGINAL },
  { kExif, EXIF_TAG_OFFSET_TIME_DIGITIZED }, { kExif, EXIF_TAG_TIME_ZONE_OFFSET },
  /* the exposure, from the driver or the capturing tags, and its APEX values */
  { kExif, EXIF_TAG_EXPOSURE_TIME }, { kExif, EXIF_TAG_FNUMBER },
  { kExif, EXIF_TAG_ISO_SPEED_RATINGS }, { kExif, EXIF_TAG_SENSITIVITY_TYPE },
  { kExif, EXIF_TAG_ISO_SPEED }, { kExif, EXIF_TAG_SHUTTER_SPEED_VALUE },
  { kExif, EXIF_TAG_APERTURE_VALUE },
  /* the frame's identity and the vendor's data */
  { kExif, EXIF_TAG_IMAGE_UNIQUE_ID }, { kExif, EXIF_TAG_MAKER_NOTE },
  /* position, heading and their time, behind the geolocation flags */
  { kGps, EXIF_TAG_GPS_VERSION_ID }, { kGps, EXIF_TAG_GPS_LATITUDE_REF },
  { kGps, EXIF_TAG_GPS_LATITUDE }, { kGps, EXIF_TAG_GPS_LONGITUDE_REF },
  { kGps, EXIF_TAG_GPS_LONGITUDE }, { kGps, EXIF_TAG_GPS_ALTITUDE_REF },
  { kGps, EXIF_TAG_GPS_ALTITUDE }, { kGps, EXIF_TAG_GPS_TIME_STAMP },
  { kGps, EXIF_TAG_GPS_DATE_STAMP }, { kGps, EXIF_TAG_GPS_SPEED_REF },
  { kGps, EXIF_TAG_GPS_SPEED }, { kGps, EXIF_TAG_GPS_TRACK_REF },
  { kGps, EXIF_TAG_GPS_TRACK }, { kGps, EXIF_TAG_GPS_IMG_DIRECTION_REF },
  { kGps, EXIF_TAG_GPS_IMG_DIRECTION }, { kGps, EXIF_TAG_GPS_DEST_BEARING_REF },
  { kGps, EXIF_TAG_GPS_DEST_BEARING }, { kGps, EXIF_TAG_GPS_H_POSITIONING_ERROR },
};

/* How a value becomes an entry. */
enum class Kind {
  kNumber,  /* `format` BYTE, SHORT, LONG, RATIONAL or SRATIONAL */
  kAscii,   /* text with its NUL */
  kCoded,   /* UNDEFINED text behind its 8-byte character code */
  kBytes,   /* UNDEFINED bytes as they are */
};

/* The format of each tag an extra entry can hold, as EXIF 2.32 gives it
 * (libexif's table has names and IFDs, not formats). `count` 0: any
 * length. Left out: the binary structures (OECF, SpatialFrequencyResponse,
 * DeviceSettingDescription, CFAPattern) that exiftool does not write
 * either, SubjectArea of two to four values, the Windows XP tags, and the
 * ISO speed latitudes, whose libexif names have spaces no field can. */
struct Format {
  int tag;
  Kind kind;
  ExifFormat format;
  // Counts what the EXIF count field counts: values for a number, bytes for the other kinds. A
  // one-letter ASCII entry such as GPSStatus therefore has 2, the letter and its NUL. Number rows
  // need a real count, since convert_numbers compares it exactly and does not treat 0 as any
  // length.
  unsigned count;
};

constexpr ExifFormat kShort = EXIF_FORMAT_SHORT, kLong = EXIF_FORMAT_LONG,
                     kRational = EXIF_FORMAT_RATIONAL, kSRational = EXIF_FORMAT_SRATIONAL,
                     kAsciiF = EXIF_FORMAT_ASCII, kUndef = EXIF_FORMAT_UNDEFINED;
constexpr Kind kNum = Kind::kNumber, kText = Kind::kAscii, kCode = Kind::kCoded,
               kRaw = Kind::kBytes;

// Rows carry no IFD and format_of returns the first match, so a tag number may appear only once
// here, whichever IFD it belongs to.
const Format kFormats[] = {
  /* IFD 0 */
  { EXIF_TAG_IMAGE_DESCRIPTION, kText, kAsciiF, 0 }, { EXIF_TAG_MAKE, kText, kAsciiF, 0 },
  { EXIF_TAG_MODEL, kText, kAsciiF, 0 }, { EXIF_TAG_SOFTWARE, kText, kAsciiF, 0 },
  { EXIF_TAG_ARTIST, kText, kAsciiF, 0 }, { EXIF_TAG_COPYRIGHT, kText, kAsciiF, 0 },
  { EXIF_TAG_ORIENTATION, kNum, kShort, 1 }, { EXIF_TAG_WHITE_POINT, kNum, kRational, 2 },
  { EXIF_TAG_PRIMARY_CHROMATICITIES, kNum, kRational, 6 },
  { EXIF_TAG_YCBCR_COEFFICIENTS, kNum, kRational, 3 },
  { EXIF_TAG_REFERENCE_BLACK_WHITE, kNum, kRational, 6 },
  /* EXIF */
  { EXIF_TAG_SPECTRAL_SENSITIVITY, kText, kAsciiF, 0 },
  { EXIF_TAG_STANDARD_OUTPUT_SENSITIVITY, kNum, kLong, 1 },
  { EXIF_TAG_RECOMMENDED_EXPOSURE_INDEX, kNum, kLong, 1 },
  { EXIF_TAG_COMPRESSED_BITS_PER_PIXEL, kNum, kRational, 1 },
  { EXIF_TAG_BRIGHTNESS_VALUE, kNum, kSRational, 1 },
  { EXIF_TAG_EXPOSURE_BIAS_VALUE, kNum, kSRational, 1 },
  { EXIF_TAG_MAX_APERTURE_VALUE, kNum, kRational, 1 },
  { EXIF_TAG_SUBJECT_DISTANCE, kNum, kRational, 1 },
  { EXIF_TAG_METERING_MODE, kNum, kShort, 1 }, { EXIF_TAG_LIGHT_SOURCE, kNum, kShort, 1 },
  { EXIF_TAG_FLASH, kNum, kShort, 1 }, { EXIF_TAG_FOCAL_LENGTH, kNum, kRational, 1 },
  { EXIF_TAG_USER_COMMENT, kCode, kUndef, 0 },
  { EXIF_TAG_RELATED_SOUND_FILE, kText, kAsciiF, 0 },
  { EXIF_TAG_FLASH_ENERGY, kNum, kRational, 1 },
  { EXIF_TAG_FOCAL_PLANE_X_RESOLUTION, kNum, kRational, 1 },
  { EXIF_TAG_FOCAL_PLANE_Y_RESOLUTION, kNum, kRational, 1 },
  { EXIF_TAG_FOCAL_PLANE_RESOLUTION_UNIT, kNum, kShort, 1 },
  { EXIF_TAG_SUBJECT_LOCATION, kNum, kShort, 2 },
  { EXIF_TAG_EXPOSURE_INDEX, kNum, kRational, 1 },
  { EXIF_TAG_SENSING_METHOD, kNum, kShort, 1 }, { EXIF_TAG_FILE_SOURCE, kRaw, kUndef, 1 },
  { EXIF_TAG_SCENE_TYPE, kRaw, kUndef, 1 }, { EXIF_TAG_CUSTOM_RENDERED, kNum, kShort, 1 },
  { EXIF_TAG_EXPOSURE_MODE, kNum, kShort, 1 }, { EXIF_TAG_WHITE_BALANCE, kNum, kShort, 1 },
  { EXIF_TAG_DIGITAL_ZOOM_RATIO, kNum, kRational, 1 },
  { EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, kNum, kShort, 1 },
  { EXIF_TAG_SCENE_CAPTURE_TYPE, kNum, kShort, 1 }, { EXIF_TAG_GAIN_CONTROL, kNum, kShort, 1 },
  { EXIF_TAG_CONTRAST, kNum, kShort, 1 }, { EXIF_TAG_SATURATION, kNum, kShort, 1 },
  { EXIF_TAG_SHARPNESS, kNum, kShort, 1 },
  { EXIF_TAG_SUBJECT_DISTANCE_RANGE, kNum, kShort, 1 },
  { EXIF_TAG_CAMERA_OWNER_NAME, kText, kAsciiF, 0 },
  { EXIF_TAG_BODY_SERIAL_NUMBER, kText, kAsciiF, 0 },
  { EXIF_TAG_LENS_SPECIFICATION, kNum, kRational, 4 },
  { EXIF_TAG_LENS_MAKE, kText, kAsciiF, 0 }, { EXIF_TAG_LENS_MODEL, kText, kAsciiF, 0 },
  { EXIF_TAG_LENS_SERIAL_NUMBER, kText, kAsciiF, 0 },
  { EXIF_TAG_COMPOSITE_IMAGE, kNum, kShort, 1 },
  { EXIF_TAG_SOURCE_IMAGE_NUMBER_OF_COMPOSITE_IMAGE, kNum, kShort, 2 },
  { EXIF_TAG_SOURCE_EXPOSURE_TIMES_OF_COMPOSITE_IMAGE, kRaw, kUndef, 0 },
  { EXIF_TAG_GAMMA, kNum, kRational, 1 },
  /* GPS */
  { EXIF_TAG_GPS_SATELLITES, kText, kAsciiF, 0 }, { EXIF_TAG_GPS_STATUS, kText, kAsciiF, 2 },
  { EXIF_TAG_GPS_MEASURE_MODE, kText, kAsciiF, 2 }, { EXIF_TAG_GPS_DOP, kNum, kRational, 1 },
  { EXIF_TAG_GPS_MAP_DATUM, kText, kAsciiF, 0 },
  { EXIF_TAG_GPS_DEST_LATITUDE_REF, kText, kAsciiF, 2 },
  { EXIF_TAG_GPS_DEST_LATITUDE, kNum, kRational, 3 },
  { EXIF_TAG_GPS_DEST_LONGITUDE_REF, kText, kAsciiF, 2 },
  { EXIF_TAG_GPS_DEST_LONGITUDE, kNum, kRational, 3 },
  { EXIF_TAG_GPS_DEST_DISTANCE_REF, kText, kAsciiF, 2 },
  { EXIF_TAG_GPS_DEST_DISTANCE, kNum, kRational, 1 },
  { EXIF_TAG_GPS_PROCESSING_METHOD, kCode, kUndef, 0 },
  { EXIF_TAG_GPS_AREA_INFORMATION, kCode, kUndef, 0 },
  { EXIF_TAG_GPS_DIFFERENTIAL, kNum, kShort, 1 },
};

/* GPS tags share their numbers with no tag of IFD 0 or EXIF. */
const Format *
format_of (ExifTag tag)
{
  for (const Format &f : kFormats)
    if (f.tag == tag)
      return &f;
  return nullptr;
}

/* The IFD where libexif records the tag of that name in a JPEG, or
 * EXIF_IFD_COUNT. The name picks the IFD too: GPS and interoperability
 * tags share numbers. */
ExifIfd
ifd_of (const gchar *name, ExifTag tag)
{
  // The number alone would mislead: InteroperabilityIndex has number 1, which in the GPS IFD is
  // GPSLatitudeRef. The name comparison fails there, the loop runs out, and the caller reports the
  // entry as not in a JPEG.
  for (ExifIfd ifd : { k0, kExif, kGps }) {
    const char *there = exif_tag_get_name_in_ifd (tag, ifd);
    if (!there || strcmp (there, name) != 0)
      continue;
    const ExifSupportLevel level =
        exif_tag_get_support_level_in_ifd (tag, ifd, EXIF_DATA_TYPE_COMPRESSED);
    if (level == EXIF_SUPPORT_LEVEL_MANDATORY || level == EXIF_SUPPORT_LEVEL_OPTIONAL)
      return ifd;
  }
  return EXIF_IFD_COUNT;
}

/* The most bytes one value can have and still fit a segment beside the
 * mandatory entries: its own entry, and the IFD that may hold it alone. */
gsize
room_for_one_value ()
{
  // 0 means not measured yet. Relaxed order is enough, because threads that race here compute the
  // same number and it guards no other data.
  static std::atomic<gsize> room { 0 };
  gsize r = room.load (std::memory_order_relaxed);
  if (r)
    return r;
  ExifData *exif = exif_data_new ();
  if (!exif)
    return kMaxExifBlock;  /* a guess that the size limit corrects */
  // With this option exif_data_fix adds the mandatory entries for the data type, so the type and
  // the byte order are set before the call. The saved size is then that of the smallest block to
  // which a value can be added.
  exif_data_set_option (exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_set_data_type (exif, EXIF_DATA_TYPE_COMPRESSED);
  exif_data_set_byte_order (exif, kOrder);
  exif_data_fix (exif);
  unsigned char *block = nullptr;
  unsigned int size = 0;
  exif_data_save_data (exif, &block, &size);
  exif_data_unref (exif);
  // Returned without being stored, so a later call measures again instead of keeping the fallback
  // for the life of the process.
  if (!block)
    return kMaxExifBlock;
  free (block);
  // An IFD entry takes 12 bytes. A further IFD costs 2 bytes for its entry count, 4 for the
  // next-IFD offset and 12 for one more entry, such as the pointer to it. With a mandatory block
  // of 300 bytes, the room is thus kMaxExifBlock - 330. The comparison below keeps the unsigned
  // subtraction from wrapping round.
  const gsize entry = 12, ifd = 2 + 4 + 12;
  r = kMaxExifBlock > size + entry + ifd ? kMaxExifBlock - size - entry - ifd : 0;
  room.store (r, std::memory_order_relaxed);
  return r;
}

/* ---- values -------------------------------------------------------- */

struct Failure {
  ExtraFault fault;
  std::string detail;
};

// Fills in the reason and returns false, so that a converter can refuse with a single return
// statement.
bool
fail (Failure *f, ExtraFault fault, std::string detail)
{
  f->fault = fault;
  f->detail = std::move (detail);
  return false;
}

/* A number of any of GStreamer's numeric types, as a double; fractions
 * also as their two parts. */
struct Number {
  gdouble value = 0.0;
  bool integer = false;
  bool fraction = false;
  gint num = 0, den = 1;
};

bool
read_number (const GValue *v, Number *n, Failure *f)
{
  const GType type = G_VALUE_TYPE (v);
  // 64-bit integers above 2^53 are rounded when they become doubles. That changes no accepted
  // value, since put_number takes nothing above 4294967295.
  n->integer = true;
  if (type == G_TYPE_INT)
    n->value = g_value_get_int (v);
  else if (type == G_TYPE_UINT)
    n->value = g_value_get_uint (v);
  else if (type == G_TYPE_INT64)
    n->value = (gdouble) g_value_get_int64 (v);
  else if (type == G_TYPE_UINT64)
    n->value = (gdouble) g_value_get_uint64 (v);
  else if (type == G_TYPE_DOUBLE || type == G_TYPE_FLOAT) {
    n->value = type == G_TYPE_DOUBLE ? g_value_get_double (v) : g_value_get_float (v);
    // 3.0 counts as whole and may fill a SHORT, 2.5 may not. Infinity equals its own floor, hence
    // the isfinite test.
    n->integer = std::isfinite (n->value) && n->value == std::floor (n->value);
  } else if (type == GST_TYPE_FRACTION) {
    // GStreamer keeps fractions in lowest terms, so a denominator of 1 is enough to recognise a
    // whole number: 4/2 arrives as 2/1 and may fill a SHORT. A zero denominator would give
    // infinity or NaN, which the finite test below refuses.
    n->fraction = true;
    n->num = gst_value_get_fraction_numerator (v);
    n->den = gst_value_get_fraction_denominator (v);
    n->value = (gdouble) n->num / n->den;
    n->integer = n->den == 1;
  } else {
    return fail (f, ExtraFault::kWrongType, std::string ("a ") + g_type_name (type)
        + ", not a number");
  }
  if (!std::isfinite (n->value))
    return fail (f, ExtraFault::kNotFinite, std::to_string (n->value));
  return true;
}

/* One number in `format`, appended in Intel order. */
bool
put_number (const GValue *v, ExifFormat format, std::vector<unsigned char> *out, Failure *f)
{
  Number n;
  if (!read_number (v, &n, f))
    return false;
  // SRATIONAL is the one signed format in kFormats, so a negative ExposureBiasValue passes while a
  // negative FocalLength is refused here, before any cast to an unsigned type.
  const bool is_signed = format == EXIF_FORMAT_SRATIONAL;
  if (!is_signed && n.value < 0.0)
    return fail (f, ExtraFault::kNegative, std::to_string (n.value));
  // Appends, so that the values of an array follow one another in *out. The pointer is taken after
  // the resize, which may move the storage. A refusal further down leaves the new bytes in place,
  // so an entry that failed must be dropped, as ExtraEntries::set does.
  const gsize at = out->size ();
  out->resize (at + exif_format_get_size (format));
  unsigned char *p = out->data () + at;
  switch (format) {
    case EXIF_FORMAT_BYTE:
    case EXIF_FORMAT_SHORT:
    case EXIF_FORMAT_LONG: {
      const gdouble max = format == EXIF_FORMAT_BYTE ? 255.0
          : format == EXIF_FORMAT_SHORT ? 65535.0 : 4294967295.0;
      // Refused rather than truncated: 2.5 for a SHORT is an error, not 2. Both this test and the
      // range test must precede the casts, as converting a double outside the target's range is
      // undefined.
      if (!n.integer)
        return fail (f, ExtraFault::kWrongType, std::to_string (n.value) + ", not a whole number");
      if (n.value > max)
        return fail (f, ExtraFault::kOutOfRange, "above " + std::to_string ((guint64) max));
      if (format == EXIF_FORMAT_BYTE)
        *p = (unsigned char) n.value;
      else if (format == EXIF_FORMAT_SHORT)
        exif_set_short (p, kOrder, (ExifShort) n.value);
      else
        exif_set_long (p, kOrder, (ExifLong) n.value);
      return true;
    }
    case EXIF_FORMAT_RATIONAL:
    case EXIF_FORMAT_SRATIONAL: {
      // A fraction is written with the parts it came with, so 1/3 stays exact instead of passing
      // through a double.
      gint num = n.num, den = n.den;
      if (!n.fraction) {
        /* As the tags' converters make them, and within what they reach. */
        if (std::fabs (n.value) > G_MAXINT)
          return fail (f, ExtraFault::kOutOfRange, "beyond a rational's reach");
        // Works in gint, which is why values beyond G_MAXINT are refused above even for the
        // unsigned RATIONAL. Integers take this path as well: 72 becomes 72/1, and 0.5 becomes
        // 1/2.
        gst_util_double_to_fraction (n.value, &num, &den);
      }
      // The casts in the unsigned branch keep the value, because negative numbers never get this
      // far for a RATIONAL.
      if (is_signed)
        exif_set_srational (p, kOrder, { num, den });
      else
        exif_set_rational (p, kOrder, { (ExifLong) num, (ExifLong) den });
      return true;
    }
    default:
      return fail (f, ExtraFault::kNoFormat, "no number format");
  }
}

bool
convert_numbers (const GValue *value, const Format &fmt, ExtraEntry *out, Failure *f)
{
  // A bare value counts as one, and an array or list of one element is taken the same way. Arrays
  // and lists are distinct GStreamer types with their own accessors, hence the paired branches
  // here and in the loop.
  const bool many = GST_VALUE_HOLDS_ARRAY (value) || GST_VALUE_HOLDS_LIST (value);
  const guint n = !many ? 1
      : GST_VALUE_HOLDS_ARRAY (value) ? gst_value_array_get_size (value)
                                      : gst_value_list_get_size (value);
  // The count must match exactly: GPSDestLatitude takes three numbers, so an array of two is
  // refused rather than padded.
  if (n != fmt.count)
    return fail (f, ExtraFault::kWrongCount, std::to_string (n) + " value(s), the entry takes "
        + std::to_string (fmt.count));
  for (guint i = 0; i < n; i++) {
    const GValue *v = !many ? value
        : GST_VALUE_HOLDS_ARRAY (value) ? gst_value_array_get_value (value, i)
                                        : gst_value_list_get_value (value, i);
    // One bad element refuses the whole entry. A nested array fails here too, since read_number
    // knows only single numbers.
    if (!put_number (v, fmt.format, &out->data, f))
      return false;
  }
  out->format = fmt.format;
  // Components are values, not bytes: three RATIONALs fill 24 bytes but count as 3.
  out->components = n;
  return true;
}

bool
is_7bit (const gchar *s)
{
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
  // reach 0x80.
  for (; *s; s++)
    if ((guchar) *s >= 0x80)
      return false;
  return true;
}

/* Character code and text: ASCII when it is, else UCS-2 in the block's
 * byte order behind "UNICODE". */
bool
convert_coded (const gchar *text, ExtraEntry *out, Failure *f)
{
  // Exactly eight bytes, NUL padding included and no terminator beyond. The text that follows gets
  // no NUL either, so "Hi" makes an entry of 10 bytes.
  static const char kAscii[8] = { 'A', 'S', 'C', 'I', 'I', 0, 0, 0 };
  static const char kUnicode[8] = { 'U', 'N', 'I', 'C', 'O', 'D', 'E', 0 };
  if (is_7bit (text)) {
    out->data.assign (kAscii, kAscii + 8);
    out->data.insert (out->data.end (), text, text + strlen (text));
    return true;
  }
  // The units are 16 bits wide, in the host's byte order. A character above U+FFFF comes as a
  // surrogate pair and so counts as two units.
  glong units = 0;
  g_autofree gunichar2 *utf16 = g_utf8_to_utf16 (text, -1, nullptr, &units, nullptr);
  if (!utf16)  /* GStreamer lets no such string into a structure */
    return fail (f, ExtraFault::kWrongType, "not UTF-8 text");
  out->data.assign (kUnicode, kUnicode + 8);
  // Writes the low byte first on any host, so "é" (U+00E9) becomes E9 00. The order is fixed here
  // and does not follow kOrder: if kExifMuxByteOrder changes, this loop must change with it.
  for (glong i = 0; i < units; i++) {
    out->data.push_back ((unsigned char) (utf16[i] & 0xFF));
    out->data.push_back ((unsigned char) (utf16[i] >> 8));
  }
  return true;
}

bool
convert_bytes (const GValue *value, const Format &fmt, ExtraEntry *out, Failure *f)
{
  if (G_VALUE_HOLDS_STRING (value) && g_value_get_string (value)) {
    const gchar *s = g_value_get_string (value);
    // Takes the characters as they are, without the NUL. For a one-byte entry the string "3"
    // therefore gives 0x33, while the number 3 gives 0x03 through put_number below.
    out->data.assign (s, s + strlen (s));
  } else if (GST_VALUE_HOLDS_BUFFER (value) && gst_value_get_buffer (value)) {
    GstBuffer *b = gst_value_get_buffer (value);
    // Sized for the whole buffer, as gst_buffer_extract gathers the bytes from all of its memory
    // blocks.
    out->data.resize (gst_buffer_get_size (b));
    gst_buffer_extract (b, 0, out->data.data (), out->data.size ());
  } else if (G_VALUE_HOLDS (value, G_TYPE_BYTES) && g_value_get_boxed (value)) {
    gsize size = 0;
    auto *p = static_cast<const unsigned char *> (
        g_bytes_get_data (static_cast<GBytes *> (g_value_get_boxed (value)), &size));
    out->data.assign (p, p + size);
  } else if (fmt.count == 1 && !G_VALUE_HOLDS_STRING (value)) {
    /* One byte, such as FileSource's, may be given as its number. */
    if (!put_number (value, EXIF_FORMAT_BYTE, &out->data, f))
      return false;
  } else {
    // A null string ends up here as well: the first branch needs a real pointer, and the number
    // branch excludes strings.
    return fail (f, ExtraFault::kWrongType, std::string ("a ")
        + G_VALUE_TYPE_NAME (value) + ", not text or bytes");
  }
  // Needed for the rows with count 0, which the length test below lets through at any size, even
  // none.
  if (out->data.empty ())
    return fail (f, ExtraFault::kWrongCount, "no bytes");
  if (fmt.count && out->data.size () != fmt.count)
    return fail (f, ExtraFault::kWrongCount, std::to_string (out->data.size ())
        + " bytes, the entry takes " + std::to_string (fmt.count));
  return true;
}

bool
convert_value (const GValue *value, const Format &fmt, ExtraEntry *out, Failure *f)
{
  if (fmt.kind == Kind::kNumber)
    return convert_numbers (value, fmt, out, f);
  // Holds for raw and coded values; the ASCII branch below replaces it.
  out->format = EXIF_FORMAT_UNDEFINED;
  if (fmt.kind == Kind::kBytes) {
    if (!convert_bytes (value, fmt, out, f))
      return false;
    out->components = out->data.size ();
    return true;
  }
  if (!G_VALUE_HOLDS_STRING (value) || !g_value_get_string (value))
    return fail (f, ExtraFault::kWrongType, std::string ("a ") + G_VALUE_TYPE_NAME (value)
        + ", not a string");
  const gchar *text = g_value_get_string (value);
  if (fmt.kind == Kind::kCoded) {
    if (!convert_coded (text, out, f))
      return false;
  } else {
    const gsize length = strlen (text);
    // The row's count includes the NUL: with count 2, "A" fits (1 + 1), while "AB" and the empty
    // string are refused. The message subtracts the NUL again and speaks of 1 character.
    if (fmt.count && length + 1 != fmt.count)
      return fail (f, ExtraFault::kWrongCount, "the entry takes "
          + std::to_string (fmt.count - 1) + " character(s)");
    out->format = EXIF_FORMAT_ASCII;
    // One byte more than strlen, to take the NUL along: "Acme" gives 5 bytes and 5 components. An
    // empty string in a row of any length still gives one byte.
    out->data.assign (text, text + length + 1);
  }
  // Bytes and components agree here because ASCII and UNDEFINED values are one byte each.
  out->components = out->data.size ();
  return true;
}

}  // namespace

const char *
extra_entry_fault_words (ExtraFault fault)
{
  // There is no default case, so a compiler that checks switches over enums can point out an
  // ExtraFault value that has no words yet. The strings are literals, which callers must not free.
  switch (fault) {
    case ExtraFault::kUnknownName:
      return "libexif knows no EXIF tag of that name";
    case ExtraFault::kNotInJpeg:
      return "not an entry of IFD 0, EXIF or GPS in a JPEG";
    case ExtraFault::kNoFormat:
      return "an entry extra-entries cannot make";
    case ExtraFault::kElementOwn:
      return "the element writes this entry itself";
    case ExtraFault::kFromTag:
      return "a tag set on the element writes this entry, and wins";
    case ExtraFault::kWrongType:
      return "wrong type";
    case ExtraFault::kNegative:
      return "negative, for an unsigned entry";
    case ExtraFault::kNotFinite:
      return "not a finite number";
    case ExtraFault::kOutOfRange:
      return "out of range";
    case ExtraFault::kWrongCount:
      return "wrong number of values";
    case ExtraFault::kTooLarge:
      return "too large for an EXIF block";
  }
  return "";
}

bool
extra_entries_element_writes (ExifIfd ifd, ExifTag tag)
{
  // Compares the IFD as well as the number, so a reserved GPS tag does not block an entry with the
  // same number in another IFD.
  return std::any_of (std::begin (kElementOwn), std::end (kElementOwn),
      [&] (const Place &p) { return p.ifd == ifd && p.tag == tag; });
}

// The rows leave out the IFD and the kind, so coded and raw entries both show as UNDEFINED.
std::vector<ExtraEntryFormat>
extra_entries_formats ()
{
  std::vector<ExtraEntryFormat> rows;
  for (const Format &f : kFormats)
    rows.push_back ({ (ExifTag) f.tag, f.format, f.count });
  return rows;
}

gboolean
extra_entries_is_string_entry (ExifIfd ifd, ExifTag tag)
{
  if (ifd != k0 && ifd != kExif && ifd != kGps)
    return FALSE;
  const Format *fmt = format_of (tag);
  // True only for entries that take text of any length: UserComment qualifies, GPSStatus does not
  // because its length is fixed. The tag must be passed with its own IFD, as format_of looks at
  // the number alone.
  return fmt && fmt->kind != Kind::kNumber && fmt->count == 0
      && !extra_entries_element_writes (ifd, tag);
}

bool
extra_entry_convert (const gchar *name, const GValue *value, ExtraEntry *out,
    ExtraFault *fault, std::string *detail)
{
  Failure f { ExtraFault::kUnknownName, "" };
  auto refuse = [&] (ExtraFault why, std::string words = "") {
    *fault = why;
    *detail = std::move (words);
    return false;
  };
  // Gives 0 for an unknown name, so the test below needs the name to tell that apart from
  // GPSVersionID.
  const ExifTag tag = exif_tag_from_name (name);
  /* 0 is also GPSVersionID's number. */
  if (!tag && !g_str_equal (name, exif_tag_get_name_in_ifd (tag, kGps)))
    return refuse (ExtraFault::kUnknownName);
  const ExifIfd ifd = ifd_of (name, tag);
  if (ifd == EXIF_IFD_COUNT)
    return refuse (ExtraFault::kNotInJpeg);
  // Tested before the format, so that ExposureTime, which has no row in kFormats, is reported as
  // the element's own and not as one that cannot be made. GPSVersionID, let through above with tag
  // 0, is refused here too.
  if (extra_entries_element_writes (ifd, tag))
    return refuse (ExtraFault::kElementOwn);
  const Format *fmt = format_of (tag);
  if (!fmt)
    return refuse (ExtraFault::kNoFormat);
  out->name = name;
  out->ifd = ifd;
  out->tag = tag;
  // put_number appends, so bytes left in a reused ExtraEntry would end up in front of the new
  // value.
  out->data.clear ();
  if (!convert_value (value, *fmt, out, &f))
    return refuse (f.fault, f.detail);
  // Measures this value alone. Several entries that each fit can still exceed the limit together,
  // so the size of the finished block has to be checked separately.
  if (out->data.size () > room_for_one_value ())
    return refuse (ExtraFault::kTooLarge, std::to_string (out->data.size ()) + " bytes");
  return true;
}

void
ExtraEntries::warn (GstObject *owner, const std::string &name, ExtraFault fault,
    const std::string &detail)
{
  // The key is the name with the fault, not the detail: an entry refused twice as out of range,
  // with different numbers, is logged once, and a different fault on the same name is logged
  // again. set () does not clear warned_, so this holds across new structures.
  if (!warned_.emplace (name, (int) fault).second)
    return;
  GST_WARNING_OBJECT (owner, "extra-entries: %s left out: %s%s%s", name.c_str (),
      extra_entry_fault_words (fault), detail.empty () ? "" : ": ", detail.c_str ());
}

void
ExtraEntries::set (GstObject *owner, const GstStructure *structure)
{
  if (!structure) {
    set_.reset ();
    return;
  }
  // Built aside and put in place only when complete, so the previous set is never changed entry by
  // entry.
  auto made = std::make_shared<ExtraEntrySet> ();
  // The copy keeps refused fields too, so structure () gives back what was set and not just what
  // was accepted.
  made->structure = gst_structure_copy (structure);
  const gint n = gst_structure_n_fields (structure);
  for (gint i = 0; i < n; i++) {
    const gchar *name = gst_structure_nth_field_name (structure, i);
    ExtraEntry entry;
    ExtraFault fault;
    std::string detail;
    if (extra_entry_convert (name, gst_structure_get_value (structure, name), &entry,
            &fault, &detail))
      made->entries.push_back (std::move (entry));
    else
      warn (owner, name, fault, detail);
  }
  // Replaces the old set even when every field was refused; add_to then simply has nothing to
  // write.
  set_ = std::move (made);
}

// Returns a new copy that the caller must free, or nullptr when nothing is set.
GstStructure *
ExtraEntries::structure () const
{
  return set_ ? gst_structure_copy (set_->structure) : nullptr;
}

void
ExtraEntries::add_to (GstObject *owner, ExifData *exif)
{
  if (!set_)
    return;
  for (const ExtraEntry &e : set_->entries) {
    // Whatever entry is already there wins, so the element's tags must be written before this
    // runs. Calling it twice on the same data set would find its own entries and warn that a tag
    // had written them.
    if (exif_content_get_entry (exif->ifd[e.ifd], e.tag)) {
      warn (owner, e.name, ExtraFault::kFromTag, "");
      continue;
    }
    extra_entry_write (exif, e);
  }
}

void
extra_entry_write (ExifData *exif, const ExtraEntry &e)
{
  /* A GPS IFD is not one without its version. */
  if (e.ifd == kGps && !exif_content_get_entry (exif->ifd[kGps],
          (ExifTag) EXIF_TAG_GPS_VERSION_ID)) {
    if (ExifEntry *version = exif_mux_add_entry (exif, kGps,
            (ExifTag) EXIF_TAG_GPS_VERSION_ID, EXIF_FORMAT_BYTE, 4)) {
      // Four numeric bytes, not digits as characters, which is why the format above is BYTE.
      static const guint8 kVersion[4] = { 2, 3, 0, 0 };
      memcpy (version->data, kVersion, sizeof kVersion);
    }
  }
  // The copy takes its length from e.data, so that must equal the components times the size of the
  // format, as the converters leave it: 3 RATIONALs and 24 bytes. When no entry can be added, the
  // value is left out silently.
  if (ExifEntry *entry = exif_mux_add_entry (exif, e.ifd, e.tag, e.format, e.components))
    if (!e.data.empty ())
      memcpy (entry->data, e.data.data (), e.data.size ());
}
