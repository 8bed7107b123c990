/* JPEGs written by a real pipeline (videotestsrc, jpegenc, exifmux from the
 * plugin file in the build tree, multifilesink), read back by readers that
 * this project did not write: exiftool, exiv2, libexif and GStreamer's own
 * EXIF parser. Every value is checked against what the element was given,
 * and the image must decode to the same pixels as without EXIF. */
#include "test_util.h"

#include <gio/gio.h>
#include <gst/tag/tag.h>
#include <libexif/exif-loader.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace {

/* What the element is given. The zone is fixed so that the local time of
 * the reference timestamp is known: UTC+5:30, whole hours 5. */
const char *const kZone = "IST-5:30";
// 2020-09-13 12:26:40.123456789 UTC. Five and a half hours later on the local clock is 17:56:40,
// which is kDateTime. The zone string has a minus sign because POSIX counts offsets west of
// Greenwich as positive.
constexpr guint64 kCaptureNs = G_GUINT64_CONSTANT (1600000000123456789);
// A quarter second keeps both frames inside the same second: .123 and then .373. kDateTime
// therefore serves for both, and only kSubSec tells them apart. A longer step or more frames would
// need a date for each frame.
constexpr guint64 kFrameStepNs = 250 * GST_MSECOND;
constexpr int kFrames = 2;
const char *const kMake = "NORVEX";
const char *const kModel = "X1 Interop";  /* comes in a tag event */
const char *const kSoftware = "interop-check 1.0";
const char *const kSerial = "SN-0042";
constexpr guint kExposureMode = 1;  /* manual */
// South is negative. In degrees, minutes and seconds this is 33, 52 and 7.68 (0.8688 x 60 =
// 52.128, 0.128 x 60 = 7.68), and the longitude is 151, 12 and 33.48. The rationals that the exiv2
// and libexif tests expect are these numbers, so they must change together.
constexpr gdouble kLatitude = -33.8688;
constexpr gdouble kLongitude = 151.2093;
constexpr gdouble kDirection = 12.35;  /* written in tenths: 12.4 */

/* Local time of frame 0; frame i is kFrameStepNs later. */
const char *const kDateTime = "2020:09:13 17:56:40";
const char *const kSubSec[kFrames] = { "123", "373" };
const char *const kOffset = "+05:30";
const char *const kOrientation = "rotate-90";  /* EXIF Orientation 6 */
constexpr int kWidth = 160, kHeight = 120;

// Made by write_frames and removed, freed and cleared by remove_frames. frame_path depends on it,
// so it can be called only between the two, that is from tests in the "readers" case.
gchar *work_dir;

std::string
frame_path (const char *kind, int index)
{
  // The two-digit number must match the "%02d" patterns that write_frames gives to multifilesink:
  // frame_path ("exif", 1) ends in exif-01.jpg.
  g_autofree gchar *name = g_strdup_printf ("%s-%02d.jpg", kind, index);
  g_autofree gchar *path = g_build_filename (work_dir, name, nullptr);
  return path;
}

test::Bytes
file_bytes (const std::string &path)
{
  gchar *data = nullptr;
  gsize size = 0;
  g_autoptr (GError) error = nullptr;
  fail_unless (g_file_get_contents (path.c_str (), &data, &size, &error),
      "%s", error ? error->message : path.c_str ());
  // Copied by length, since a JPEG contains zero bytes.
  test::Bytes bytes (data, data + size);
  g_free (data);
  return bytes;
}

// Puts a known UTC capture time on each raw frame as it leaves the source. It sits ahead of
// jpegenc, so the dates checked later also depend on the meta surviving the encoder. The frame
// counter belongs to write_frames and is raised once for each buffer.
GstPadProbeReturn
stamp_capture_time (GstPad *, GstPadProbeInfo *info, gpointer user_data)
{
  auto *frame = static_cast<guint64 *> (user_data);
  g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
  // This takes over the probe's reference and may return a different buffer, when the first one is
  // shared. The result therefore has to be stored back in the probe info below, or the pad would
  // push a buffer that is no longer its own.
  GstBuffer *buffer = gst_buffer_make_writable (GST_PAD_PROBE_INFO_BUFFER (info));
  gst_buffer_add_reference_timestamp_meta (buffer, utc,
      kCaptureNs + (*frame)++ * kFrameStepNs, GST_CLOCK_TIME_NONE);
  GST_PAD_PROBE_INFO_DATA (info) = buffer;
  return GST_PAD_PROBE_OK;
}

// Plays the pipeline until end of stream or an error, for at most 30 seconds. Going back to NULL
// at the end joins the streaming threads, so after the return the caller can read what its probes
// wrote and the output files are complete.
void
run_to_eos (GstElement *pipeline)
{
  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      != GST_STATE_CHANGE_FAILURE);
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline);
  g_autoptr (GstMessage) msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A null message means that the time ran out with neither EOS nor an error on the bus.
  fail_unless (msg != nullptr, "pipeline did not finish");
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    g_autoptr (GError) error = nullptr;
    gst_message_parse_error (msg, &error, nullptr);
    fail ("pipeline error: %s", error->message);
  }
  gst_element_set_state (pipeline, GST_STATE_NULL);
}

/* The camera's pipeline, with the encoder's output also written as it was
 * before exifmux (plain-NN.jpg beside exif-NN.jpg). The first memory block
 * that exifmux receives is therefore shared with the other branch. */
void
write_frames ()
{
  // Set before the pipeline exists, because the expected dates and offsets are local time in this
  // zone. tzset makes the C library take up the new value.
  g_setenv ("TZ", kZone, TRUE);
  tzset ();
  work_dir = g_dir_make_tmp ("exifmux-interop-XXXXXX", nullptr);
  fail_unless (work_dir != nullptr);

  g_autofree gchar *plain = g_build_filename (work_dir, "plain-%02d.jpg", nullptr);
  g_autofree gchar *exif = g_build_filename (work_dir, "exif-%02d.jpg", nullptr);
  // Each branch of the tee has its own queue and so its own thread; without them the first sink
  // waiting for preroll would block the tee and the second would get no data. The file patterns
  // are inserted through "%s", which leaves their "%02d" for multifilesink to fill in. The model
  // name contains a space, hence the quotes inside the quoted tag list.
  g_autofree gchar *description = g_strdup_printf (
      "videotestsrc name=sensor num-buffers=%d pattern=smpte "
      "! video/x-raw,format=I420,width=%d,height=%d,framerate=10/1 "
      "! jpegenc ! tee name=t "
      "t. ! queue ! multifilesink location=\"%s\" "
      "t. ! queue ! taginject tags=\"device-model=\\\"%s\\\"\" "
      "! exifmux name=mux ! multifilesink location=\"%s\"",
      kFrames, kWidth, kHeight, plain, kModel, exif);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GstElement) pipeline = gst_parse_launch (description, &error);
  fail_unless (pipeline != nullptr, "%s", error ? error->message : "");

  g_autoptr (GstElement) mux = gst_bin_get_by_name (GST_BIN (pipeline), "mux");
  g_object_set (mux, "geolocation-valid-pos", TRUE,
      "geolocation-valid-heading", TRUE, nullptr);
  GST_OBJECT_LOCK (mux);
  // These tags are set on the element itself, while the model arrives downstream from taginject,
  // so both ways of giving a tag are covered. The arguments are variadic and carry no type
  // information: each constant must have the type its tag is registered with, such as guint for
  // the exposure mode and gdouble for the position.
  gst_tag_setter_add_tags (GST_TAG_SETTER (mux), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, kMake,
      GST_TAG_APPLICATION_NAME, kSoftware,
      "exif-mux-serial", kSerial,
      "exif-mux-exposure-mode", kExposureMode,
      GST_TAG_GEO_LOCATION_LATITUDE, kLatitude,
      GST_TAG_GEO_LOCATION_LONGITUDE, kLongitude,
      GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, kDirection,
      GST_TAG_IMAGE_ORIENTATION, kOrientation,
      NULL);
  GST_OBJECT_UNLOCK (mux);

  // The probe holds a pointer to this local variable. That works because run_to_eos stops the
  // pipeline before this function returns.
  guint64 frame = 0;
  g_autoptr (GstElement) sensor = gst_bin_get_by_name (GST_BIN (pipeline), "sensor");
  g_autoptr (GstPad) pad = gst_element_get_static_pad (sensor, "src");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, stamp_capture_time, &frame,
      nullptr);

  run_to_eos (pipeline);
  // Shows that the probe stamped every frame; otherwise the date checks would be comparing
  // something else.
  fail_unless_equals_int ((int) frame, kFrames);
}

