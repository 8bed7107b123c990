/*
 * Builds JPEG inputs and fixtures for tests of the exifmux element, drives that element or a whole
 * pipeline, and takes the results apart for comparison. Bytes are wrapped in a GstBuffer, pushed
 * through a harness, copied back out, then cut into marker segments or handed to libexif. Failed
 * expectations end the test through the check macros, so callers seldom get an error value back.
 * DebugCapture and FatalLaunch change process-wide logging state when constructed and put it back
 * when destroyed, so their lifetime marks out the stretch under test.
 */
#include "test_util.h"

#include "gstexifmux.h"

#include <cstring>

// Declares gst_plugin_exifmux_register, which register_element calls; the plugin is linked in
// statically, so no registry scan has to find it.
G_BEGIN_DECLS
GST_PLUGIN_STATIC_DECLARE (exifmux);
G_END_DECLS

namespace test {

// Gives 20 fixed bytes, SOI plus an APP0 segment of length 0x0010, followed by body filler bytes.
// The result is not a decodable picture: no scan follows the header.
Bytes
jpeg_bytes (gsize body)
{
  Bytes b = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00,
    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00 };
  // The filler is predictable, so a shifted or lost byte shows up: 3, 10, 17 and so on, wrapping
  // modulo 256.
  for (gsize i = 0; i < body; i++)
    b.push_back ((guint8) (i * 7 + 3));
  // EOI overwrites the last two filler bytes, so the size stays 20 + body. A body of 2 is just
  // EOI; with 0 or 1 there is no EOI, as writing it would damage the header.
  if (body >= 2) {
    b[b.size () - 2] = 0xFF;
    b[b.size () - 1] = 0xD9;
  }
  return b;
}

// Spreads the bytes over several memories to exercise input that is not contiguous. The splits are
// end offsets, which must not decrease or exceed the size, since end - start is unsigned. For 6
// bytes, splits {2, 2} give memories of 2, 0 and 4 bytes; no splits give one memory.
GstBuffer *
buffer_from (const Bytes &bytes, const std::vector<gsize> &splits)
{
  GstBuffer *buffer = gst_buffer_new ();
  gsize start = 0;
  std::vector<gsize> ends = splits;
  ends.push_back (bytes.size ());
  for (gsize end : ends) {
    GstMemory *mem = gst_allocator_alloc (nullptr, end - start, nullptr);
    GstMapInfo map;
    fail_unless (gst_memory_map (mem, &map, GST_MAP_WRITE));
    // An empty piece still becomes a memory of its own, but there is nothing to copy into it.
    if (end > start)
      memcpy (map.data, bytes.data () + start, end - start);
    gst_memory_unmap (mem, &map);
    gst_buffer_append_memory (buffer, mem);
    start = end;
  }
  return buffer;
}

Bytes
buffer_bytes (GstBuffer *buffer)
{
  Bytes b (gst_buffer_get_size (buffer));
  if (!b.empty ())
    gst_buffer_extract (buffer, 0, b.data (), b.size ());
  return b;
}

// Lets a real decoder judge the picture: the size comes from the caps jpegdec negotiated, not from
// the JPEG header.
std::pair<int, int>
decoded_size (const Bytes &jpeg)
{
  GstHarness *h = gst_harness_new_parse ("jpegdec");
  gst_harness_set_src_caps_str (h, "image/jpeg,parsed=(boolean)true,framerate=0/1");
  fail_unless_equals_int (gst_harness_push (h, buffer_from (jpeg)), GST_FLOW_OK);
  // EOS makes the decoder drain, so the pull below need not wait for a further input frame.
  gst_harness_push_event (h, gst_event_new_eos ());
  GstBuffer *frame = gst_harness_pull (h);
  fail_unless (frame != nullptr, "jpegdec gave no frame");
  gst_buffer_unref (frame);
  // The caps are read while the harness still owns its sink pad; teardown comes after.
  g_autoptr (GstCaps) caps = gst_pad_get_current_caps (h->sinkpad);
  int width = 0, height = 0;
  const GstStructure *st = gst_caps_get_structure (caps, 0);
  fail_unless (gst_structure_get_int (st, "width", &width)
      && gst_structure_get_int (st, "height", &height));
  gst_harness_teardown (h);
  return { width, height };
}

void
register_element ()
{
  static gsize once = 0;
  // The first thread in registers the plugin, and others wait here until g_once_init_leave stores
  // a nonzero value. Later calls do nothing.
  if (g_once_init_enter (&once)) {
    gst_plugin_exifmux_register ();
    g_once_init_leave (&once, 1);
  }
}

