/* Shared helpers of the exifmux tests: small JPEG-shaped fixtures, the
 * element in a harness, and reading the written EXIF back with libexif. */
#pragma once

#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <libexif/exif-data.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test {

using Bytes = std::vector<guint8>;

/* SOI, a JFIF APP0 of length 16 (20 bytes in all), then `body` bytes of a
 * recognisable pattern and EOI. */
Bytes jpeg_bytes (gsize body = 980);

/* A buffer over `bytes`, split into blocks at the given offsets. */
GstBuffer *buffer_from (const Bytes &bytes, const std::vector<gsize> &splits = {});

Bytes buffer_bytes (GstBuffer *buffer);

/* The width and height jpegdec decodes a JPEG to: the independent reader
 * of image sizes. */
std::pair<int, int> decoded_size (const Bytes &jpeg);

/* Registers the element from the internal library once per process. */
void register_element ();

/* A harness around a fresh exifmux with caps set, ready for buffers. */
GstHarness *new_harness ();

struct ExifDataUnref {
  void operator() (ExifData *d) const { exif_data_unref (d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifDataUnref>;

/* The APP1 segment found at `offset` of `out`: checks its marker and that
 * its length agrees with the bytes, and returns the EXIF payload. */
Bytes app1_payload (const Bytes &out, gsize offset = 20);

/* One marker segment of a JPEG head: its marker byte, where it starts
 * (at its FF) and its bytes after the length field. */
struct Segment {
  guint8 marker;
  gsize offset;
  Bytes payload;
};

/* The segments from SOI up to SOS, in order; fails the test on a head
 * that runs off the bytes. */
std::vector<Segment> head_segments (const Bytes &jpeg);

/* The payloads of the APP1 segments that carry EXIF ("Exif\0\0"), up to
 * SOS or the first bytes that are no segment. */
std::vector<Bytes> exif_payloads (const Bytes &jpeg);

/* Parses a payload as libexif does for a file. */
ExifPtr parse_exif (const Bytes &payload);

/* Pushes one buffer through the harness and parses its EXIF back. */
ExifPtr push_and_parse (GstHarness *h, GstBuffer *in);

/* The raw bytes, format and component count of one entry, or an empty
 * optional-like record when the IFD lacks it. */
struct Entry {
  bool present = false;
  ExifFormat format = (ExifFormat) 0;
  unsigned long components = 0;
  Bytes data;
};
Entry entry (ExifData *exif, ExifIfd ifd, int tag);

/* Tags of one IFD in stored order. */
std::vector<int> ifd_tags (ExifData *exif, ExifIfd ifd);

/* tests/fixtures/NAME: the test environment names the folder, so that an
 * emulated run reads the same files as the host's. */
std::string fixture_path (const char *name);
Bytes read_fixture (const char *name);

/* Little-endian helpers for expected values. */
Bytes le16 (guint16 v);
Bytes rationals (std::initializer_list<std::pair<guint32, guint32>> values);
Bytes ascii (const std::string &s);

/* What the element says in GStreamer's debug log: every message of the
 * `exifmux` category at `level` or more severe, from any thread, while the
 * capture lives. The category's threshold is raised to `level` for that
 * time, and GStreamer's own printing to stderr is off. */
class DebugCapture {
 public:
  struct Message {
    GstDebugLevel level;
    std::string object;  /* the name of the object it is about, if any */
    std::string text;
  };
  explicit DebugCapture (GstDebugLevel level = GST_LEVEL_INFO);
  ~DebugCapture ();
  DebugCapture (const DebugCapture &) = delete;
  DebugCapture &operator= (const DebugCapture &) = delete;

  /* The messages at exactly `level` that contain every one of `words`,
   * about the object named `object` when one is given. */
  std::vector<std::string> find (GstDebugLevel level,
      const std::vector<const char *> &words = {}, const char *object = nullptr) const;
  void clear ();

 private:
  static void take (GstDebugCategory *category, GstDebugLevel level, const gchar *file,
      const gchar *function, gint line, GObject *object, GstDebugMessage *message,
      gpointer self);
  GstDebugLevel old_threshold_;
  bool removed_default_ = false;
  mutable std::mutex lock_;
  std::vector<Message> messages_;
};

/* A bus of its own for the harness's element, which has none: the
 * element's posts can then be read back. */
GstBus *attach_bus (GstHarness *h);

/* A WARNING message's text and debug text, as "message | debug". */
std::string warning_text (GstMessage *warning);

/* The texts of the WARNING messages waiting on `bus`, popped. */
std::vector<std::string> pop_warnings (GstBus *bus);

/* Whether `text` contains every one of `words`. */
bool contains_all (const std::string &text, const std::vector<const char *> &words);

/* A gst_parse_launch pipeline run as gst-launch-1.0 would run it, with
 * GLib's criticals and warnings fatal from its making to its end: any
 * that the element or GStreamer give fails the test. The line ends in a
 * "fakesink name=out signal-handoffs=true", whose buffers run() hands to
 * `frame`. */
class FatalLaunch {
 public:
  explicit FatalLaunch (const char *launch);
  ~FatalLaunch ();
  FatalLaunch (const FatalLaunch &) = delete;
  FatalLaunch &operator= (const FatalLaunch &) = delete;

  /* The element of that name, owned by the pipeline. */
  GstElement *element (const char *name) const;
  /* Plays it to EOS, failing the test on an error or none within
   * `timeout`, and returns the texts of the warnings the bus carried. */
  std::vector<std::string> run (const std::function<void (GstBuffer *)> &frame,
      GstClockTime timeout = 30 * GST_SECOND);

 private:
  GLogLevelFlags fatal_;
  GstElement *pipeline_ = nullptr;
  std::string launch_;
};

}  // namespace test