// Both files of each frame have to go first, since rmdir refuses a directory that is not empty.
void
remove_frames ()
{
  for (int i = 0; i < kFrames; i++) {
    g_unlink (frame_path ("plain", i).c_str ());
    g_unlink (frame_path ("exif", i).c_str ());
  }
  g_rmdir (work_dir);
  g_clear_pointer (&work_dir, g_free);
}

/* A reader's output and exit status; fails the test when it cannot run. */
std::string
run_reader (std::initializer_list<const char *> args)
{
  // Copied so that the terminating null can be added. A null from tool () would end the list
  // early, which is why interop_suite adds the tests that use a reader only when that reader's
  // variable is set.
  std::vector<const char *> argv (args);
  argv.push_back (nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  g_autoptr (GError) error = nullptr;
  // With the default flags PATH is not searched, so argv[0] has to be the path of the program.
  fail_unless (g_spawn_sync (nullptr, (gchar **) argv.data (), nullptr,
      G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error),
      "%s: %s", argv[0], error ? error->message : "");
  std::string text (out ? out : "");
  std::string diagnostics (err ? err : "");
  g_free (out);
  g_free (err);
  // Fails on a non-zero exit status as well as on death by a signal.
  fail_unless (g_spawn_check_wait_status (status, nullptr),
      "%s failed: %s", argv[0], diagnostics.c_str ());
  // A reader that exits with 0 but prints a warning to stderr fails the test too.
  fail_unless (diagnostics.empty (), "%s said: %s", argv[0], diagnostics.c_str ());
  return text;
}

/* Lines "<key><sep><value>", the value with surrounding blanks trimmed. */
std::multimap<std::string, std::string>
parse_lines (const std::string &text, const char *prefix, const char *sep)
{
  // A multimap, so that a tag reported twice is still seen twice and check_values can refuse it.
  // The exiftool line "-IFD0:Make=NORVEX", with prefix "-" and separator "=", gives the key
  // "IFD0:Make" and the value "NORVEX".
  std::multimap<std::string, std::string> values;
  g_auto (GStrv) lines = g_strsplit (text.c_str (), "\n", -1);
  for (gchar **line = lines; *line; line++) {
    if (!g_str_has_prefix (*line, prefix))
      continue;
    const gchar *start = *line + strlen (prefix);
    // The first separator after the prefix ends the key, so a value may itself contain the
    // separator. exiv2 pads its columns with several blanks; the key stops at the first and the
    // trimming below removes the rest.
    const gchar *at = strstr (start, sep);
    if (!at)
      continue;
    // g_strstrip works in place and returns the pointer it was given, so the copy is freed
    // correctly.
    g_autofree gchar *value = g_strstrip (g_strdup (at + strlen (sep)));
    values.emplace (std::string (start, at - start), value);
  }
  return values;
}

// One line that a reader must report. A tag whose text is expected to be empty cannot be written
// this way, because empty text selects the comparison by number.
struct Expected {
  const char *key;
  std::string value;  /* empty: compare as a number with `number` */
  double number = 0;
};

// Checks the listed keys and ignores others in the output. A caller that wants something to be
// absent, such as "Error", has to count that key itself.
void
check_values (const std::multimap<std::string, std::string> &got,
    const std::vector<Expected> &expected, const std::string &file)
{
  for (const Expected &e : expected) {
    // Exactly one: a missing tag and a duplicated one both fail here, and the find below is sure
    // to have a result.
    fail_unless_equals_int ((int) got.count (e.key), 1);
    const std::string &value = got.find (e.key)->second;
    if (!e.value.empty ()) {
      fail_unless (value == e.value, "%s: %s is '%s', expected '%s'",
          file.c_str (), e.key, value.c_str (), e.value.c_str ());
    } else {
      // The tolerance allows for decimals that the reader rounded or computed from rationals.
      // g_ascii_strtod ignores the locale. Text that is no number reads as 0, which none of the
      // expected numbers is, so it fails as well.
      fail_unless (fabs (g_ascii_strtod (value.c_str (), nullptr) - e.number) < 1e-6,
          "%s: %s is %s, expected %f", file.c_str (), e.key, value.c_str (), e.number);
    }
  }
}

// The path of an external reader from the environment. A variable that is set but empty counts as
// missing, so the caller has one case to test for.
const char *
tool (const char *variable)
{
  const char *path = g_getenv (variable);
  return path && *path ? path : nullptr;
}

}  // namespace

/* The element under test is the plugin file, not a copy linked in. */
GST_START_TEST (test_element_comes_from_the_plugin_file)
{
  // A registered factory alone proves little, as another copy of the element could be installed or
  // linked in. The test therefore follows the factory to its plugin and compares the end of the
  // file name; a plugin without a file gives NULL and fails.
  g_autoptr (GstElementFactory) factory = gst_element_factory_find ("exifmux");
  fail_unless (factory != nullptr);
  g_autoptr (GstPlugin) plugin =
      gst_plugin_feature_get_plugin (GST_PLUGIN_FEATURE (factory));
  fail_unless (plugin != nullptr);
  const gchar *file = gst_plugin_get_filename (plugin);
  fail_unless (file && g_str_has_suffix (file, "/src/libgstexifmux.so"),
      "exifmux loaded from %s", file ? file : "(static)");
}
GST_END_TEST;

// exiftool's validator has to give exactly one warning, the known one. The -a option keeps
// repeated tags in the output, so a second warning would make the count 2 and fail in
// check_values. Errors are counted separately because check_values does not look at keys outside
// its list.
GST_START_TEST (test_exiftool_validates)
{
  for (int i = 0; i < kFrames; i++) {
    const std::string file = frame_path ("exif", i);
    const std::string out = run_reader ({ tool ("EXIFTOOL"), "-validate",
        "-warning", "-error", "-a", "-args", file.c_str () });
    const auto got = parse_lines (out, "-", "=");
    fail_unless_equals_int ((int) got.count ("Error"), 0);
    /* TimeZoneOffset is a TIFF/EP tag that the EXIF standard does not list
     * for the EXIF IFD; it is where this camera keeps its zone. */
    check_values (got, {
        { "Validate", "1 Warning (minor)" },
        { "Warning", "[minor] Non-standard ExifIFD tag 0x882a TimeZoneOffset" },
      }, file);
  }
}
GST_END_TEST;