GstHarness *
new_harness ()
{
  // Registration has to come first, because the harness creates the element by its factory name.
  register_element ();
  GstHarness *h = gst_harness_new ("exifmux");
  gst_harness_set_src_caps_str (h, "image/jpeg");
  return h;
}

// Returns what follows the marker and length of the APP1 segment at offset, failing the test if
// another marker stands there.
Bytes
app1_payload (const Bytes &out, gsize offset)
{
  fail_unless (out.size () >= offset + 4, "output too short for APP1");
  fail_unless_equals_int (out[offset], 0xFF);
  fail_unless_equals_int (out[offset + 1], 0xE1);
  // The big-endian length counts its own two bytes but not the marker. At offset 2 with length 16,
  // the payload is bytes 6 to 19, 14 in all.
  const gsize length = (gsize) out[offset + 2] << 8 | out[offset + 3];
  fail_unless (length >= 2 && offset + 2 + length <= out.size (),
      "APP1 length disagrees with the buffer");
  return Bytes (out.begin () + offset + 4, out.begin () + offset + 2 + length);
}

// Strict walk from SOI through SOS, which is the last segment returned. Anything that is not a
// well-formed segment before SOS fails the test, so the input needs a scan; exif_payloads is the
// tolerant counterpart.
std::vector<Segment>
head_segments (const Bytes &jpeg)
{
  std::vector<Segment> segments;
  fail_unless (jpeg.size () >= 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8, "no SOI");
  gsize at = 2;
  while (true) {
    fail_unless (at + 4 <= jpeg.size () && jpeg[at] == 0xFF,
        "no marker segment at %zu", at);
    const guint8 marker = jpeg[at + 1];
    const gsize length = (gsize) jpeg[at + 2] << 8 | jpeg[at + 3];
    fail_unless (length >= 2 && at + 2 + length <= jpeg.size (),
        "segment at %zu runs past the end", at);
    segments.push_back ({ marker, at,
        Bytes (jpeg.begin () + at + 4, jpeg.begin () + at + 2 + length) });
    // Entropy-coded data follows SOS and has no segment lengths, so the walk cannot go on.
    if (marker == 0xDA)
      return segments;
    at += 2 + length;
  }
}

// Collects each Exif payload, header included, so a test can tell none, one and duplicates apart.
// Malformed data ends the walk and keeps what was found so far.
std::vector<Bytes>
exif_payloads (const Bytes &jpeg)
{
  static const guint8 header[] = { 'E', 'x', 'i', 'f', 0, 0 };
  std::vector<Bytes> found;
  /* Up to SOS, or to the first bytes that are no marker segment (the
   * small fixtures have no scan). */
  for (gsize at = 2; at + 4 <= jpeg.size () && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA;) {
    const gsize length = (gsize) jpeg[at + 2] << 8 | jpeg[at + 3];
    if (length < 2 || at + 2 + length > jpeg.size ())
      break;
    const Bytes payload (jpeg.begin () + at + 4, jpeg.begin () + at + 2 + length);
    // APP1 also carries other data, such as XMP, so the six header bytes decide. The size test
    // keeps memcmp inside a short payload.
    if (jpeg[at + 1] == 0xE1 && payload.size () >= sizeof header
        && memcmp (payload.data (), header, sizeof header) == 0)
      found.push_back (payload);
    at += 2 + length;
  }
  return found;
}

// Getting an object back does not prove the payload was valid: libexif also returns one, possibly
// without entries, for data it cannot read. Callers should check the entries they expect.
ExifPtr
parse_exif (const Bytes &payload)
{
  ExifPtr exif (exif_data_new_from_data (payload.data (), payload.size ()));
  fail_unless (exif != nullptr);
  return exif;
}