// -n prints raw values, so the orientation is 6 and not a description. -G1 puts the exact group in
// front of each name, which shows that a tag lies in the right IFD and not merely somewhere in the
// file.
GST_START_TEST (test_exiftool_values)
{
  for (int i = 0; i < kFrames; i++) {
    const std::string file = frame_path ("exif", i);
    const auto got = parse_lines (run_reader ({ tool ("EXIFTOOL"), "-n", "-args",
        "-G1", "-a", file.c_str () }), "-", "=");
    // The GPS entries hold a magnitude and a hemisphere letter, hence -kLatitude (33.8688) beside
    // "S", while exiftool's Composite value has the sign applied. The GPS time is UTC, 12:26:40,
    // where the other dates are local, 17:56:40. The direction 12.35 comes back as 12.4 because it
    // is stored in tenths.
    check_values (got, {
        { "IFD0:Make", kMake },
        { "IFD0:Model", kModel },
        { "IFD0:Software", kSoftware },
        { "IFD0:ModifyDate", kDateTime },
        { "IFD0:Orientation", "6" },
        { "ExifIFD:ExifVersion", "0232" },
        { "ExifIFD:ColorSpace", "1" },
        { "ExifIFD:SensitivityType", "0" },
        { "ExifIFD:DateTimeOriginal", kDateTime },
        { "ExifIFD:CreateDate", kDateTime },
        { "ExifIFD:SubSecTimeOriginal", kSubSec[i] },
        { "ExifIFD:SubSecTimeDigitized", kSubSec[i] },
        { "ExifIFD:SubSecTime", kSubSec[i] },
        { "ExifIFD:OffsetTime", kOffset },
        { "ExifIFD:OffsetTimeOriginal", kOffset },
        { "ExifIFD:OffsetTimeDigitized", kOffset },
        { "ExifIFD:TimeZoneOffset", "5" },
        { "ExifIFD:ExifImageWidth", std::to_string (kWidth) },
        { "ExifIFD:ExifImageHeight", std::to_string (kHeight) },
        { "ExifIFD:SerialNumber", kSerial },
        { "ExifIFD:ExposureMode", "1" },
        { "GPS:GPSVersionID", "2 3 0 0" },
        { "GPS:GPSLatitudeRef", "S" },
        { "GPS:GPSLatitude", "", -kLatitude },
        { "GPS:GPSLongitudeRef", "E" },
        { "GPS:GPSLongitude", "", kLongitude },
        { "GPS:GPSImgDirectionRef", "T" },
        { "GPS:GPSImgDirection", "", 12.4 },
        { "GPS:GPSDestBearingRef", "T" },
        { "GPS:GPSDestBearing", "", 12.4 },
        { "Composite:GPSLatitude", "", kLatitude },
        { "GPS:GPSDateStamp", "2020:09:13" },
        { "GPS:GPSTimeStamp", std::string ("12:26:40.") + kSubSec[i] },
        { "Composite:SubSecDateTimeOriginal",
          std::string (kDateTime) + "." + kSubSec[i] + kOffset },
        { "File:ImageWidth", std::to_string (kWidth) },
        { "File:ImageHeight", std::to_string (kHeight) },
      }, file);
  }
}
GST_END_TEST;

GST_START_TEST (test_exiv2_values)
{
  for (int i = 0; i < kFrames; i++) {
    const std::string file = frame_path ("exif", i);
    /* -u: exiv2 hides tags that it does not know in an IFD, as 0x882a. */
    const auto got = parse_lines (run_reader ({ tool ("EXIV2"), "-u", "-PEkv",
        file.c_str () }), "Exif.", " ");
    // exiv2 prints the stored form, so this list also fixes the denominators: 7680/1000 is 7.68
    // seconds, and 124/10 is the direction 12.4. ExifVersion appears as the character codes of
    // "0232", which are 48 50 51 50.
    check_values (got, {
        { "Image.Make", kMake },
        { "Image.Model", kModel },
        { "Image.Software", kSoftware },
        { "Image.DateTime", kDateTime },
        { "Image.Orientation", "6" },
        { "Photo.ExifVersion", "48 50 51 50" },
        { "Photo.ColorSpace", "1" },
        { "Photo.SensitivityType", "0" },
        { "Photo.DateTimeOriginal", kDateTime },
        { "Photo.DateTimeDigitized", kDateTime },
        { "Photo.SubSecTimeOriginal", kSubSec[i] },
        { "Photo.SubSecTimeDigitized", kSubSec[i] },
        { "Photo.SubSecTime", kSubSec[i] },
        { "Photo.OffsetTime", kOffset },
        { "Photo.OffsetTimeOriginal", kOffset },
        { "Photo.OffsetTimeDigitized", kOffset },
        { "Photo.PixelXDimension", std::to_string (kWidth) },
        { "Photo.PixelYDimension", std::to_string (kHeight) },
        { "Photo.0x882a", "5" },
        { "Photo.BodySerialNumber", kSerial },
        { "Photo.ExposureMode", "1" },
        { "GPSInfo.GPSVersionID", "2 3 0 0" },
        { "GPSInfo.GPSLatitudeRef", "S" },
        { "GPSInfo.GPSLatitude", "33/1 52/1 7680/1000" },
        { "GPSInfo.GPSLongitudeRef", "E" },
        { "GPSInfo.GPSLongitude", "151/1 12/1 33480/1000" },
        { "GPSInfo.GPSImgDirectionRef", "T" },
        { "GPSInfo.GPSImgDirection", "124/10" },
        { "GPSInfo.GPSDestBearingRef", "T" },
        { "GPSInfo.GPSDestBearing", "124/10" },
      }, file);
  }
}
GST_END_TEST;

namespace {

// Least significant byte first, as in the little-endian block under test: 160 gives A0 00 00 00.
test::Bytes
longs (guint32 v)
{
  return { (guint8) v, (guint8) (v >> 8), (guint8) (v >> 16), (guint8) (v >> 24) };
}

// Appends each message from libexif, except debug output, to the std::string passed as data. The
// test expects that string to stay empty, so any complaint at all is a failure and its text is
// shown.
void
record_log (ExifLog *, ExifLogCode code, const char *domain, const char *format,
    va_list args, void *data)
{
  if (code == EXIF_LOG_CODE_DEBUG)
    return;
  g_autofree gchar *text = g_strdup_vprintf (format, args);
  auto *messages = static_cast<std::string *> (data);
  *messages += std::string (domain) + ": " + text + "\n";
}

}  // namespace

/* libexif's file loader finds the block by itself and reports nothing. */
GST_START_TEST (test_libexif_reads_the_file)
{
  using test::ascii;
  using test::le16;
  using test::rationals;
  for (int i = 0; i < kFrames; i++) {
    const std::string file = frame_path ("exif", i);
    ExifLoader *loader = exif_loader_new ();
    exif_loader_write_file (loader, file.c_str ());
    const unsigned char *buf = nullptr;
    unsigned int size = 0;
    // The buffer still belongs to the loader, so the loader is released only after
    // exif_data_load_data has read it.
    exif_loader_get_buf (loader, &buf, &size);
    fail_unless (size > 0, "libexif found no EXIF in %s", file.c_str ());

    // Declared ahead of the EXIF data on purpose: the log that the data keeps points at this
    // string, and locals are destroyed in reverse order, so the string outlives the log.
    std::string messages;
    ExifLog *log = exif_log_new ();
    exif_log_set_func (log, record_log, &messages);
    test::ExifPtr exif (exif_data_new ());
    exif_data_log (exif.get (), log);
    /* With libexif's default options, as an application reads a file. */
    exif_data_load_data (exif.get (), buf, size);
    // Drops this function's own reference; the EXIF data holds another one.
    exif_log_unref (log);
    exif_loader_unref (loader);
    fail_unless (messages.empty (), "libexif reports: %s", messages.c_str ());
    // The rows below compare raw entry bytes, which libexif keeps in the order of the file. They
    // are spelled out as little-endian, so this has to hold first.
    fail_unless_equals_int (exif_data_get_byte_order (exif.get ()), EXIF_BYTE_ORDER_INTEL);

    const struct {
      ExifIfd ifd;
      int tag;
      ExifFormat format;
      test::Bytes data;
    } rows[] = {
      { EXIF_IFD_0, 0x010F, EXIF_FORMAT_ASCII, ascii (kMake) },
      { EXIF_IFD_0, 0x0110, EXIF_FORMAT_ASCII, ascii (kModel) },
      { EXIF_IFD_0, 0x0131, EXIF_FORMAT_ASCII, ascii (kSoftware) },
      { EXIF_IFD_0, 0x0132, EXIF_FORMAT_ASCII, ascii (kDateTime) },
      { EXIF_IFD_0, 0x0112, EXIF_FORMAT_SHORT, le16 (6) },
      { EXIF_IFD_EXIF, 0x9000, EXIF_FORMAT_UNDEFINED, { '0', '2', '3', '2' } },
      { EXIF_IFD_EXIF, 0xA001, EXIF_FORMAT_SHORT, le16 (1) },
      { EXIF_IFD_EXIF, 0x8830, EXIF_FORMAT_SHORT, le16 (0) },
      { EXIF_IFD_EXIF, 0x9003, EXIF_FORMAT_ASCII, ascii (kDateTime) },
      { EXIF_IFD_EXIF, 0x9004, EXIF_FORMAT_ASCII, ascii (kDateTime) },
      { EXIF_IFD_EXIF, 0x882A, EXIF_FORMAT_SHORT, le16 (5) },
      { EXIF_IFD_EXIF, 0x9291, EXIF_FORMAT_ASCII, ascii (kSubSec[i]) },
      { EXIF_IFD_EXIF, 0x9292, EXIF_FORMAT_ASCII, ascii (kSubSec[i]) },
      { EXIF_IFD_EXIF, 0x9290, EXIF_FORMAT_ASCII, ascii (kSubSec[i]) },
      { EXIF_IFD_EXIF, 0x9010, EXIF_FORMAT_ASCII, ascii (kOffset) },
      { EXIF_IFD_EXIF, 0x9011, EXIF_FORMAT_ASCII, ascii (kOffset) },
      { EXIF_IFD_EXIF, 0x9012, EXIF_FORMAT_ASCII, ascii (kOffset) },
      { EXIF_IFD_EXIF, 0xA002, EXIF_FORMAT_LONG, longs (kWidth) },
      { EXIF_IFD_EXIF, 0xA003, EXIF_FORMAT_LONG, longs (kHeight) },
      { EXIF_IFD_EXIF, 0xA431, EXIF_FORMAT_ASCII, ascii (kSerial) },
      { EXIF_IFD_EXIF, 0xA402, EXIF_FORMAT_SHORT, le16 (kExposureMode) },
      { EXIF_IFD_GPS, 0x0000, EXIF_FORMAT_BYTE, { 2, 3, 0, 0 } },
      { EXIF_IFD_GPS, 0x0001, EXIF_FORMAT_ASCII, ascii ("S") },
      { EXIF_IFD_GPS, 0x0002, EXIF_FORMAT_RATIONAL,
        rationals ({ { 33, 1 }, { 52, 1 }, { 7680, 1000 } }) },
      { EXIF_IFD_GPS, 0x0003, EXIF_FORMAT_ASCII, ascii ("E") },
      { EXIF_IFD_GPS, 0x0004, EXIF_FORMAT_RATIONAL,
        rationals ({ { 151, 1 }, { 12, 1 }, { 33480, 1000 } }) },
      { EXIF_IFD_GPS, 0x0010, EXIF_FORMAT_ASCII, ascii ("T") },
      { EXIF_IFD_GPS, 0x0011, EXIF_FORMAT_RATIONAL, rationals ({ { 124, 10 } }) },
      { EXIF_IFD_GPS, 0x0017, EXIF_FORMAT_ASCII, ascii ("T") },
      { EXIF_IFD_GPS, 0x0018, EXIF_FORMAT_RATIONAL, rationals ({ { 124, 10 } }) },
    };
    // Format and bytes are compared separately, so a right number stored in the wrong type, such
    // as a LONG in place of a SHORT, is reported as a wrong format.
    for (const auto &row : rows) {
      const test::Entry e = test::entry (exif.get (), row.ifd, row.tag);
      fail_unless (e.present, "%s: IFD %d lacks 0x%04x", file.c_str (), row.ifd, row.tag);
      fail_unless_equals_int (e.format, row.format);
      fail_unless (e.data == row.data, "%s: IFD %d tag 0x%04x holds other bytes",
          file.c_str (), row.ifd, row.tag);
    }
  }
}
GST_END_TEST;

/* GStreamer's own reader turns the block back into the tags it came from. */
GST_START_TEST (test_gstreamer_parser_gives_the_tags_back)
{
  for (int i = 0; i < kFrames; i++) {
    const test::Bytes payload = test::app1_payload (file_bytes (frame_path ("exif", i)));
    static const guint8 header[] = { 'E', 'x', 'i', 'f', 0, 0 };
    // The payload must be longer than the six identifier bytes, since the TIFF data follows them.
    // The parser used here expects to start at the TIFF header, so the identifier is cut off
    // below.
    fail_unless (payload.size () > sizeof header
        && memcmp (payload.data (), header, sizeof header) == 0);
    g_autoptr (GstBuffer) tiff = gst_buffer_new_memdup (payload.data () + sizeof header,
        payload.size () - sizeof header);
    g_autoptr (GstTagList) tags = gst_tag_list_from_exif_buffer_with_tiff_header (tiff);
    fail_unless (tags != nullptr);

    // The numeric exposure mode 1 comes back as GStreamer's name for it, and Orientation 6 as the
    // string that was set.
    const struct {
      const char *tag;
      const char *value;
    } strings[] = {
      { GST_TAG_DEVICE_MANUFACTURER, kMake },
      { GST_TAG_DEVICE_MODEL, kModel },
      { GST_TAG_APPLICATION_NAME, kSoftware },
      { GST_TAG_CAPTURING_EXPOSURE_MODE, "manual-exposure" },
      { GST_TAG_IMAGE_ORIENTATION, kOrientation },
    };
    for (const auto &s : strings) {
      g_autofree gchar *value = nullptr;
      fail_unless (gst_tag_list_get_string (tags, s.tag, &value), "no %s", s.tag);
      fail_unless_equals_string (value, s.value);
    }

    const struct {
      const char *tag;
      double value;
    } numbers[] = {
      { GST_TAG_GEO_LOCATION_LATITUDE, kLatitude },
      { GST_TAG_GEO_LOCATION_LONGITUDE, kLongitude },
      { GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, 12.4 },
    };
    for (const auto &n : numbers) {
      gdouble value = 0;
      fail_unless (gst_tag_list_get_double (tags, n.tag, &value), "no %s", n.tag);
      fail_unless (fabs (value - n.value) < 1e-6, "%s is %f, expected %f", n.tag,
          value, n.value);
    }

    /* The parser takes the date as local time, so it is the same instant
     * (to the second: it does not read the sub-seconds). */
    GstDateTime *when = nullptr;
    fail_unless (gst_tag_list_get_date_time (tags, GST_TAG_DATE_TIME, &when));
    g_autoptr (GDateTime) instant = gst_date_time_to_g_date_time (when);
    gst_date_time_unref (when);
    fail_unless (instant != nullptr);
    // Integer division drops the fraction, so both frames expect 1600000000 although they were
    // taken at .123 and .373.
    fail_unless_equals_int64 (g_date_time_to_unix (instant),
        (gint64) ((kCaptureNs + i * kFrameStepNs) / GST_SECOND));
  }
}
GST_END_TEST;