// Consumes the input buffer, as the harness push takes ownership. The output is copied before its
// buffer is released, so the parsed result does not depend on it.
ExifPtr
push_and_parse (GstHarness *h, GstBuffer *in)
{
  fail_unless_equals_int (gst_harness_push (h, in), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  fail_unless (out != nullptr);
  Bytes bytes = buffer_bytes (out);
  gst_buffer_unref (out);
  return parse_exif (app1_payload (bytes));
}

// Copies the entry out, so the result may outlive the ExifData. An absent tag gives a default
// Entry rather than a failure, which lets tests assert absence; the data bytes are not converted
// to another byte order.
Entry
entry (ExifData *exif, ExifIfd ifd, int tag)
{
  Entry e;
  ExifEntry *found = exif_content_get_entry (exif->ifd[ifd], (ExifTag) tag);
  if (!found)
    return e;
  e.present = true;
  e.format = found->format;
  e.components = found->components;
  e.data.assign (found->data, found->data + found->size);
  return e;
}

// Tags come in libexif's stored order and duplicates are kept, so both order and uniqueness can be
// checked.
std::vector<int>
ifd_tags (ExifData *exif, ExifIfd ifd)
{
  std::vector<int> tags;
  ExifContent *c = exif->ifd[ifd];
  for (unsigned i = 0; i < c->count; i++)
    tags.push_back (c->entries[i]->tag);
  return tags;
}

std::string
fixture_path (const char *name)
{
  const char *dir = g_getenv ("EXIFMUX_FIXTURES");
  fail_unless (dir != nullptr, "EXIFMUX_FIXTURES is not set");
  return std::string (dir) + G_DIR_SEPARATOR_S + name;
}

Bytes
read_fixture (const char *name)
{
  const std::string path = fixture_path (name);
  gchar *data = nullptr;
  gsize size = 0;
  GError *error = nullptr;
  const gboolean ok = g_file_get_contents (path.c_str (), &data, &size, &error);
  // The error is set only on failure, hence the guard before its message is read.
  fail_unless (ok, "%s: %s", path.c_str (), ok ? "" : error->message);
  Bytes bytes (data, data + size);
  g_free (data);
  return bytes;
}

// Low byte first: 0x0112 becomes 12 01.
Bytes
le16 (guint16 v)
{
  return { (guint8) (v & 0xFF), (guint8) (v >> 8) };
}

// Each pair becomes eight bytes, numerator then denominator, both little-endian: {1, 2} gives 01
// 00 00 00 02 00 00 00.
Bytes
rationals (std::initializer_list<std::pair<guint32, guint32>> values)
{
  Bytes b;
  for (auto [num, den] : values)
    for (guint32 w : { num, den })
      for (int i = 0; i < 4; i++)
        b.push_back ((guint8) (w >> (8 * i)));
  return b;
}

// The terminating zero is part of the value and of its count, so "ab" gives three bytes.
Bytes
ascii (const std::string &s)
{
  Bytes b (s.begin (), s.end ());
  b.push_back (0);
  return b;
}

DebugCapture::DebugCapture (GstDebugLevel level)
{
  GstDebugCategory *category = _gst_debug_get_category ("exifmux");
  // The debug category may not exist until the plugin is registered, so a capture made before any
  // harness registers it here.
  if (!category) {
    register_element ();
    category = _gst_debug_get_category ("exifmux");
  }
  fail_unless (category != nullptr);
  old_threshold_ = gst_debug_category_get_threshold (category);
  // The threshold is only ever raised: a more verbose setting stays, and take then stores those
  // extra lines too. find picks out the exact level.
  if (old_threshold_ < level)
    gst_debug_category_set_threshold (category, level);
  /* Raised thresholds would print every line to stderr as well. */
  removed_default_ = gst_debug_remove_log_function (gst_debug_log_default) > 0;
  gst_debug_add_log_function (take, this, nullptr);
}

DebugCapture::~DebugCapture ()
{
  // The log function holds a pointer to this object, so it is removed before the members go away.
  // Removal goes by function, not by object, so use one capture at a time.
  gst_debug_remove_log_function (take);
  if (removed_default_)
    gst_debug_add_log_function (gst_debug_log_default, nullptr, nullptr);
  gst_debug_category_set_threshold (_gst_debug_get_category ("exifmux"), old_threshold_);
}

void
DebugCapture::take (GstDebugCategory *category, GstDebugLevel level, const gchar *,
    const gchar *, gint, GObject *object, GstDebugMessage *message, gpointer self)
{
  // Log functions receive lines from every category; only those of exifmux are kept.
  if (!g_str_equal (gst_debug_category_get_name (category), "exifmux"))
    return;
  auto *capture = static_cast<DebugCapture *> (self);
  /* An element's name is read under its lock, which the logging thread
   * may hold: the name's pointer is taken as it is, as GStreamer's own
   * log function does. */
  const char *name = object && GST_IS_OBJECT (object) ? GST_OBJECT_NAME (object) : nullptr;
  // Lines may arrive from streaming threads while the test reads, so messages_ is touched only
  // under lock_. The texts are copied, as the message is valid only during this call.
  std::lock_guard<std::mutex> locker (capture->lock_);
  capture->messages_.push_back ({ level, name ? name : "", gst_debug_message_get (message) });
}

// Returns the texts logged at exactly this level that contain all the words, in logging order. A
// null object matches lines from any object.
std::vector<std::string>
DebugCapture::find (GstDebugLevel level, const std::vector<const char *> &words,
    const char *object) const
{
  std::lock_guard<std::mutex> locker (lock_);
  std::vector<std::string> found;
  for (const Message &m : messages_)
    if (m.level == level && contains_all (m.text, words) && (!object || m.object == object))
      found.push_back (m.text);
  return found;
}

void
DebugCapture::clear ()
{
  std::lock_guard<std::mutex> locker (lock_);
  messages_.clear ();
}

// The element takes its own reference to the bus; the returned one belongs to the caller.
GstBus *
attach_bus (GstHarness *h)
{
  GstBus *bus = gst_bus_new ();
  gst_element_set_bus (h->element, bus);
  return bus;
}

std::string
warning_text (GstMessage *warning)
{
  GError *error = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_warning (warning, &error, &debug);
  std::string text = std::string (error->message) + " | " + (debug ? debug : "");
  g_error_free (error);
  g_free (debug);
  return text;
}

// Takes what is already queued without waiting. Messages of other types met on the way are
// discarded, so look for errors before calling this.
std::vector<std::string>
pop_warnings (GstBus *bus)
{
  std::vector<std::string> texts;
  while (GstMessage *m = gst_bus_pop_filtered (bus, GST_MESSAGE_WARNING)) {
    texts.push_back (warning_text (m));
    gst_message_unref (m);
  }
  return texts;
}

bool
contains_all (const std::string &text, const std::vector<const char *> &words)
{
  for (const char *w : words)
    if (text.find (w) == std::string::npos)
      return false;
  return true;
}

// From here until destruction a GLib warning or critical aborts the process, so a run that gets
// through had none. The previous mask is kept for the destructor.
FatalLaunch::FatalLaunch (const char *launch)
    : fatal_ (g_log_set_always_fatal ((GLogLevelFlags) (G_LOG_FATAL_MASK
          | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))),
      launch_ (launch)
{
  register_element ();
  GError *error = nullptr;
  pipeline_ = gst_parse_launch (launch, &error);
  // gst_parse_launch can return a pipeline and still set an error, so both are checked.
  fail_unless (pipeline_ != nullptr && error == nullptr, "%s: %s", launch,
      error ? error->message : "no pipeline");
}

FatalLaunch::~FatalLaunch ()
{
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  gst_object_unref (pipeline_);
  g_log_set_always_fatal (fatal_);
}

// The returned pointer is borrowed: the lookup's reference is dropped at once and the pipeline's
// own keeps the element alive. Do not unref it or use it after this object is gone.
GstElement *
FatalLaunch::element (const char *name) const
{
  GstElement *e = gst_bin_get_by_name (GST_BIN (pipeline_), name);
  fail_unless (e != nullptr, "%s: no element %s", launch_.c_str (), name);
  gst_object_unref (e);
  return e;
}

// Plays to EOS and returns the warnings seen; an error or a timeout fails the test. The launch
// line needs an element named "out" that emits handoff, and frame is called on the thread that
// emits it, usually a streaming thread.
std::vector<std::string>
FatalLaunch::run (const std::function<void (GstBuffer *)> &frame, GstClockTime timeout)
{
  const gulong handler = g_signal_connect (element ("out"), "handoff",
      G_CALLBACK (+[] (GstElement *, GstBuffer *buffer, GstPad *, gpointer user) {
        (*static_cast<const std::function<void (GstBuffer *)> *> (user)) (buffer);
      }), const_cast<std::function<void (GstBuffer *)> *> (&frame));
  g_autoptr (GstBus) bus = gst_element_get_bus (pipeline_);
  fail_if (gst_element_set_state (pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE,
      "%s: does not play", launch_.c_str ());
  /* Popping for the end drops the other messages: the warnings are kept. */
  std::vector<std::string> warnings;
  // The timeout applies to each wait, not the whole run: with 5 seconds and two warnings, up to 15
  // can pass. A null message means the wait ran out.
  GstMessage *end;
  while ((end = gst_bus_timed_pop_filtered (bus, timeout, (GstMessageType)
              (GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)))
      && GST_MESSAGE_TYPE (end) == GST_MESSAGE_WARNING) {
    warnings.push_back (warning_text (end));
    gst_message_unref (end);
  }
  const bool eos = end && GST_MESSAGE_TYPE (end) == GST_MESSAGE_EOS;
  if (end)
    gst_message_unref (end);
  // Going to NULL stops the streaming threads, so frame is no longer called when the handler goes.
  // The result is checked only afterwards, with the pipeline already stopped.
  gst_element_set_state (pipeline_, GST_STATE_NULL);
  g_signal_handler_disconnect (element ("out"), handler);
  fail_unless (eos, "%s: no end", launch_.c_str ());
  return warnings;
}

}  // namespace test