namespace {

// Decodes one JPEG to raw pixels in a fresh decoder, so nothing carries over between the two
// images being compared.
test::Bytes
decode (const test::Bytes &jpeg)
{
  GstHarness *h = gst_harness_new_parse ("jpegdec");
  gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true,framerate=0/1");
  fail_unless_equals_int (gst_harness_push (h, test::buffer_from (jpeg)), GST_FLOW_OK);
  // End of stream makes the decoder give out a frame that it might still be holding back for more
  // input. The pull below waits for a limited time and returns NULL if nothing comes.
  gst_harness_push_event (h, gst_event_new_eos ());
  GstBuffer *frame = gst_harness_pull (h);
  fail_unless (frame != nullptr, "jpegdec gave no frame");
  test::Bytes pixels = test::buffer_bytes (frame);
  gst_buffer_unref (frame);
  gst_harness_teardown (h);
  return pixels;
}

}  // namespace

/* The frame is the encoder's output with one APP1 segment after its JFIF
 * header, and it decodes to the very same pixels. */
GST_START_TEST (test_image_is_unchanged)
{
  for (int i = 0; i < kFrames; i++) {
    const test::Bytes plain = file_bytes (frame_path ("plain", i));
    const test::Bytes exif = file_bytes (frame_path ("exif", i));
    // The start marker takes 2 bytes, the APP0 marker 2, and the segment 16 including its own
    // length field, so the JFIF header ends at byte 20. That is the place where the new segment is
    // expected.
    fail_unless (plain.size () > 20 && plain[2] == 0xFF && plain[3] == 0xE0
        && plain[4] == 0 && plain[5] == 16, "jpegenc wrote no 16-byte JFIF APP0");
    // The marker and the length field are 2 bytes each and are not part of the payload.
    const gsize segment = 4 + test::app1_payload (exif).size ();
    fail_unless_equals_int (exif.size (), plain.size () + segment);
    // Together with the size check, these two comparisons account for every byte: the first 20 are
    // equal, then comes the inserted segment, and the rest is equal but shifted by the segment's
    // length.
    fail_unless (std::equal (plain.begin (), plain.begin () + 20, exif.begin ()));
    fail_unless (std::equal (plain.begin () + 20, plain.end (),
        exif.begin () + 20 + segment));

    const test::Bytes expected = decode (plain);
    fail_unless (!expected.empty ());
    fail_unless (decode (exif) == expected, "frame %d decodes differently", i);
  }
}
GST_END_TEST;

/* Each of GStreamer's orientations comes back from GStreamer's own reader
 * as it went in. */
GST_START_TEST (test_orientation_round_trip)
{
  // All eight values that the EXIF Orientation tag can hold. Each gets a new element, so no tag is
  // left over from the previous round.
  for (const char *orientation : { "rotate-0", "flip-rotate-0", "rotate-180",
           "flip-rotate-180", "flip-rotate-270", "rotate-90", "flip-rotate-90",
           "rotate-270" }) {
    GstHarness *h = gst_harness_new ("exifmux");
    gst_harness_set_src_caps_str (h, "image/jpeg");
    gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
        GST_TAG_IMAGE_ORIENTATION, orientation, NULL);
    fail_unless_equals_int (gst_harness_push (h, test::buffer_from (test::jpeg_bytes ())),
        GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const test::Bytes payload = test::app1_payload (test::buffer_bytes (out));
    gst_buffer_unref (out);
    gst_harness_teardown (h);

    // Skips the six bytes of the "Exif" identifier to reach the TIFF header.
    g_autoptr (GstBuffer) tiff = gst_buffer_new_memdup (payload.data () + 6,
        payload.size () - 6);
    g_autoptr (GstTagList) tags = gst_tag_list_from_exif_buffer_with_tiff_header (tiff);
    fail_unless (tags != nullptr);
    g_autofree gchar *back = nullptr;
    fail_unless (gst_tag_list_get_string (tags, GST_TAG_IMAGE_ORIENTATION, &back),
        "%s: no orientation read back", orientation);
    fail_unless_equals_string (back, orientation);
  }
}
GST_END_TEST;

namespace {

/* The zone's offset at a local time, by GLib's own reading of the zone
 * database, as "+HH:MM". */
std::string
zone_offset (const char *zone, const std::string &exif_date)
{
  int y, mo, d, h, mi, sec;
  fail_unless (sscanf (exif_date.c_str (), "%d:%d:%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec)
      == 6, "date '%s'", exif_date.c_str ());
  g_autoptr (GTimeZone) tz = g_time_zone_new_identifier (zone);
  fail_unless (tz != nullptr, "no zone %s", zone);
  g_autoptr (GDateTime) local = g_date_time_new (tz, y, mo, d, h, mi, sec);
  // The offset comes in microseconds. For St John's in summer it is -150 minutes; splitting the
  // magnitude 150 gives 2 and 30, and the sign is printed apart, so the result is "-02:30".
  // Dividing the negative number directly would put a second minus sign on the minutes.
  const gint64 minutes = g_date_time_get_utc_offset (local) / G_TIME_SPAN_MINUTE;
  const gint64 magnitude = minutes < 0 ? -minutes : minutes;
  g_autofree gchar *text = g_strdup_printf ("%c%02d:%02d", minutes < 0 ? '-' : '+',
      (int) (magnitude / 60), (int) (magnitude % 60));
  return text;
}

bool
all_digits (const std::string &s)
{
  // An empty string is refused explicitly, since all_of is true for an empty range. The plain
  // comparison does not depend on the locale.
  return !s.empty () && std::all_of (s.begin (), s.end (), [] (char c) { return c >= '0' && c <= '9'; });
}

/* What the example printed after "captured " on the line of `file`. */
std::string
printed_capture_time (const char *printed, const std::string &file)
{
  const std::string all = printed ? printed : "";
  // The two blanks belong to the match, so a file name that merely begins with this one is not
  // taken for it.
  const std::string start = file + "  ";
  for (gsize at = 0; at < all.size ();) {
    // The last line may lack a newline; find then gives npos, and the minimum turns that into the
    // end of the text. Stepping past the end stops the loop.
    const gsize end = std::min (all.find ('\n', at), all.size ());
    const std::string line = all.substr (at, end - at);
    const gsize captured = line.find ("  captured ");
    if (line.compare (0, start.size (), start) == 0 && captured != std::string::npos)
      return line.substr (captured + 11);
    // 11 characters are the length of "  captured ". When no line matches, the empty string
    // returned below is rejected by same_capture_time because of its length.
    at = end + 1;
  }
  return "";
}

/* Whether the example's "2026-12-24 10:01:50.832 +0530" is, to
 * `slack_ms`, the frame's "2026:12:24 10:01:50", "832" and "+05:30". */
bool
same_capture_time (const std::string &said, const std::string &date, const std::string &subsec,
    const std::string &offset, gint64 slack_ms)
{
  // The fixed positions used below hold only for these lengths, 29 being 10 for the date, 12 for
  // the time, 5 for the zone and two blanks. Anything else counts as no match instead of making
  // substr throw.
  if (said.size () != 29 || date.size () != 19 || offset.size () != 6)
    return false;
  /* Both as ISO 8601: the printed zone has no colon, EXIF's date no dashes. */
  const std::string printed_iso = said.substr (0, 10) + "T" + said.substr (11, 12)
      + said.substr (24, 3) + ":" + said.substr (27, 2);
  // "2026:12:24 10:01:50", "832" and "+05:30" become "2026-12-24T10:01:50.832+05:30", the same
  // form as the printed time above.
  std::string written_iso = date.substr (0, 10) + "T" + date.substr (11) + "." + subsec + offset;
  written_iso[4] = written_iso[7] = '-';
  g_autoptr (GDateTime) a = g_date_time_new_from_iso8601 (printed_iso.c_str (), nullptr);
  g_autoptr (GDateTime) b = g_date_time_new_from_iso8601 (written_iso.c_str (), nullptr);
  if (!a || !b)
    return false;
  /* The same zone, too, not only the same moment. */
  return std::llabs (g_date_time_difference (a, b)) <= slack_ms * 1000
      && g_date_time_get_utc_offset (a) == g_date_time_get_utc_offset (b);
}

}  // namespace

/* The example applications: the C one, and the Python one when an
 * interpreter with PyGObject was found. Each as the start of a command. */
std::vector<std::vector<const char *>>
example_cameras ()
{
  // The length of a command matters to the caller: one word is the C example and two words,
  // interpreter and script, the Python one. test_example_frames_conform decides from it how much
  // the printed time may differ.
  std::vector<std::vector<const char *>> cameras;
  fail_unless (g_getenv ("EXIFMUX_CAMERA") != nullptr, "EXIFMUX_CAMERA is not set");
  cameras.push_back ({ g_getenv ("EXIFMUX_CAMERA") });
  if (g_getenv ("EXIFMUX_PYTHON") && g_getenv ("EXIFMUX_CAMERA_PY"))
    cameras.push_back ({ g_getenv ("EXIFMUX_PYTHON"), g_getenv ("EXIFMUX_CAMERA_PY") });
  else
    g_print ("no Python with PyGObject: the Python example's frames are left out\n");
  return cameras;
}

/* What a camera conformance suite checks, over frames that each example
 * application writes in three zones: the three dates agree, the three
 * sub-second entries agree and are numeric, the offsets are the zone's,
 * the pixel dimensions are the decoded image's, and exiftool's validator
 * finds nothing but the one non-standard tag. The C example dates frames
 * with their reference timestamp meta, the Python one from the clock; the
 * capture time each prints for a frame is the one in its file. */
GST_START_TEST (test_example_frames_conform)
{
  // Kolkata lies on a half-hour offset to the east and St John's on one to the west, while Berlin
  // uses whole hours; St John's and Berlin also change for summer time. 322x242 is no multiple of
  // the 8-pixel JPEG block, so a size taken from the padded blocks would show up as wrong.
  const struct {
    const char *zone;
    const char *resolution;
  } runs[] = {
    { "Asia/Kolkata", "160x120" },
    { "America/St_Johns", "322x242" },
    { "Europe/Berlin", "640x360" },
  };
  for (const std::vector<const char *> &camera : example_cameras ())
  for (const auto &run : runs) {
    g_autofree gchar *dir = g_dir_make_tmp ("exifmux-conform-XXXXXX", nullptr);
    fail_unless (dir != nullptr);
    // The zone goes into a copy of the environment that only the example receives. This process
    // keeps its own zone, so zone_offset is given the zone by name.
    g_auto (GStrv) env = g_environ_setenv (g_get_environ (), "TZ", run.zone, TRUE);
    std::vector<const char *> argv = camera;
    argv.insert (argv.end (), { "--frames", "2", "--output", dir, "--resolution",
        run.resolution, nullptr });
    gint status = 0;
    g_autoptr (GError) error = nullptr;
    g_autofree gchar *printed = nullptr;
    // Standard output is captured because the capture times are read from it below. Standard error
    // is passed through to the test's own.
    fail_unless (g_spawn_sync (nullptr, (gchar **) argv.data (), env,
        G_SPAWN_DEFAULT, nullptr, nullptr, &printed, nullptr, &status, &error),
        "%s", error ? error->message : "");
    fail_unless (g_spawn_check_wait_status (status, nullptr), "%s %s: example failed",
        camera.back (), run.zone);
    /* The Python example reads the clock a moment before the element does. */
    const bool from_clock = camera.size () > 1;

    for (int i = 0; i < 2; i++) {
      g_autofree gchar *name = g_strdup_printf ("frame-%05d.jpg", i);
      g_autofree gchar *path = g_build_filename (dir, name, nullptr);
      const std::string file = path;
      const auto got = parse_lines (run_reader ({ tool ("EXIFTOOL"), "-n", "-args", "-G1",
          "-a", "-EXIF:all", file.c_str () }), "-", "=");
      // Looks up one tag and fails the test unless it occurs exactly once, so each use below also
      // checks that the tag is there.
      auto value = [&] (const char *key) {
        fail_unless_equals_int ((int) got.count (key), 1);
        return got.find (key)->second;
      };
      const std::string date = value ("IFD0:ModifyDate");
      fail_unless (value ("ExifIFD:DateTimeOriginal") == date
          && value ("ExifIFD:CreateDate") == date, "%s: dates differ", file.c_str ());
      const std::string subsec = value ("ExifIFD:SubSecTime");
      fail_unless (all_digits (subsec), "%s: sub-seconds '%s'", file.c_str (), subsec.c_str ());
      fail_unless (value ("ExifIFD:SubSecTimeOriginal") == subsec
          && value ("ExifIFD:SubSecTimeDigitized") == subsec, "%s: sub-seconds differ",
          file.c_str ());
      // Asks GLib for the offset on the date in the file, so summer time is right on whatever day
      // the test runs.
      const std::string offset = zone_offset (run.zone, date);
      const std::string said = printed_capture_time (printed, file);
      // The C example must match to the millisecond. The Python one may be 1 ms off, for the
      // reason given where from_clock is set.
      fail_unless (same_capture_time (said, date, subsec, value ("ExifIFD:OffsetTimeOriginal"),
          from_clock ? 1 : 0), "%s: printed '%s', wrote %s.%s", file.c_str (), said.c_str (),
          date.c_str (), subsec.c_str ());
      for (const char *key : { "ExifIFD:OffsetTime", "ExifIFD:OffsetTimeOriginal",
               "ExifIFD:OffsetTimeDigitized" })
        fail_unless (value (key) == offset, "%s: %s is '%s', the zone says '%s'",
            file.c_str (), key, value (key).c_str (), offset.c_str ());
      // The size comes from the image data itself and not from the requested resolution, so the
      // two EXIF entries are held to what a decoder sees.
      const auto [width, height] = test::decoded_size (file_bytes (file));
      fail_unless_equals_int (atoi (value ("ExifIFD:ExifImageWidth").c_str ()), width);
      fail_unless_equals_int (atoi (value ("ExifIFD:ExifImageHeight").c_str ()), height);

      const auto validation = parse_lines (run_reader ({ tool ("EXIFTOOL"), "-validate",
          "-warning", "-error", "-a", "-args", file.c_str () }), "-", "=");
      fail_unless_equals_int ((int) validation.count ("Error"), 0);
      check_values (validation, {
          { "Validate", "1 Warning (minor)" },
          { "Warning", "[minor] Non-standard ExifIFD tag 0x882a TimeZoneOffset" },
        }, file);
      g_unlink (path);
    }
    g_rmdir (dir);
  }
}
GST_END_TEST;

namespace {

/* An EXIF date "YYYY:MM:DD HH:MM:SS" with fraction and zone as
 * milliseconds since the epoch. */
gint64
instant_ms (const std::string &date, const std::string &rest)
{
  // With the date "2020:09:13 12:26:40" and the rest ".123Z" this parses
  // "2020-09-13T12:26:40.123Z" and returns 1600000000123. The rest has to name a zone: no default
  // is given, so a time without one does not parse and fails the test.
  std::string iso = date;
  fail_unless (iso.size () == 19, "date '%s'", date.c_str ());
  iso[4] = iso[7] = '-';
  iso[10] = 'T';
  iso += rest;
  g_autoptr (GDateTime) when = g_date_time_new_from_iso8601 (iso.c_str (), nullptr);
  fail_unless (when != nullptr, "'%s' is no date", iso.c_str ());
  return g_date_time_to_unix (when) * 1000 + g_date_time_get_microsecond (when) / 1000;
}

/* One small frame from jpegenc. */
test::Bytes
encoded_frame ()
{
  GstHarness *h = gst_harness_new ("jpegenc");
  gst_harness_set_src_caps_str (h, "video/x-raw,format=I420,width=32,height=24,framerate=1/1");
  // An I420 frame has a full luma plane and two chroma planes of a quarter the size: 768 + 2 x 192
  // = 1152 bytes. Both widths, 32 and 16, are multiples of 4, so the rows need no padding.
  GstBuffer *raw = gst_harness_create_buffer (h, 32 * 24 * 3 / 2);
  gst_buffer_memset (raw, 0, 0x80, gst_buffer_get_size (raw));
  fail_unless_equals_int (gst_harness_push (h, raw), GST_FLOW_OK);
  GstBuffer *jpeg = gst_harness_pull (h);
  const test::Bytes bytes = test::buffer_bytes (jpeg);
  gst_buffer_unref (jpeg);
  gst_harness_teardown (h);
  return bytes;
}

}  // namespace

/* GPSDateStamp and GPSTimeStamp give the same instant as DateTimeOriginal
 * with its sub-seconds and OffsetTimeOriginal, as exiftool reads them, in
 * zones east and west, across midnight and the new year, whichever source
 * the capture time comes from: the meta, a `datetime` tag or the clock. */
GST_START_TEST (test_gps_time_is_the_capture_instant)
{
  const struct {
    const char *zone;
    guint64 utc_ns;         /* the meta; 0: none */
    const char *datetime;   /* a `datetime` tag, or NULL */
    gboolean from_clock;
    gint64 expected_ms;     /* -1: whatever the clock said */
  } cases[] = {
    { "UTC", 1600000000123456789ull, nullptr, FALSE, 1600000000123 },
    /* 2020-09-13 20:00:00.500 UTC is 01:30 the next day in Kolkata */
    { "Asia/Kolkata", 1600027200500000000ull, nullptr, FALSE, 1600027200500 },
    /* 2021-01-01 01:00:00.042 UTC is still 2020 in St John's */
    { "America/St_Johns", 1609462800042000000ull, nullptr, FALSE, 1609462800042 },
    { "Asia/Kathmandu", 1600000000999000000ull, nullptr, FALSE, 1600000000999 },
    { "Europe/Berlin", 1593561600000000000ull, nullptr, FALSE, 1593561600000 },
    /* The tag's zone, not the process's: 2020-12-31 21:00:15.250 UTC */
    { "America/St_Johns", 0, "2021-01-01T02:30:15.250+05:30", FALSE, 1609448415250 },
    { "Asia/Kolkata", 0, "2020-12-31T22:00:00-03:30", FALSE, 1609464600000 },
    { "Europe/Berlin", 0, nullptr, TRUE, -1 },
  };
  // The image content does not matter here, so one encoded frame serves all the cases.
  const test::Bytes frame = encoded_frame ();
  g_autofree gchar *dir = g_dir_make_tmp ("exifmux-gps-time-XXXXXX", nullptr);
  fail_unless (dir != nullptr);
  int n = 0;
  for (const auto &c : cases) {
    // The element runs inside this process, unlike in the example tests, so the zone has to be
    // changed here, before the element is made. For the cases with a `datetime` tag it
    // deliberately differs from the zone in the tag.
    g_setenv ("TZ", c.zone, TRUE);
    tzset ();
    GstHarness *h = gst_harness_new ("exifmux");
    // A harness normally runs on a test clock that moves only when told to. The system clock
    // replaces it, as one case takes its capture time from the clock.
    gst_harness_use_systemclock (h);
    gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true");
    g_object_set (h->element, "geolocation-valid-pos", TRUE,
        "capture-time-from-clock", c.from_clock, NULL);
    GstTagList *tags = gst_tag_list_new (GST_TAG_GEO_LOCATION_LATITUDE, kLatitude,
        GST_TAG_GEO_LOCATION_LONGITUDE, kLongitude, NULL);
    if (c.datetime) {
      GstDateTime *when = gst_date_time_new_from_iso8601_string (c.datetime);
      fail_unless (when != nullptr);
      // The list keeps its own reference to the value, so the local one is dropped next. The list
      // itself passes to the event, and the event to the harness, so neither is freed here.
      gst_tag_list_add (tags, GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, when, NULL);
      gst_date_time_unref (when);
    }
    fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags)));
    GstBuffer *in = test::buffer_from (frame);
    GST_BUFFER_PTS (in) = 0;
    if (c.utc_ns) {
      g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
      gst_buffer_add_reference_timestamp_meta (in, utc, c.utc_ns, GST_CLOCK_TIME_NONE);
    }
    fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const test::Bytes bytes = test::buffer_bytes (out);
    gst_buffer_unref (out);
    gst_harness_teardown (h);

    g_autofree gchar *name = g_strdup_printf ("gps-time-%02d.jpg", n++);
    g_autofree gchar *path = g_build_filename (dir, name, nullptr);
    fail_unless (g_file_set_contents (path, (const gchar *) bytes.data (), bytes.size (),
        nullptr));
    // Run without -n, and limited to the four times that are compared. GPSDateTime is a value
    // exiftool composes from the GPS date and time stamps, which tests the two as a pair: around
    // midnight a local date beside a UTC time would be a day off.
    const auto got = parse_lines (run_reader ({ tool ("EXIFTOOL"), "-args", "-G1", "-a",
        "-GPSDateTime", "-DateTimeOriginal", "-SubSecTimeOriginal", "-OffsetTimeOriginal",
        path }), "-", "=");
    auto value = [&] (const char *key) {
      fail_unless_equals_int ((int) got.count (key), 1);
      return got.find (key)->second;
    };
    const std::string gps = value ("Composite:GPSDateTime");
    // The first 19 characters are the date and time; what follows, such as ".123Z", is the
    // fraction and the zone.
    const gint64 gps_ms = instant_ms (gps.substr (0, 19), gps.substr (19));
    const gint64 original_ms = instant_ms (value ("ExifIFD:DateTimeOriginal"),
        "." + value ("ExifIFD:SubSecTimeOriginal") + value ("ExifIFD:OffsetTimeOriginal"));
    // This holds for each source of the time, the clock included, where no fixed instant can be
    // expected. The cases with a known instant are compared with it as well, since both entries
    // could agree and still be wrong.
    fail_unless (gps_ms == original_ms, "%s, %s: GPS time %s is not DateTimeOriginal %s%s",
        c.zone, name, gps.c_str (), value ("ExifIFD:DateTimeOriginal").c_str (),
        value ("ExifIFD:OffsetTimeOriginal").c_str ());
    if (c.expected_ms >= 0)
      fail_unless (gps_ms == c.expected_ms, "%s, %s: GPS time %s", c.zone, name, gps.c_str ());
    g_unlink (path);
  }
  g_rmdir (dir);
}
GST_END_TEST;

namespace {

/* A reader's binary output, as exiftool -b gives it. */
test::Bytes
run_reader_binary (std::initializer_list<const char *> args)
{
  // run_reader would cut the output at the first zero byte, because it builds its string from a C
  // string. Here the output arrives as GBytes with its length. Messages on stderr are discarded,
  // so the exit status alone tells of a failure.
  std::vector<const char *> argv (args);
  argv.push_back (nullptr);
  g_autoptr (GError) error = nullptr;
  g_autoptr (GSubprocess) proc = g_subprocess_newv ((const gchar *const *) argv.data (),
      (GSubprocessFlags) (G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
      &error);
  fail_unless (proc != nullptr, "%s: %s", argv[0], error ? error->message : "");
  g_autoptr (GBytes) out = nullptr;
  // Reads the output to its end and waits for the process, so the exit status can be asked for
  // afterwards.
  fail_unless (g_subprocess_communicate (proc, nullptr, nullptr, &out, nullptr, &error),
      "%s: %s", argv[0], error ? error->message : "");
  fail_unless (g_subprocess_get_successful (proc), "%s failed", argv[0]);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (out, &size));
  return test::Bytes (data, data + size);
}

}  // namespace

/* The example application with a thumbnail branch: exiftool extracts a
 * thumbnail from every frame, it decodes to the branch's size, and the
 * validator still finds nothing but the one non-standard tag. */
GST_START_TEST (test_example_thumbnails)
{
  // The second size is again no multiple of 8, this time for the main image, while its thumbnail
  // is. The thumbnail's numbers are repeated as integers for the comparison with the decoded size.
  const struct {
    const char *resolution;
    const char *thumbnail;
    int width, height;
  } runs[] = {
    { "640x480", "160x120", 160, 120 },
    { "322x242", "96x72", 96, 72 },
  };
  constexpr int kRunFrames = 3;
  for (const auto &run : runs) {
    g_autofree gchar *dir = g_dir_make_tmp ("exifmux-thumbnail-XXXXXX", nullptr);
    fail_unless (dir != nullptr);
    g_autofree gchar *frames = g_strdup_printf ("%d", kRunFrames);
    const char *argv[] = { g_getenv ("EXIFMUX_CAMERA"), "--frames", frames, "--output", dir,
      "--resolution", run.resolution, "--thumbnail", run.thumbnail, nullptr };
    // Checked before the spawn, where a null first argument would be an empty command. This test
    // runs the C example only, in the environment of the test itself.
    fail_unless (argv[0] != nullptr, "EXIFMUX_CAMERA is not set");
    gint status = 0;
    g_autoptr (GError) error = nullptr;
    fail_unless (g_spawn_sync (nullptr, (gchar **) argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
        nullptr, nullptr, nullptr, nullptr, &status, &error), "%s",
        error ? error->message : "");
    fail_unless (g_spawn_check_wait_status (status, nullptr), "%s: example failed",
        run.thumbnail);

    for (int i = 0; i < kRunFrames; i++) {
      g_autofree gchar *name = g_strdup_printf ("frame-%05d.jpg", i);
      g_autofree gchar *path = g_build_filename (dir, name, nullptr);
      const std::string file = path;
      const test::Bytes thumbnail = run_reader_binary ({ tool ("EXIFTOOL"), "-b",
          "-ThumbnailImage", path });
      // Every JPEG begins with FF D8. A frame without a thumbnail gives empty output, which fails
      // on the size before any byte is read.
      fail_unless (thumbnail.size () > 2 && thumbnail[0] == 0xFF && thumbnail[1] == 0xD8,
          "%s: no thumbnail extracted", file.c_str ());
      // Decoding the extracted bytes shows that the thumbnail is a complete image of its own and
      // has the size of its branch, not that of the main picture.
      const auto [width, height] = test::decoded_size (thumbnail);
      fail_unless_equals_int (width, run.width);
      fail_unless_equals_int (height, run.height);

      const auto validation = parse_lines (run_reader ({ tool ("EXIFTOOL"), "-validate",
          "-warning", "-error", "-a", "-args", file.c_str () }), "-", "=");
      fail_unless_equals_int ((int) validation.count ("Error"), 0);
      check_values (validation, {
          { "Validate", "1 Warning (minor)" },
          { "Warning", "[minor] Non-standard ExifIFD tag 0x882a TimeZoneOffset" },
        }, file);
      g_unlink (path);
    }
    g_rmdir (dir);
  }
}
GST_END_TEST;

// Sorts the tests by what they need. Those in "plugin" make their own input and run without a
// fixture; those in "readers" share the frames from write_frames. A missing external tool leaves
// its tests out, while libexif and GStreamer are linked in and their tests always run.
static Suite *
interop_suite (void)
{
  Suite *s = suite_create ("interop");

  TCase *plugin = tcase_create ("plugin");
  tcase_add_test (plugin, test_element_comes_from_the_plugin_file);
  tcase_add_test (plugin, test_orientation_round_trip);
  if (tool ("EXIFTOOL")) {
    tcase_add_test (plugin, test_example_frames_conform);
    tcase_add_test (plugin, test_gps_time_is_the_capture_instant);
    tcase_add_test (plugin, test_example_thumbnails);
  }
  suite_add_tcase (s, plugin);

  /* The frames are written afresh in each test's own child process: a
   * pipeline run in the parent would leave streaming threads behind, and a
   * fork taken while one of them holds a lock can hang the child. */
  TCase *readers = tcase_create ("readers");
  // A checked fixture runs around each single test, inside its child process, so the zone and
  // work_dir that write_frames sets do not reach the other tests.
  tcase_add_checked_fixture (readers, write_frames, remove_frames);
  if (tool ("EXIFTOOL")) {
    tcase_add_test (readers, test_exiftool_validates);
    tcase_add_test (readers, test_exiftool_values);
  } else {
    g_print ("exiftool not found: its checks are left out\n");
  }
  if (tool ("EXIV2"))
    tcase_add_test (readers, test_exiv2_values);
  else
    g_print ("exiv2 not found: its checks are left out\n");
  tcase_add_test (readers, test_libexif_reads_the_file);
  tcase_add_test (readers, test_gstreamer_parser_gives_the_tags_back);
  tcase_add_test (readers, test_image_is_unchanged);
  suite_add_tcase (s, readers);
  return s;
}

// Supplies main and builds the name interop_suite from its argument, so the function above has to
// keep that name.
GST_CHECK_MAIN (interop);
