/* The `thumbnail` request pad: frames take the thumbnail of their own
 * running time into IFD1 and wait for it within the element's bound; the
 * branch waits for room without a bound; and every wait ends on flush,
 * EOS, a state change to READY or the pad's release. Both pads are
 * driven by hand through GstHarness; a real pipeline with a tee and two
 * encoders closes the file. */
#include "app1_segment.h"
#include "test_util.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

using namespace test;

namespace {

/* A wait that only something else may end. */
constexpr GstClockTime kForever = 3600 * GST_SECOND;
/* How long a call that must return may take on a loaded machine. */
constexpr gint64 kGenerousUs = 30 * G_USEC_PER_SEC;

constexpr GstClockTime
at (guint frame)
{
  return frame * (GST_SECOND / 30);
}

/* SOI, `size - 4` bytes that tell thumbnails apart, EOI (SOI alone when
 * `size` is 2). libexif does not look inside. */
Bytes
thumbnail_bytes (guint id, gsize size = 64)
{
  Bytes b (size);
  for (gsize i = 0; i < size; i++)
    b[i] = (guint8) (id * 31 + i * 7);
  b[0] = 0xFF;
  b[1] = 0xD8;
  if (size >= 4) {
    b[size - 2] = 0xFF;
    b[size - 1] = 0xD9;
  }
  return b;
}

GstBuffer *
with_pts (GstBuffer *buffer, GstClockTime pts)
{
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

GstBuffer *
thumbnail (guint id, GstClockTime pts, gsize size = 64)
{
  return with_pts (buffer_from (thumbnail_bytes (id, size)), pts);
}

GstBuffer *
frame (GstClockTime pts)
{
  return with_pts (buffer_from (jpeg_bytes ()), pts);
}

/* The EXIF block as written, without libexif's fixing up on load. */
ExifPtr
parse_as_written (const Bytes &out)
{
  const Bytes payload = app1_payload (out);
  ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data (exif.get (), payload.data (), payload.size ());
  return exif;
}

Bytes
carried_thumbnail (const Bytes &out)
{
  ExifPtr exif = parse_as_written (out);
  return Bytes (exif->data, exif->data + exif->size);
}

/* The main harness and a second one on the requested `thumbnail` pad. */
struct Mux {
  GstHarness *main;
  GstHarness *thumb;

  explicit Mux (GstClockTime timeout = kForever)
  {
    main = new_harness ();
    g_object_set (main->element, "thumbnail-timeout", timeout, NULL);
    request ();
  }
  /* A thumbnail pad and a harness on it. */
  void request ()
  {
    thumb = gst_harness_new_with_element (main->element, "thumbnail", nullptr);
    gst_harness_set_src_caps_str (thumb, "image/jpeg");
  }
  ~Mux ()
  {
    release ();
    gst_harness_teardown (main);
  }
  /* Releases the pad, as the harness does with the pads it requested. */
  void release ()
  {
    if (thumb)
      gst_harness_teardown (thumb);
    thumb = nullptr;
  }

  void push_thumbnail (guint id, GstClockTime pts)
  {
    fail_unless_equals_int (gst_harness_push (thumb, thumbnail (id, pts)), GST_FLOW_OK);
  }
  /* The bytes of the frame that the element wrote for `in`. */
  Bytes push_frame (GstBuffer *in)
  {
    fail_unless_equals_int (gst_harness_push (main, in), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (main);
    Bytes bytes = buffer_bytes (out);
    gst_buffer_unref (out);
    return bytes;
  }
  Bytes frame_thumbnail (GstClockTime pts) { return carried_thumbnail (push_frame (frame (pts))); }
};

/* A push (or any call with a flow return) from a thread of its own, for
 * the calls that wait. */
class Push {
 public:
  Push (GstPad *pad, GstBuffer *buffer)
      : Push ([pad = GST_PAD (gst_object_ref (pad)), buffer] {
          const GstFlowReturn ret = gst_pad_push (pad, buffer);
          gst_object_unref (pad);
          return ret;
        })
  {
  }
  explicit Push (std::function<GstFlowReturn ()> call) : call_ (std::move (call))
  {
    thread_ = g_thread_new ("push", run, this);
  }
  ~Push ()
  {
    if (thread_)
      g_thread_join (thread_);
  }
  bool done () const { return done_; }
  /* Fails the test when the call does not return in generous time. */
  GstFlowReturn result ()
  {
    const gint64 until = g_get_monotonic_time () + kGenerousUs;
    while (!done_ && g_get_monotonic_time () < until)
      g_usleep (2000);
    fail_unless (done_, "a push is still waiting");
    g_thread_join (thread_);
    thread_ = nullptr;
    return ret_;
  }

 private:
  static gpointer run (gpointer data)
  {
    auto *self = static_cast<Push *> (data);
    self->ret_ = self->call_ ();
    self->done_ = true;
    return nullptr;
  }
  std::function<GstFlowReturn ()> call_;
  GThread *thread_;
  GstFlowReturn ret_ = GST_FLOW_ERROR;
  std::atomic<bool> done_ { false };
};

/* A DRAIN query sent from the thumbnail branch, as a Push: OK when it
 * was answered, ERROR when refused. */
std::function<GstFlowReturn ()>
drain_query (GstHarness *thumb)
{
  /* A reference of its own: the harness's teardown, which releases the
   * pad, drops the harness's while the refused query is still returning. */
  return [pad = GST_PAD (gst_object_ref (thumb->srcpad))] {
    g_autoptr (GstQuery) query = gst_query_new_drain ();
    const gboolean answered = gst_pad_peer_query (pad, query);
    gst_object_unref (pad);
    return answered ? GST_FLOW_OK : GST_FLOW_ERROR;
  };
}

/* Gives a thread that is about to wait the time to start waiting. Not an
 * assertion: the outcome is the same if it has not got there yet. */
void
let_it_wait ()
{
  g_usleep (100 * 1000);
}

void
push_segment (GstHarness *h)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  fail_unless (gst_pad_push_event (h->srcpad, gst_event_new_segment (&segment)));
}

void
flush (GstHarness *h, bool start)
{
  fail_unless (gst_pad_push_event (h->srcpad,
      start ? gst_event_new_flush_start () : gst_event_new_flush_stop (TRUE)));
  if (!start)
    push_segment (h);
}

}  // namespace

/* The thumbnail goes into IFD1 with the entries a reader needs, and
 * libexif finds it through JPEGInterchangeFormat and its Length. */
GST_START_TEST (test_ifd1)
{
  Mux mux;
  mux.push_thumbnail (7, at (1));
  const Bytes out = mux.push_frame (frame (at (1)));

  ExifPtr exif = parse_as_written (out);
  fail_unless (Bytes (exif->data, exif->data + exif->size) == thumbnail_bytes (7));
  const struct {
    int tag;
    ExifFormat format;
    Bytes data;
  } rows[] = {
    { EXIF_TAG_COMPRESSION, EXIF_FORMAT_SHORT, le16 (6) },
    { EXIF_TAG_X_RESOLUTION, EXIF_FORMAT_RATIONAL, rationals ({ { 72, 1 } }) },
    { EXIF_TAG_Y_RESOLUTION, EXIF_FORMAT_RATIONAL, rationals ({ { 72, 1 } }) },
    { EXIF_TAG_RESOLUTION_UNIT, EXIF_FORMAT_SHORT, le16 (2) },
  };
  fail_unless_equals_int (ifd_tags (exif.get (), EXIF_IFD_1).size (), G_N_ELEMENTS (rows));
  for (const auto &row : rows) {
    const Entry e = entry (exif.get (), EXIF_IFD_1, row.tag);
    fail_unless (e.present, "IFD1 lacks 0x%04x", row.tag);
    fail_unless_equals_int (e.format, row.format);
    fail_unless (e.data == row.data, "IFD1 0x%04x holds other bytes", row.tag);
  }

  /* Only the segment was added: the frame around it is the input. */
  const Bytes in = jpeg_bytes ();
  const gsize segment = 4 + app1_payload (out).size ();
  fail_unless_equals_int (out.size (), in.size () + segment);
  fail_unless (std::equal (in.begin () + 20, in.end (), out.begin () + 20 + segment));
}
GST_END_TEST;

/* `jpeg` with the payload of its APP1 segment at offset 20 replaced. */
Bytes
with_payload (const Bytes &jpeg, const guint8 *payload, gsize size)
{
  const gsize old_end = 24 + app1_payload (jpeg).size ();
  Bytes out (jpeg.begin (), jpeg.begin () + 20);
  out.insert (out.end (), { 0xFF, 0xE1, (guint8) ((size + 2) >> 8), (guint8) (size + 2) });
  out.insert (out.end (), payload, payload + size);
  out.insert (out.end (), jpeg.begin () + old_end, jpeg.end ());
  return out;
}

/* A frame that carries an EXIF block with a thumbnail already: the fresh
 * thumbnail from the pad wins, with its own IFD1 and nothing of the old
 * one's; without a pad the old one is kept. Either way one EXIF block
 * comes out, with the old block's other entries. */
GST_START_TEST (test_fresh_thumbnail_wins_over_carried)
{
  Bytes tagged;
  {
    Mux first;
    fail_unless (gst_harness_push_event (first.main, gst_event_new_tag (gst_tag_list_new (
        GST_TAG_ARTIST, "Old Artist", NULL))));
    first.push_thumbnail (7, at (1));
    tagged = first.push_frame (frame (at (1)));
  }
  fail_unless (carried_thumbnail (tagged) == thumbnail_bytes (7));
  /* The old IFD1 describes its thumbnail with one more entry than ours. */
  {
    ExifPtr old = parse_as_written (tagged);
    ExifEntry *extra = exif_entry_new ();
    exif_content_add_entry (old->ifd[EXIF_IFD_1], extra);
    exif_entry_initialize (extra, EXIF_TAG_YCBCR_POSITIONING);
    exif_entry_unref (extra);
    guint8 *payload = nullptr;
    unsigned int size = 0;
    exif_data_save_data (old.get (), &payload, &size);
    tagged = with_payload (tagged, payload, size);
    free (payload);
  }

  struct Case {
    const char *name;
    bool pad;
    Bytes expected;
  };
  const Case cases[] = {
    { "fresh thumbnail", true, thumbnail_bytes (8, 96) },
    { "no thumbnail pad", false, thumbnail_bytes (7) },
  };
  for (const Case &c : cases) {
    Bytes out;
    if (c.pad) {
      Mux mux;
      fail_unless_equals_int (gst_harness_push (mux.thumb, thumbnail (8, at (1), 96)),
          GST_FLOW_OK);
      out = mux.push_frame (with_pts (buffer_from (tagged), at (1)));
    } else {
      GstHarness *h = new_harness ();
      fail_unless_equals_int (gst_harness_push (h, with_pts (buffer_from (tagged), at (1))),
          GST_FLOW_OK);
      GstBuffer *b = gst_harness_pull (h);
      out = buffer_bytes (b);
      gst_buffer_unref (b);
      gst_harness_teardown (h);
    }
    fail_unless_equals_int ((int) exif_payloads (out).size (), 1);
    fail_unless (carried_thumbnail (out) == c.expected, "%s: other thumbnail", c.name);
    ExifPtr exif = parse_as_written (out);
    fail_unless (entry (exif.get (), EXIF_IFD_1, EXIF_TAG_COMPRESSION).data == le16 (6),
        "%s: IFD1", c.name);
    fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST).data == ascii ("Old Artist"),
        "%s: the old block's entries", c.name);
    fail_unless_equals_int (entry (exif.get (), EXIF_IFD_1, EXIF_TAG_YCBCR_POSITIONING).present,
        !c.pad);
  }
}
GST_END_TEST;

/* Which thumbnail each frame gets, over sequences of thumbnails and
 * frames. The bound is an hour, so a frame that waited when it need not
 * would hold the test up until the check timeout fails it. */
GST_START_TEST (test_matching)
{
  struct Step {
    char kind;            /* 'T' thumbnail, 'F' frame; thumbnails without SOI:
                           * 'B' FF D9, 'X' 00 D8 */
    std::optional<guint> frame;  /* PTS as a frame number; none: no PTS */
    guint id;             /* T, B, X: its id; F: the id expected, 0 for none */
    gsize size = 64;      /* of the thumbnail pushed or expected */
  };
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
    { "one each, in turn", { { 'T', 1, 11 }, { 'F', 1, 11 }, { 'T', 2, 12 }, { 'F', 2, 12 } } },
    { "branch ahead", { { 'T', 1, 11 }, { 'T', 2, 12 }, { 'T', 3, 13 }, { 'F', 1, 11 },
        { 'F', 2, 12 }, { 'F', 3, 13 } } },
    { "older ones dropped", { { 'T', 1, 11 }, { 'T', 2, 12 }, { 'T', 3, 13 }, { 'F', 3, 13 },
        { 'T', 4, 14 }, { 'F', 4, 14 } } },
    { "a newer one: no wait", { { 'T', 5, 15 }, { 'F', 4, 0 }, { 'F', 5, 15 } } },
    { "arrived out of order", { { 'T', 2, 12 }, { 'T', 1, 11 }, { 'F', 1, 11 }, { 'F', 2, 12 } } },
    { "a second one for a time", { { 'T', 1, 11 }, { 'T', 1, 21 }, { 'F', 1, 11 } } },
    { "after its frame: dropped", { { 'T', 2, 12 }, { 'F', 2, 12 }, { 'T', 2, 22 },
        { 'T', 1, 21 }, { 'T', 3, 13 }, { 'F', 3, 13 } } },
    { "thumbnail without PTS", { { 'T', std::nullopt, 10 }, { 'T', 1, 11 }, { 'F', 1, 11 } } },
    { "frame without PTS", { { 'T', 1, 11 }, { 'F', std::nullopt, 0 }, { 'F', 1, 11 } } },
    { "not starting with SOI", { { 'B', 1, 11 }, { 'F', 1, 0 }, { 'T', 2, 12 }, { 'F', 2, 12 } } },
    { "not starting with FF", { { 'X', 1, 11 }, { 'F', 1, 0 }, { 'T', 2, 12 }, { 'F', 2, 12 } } },
    { "SOI alone", { { 'T', 1, 11, 2 }, { 'F', 1, 11, 2 } } },
    /* Only the queue's room is at stake in these two: a thumbnail that
     * took a place would keep the fourth waiting one out, and its frame
     * would wait for good. */
    { "after its frame: no room taken", { { 'T', 2, 12 }, { 'F', 2, 12 }, { 'T', 2, 22 },
        { 'T', 3, 13 }, { 'T', 4, 14 }, { 'T', 5, 15 }, { 'T', 6, 16 }, { 'F', 3, 13 },
        { 'F', 4, 14 }, { 'F', 5, 15 }, { 'F', 6, 16 } } },
    { "a second one for a time: no room taken", { { 'T', 1, 11 }, { 'T', 1, 21 },
        { 'T', 2, 12 }, { 'T', 3, 13 }, { 'T', 4, 14 }, { 'F', 1, 11 }, { 'F', 2, 12 },
        { 'F', 3, 13 }, { 'F', 4, 14 } } },
  };
  for (const auto &c : cases) {
    Mux mux;
    for (const Step &s : c.steps) {
      const GstClockTime pts = s.frame ? at (*s.frame) : GST_CLOCK_TIME_NONE;
      if (s.kind == 'T') {
        fail_unless_equals_int (gst_harness_push (mux.thumb, thumbnail (s.id, pts, s.size)),
            GST_FLOW_OK);
      } else if (s.kind == 'B' || s.kind == 'X') {
        Bytes bytes = thumbnail_bytes (s.id, s.size);
        bytes[s.kind == 'B' ? 1 : 0] = s.kind == 'B' ? 0xD9 : 0x00;
        fail_unless_equals_int (
            gst_harness_push (mux.thumb, with_pts (buffer_from (bytes), pts)), GST_FLOW_OK);
      } else {
        const Bytes got = mux.frame_thumbnail (pts);
        const Bytes expected = s.id ? thumbnail_bytes (s.id, s.size) : Bytes ();
        fail_unless (got == expected, "%s: frame %d got %zu bytes of thumbnail", c.name,
            s.frame ? (int) *s.frame : -1, got.size ());
      }
    }
  }
}
GST_END_TEST;

/* A thumbnail later than its frame: within the bound the frame waits for
 * it; beyond it the frame goes without, the late one is not attached to
 * the next frame, and the next frame gets its own. */
GST_START_TEST (test_late_thumbnail)
{
  {
    Mux mux (kForever);
    Push frame_push (mux.main->srcpad, frame (at (1)));
    let_it_wait ();
    fail_if (frame_push.done (), "the frame did not wait for its thumbnail");
    mux.push_thumbnail (11, at (1));
    fail_unless_equals_int (frame_push.result (), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (mux.main);
    fail_unless (carried_thumbnail (buffer_bytes (out)) == thumbnail_bytes (11));
    gst_buffer_unref (out);
  }
  {
    Mux mux (10 * GST_MSECOND);
    fail_unless (mux.frame_thumbnail (at (1)).empty ());
    mux.push_thumbnail (11, at (1));
    mux.push_thumbnail (12, at (2));
    fail_unless (mux.frame_thumbnail (at (2)) == thumbnail_bytes (12));
  }
}
GST_END_TEST;

/* The position flag turned on or off while a frame waits for its
 * thumbnail, after its capture time was read: the frame has a position
 * and the GPS time that goes with it, or neither. libexif reads it back. */
GST_START_TEST (test_position_flag_during_wait)
{
  for (const gboolean on : { (gboolean) TRUE, (gboolean) FALSE }) {
    Mux mux (kForever);
    GstElement *e = mux.main->element;
    g_object_set (e, "geolocation-valid-pos", !on, NULL);
    GST_OBJECT_LOCK (e);
    gst_tag_setter_add_tags (GST_TAG_SETTER (e), GST_TAG_MERGE_REPLACE,
        GST_TAG_GEO_LOCATION_LATITUDE, 48.858370, GST_TAG_GEO_LOCATION_LONGITUDE, 2.294481,
        NULL);
    GST_OBJECT_UNLOCK (e);
    GstBuffer *in = frame (at (1));
    g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (in, utc, 1600000000123456789ull,
        GST_CLOCK_TIME_NONE);
    Push frame_push (mux.main->srcpad, in);
    let_it_wait ();
    g_object_set (e, "geolocation-valid-pos", on, NULL);
    mux.push_thumbnail (11, at (1));
    fail_unless_equals_int (frame_push.result (), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (mux.main);
    ExifPtr exif = parse_as_written (buffer_bytes (out));
    gst_buffer_unref (out);
    ExifContent *gps = exif->ifd[EXIF_IFD_GPS];
    const ExifTag tags[] = { (ExifTag) EXIF_TAG_GPS_LATITUDE, (ExifTag) EXIF_TAG_GPS_LONGITUDE,
      (ExifTag) EXIF_TAG_GPS_DATE_STAMP, (ExifTag) EXIF_TAG_GPS_TIME_STAMP };
    for (ExifTag tag : tags)
      fail_unless ((exif_content_get_entry (gps, tag) != nullptr) == (bool) on,
          "flag turned %s: GPS entry 0x%04x %s", on ? "on" : "off", tag,
          on ? "missing" : "written");
  }
}
GST_END_TEST;

/* A branch that sends nothing: each frame waits its bound and goes on;
 * with a bound of 0 it does not wait at all. Frames are pushed, all. */
GST_START_TEST (test_missing_thumbnails)
{
  for (GstClockTime timeout : { (GstClockTime) 0, (GstClockTime) (5 * GST_MSECOND) }) {
    Mux mux (timeout);
    for (guint i = 1; i <= 3; i++)
      fail_unless (mux.frame_thumbnail (at (i)).empty ());
    guint64 got = 0;
    g_object_get (mux.main->element, "thumbnail-timeout", &got, NULL);
    fail_unless_equals_uint64 (got, timeout);
  }
  Mux mux;
  GstElement *e = mux.main->element;
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (e),
      "thumbnail-timeout");
  fail_unless_equals_uint64 (G_PARAM_SPEC_UINT64 (pspec)->default_value, GST_SECOND / 30);
}
GST_END_TEST;

namespace {

std::string *log_sink;
/* Streaming threads log too, while the test thread may. */
GMutex log_lock;

/* The element's log lines, WARNING and INFO ones marked as such. */
void
record_debug (GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *,
    gint, GObject *, GstDebugMessage *message, gpointer)
{
  if (!g_str_equal (gst_debug_category_get_name (category), "exifmux"))
    return;
  const char *mark = level == GST_LEVEL_WARNING ? "WARNING " : level == GST_LEVEL_INFO
      ? "INFO " : "";
  g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&log_lock);
  if (log_sink)
    *log_sink += mark + std::string (gst_debug_message_get (message)) + "\n";
}

/* Kept for the process: each change of the list leaves the one before
 * to GStreamer's deliberate leak (another thread may be reading it). */
void
install_log_recorder ()
{
  static gsize once;
  if (g_once_init_enter (&once)) {
    gst_debug_add_log_function (record_debug, nullptr, nullptr);
    g_once_init_leave (&once, 1);
  }
}

/* The element's log, down to DEBUG, while it lives. */
class LogCapture {
 public:
  LogCapture ()
  {
    install_log_recorder ();
    gst_debug_set_threshold_for_name ("exifmux", GST_LEVEL_DEBUG);
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&log_lock);
    log_sink = &text_;
  }
  ~LogCapture ()
  {
    gst_debug_set_threshold_for_name ("exifmux", GST_LEVEL_NONE);
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&log_lock);
    log_sink = nullptr;
  }
  std::string text ()
  {
    g_autoptr (GMutexLocker) locker G_GNUC_UNUSED = g_mutex_locker_new (&log_lock);
    return text_;
  }
  /* How many lines hold `part`; with `mark`, of those marked so. */
  guint count (const std::string &part, const std::string &mark = "")
  {
    const std::string all = text ();
    guint n = 0;
    for (gsize at = all.find (part); at != std::string::npos; at = all.find (part, at + 1)) {
      const gsize line = all.rfind ('\n', at) == std::string::npos ? 0 : all.rfind ('\n', at) + 1;
      n += all.compare (line, mark.size (), mark) == 0;
    }
    return n;
  }

 private:
  std::string text_;
};

}  // namespace

/* The 65533-byte limit: a block that would not fit with the thumbnail is
 * written without it before any tag entry goes, and the log says so. */
GST_START_TEST (test_oversize_thumbnail)
{
  const std::string make (30000, 'm');
  const struct {
    const char *name;
    gsize size;
    bool long_make;
    bool kept;
  } cases[] = {
    { "fits", 60000, false, true },
    { "too large on its own", 65534, false, false },
    { "too large with the tags", 40000, true, false },
  };
  std::string log;
  install_log_recorder ();
  log_sink = &log;
  gst_debug_set_threshold_for_name ("exifmux", GST_LEVEL_DEBUG);
  for (const auto &c : cases) {
    Mux mux (0);
    if (c.long_make) {
      GST_OBJECT_LOCK (mux.main->element);
      gst_tag_setter_add_tags (GST_TAG_SETTER (mux.main->element), GST_TAG_MERGE_REPLACE,
          GST_TAG_DEVICE_MANUFACTURER, make.c_str (), NULL);
      GST_OBJECT_UNLOCK (mux.main->element);
    }
    log.clear ();
    fail_unless_equals_int (gst_harness_push (mux.thumb, thumbnail (1, at (1), c.size)),
        GST_FLOW_OK);
    const Bytes with = mux.push_frame (frame (at (1)));
    const Bytes without = mux.push_frame (frame (at (2)));

    ExifPtr exif = parse_as_written (with);
    fail_unless_equals_int (exif->size != 0, c.kept);
    fail_unless_equals_int (ifd_tags (exif.get (), EXIF_IFD_1).empty (), !c.kept);
    fail_unless_equals_int (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MAKE).present, c.long_make);
    if (!c.kept) {
      fail_unless (with == without, "%s: not the frame without a thumbnail", c.name);
      const std::string said = "leaving out the " + std::to_string (c.size) + "-byte thumbnail";
      fail_unless (log.find (said) != std::string::npos, "%s: log says %s", c.name, log.c_str ());
    }
  }
  gst_debug_set_threshold_for_name ("exifmux", GST_LEVEL_NONE);
  log_sink = nullptr;
}
GST_END_TEST;

/* Right at the limit: a thumbnail that makes the block exactly 65533
 * bytes is kept, the next size up is not. How the block grows with the
 * thumbnail (a pad byte after an odd one) is measured on two small ones,
 * of both parities, so the sizes that land on the limit are known. */
GST_START_TEST (test_thumbnail_at_the_limit)
{
  Mux mux (0);
  /* And a string entry, which a block right at the limit keeps too. */
  GST_OBJECT_LOCK (mux.main->element);
  gst_tag_setter_add_tags (GST_TAG_SETTER (mux.main->element), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MANUFACTURER, "Example Optics", NULL);
  GST_OBJECT_UNLOCK (mux.main->element);
  guint id = 1;
  Bytes out;
  /* The frame's payload with a thumbnail of `size`, and whether it kept it. */
  auto payload_with = [&] (gsize size, bool *kept) {
    fail_unless_equals_int (gst_harness_push (mux.thumb, thumbnail (id, at (id), size)),
        GST_FLOW_OK);
    out = mux.push_frame (frame (at (id)));
    id++;
    *kept = carried_thumbnail (out).size () == size;
    return app1_payload (out).size ();
  };
  bool kept;
  const gsize base_even = payload_with (100, &kept) - 100;
  fail_unless (kept);
  const gsize base_odd = payload_with (101, &kept) - 101;
  fail_unless (kept);
  for (gsize base : { base_even, base_odd }) {
    const bool odd = base == base_odd;
    /* The size of that parity that makes the block exactly the limit, if
     * one does, and the next size of that parity. */
    const gsize fits = kMaxExifBlock - base;
    if ((fits % 2 == 1) != odd)
      continue;
    fail_unless_equals_uint64 (payload_with (fits, &kept), kMaxExifBlock);
    fail_unless (kept, "a %" G_GSIZE_FORMAT "-byte thumbnail that just fits is dropped", fits);
    /* That frame again, through an element without a thumbnail pad: the
     * block carried over is the same size, and replaces the old one. */
    {
      GstHarness *h = new_harness ();
      fail_unless_equals_int (gst_harness_push (h, with_pts (buffer_from (out), at (1))),
          GST_FLOW_OK);
      GstBuffer *again = gst_harness_pull (h);
      const Bytes bytes = buffer_bytes (again);
      gst_buffer_unref (again);
      gst_harness_teardown (h);
      fail_unless_equals_int (exif_payloads (bytes).size (), 1);
      fail_unless_equals_uint64 (app1_payload (bytes).size (), kMaxExifBlock);
    }
    payload_with (fits + 2, &kept);
    fail_if (kept, "a %" G_GSIZE_FORMAT "-byte thumbnail past the limit is kept", fits + 2);
  }
}
GST_END_TEST;

/* Only image/jpeg: other caps are refused when negotiated, by event, by
 * query and at linking in a pipeline. */
GST_START_TEST (test_caps)
{
  const struct {
    const char *caps;
    bool accepted;
  } cases[] = {
    { "image/jpeg", true },
    { "image/jpeg,width=160,height=120,framerate=30/1", true },
    { "video/x-raw,format=I420,width=160,height=120", false },
    { "image/png", false },
  };
  for (const auto &c : cases) {
    GstHarness *main = new_harness ();
    GstHarness *thumb = gst_harness_new_with_element (main->element, "thumbnail", nullptr);
    GstCaps *caps = gst_caps_from_string (c.caps);
    GstPad *pad = gst_element_get_static_pad (main->element, "thumbnail");
    fail_unless_equals_int (gst_pad_query_accept_caps (pad, caps), c.accepted);
    /* A refused sticky event shows in the data flow after it. */
    gst_pad_push_event (thumb->srcpad, gst_event_new_caps (caps));
    push_segment (thumb);
    fail_unless_equals_int (gst_harness_push (thumb, thumbnail (1, at (1))),
        c.accepted ? GST_FLOW_OK : GST_FLOW_NOT_NEGOTIATED);
    gst_caps_unref (caps);
    gst_object_unref (pad);
    gst_harness_teardown (thumb);
    gst_harness_teardown (main);
  }

  register_element ();
  GstElement *bin = gst_pipeline_new (nullptr);
  GstElement *raw = gst_element_factory_make ("videotestsrc", nullptr);
  GstElement *mux = gst_element_factory_make ("exifmux", nullptr);
  fail_unless (raw && mux);
  gst_bin_add_many (GST_BIN (bin), raw, mux, NULL);
  fail_if (gst_element_link_pads (raw, "src", mux, "thumbnail"));
  gst_object_unref (bin);
}
GST_END_TEST;

/* At most one thumbnail pad; once released it can be requested again,
 * and a frame after the release neither waits nor carries one. */
GST_START_TEST (test_one_pad)
{
  GstHarness *main = new_harness ();
  GstElement *e = main->element;
  g_object_set (e, "thumbnail-timeout", kForever, NULL);
  for (int round = 0; round < 2; round++) {
    GstPad *pad = gst_element_request_pad_simple (e, "thumbnail");
    fail_unless (pad != nullptr);
    fail_unless_equals_string (GST_PAD_NAME (pad), "thumbnail");
    /* By name, GStreamer itself refuses a pad name taken. */
    GstPadTemplate *templ = gst_element_get_pad_template (e, "thumbnail");
    fail_unless (gst_element_request_pad (e, templ, nullptr, nullptr) == nullptr);
    fail_unless_equals_int (e->numsinkpads, 2);
    gst_element_release_request_pad (e, pad);
    fail_unless_equals_int (e->numsinkpads, 1);
    /* Released, it takes nothing more, even from a holder of a reference. */
    fail_unless_equals_int (gst_pad_chain (pad, thumbnail (1, at (1))), GST_FLOW_FLUSHING);
    gst_object_unref (pad);
  }
  fail_unless (gst_element_request_pad_simple (e, "thumbnail_0") == nullptr);

  /* Requested but linked to nothing: no branch can deliver, no wait. */
  GstPad *pad = gst_element_request_pad_simple (e, "thumbnail");
  fail_unless_equals_int (gst_harness_push (main, frame (at (1))), GST_FLOW_OK);
  gst_buffer_unref (gst_harness_pull (main));
  gst_element_release_request_pad (e, pad);
  gst_object_unref (pad);
  gst_harness_teardown (main);

  /* A new pad starts afresh: what the released one brought is gone, and
   * its EOS with it. */
  Mux mux (0);
  mux.push_thumbnail (13, at (3));
  fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_eos ()));
  mux.release ();
  mux.request ();
  mux.push_thumbnail (14, at (4));
  fail_unless (mux.frame_thumbnail (at (3)).empty ());
  fail_unless (mux.frame_thumbnail (at (4)) == thumbnail_bytes (14));
}
GST_END_TEST;

namespace {

/* Whether the element posted a latency message since the last call: the
 * pipeline's cue to ask for the latency again. */
bool
latency_posted (GstBus *bus, GstElement *element)
{
  bool posted = false;
  while (GstMessage *msg = gst_bus_pop (bus)) {
    posted = posted || (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_LATENCY
        && GST_MESSAGE_SRC (msg) == GST_OBJECT (element));
    gst_message_unref (msg);
  }
  return posted;
}

gboolean
refuse_latency (GstPad *pad, GstObject *parent, GstQuery *query)
{
  return GST_QUERY_TYPE (query) != GST_QUERY_LATENCY && gst_pad_query_default (pad, parent, query);
}

}  // namespace

/* A frame may be held up by its thumbnail's wait, so the latency counts
 * it while a thumbnail pad is linked, and no longer once it is gone; each
 * change of either is announced with a latency message. */
GST_START_TEST (test_latency)
{
  constexpr GstClockTime kUpstream = 20 * GST_MSECOND;
  constexpr GstClockTime kWait = 50 * GST_MSECOND;
  Mux mux (kWait);
  GstElement *e = mux.main->element;
  g_autoptr (GstBus) bus = gst_bus_new ();
  gst_element_set_bus (e, bus);
  gst_harness_set_upstream_latency (mux.main, kUpstream);
  fail_unless_equals_uint64 (gst_harness_query_latency (mux.main), kUpstream + kWait);
  g_object_set (e, "thumbnail-timeout", (guint64) 0, NULL);
  fail_unless (latency_posted (bus, e), "no message for a new bound");
  fail_unless_equals_uint64 (gst_harness_query_latency (mux.main), kUpstream);
  g_object_set (e, "thumbnail-timeout", kWait, NULL);
  fail_unless (latency_posted (bus, e), "no message for a new bound");
  mux.release ();
  fail_unless (latency_posted (bus, e), "no message for the pad's release");
  fail_unless_equals_uint64 (gst_harness_query_latency (mux.main), kUpstream);
  mux.request ();
  fail_unless (latency_posted (bus, e), "no message for a new pad");
  gst_element_set_bus (e, nullptr);

  /* An upstream that cannot answer: the element cannot either. */
  gst_pad_set_query_function (mux.main->srcpad, refuse_latency);
  g_autoptr (GstQuery) query = gst_query_new_latency ();
  fail_if (gst_pad_peer_query (mux.main->sinkpad, query));
}
GST_END_TEST;

namespace {

struct UpstreamLatency {
  GstClockTime min, max;
};
/* What the feed answers; the test thread's, read by the query it sends. */
const UpstreamLatency *upstream_latency;

gboolean
answer_upstream_latency (GstPad *pad, GstObject *parent, GstQuery *query)
{
  if (GST_QUERY_TYPE (query) != GST_QUERY_LATENCY)
    return gst_pad_query_default (pad, parent, query);
  gst_query_set_latency (query, TRUE, upstream_latency->min, upstream_latency->max);
  return TRUE;
}

}  // namespace

/* The bound added to the upstream latency, saturated: the largest minimum
 * is the largest valid time, and a maximum past it is no maximum. */
GST_START_TEST (test_latency_sum)
{
  constexpr GstClockTime kLongest = GST_CLOCK_TIME_NONE - 1, kNone = GST_CLOCK_TIME_NONE;
  constexpr GstClockTime ms = GST_MSECOND;
  const struct {
    GstClockTime timeout;
    UpstreamLatency upstream, expected;
  } cases[] = {
    { 50 * ms, { 20 * ms, 100 * ms }, { 70 * ms, 150 * ms } },
    { 50 * ms, { 20 * ms, kNone }, { 70 * ms, kNone } },
    { G_MAXUINT64, { 10 * ms, kNone }, { kLongest, kNone } },
    { G_MAXUINT64, { 10 * ms, 100 * ms }, { kLongest, kNone } },
    { kLongest - 30 * ms, { 20 * ms, 30 * ms }, { kLongest - 10 * ms, kLongest } },
    { kLongest - 30 * ms, { 20 * ms, 40 * ms }, { kLongest - 10 * ms, kNone } },
  };
  for (const auto &c : cases) {
    Mux mux (c.timeout);
    upstream_latency = &c.upstream;
    gst_pad_set_query_function (mux.main->srcpad, answer_upstream_latency);
    g_autoptr (GstQuery) query = gst_query_new_latency ();
    fail_unless (gst_pad_peer_query (mux.main->sinkpad, query));
    gboolean live;
    GstClockTime min, max;
    gst_query_parse_latency (query, &live, &min, &max);
    fail_unless (min == c.expected.min && max == c.expected.max,
        "bound %" G_GUINT64_FORMAT ": latency %" G_GUINT64_FORMAT " to %" G_GUINT64_FORMAT,
        c.timeout, min, max);
  }
}
GST_END_TEST;

namespace {

enum class Ender { kFlushMain, kFlushThumbnail, kEosThumbnail, kEosMain, kReady, kNull,
  kRelease };

const char *
ender_name (Ender e)
{
  switch (e) {
    case Ender::kFlushMain: return "flush on the main pad";
    case Ender::kFlushThumbnail: return "flush on the thumbnail pad";
    case Ender::kEosThumbnail: return "EOS on the thumbnail pad";
    case Ender::kEosMain: return "EOS on the main pad";
    case Ender::kReady: return "state READY";
    case Ender::kNull: return "state NULL";
    case Ender::kRelease: return "pad release";
  }
  return "";
}

void
end_wait (Mux &mux, Ender ender)
{
  switch (ender) {
    case Ender::kFlushMain:
      flush (mux.main, true);
      break;
    case Ender::kFlushThumbnail:
      flush (mux.thumb, true);
      break;
    case Ender::kEosThumbnail:
      fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_eos ()));
      break;
    case Ender::kEosMain:
      fail_unless (gst_harness_push_event (mux.main, gst_event_new_eos ()));
      break;
    case Ender::kReady:
    case Ender::kNull:
      fail_unless_equals_int (gst_element_set_state (mux.main->element,
          ender == Ender::kReady ? GST_STATE_READY : GST_STATE_NULL),
          GST_STATE_CHANGE_SUCCESS);
      break;
    case Ender::kRelease:
      mux.release ();
      break;
  }
}

}  // namespace

/* A frame waiting for its thumbnail with an hour's bound: each of these
 * ends the wait, the frame goes on without one (or is flushed), and the
 * element works as before once the flush is over. */
GST_START_TEST (test_frame_wait_ends)
{
  const struct {
    Ender ender;
    GstFlowReturn ret;
  } cases[] = {
    { Ender::kFlushMain, GST_FLOW_FLUSHING },
    { Ender::kFlushThumbnail, GST_FLOW_OK },
    { Ender::kEosThumbnail, GST_FLOW_OK },
    { Ender::kReady, GST_FLOW_FLUSHING },
    { Ender::kNull, GST_FLOW_FLUSHING },
    { Ender::kRelease, GST_FLOW_OK },
  };
  for (const auto &c : cases) {
    Mux mux (kForever);
    const char *name = ender_name (c.ender);
    {
      Push waiting (mux.main->srcpad, frame (at (1)));
      let_it_wait ();
      fail_if (waiting.done (), "%s: the frame did not wait", name);
      end_wait (mux, c.ender);
      const GstFlowReturn ret = waiting.result ();
      /* A state change may or may not have reached the source pad. */
      fail_unless (ret == c.ret || (ret == GST_FLOW_OK && c.ret == GST_FLOW_FLUSHING
          && (c.ender == Ender::kReady || c.ender == Ender::kNull)),
          "%s: push returned %s", name, gst_flow_get_name (ret));
      if (ret == GST_FLOW_OK) {
        GstBuffer *out = gst_harness_pull (mux.main);
        fail_unless (carried_thumbnail (buffer_bytes (out)).empty (), "%s", name);
        gst_buffer_unref (out);
      }
    }

    switch (c.ender) {
      case Ender::kFlushMain:
        flush (mux.main, false);
        break;
      case Ender::kFlushThumbnail:
        flush (mux.thumb, false);
        break;
      case Ender::kEosThumbnail:
        /* Ended for good: the next frame does not wait either. */
        fail_unless (mux.frame_thumbnail (at (2)).empty ());
        continue;
      case Ender::kRelease:
        fail_unless (mux.frame_thumbnail (at (2)).empty ());
        continue;
      default:
        continue;
    }
    mux.push_thumbnail (12, at (2));
    fail_unless (mux.frame_thumbnail (at (2)) == thumbnail_bytes (12), "%s: after", name);
  }
}
GST_END_TEST;

/* The thumbnail branch far ahead: the pad holds a few thumbnails, and the
 * next push waits for room, as a DRAIN query waits for them to go, with
 * no clock to end either. Each of these does. */
GST_START_TEST (test_room_wait_ends)
{
  const struct {
    Ender ender;
    GstFlowReturn push;
    GstFlowReturn drain;  /* OK answered, ERROR refused */
  } cases[] = {
    /* The thumbnails stay for the main pad's new segment: the one that
     * waited goes, and a DRAIN is not answered as drained. */
    { Ender::kFlushMain, GST_FLOW_OK, GST_FLOW_ERROR },
    { Ender::kFlushThumbnail, GST_FLOW_FLUSHING, GST_FLOW_ERROR },
    { Ender::kEosMain, GST_FLOW_EOS, GST_FLOW_OK },
    { Ender::kReady, GST_FLOW_FLUSHING, GST_FLOW_ERROR },
    { Ender::kNull, GST_FLOW_FLUSHING, GST_FLOW_ERROR },
    { Ender::kRelease, GST_FLOW_FLUSHING, GST_FLOW_ERROR },
  };
  constexpr guint kAhead = 100;
  for (const auto &c : cases) {
    for (const bool drain : { false, true }) {
      Mux mux (kForever);
      g_autofree gchar *name = g_strdup_printf ("%s, %s", ender_name (c.ender),
          drain ? "DRAIN" : "push");
      guint n = 0;
      for (; n < 4; n++)
        mux.push_thumbnail (n, at (kAhead + n));
      Push waiting = drain ? Push (drain_query (mux.thumb))
          : Push (mux.thumb->srcpad, thumbnail (n, at (kAhead + n)));
      let_it_wait ();
      fail_if (waiting.done (), "%s: it did not wait", name);
      end_wait (mux, c.ender);
      const GstFlowReturn ret = waiting.result ();
      const GstFlowReturn expected = drain ? c.drain : c.push;
      /* Released before the push got there: the pad was gone. */
      fail_unless (ret == expected || (ret == GST_FLOW_NOT_LINKED && c.ender == Ender::kRelease),
          "%s: returned %s", name, gst_flow_get_name (ret));
      if (c.ender != Ender::kFlushMain || drain)
        continue;
      /* The four held stay for their frames; the one that waited is not
       * among them, as a frame of its time finds with a newer one next. */
      flush (mux.main, false);
      for (guint f = 0; f < 4; f++)
        fail_unless (mux.frame_thumbnail (at (kAhead + f)) == thumbnail_bytes (f), "%s: %u",
            name, f);
      mux.push_thumbnail (n + 1, at (kAhead + n + 1));
      fail_unless (mux.frame_thumbnail (at (kAhead + n)).empty (), "%s: the one that waited",
          name);
    }
  }
}
GST_END_TEST;

/* The branch a full queue ahead, its next thumbnail waiting for room: a
 * frame that takes its own, or drops older ones, lets the waiting one in
 * at once, and the frame for it gets it within its bound. */
GST_START_TEST (test_room_made)
{
  const struct {
    const char *name;
    guint waiting;              /* the frame number of the waiting thumbnail */
    std::vector<guint> frames;  /* then these, in turn */
  } cases[] = {
    { "frames take theirs", 4, { 0, 1, 2, 3, 4 } },
    { "a frame drops the older ones", 6, { 5, 6 } },
  };
  constexpr guint kAhead = 100;
  for (const auto &c : cases) {
    Mux mux (300 * GST_MSECOND);
    for (guint n = 0; n < 4; n++)
      mux.push_thumbnail (n, at (kAhead + n));
    Push waiting (mux.thumb->srcpad, thumbnail (c.waiting, at (kAhead + c.waiting)));
    let_it_wait ();
    fail_if (waiting.done (), "%s: the thumbnail did not wait", c.name);
    for (guint f : c.frames) {
      const Bytes expected = f < 4 || f == c.waiting ? thumbnail_bytes (f) : Bytes ();
      fail_unless (mux.frame_thumbnail (at (kAhead + f)) == expected, "%s: frame %u", c.name, f);
    }
    fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
  }
}
GST_END_TEST;

namespace {

/* Counts the queries of `type` that reach the main branch's downstream. */
GstPadProbeReturn
count_query (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *seen = static_cast<std::map<GstQueryType, guint> *> (data);
  (*seen)[GST_QUERY_TYPE (GST_PAD_PROBE_INFO_QUERY (info))]++;
  return GST_PAD_PROBE_OK;
}

}  // namespace

/* The thumbnail pad answers its own CAPS, ACCEPT_CAPS and DRAIN, and none
 * of the branch's queries goes on to the main branch's downstream. A
 * DRAIN waits until the thumbnails held went to their frames; with none
 * held it is answered at once. */
GST_START_TEST (test_thumbnail_queries)
{
  Mux mux (kForever);
  std::map<GstQueryType, guint> seen;
  gst_pad_add_probe (mux.main->sinkpad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, count_query,
      &seen, nullptr);
  GstPad *feed = mux.thumb->srcpad;

  g_autoptr (GstCaps) filter = gst_caps_from_string ("image/jpeg,width=80; image/png");
  g_autoptr (GstCaps) caps = gst_pad_peer_query_caps (feed, filter);
  g_autoptr (GstCaps) expected = gst_caps_from_string ("image/jpeg,width=80");
  fail_unless (gst_caps_is_equal (caps, expected), "caps %" GST_PTR_FORMAT, caps);
  fail_unless (gst_pad_peer_query_accept_caps (feed, expected));
  g_autoptr (GstCaps) png = gst_caps_from_string ("image/png");
  fail_if (gst_pad_peer_query_accept_caps (feed, png));

  fail_unless_equals_int (Push (drain_query (mux.thumb)).result (), GST_FLOW_OK);
  mux.push_thumbnail (1, at (1));
  mux.push_thumbnail (2, at (2));
  {
    Push drain (drain_query (mux.thumb));
    let_it_wait ();
    fail_if (drain.done (), "DRAIN answered with thumbnails held");
    fail_unless (mux.frame_thumbnail (at (1)) == thumbnail_bytes (1));
    let_it_wait ();
    fail_if (drain.done (), "DRAIN answered with a thumbnail held");
    fail_unless (mux.frame_thumbnail (at (2)) == thumbnail_bytes (2));
    fail_unless_equals_int (drain.result (), GST_FLOW_OK);
  }
  for (GstQueryType type : { GST_QUERY_CAPS, GST_QUERY_ACCEPT_CAPS, GST_QUERY_DRAIN })
    fail_unless_equals_int (seen[type], 0);
}
GST_END_TEST;

namespace {

GstEvent *
segment_event (GstClockTime start, GstClockTime base, gdouble rate,
    GstClockTime stop = GST_CLOCK_TIME_NONE)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  segment.start = segment.time = segment.position = start;
  segment.stop = stop;
  segment.base = base;
  segment.rate = rate;
  return gst_event_new_segment (&segment);
}

}  // namespace

/* Frames and thumbnails meet in running time, each pad on its own
 * segment: a thumbnail branch with another start, base or rate, or a
 * main branch played backwards, still gives each frame its own; the same
 * PTS at another running time is no match. */
GST_START_TEST (test_segments)
{
  constexpr GstClockTime kStart = 10 * GST_SECOND;
  const struct {
    const char *name;
    std::function<GstEvent * ()> thumb_segment, main_segment;
    std::function<GstClockTime (guint)> thumb_pts, frame_pts;
    bool match;
  } cases[] = {
    { "another start", [] { return segment_event (kStart, 0, 1.0); }, nullptr,
        [] (guint n) { return kStart + at (n); }, at, true },
    { "another base on both", [] { return segment_event (0, kStart, 1.0); },
        [] { return segment_event (kStart, kStart, 1.0); }, at,
        [] (guint n) { return kStart + at (n); }, true },
    { "twice the rate", [] { return segment_event (0, 0, 2.0); }, nullptr,
        [] (guint n) { return 2 * at (n); }, at, true },
    { "frames played backwards", nullptr,
        [] { return segment_event (0, 0, -1.0, GST_SECOND); }, at,
        [] (guint n) { return GST_SECOND - at (n); }, true },
    { "the same PTS later", [] { return segment_event (0, kStart, 1.0); }, nullptr, at, at,
        false },
  };
  for (const auto &c : cases) {
    Mux mux (kForever);
    if (c.thumb_segment)
      fail_unless (gst_harness_push_event (mux.thumb, c.thumb_segment ()));
    if (c.main_segment)
      fail_unless (gst_harness_push_event (mux.main, c.main_segment ()));
    for (guint n = 1; n <= 3; n++)
      mux.push_thumbnail (n, c.thumb_pts (n));
    for (guint n = 1; n <= 3; n++)
      fail_unless (mux.frame_thumbnail (c.frame_pts (n))
          == (c.match ? thumbnail_bytes (n) : Bytes ()), "%s: frame %u", c.name, n);
  }
  /* A branch whose segment is not in time has no running times: its
   * thumbnails match no frame. */
  Mux mux (0);
  GstSegment bytes;
  gst_segment_init (&bytes, GST_FORMAT_BYTES);
  fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_segment (&bytes)));
  mux.push_thumbnail (1, at (1));
  fail_unless (mux.frame_thumbnail (at (1)).empty ());
}
GST_END_TEST;

/* A GAP on the thumbnail pad that covers a frame's time, or lies past it,
 * says that the frame has no thumbnail coming: the frame goes on at once,
 * or stops waiting when the GAP comes during its wait. A GAP that ends
 * before the frame's time leaves it waiting for its thumbnail. The bound
 * is an hour: a frame that waited when it should not stalls the test. */
GST_START_TEST (test_gap)
{
  constexpr GstClockTime kStart = 10 * GST_SECOND;
  const struct {
    const char *name;
    GstClockTime start;     /* of the thumbnail pad's segment */
    GstClockTime gap, duration;
    bool gap_first;         /* else the frame waits as it comes */
    bool covered;
  } cases[] = {
    { "covering the frame", 0, at (2), at (1), true, true },
    { "its instant, no duration", 0, at (2), GST_CLOCK_TIME_NONE, true, true },
    { "its instant, no duration, just before the frame", 0, at (2) - 1, GST_CLOCK_TIME_NONE,
      true, false },
    { "past the frame", 0, at (5), at (1), true, true },
    { "on a segment of its own", kStart, kStart + at (2), at (1), true, true },
    { "coming while the frame waits", 0, at (2), at (1), false, true },
    { "ending at the frame", 0, at (1), at (1), true, false },
    { "ending at the frame, coming while it waits", 0, at (1), at (1), false, false },
  };
  for (const auto &c : cases) {
    Mux mux (kForever);
    if (c.start)
      fail_unless (gst_harness_push_event (mux.thumb, segment_event (c.start, 0, 1.0)));
    if (c.gap_first)
      fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_gap (c.gap, c.duration)));
    Push waiting (mux.main->srcpad, frame (at (2)));
    if (!c.gap_first) {
      let_it_wait ();
      fail_if (waiting.done (), "%s: the frame did not wait", c.name);
      fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_gap (c.gap, c.duration)));
    }
    if (!c.covered) {
      let_it_wait ();
      fail_if (waiting.done (), "%s: the frame did not wait for its thumbnail", c.name);
      mux.push_thumbnail (2, c.start + at (2));
    }
    fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (mux.main);
    fail_unless (carried_thumbnail (buffer_bytes (out))
        == (c.covered ? Bytes () : thumbnail_bytes (2)), "%s", c.name);
    gst_buffer_unref (out);
  }
  /* A GAP before a seek says nothing of the new segment, whose times
   * start over: its frame waits for its thumbnail. */
  Mux mux (kForever);
  fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_gap (at (0), at (5))));
  for (GstHarness *h : { mux.thumb, mux.main }) {
    flush (h, true);
    flush (h, false);
  }
  Push waiting (mux.main->srcpad, frame (at (2)));
  let_it_wait ();
  fail_if (waiting.done (), "after the seek: the frame did not wait");
  mux.push_thumbnail (2, at (2));
  fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (mux.main);
  fail_unless (carried_thumbnail (buffer_bytes (out)) == thumbnail_bytes (2));
  gst_buffer_unref (out);
}
GST_END_TEST;

/* A seek flushes both pads, in either order, and the times start over:
 * a frame of the new segment gets its thumbnail even if its time is
 * earlier than the frames written before. Nothing of the old segment
 * stays: not a thumbnail still waiting for its frame, not an EOS, not the
 * time of a frame that was waiting for its thumbnail when the seek came. */
GST_START_TEST (test_seek)
{
  const struct {
    const char *name;
    bool thumbnail_first;
    bool starts_first;   /* both flush-starts before either flush-stop */
    bool eos;            /* both pads at EOS before the seek */
    bool frame_waiting;  /* a frame of the old segment waits as it starts */
  } cases[] = {
    { "thumbnail pad first", true, false, false, false },
    { "main pad first", false, false, false, false },
    { "both flush-starts first", true, true, false, false },
    { "after EOS on both pads", true, true, true, false },
    { "a frame waiting, thumbnail pad first", true, false, false, true },
  };
  for (const auto &c : cases) {
    Mux mux (GST_SECOND);
    mux.push_thumbnail (15, at (5));
    fail_unless (mux.frame_thumbnail (at (5)) == thumbnail_bytes (15));
    /* Its frame does not come before the seek (and one waiting would not
     * wait with it there). */
    const bool stale = !c.frame_waiting;
    if (stale)
      mux.push_thumbnail (27, at (7));
    if (c.eos) {
      fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_eos ()));
      fail_unless (gst_harness_push_event (mux.main, gst_event_new_eos ()));
    }
    std::unique_ptr<Push> waiting;
    if (c.frame_waiting) {
      waiting = std::make_unique<Push> (mux.main->srcpad, frame (at (6)));
      let_it_wait ();
    }
    GstHarness *first = c.thumbnail_first ? mux.thumb : mux.main;
    GstHarness *second = c.thumbnail_first ? mux.main : mux.thumb;
    flush (first, true);
    if (waiting) {
      fail_unless_equals_int (waiting->result (), GST_FLOW_OK);
      gst_buffer_unref (gst_harness_pull (mux.main));
    }
    if (c.starts_first)
      flush (second, true);
    flush (first, false);
    if (c.thumbnail_first)
      mux.push_thumbnail (11, at (1));
    if (!c.starts_first)
      flush (second, true);
    flush (second, false);
    if (!c.thumbnail_first)
      mux.push_thumbnail (11, at (1));
    fail_unless (mux.frame_thumbnail (at (1)) == thumbnail_bytes (11), "%s", c.name);
    if (stale) {
      mux.push_thumbnail (17, at (7));
      fail_unless (mux.frame_thumbnail (at (7)) == thumbnail_bytes (17), "%s: the old one",
          c.name);
    }
  }
}
GST_END_TEST;

/* The main pad flushed alone, as when only its branch seeks: a thumbnail
 * that comes late for a frame written before the flush is not taken for
 * the new segment's frame of that time, the times start over, and frames
 * wait for their thumbnails again. After an EOS on it, what was waiting
 * for the ended stream is gone too. */
GST_START_TEST (test_main_pad_flushed_alone)
{
  {
    Mux mux (kForever);
    mux.push_thumbnail (15, at (5));
    fail_unless (mux.frame_thumbnail (at (5)) == thumbnail_bytes (15));
    flush (mux.main, true);
    mux.push_thumbnail (23, at (3));
    flush (mux.main, false);
    mux.push_thumbnail (11, at (1));
    fail_unless (mux.frame_thumbnail (at (1)) == thumbnail_bytes (11));
    Push waiting (mux.main->srcpad, frame (at (3)));
    let_it_wait ();
    fail_if (waiting.done (), "the frame did not wait for its thumbnail");
    mux.push_thumbnail (13, at (3));
    fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (mux.main);
    fail_unless (carried_thumbnail (buffer_bytes (out)) == thumbnail_bytes (13));
    gst_buffer_unref (out);
  }
  {
    Mux mux (0);
    mux.push_thumbnail (17, at (7));
    fail_unless (gst_harness_push_event (mux.main, gst_event_new_eos ()));
    flush (mux.main, true);
    flush (mux.main, false);
    fail_unless (mux.frame_thumbnail (at (7)).empty ());
  }
}
GST_END_TEST;

/* Set to READY and playing again, the element starts afresh: the EOS of
 * both pads from before is gone, and the times start over. */
GST_START_TEST (test_restart)
{
  Mux mux (GST_SECOND);
  GstElement *e = mux.main->element;
  mux.push_thumbnail (15, at (5));
  fail_unless (mux.frame_thumbnail (at (5)) == thumbnail_bytes (15));
  fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_eos ()));
  fail_unless (gst_harness_push_event (mux.main, gst_event_new_eos ()));
  fail_unless_equals_int (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  fail_unless_equals_int (gst_element_set_state (e, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  /* The pads lost their sticky events when they were deactivated. */
  g_autoptr (GstCaps) caps = gst_caps_new_empty_simple ("image/jpeg");
  for (GstHarness *h : { mux.main, mux.thumb }) {
    fail_unless (gst_pad_push_event (h->srcpad, gst_event_new_stream_start ("again")));
    fail_unless (gst_pad_push_event (h->srcpad, gst_event_new_caps (caps)));
    push_segment (h);
  }
  mux.push_thumbnail (11, at (1));
  fail_unless (mux.frame_thumbnail (at (1)) == thumbnail_bytes (11));
}
GST_END_TEST;

namespace {

constexpr const char *kStalled = "no thumbnail for 3 frames in a row: frames no longer wait "
    "for thumbnails, until one arrives";
constexpr const char *kWaitingAgain = ": frames wait for their thumbnails again";

/* The debug line of a frame that waited its whole bound for nothing. */
std::string
waited_in_vain (GstClockTime pts)
{
  g_autofree gchar *line = g_strdup_printf ("no thumbnail for frame %" GST_TIME_FORMAT
      " within", GST_TIME_ARGS (pts));
  return line;
}

/* READY and back to PLAYING, with the sticky events the pads lost. */
void
restart (Mux &mux)
{
  GstElement *e = mux.main->element;
  fail_unless_equals_int (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  fail_unless_equals_int (gst_element_set_state (e, GST_STATE_PLAYING), GST_STATE_CHANGE_SUCCESS);
  g_autoptr (GstCaps) caps = gst_caps_new_empty_simple ("image/jpeg");
  for (GstHarness *h : { mux.main, mux.thumb }) {
    fail_unless (gst_pad_push_event (h->srcpad, gst_event_new_stream_start ("again")));
    fail_unless (gst_pad_push_event (h->srcpad, gst_event_new_caps (caps)));
    push_segment (h);
  }
}

}  // namespace

/* A linked branch that goes silent: after three frames in a row waited
 * in vain, frames pass at once (taking a thumbnail that is there), until
 * a thumbnail arrives, even one too late for its frame, or the stream
 * starts over; then they wait again. A branch that still feeds, if late,
 * or misses now and then, keeps frames waiting. Whether a frame waited
 * is read from its debug line, and the stall and its end must be logged
 * once each. */
GST_START_TEST (test_stalled_branch)
{
  struct Step {
    /* 'F' frame: 'W' waited in vain, 'P' passed at once, `id` the
     * thumbnail it carries (0 none). 'T' thumbnail `id` for frame `n`,
     * 'N' one without PTS. 'M', 'H' flush on the main or thumbnail pad,
     * 'E' EOS on the thumbnail pad, 'R' READY and back, 'Q' a new pad,
     * 'G' a GAP over frame `n`. */
    char kind;
    guint n = 0;
    char expect = 0;
    guint id = 0;
  };
  const Step kSilent[] = { { 'F', 1, 'W' }, { 'F', 2, 'W' }, { 'F', 3, 'W' }, { 'F', 4, 'P' } };
  const Step kSilentAgain[] = { { 'F', 11, 'W' }, { 'F', 12, 'W' }, { 'F', 13, 'W' },
    { 'F', 14, 'P' } };
  auto steps = [&] (std::initializer_list<Step> middle) {
    std::vector<Step> all (std::begin (kSilent), std::end (kSilent));
    all.insert (all.end (), middle);
    all.insert (all.end (), std::begin (kSilentAgain), std::end (kSilentAgain));
    return all;
  };
  const struct {
    const char *name;
    GstClockTime timeout;
    std::vector<Step> steps;
    guint stalls;   /* WARNING lines */
    guint resumes;  /* INFO lines */
  } cases[] = {
    { "a silent branch", 20 * GST_MSECOND,
        { { 'F', 1, 'W' }, { 'F', 2, 'W' }, { 'F', 3, 'W' }, { 'F', 4, 'P' }, { 'F', 5, 'P' },
          { 'F', 6, 'P' } }, 1, 0 },
    { "a thumbnail before its frame", 20 * GST_MSECOND,
        steps ({ { 'F', 5, 'P' }, { 'T', 6 }, { 'F', 6, 'P', 6 } }), 2, 1 },
    { "a thumbnail after its frame", 20 * GST_MSECOND,
        steps ({ { 'F', 5, 'P' }, { 'T', 5 } }), 2, 1 },
    { "a flush on the main pad", 20 * GST_MSECOND, steps ({ { 'M' } }), 2, 1 },
    { "a flush on the thumbnail pad", 20 * GST_MSECOND, steps ({ { 'H' } }), 2, 1 },
    { "READY and back", 20 * GST_MSECOND, steps ({ { 'R' } }), 2, 1 },
    { "a new pad", 20 * GST_MSECOND, steps ({ { 'Q' } }), 2, 1 },
    { "EOS on the thumbnail pad, then a flush", 20 * GST_MSECOND,
        steps ({ { 'E' }, { 'F', 5, 'P' }, { 'H' } }), 2, 1 },
    { "two misses, then a flush: the count starts over", 20 * GST_MSECOND,
        { { 'F', 1, 'W' }, { 'F', 2, 'W' }, { 'M' }, { 'F', 3, 'W' }, { 'F', 4, 'W' },
          { 'F', 5, 'W' }, { 'F', 6, 'P' } }, 1, 0 },
    { "a GAP", 20 * GST_MSECOND, steps ({ { 'F', 5, 'P' }, { 'G', 6 }, { 'F', 6, 'P' } }),
        2, 1 },
    { "a thumbnail without PTS is no sign", 20 * GST_MSECOND,
        { { 'F', 1, 'W' }, { 'F', 2, 'W' }, { 'N' }, { 'F', 3, 'W' }, { 'F', 4, 'P' } }, 1, 0 },
    { "a late branch", 20 * GST_MSECOND,
        { { 'F', 1, 'W' }, { 'T', 1 }, { 'F', 2, 'W' }, { 'T', 2 }, { 'F', 3, 'W' }, { 'T', 3 },
          { 'F', 4, 'W' }, { 'T', 4 }, { 'F', 5, 'W' } }, 0, 0 },
    { "misses apart", 20 * GST_MSECOND,
        { { 'F', 1, 'W' }, { 'F', 2, 'W' }, { 'T', 3 }, { 'F', 3, 'P', 3 }, { 'F', 4, 'W' },
          { 'F', 5, 'W' }, { 'T', 6 }, { 'F', 6, 'P', 6 }, { 'F', 7, 'W' }, { 'F', 8, 'W' } },
        0, 0 },
    { "a bound of 0", 0,
        { { 'F', 1, 'P' }, { 'F', 2, 'P' }, { 'F', 3, 'P' }, { 'F', 4, 'P' }, { 'T', 5 },
          { 'F', 5, 'P', 5 } }, 0, 0 },
  };
  for (const auto &c : cases) {
    LogCapture log;
    Mux mux (c.timeout);
    for (const Step &s : c.steps) {
      switch (s.kind) {
        case 'F': {
          const gsize before = log.text ().size ();
          const Bytes got = mux.frame_thumbnail (at (s.n));
          const bool waited =
              log.text ().find (waited_in_vain (at (s.n)), before) != std::string::npos;
          fail_unless (waited == (s.expect == 'W'), "%s: frame %u %s", c.name, s.n,
              waited ? "waited" : "did not wait");
          fail_unless (got == (s.id ? thumbnail_bytes (s.id) : Bytes ()),
              "%s: frame %u got %zu bytes of thumbnail", c.name, s.n, got.size ());
          break;
        }
        case 'T':
          mux.push_thumbnail (s.n, at (s.n));
          break;
        case 'N':
          mux.push_thumbnail (1, GST_CLOCK_TIME_NONE);
          break;
        case 'M':
        case 'H':
          flush (s.kind == 'M' ? mux.main : mux.thumb, true);
          flush (s.kind == 'M' ? mux.main : mux.thumb, false);
          break;
        case 'E':
          fail_unless (gst_harness_push_event (mux.thumb, gst_event_new_eos ()));
          break;
        case 'G':
          fail_unless (gst_harness_push_event (mux.thumb,
              gst_event_new_gap (at (s.n), at (1))));
          break;
        case 'R':
          restart (mux);
          break;
        case 'Q':
          mux.release ();
          mux.request ();
          break;
      }
    }
    /* Once each, the stall a warning and its end news. */
    fail_unless (log.count (kStalled) == c.stalls && log.count (kStalled, "WARNING ") == c.stalls,
        "%s: the log says\n%s", c.name, log.text ().c_str ());
    fail_unless (log.count (kWaitingAgain) == c.resumes
        && log.count (kWaitingAgain, "INFO ") == c.resumes,
        "%s: the log says\n%s", c.name, log.text ().c_str ());
  }
}
GST_END_TEST;

/* A branch that is late but in time, between frames that wait in vain:
 * each frame that waits and gets its thumbnail starts the count over, so
 * two misses at a time never stop the waits. The bound is short for the
 * misses and an hour for the frames whose thumbnail comes while they
 * wait, so that a slow machine cannot turn one into a miss. */
GST_START_TEST (test_late_branch_keeps_waiting)
{
  LogCapture log;
  Mux mux (10 * GST_MSECOND);
  for (guint round = 0; round < 3; round++) {
    const guint first = 3 * round + 1;
    g_object_set (mux.main->element, "thumbnail-timeout", (guint64) (10 * GST_MSECOND), NULL);
    for (guint n = first; n < first + 2; n++) {
      fail_unless (mux.frame_thumbnail (at (n)).empty ());
      fail_unless (log.count (waited_in_vain (at (n))) == 1, "frame %u did not wait", n);
    }
    g_object_set (mux.main->element, "thumbnail-timeout", kForever, NULL);
    const guint late = first + 2;
    Push waiting (mux.main->srcpad, frame (at (late)));
    let_it_wait ();
    fail_if (waiting.done (), "frame %u did not wait for its thumbnail", late);
    mux.push_thumbnail (late, at (late));
    fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (mux.main);
    fail_unless (carried_thumbnail (buffer_bytes (out)) == thumbnail_bytes (late));
    gst_buffer_unref (out);
  }
  fail_unless_equals_int (log.count (kStalled), 0);
}
GST_END_TEST;

/* The bound the stall keeps: with a 100 ms timeout, 20 frames of a linked
 * but silent branch take well under the 2 s that waiting for each would,
 * and a thumbnail that then arrives is used, and frames wait again. */
GST_START_TEST (test_stalled_branch_costs_no_waits)
{
  constexpr guint kFrames = 20;
  Mux mux (100 * GST_MSECOND);
  const gint64 start = g_get_monotonic_time ();
  for (guint i = 1; i <= kFrames; i++)
    fail_unless (mux.frame_thumbnail (at (i)).empty ());
  const gint64 took = g_get_monotonic_time () - start;
  fail_unless (took < 700 * 1000, "%u frames took %" G_GINT64_FORMAT " ms", kFrames,
      took / 1000);

  mux.push_thumbnail (21, at (kFrames + 1));
  fail_unless (mux.frame_thumbnail (at (kFrames + 1)) == thumbnail_bytes (21));
  g_object_set (mux.main->element, "thumbnail-timeout", kForever, NULL);
  Push waiting (mux.main->srcpad, frame (at (kFrames + 2)));
  let_it_wait ();
  fail_if (waiting.done (), "the frame did not wait for its thumbnail");
  mux.push_thumbnail (22, at (kFrames + 2));
  fail_unless_equals_int (waiting.result (), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (mux.main);
  fail_unless (carried_thumbnail (buffer_bytes (out)) == thumbnail_bytes (22));
  gst_buffer_unref (out);
}
GST_END_TEST;

namespace {

/* A branch of the stress test's own: a pad requested, linked to a source
 * pad of ours, a few thumbnails pushed, the pad released; again and again
 * while frames stream. */
struct Churn {
  GstElement *element;
  std::atomic<guint> *next_frame;
  std::atomic<bool> *stop;
  std::atomic<guint> cycles { 0 };
};

/* A live source's answer, as the thumbnail branch's encoder would give. */
gboolean
answer_latency (GstPad *pad, GstObject *parent, GstQuery *query)
{
  if (GST_QUERY_TYPE (query) != GST_QUERY_LATENCY)
    return gst_pad_query_default (pad, parent, query);
  gst_query_set_latency (query, TRUE, 0, GST_CLOCK_TIME_NONE);
  return TRUE;
}

gpointer
churn_thumbnail_pad (gpointer data)
{
  auto *c = static_cast<Churn *> (data);
  GstCaps *caps = gst_caps_new_empty_simple ("image/jpeg");
  GstPad *src = gst_element_get_static_pad (c->element, "src");
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  while (!*c->stop) {
    GstPad *pad = gst_element_request_pad_simple (c->element, "thumbnail");
    fail_unless (pad != nullptr);
    GstPad *feed = gst_pad_new ("feed", GST_PAD_SRC);
    gst_pad_set_query_function (feed, answer_latency);
    gst_pad_set_active (feed, TRUE);
    fail_unless_equals_int (gst_pad_link (feed, pad), GST_PAD_LINK_OK);
    gst_pad_push_event (feed, gst_event_new_stream_start ("churn"));
    gst_pad_push_event (feed, gst_event_new_caps (caps));
    gst_pad_push_event (feed, gst_event_new_segment (&segment));
    /* As a pipeline does on the latency message of a new pad. */
    GstQuery *latency = gst_query_new_latency ();
    fail_unless (gst_pad_query (src, latency));
    gst_query_unref (latency);
    const guint from = *c->next_frame;
    for (guint j = from; j < from + 6; j++) {
      const GstFlowReturn ret = gst_pad_push (feed, thumbnail (j, at (j)));
      fail_unless (ret == GST_FLOW_OK || ret == GST_FLOW_EOS, "push: %s",
          gst_flow_get_name (ret));
    }
    gst_element_release_request_pad (c->element, pad);
    gst_object_unref (pad);
    gst_pad_set_active (feed, FALSE);
    gst_object_unref (feed);
    c->cycles++;
  }
  gst_object_unref (src);
  gst_caps_unref (caps);
  return nullptr;
}

/* The application's thread: the bound changed now and then. */
gpointer
change_bound (gpointer data)
{
  auto *c = static_cast<Churn *> (data);
  for (guint i = 0; !*c->stop; i++) {
    g_object_set (c->element, "thumbnail-timeout", (guint64) ((i % 3) * 2 * GST_MSECOND),
        NULL);
    g_thread_yield ();
  }
  return nullptr;
}

}  // namespace

/* Frames stream while another thread requests the pad, feeds it and
 * releases it over and over, and a third changes the bound: every push
 * returns, and a frame carries its own thumbnail or none, never another's. */
GST_START_TEST (test_churn)
{
  /* Enough of both, counted, not timed; a churn that stopped would run
   * into the frame limit. */
  constexpr guint kMinFrames = 240, kMinCycles = 30, kMaxFrames = 200000;
  GstHarness *h = new_harness ();
  std::atomic<guint> next_frame { 0 };
  std::atomic<bool> stop { false };
  Churn churn;
  churn.element = h->element;
  churn.next_frame = &next_frame;
  churn.stop = &stop;
  GThread *churner = g_thread_new ("churn", churn_thumbnail_pad, &churn);
  GThread *bound = g_thread_new ("bound", change_bound, &churn);
  guint carried = 0, i = 0;
  for (; i < kMinFrames || churn.cycles < kMinCycles; i++) {
    fail_unless (i < kMaxFrames, "the churn made %u cycles only", (guint) churn.cycles);
    if (i % 16 == 0)
      g_object_set (h->element, "thumbnail-timeout",
          (guint64) ((i / 16 % 3) * 2 * GST_MSECOND), NULL);
    next_frame = i;
    const Bytes got = carried_thumbnail (
        [&] {
          fail_unless_equals_int (gst_harness_push (h, frame (at (i))), GST_FLOW_OK);
          GstBuffer *out = gst_harness_pull (h);
          Bytes bytes = buffer_bytes (out);
          gst_buffer_unref (out);
          return bytes;
        } ());
    /* Ids repeat every 256 frames, far beyond the few in flight. */
    fail_unless (got.empty () || got == thumbnail_bytes (i),
        "frame %u carries another frame's thumbnail", i);
    carried += !got.empty ();
  }
  stop = true;
  /* The branch may be waiting for room that only frames make: an EOS
   * ends that. */
  fail_unless (gst_harness_push_event (h, gst_event_new_eos ()));
  g_thread_join (churner);
  g_thread_join (bound);
  gst_harness_teardown (h);
  GST_INFO ("%u of %u frames carried a thumbnail over %u pad cycles", carried, i,
      (guint) churn.cycles);
}
GST_END_TEST;

namespace {

struct Requester {
  GstElement *element;
  std::atomic<bool> stop { false };
};

gpointer
request_and_release (gpointer data)
{
  auto *r = static_cast<Requester *> (data);
  while (!r->stop) {
    GstPad *pad = gst_element_request_pad_simple (r->element, "thumbnail");
    fail_unless (pad != nullptr);
    gst_element_release_request_pad (r->element, pad);
    gst_object_unref (pad);
  }
  return nullptr;
}

}  // namespace

/* The application requests and releases the thumbnail pad in one thread
 * while another takes the element between READY and PAUSED: every call
 * returns, and the element ends as it began. */
GST_START_TEST (test_pad_churn_across_states)
{
  constexpr guint kRounds = 1000;
  register_element ();
  Requester r;
  r.element = gst_element_factory_make ("exifmux", nullptr);
  fail_unless (r.element != nullptr);
  GThread *requester = g_thread_new ("request", request_and_release, &r);
  for (guint i = 0; i < kRounds; i++) {
    fail_unless_equals_int (gst_element_set_state (r.element, GST_STATE_PAUSED),
        GST_STATE_CHANGE_SUCCESS);
    fail_unless_equals_int (gst_element_set_state (r.element, GST_STATE_READY),
        GST_STATE_CHANGE_SUCCESS);
  }
  r.stop = true;
  g_thread_join (requester);
  fail_unless_equals_int (r.element->numsinkpads, 1);
  gst_element_set_state (r.element, GST_STATE_NULL);
  gst_object_unref (r.element);
}
GST_END_TEST;

namespace {

/* Two of these take turns at the one pad, each from a thread of its own. */
struct Taker {
  GstElement *element;
  std::atomic<guint> *cycles;  /* of both */
  guint min_cycles;
  std::atomic<guint> refused { 0 };
  GstFlowReturn refusal = GST_FLOW_OK;
};

/* Requests the pad until it gets it, feeds it one thumbnail and releases
 * it. Failures are counted, not asserted: a check failing outside the
 * test's thread would run the rest of the suite there. */
gpointer
take_turns (gpointer data)
{
  auto *t = static_cast<Taker *> (data);
  GstCaps *caps = gst_caps_new_empty_simple ("image/jpeg");
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  /* By template: by name, GStreamer warns of the name the other one holds. */
  GstPadTemplate *templ = gst_element_get_pad_template (t->element, "thumbnail");
  while (*t->cycles < t->min_cycles) {
    GstPad *pad = gst_element_request_pad (t->element, templ, nullptr, nullptr);
    if (!pad) {
      g_thread_yield ();
      continue;
    }
    GstPad *feed = gst_pad_new ("feed", GST_PAD_SRC);
    gst_pad_set_active (feed, TRUE);
    gst_pad_link (feed, pad);
    gst_pad_push_event (feed, gst_event_new_stream_start ("turns"));
    gst_pad_push_event (feed, gst_event_new_caps (caps));
    gst_pad_push_event (feed, gst_event_new_segment (&segment));
    const GstFlowReturn ret = gst_pad_push (feed, thumbnail (1, at (1)));
    if (ret != GST_FLOW_OK) {
      t->refusal = ret;
      t->refused++;
    }
    gst_element_release_request_pad (t->element, pad);
    gst_object_unref (pad);
    gst_pad_set_active (feed, FALSE);
    gst_object_unref (feed);
    (*t->cycles)++;
  }
  gst_caps_unref (caps);
  return nullptr;
}

}  // namespace

/* Two threads request and release the pad in turn, the one's request
 * landing while the other's release is under way: the pad that a request
 * gave takes its thumbnails, the other's release does not close it. */
GST_START_TEST (test_request_during_release)
{
  constexpr guint kCycles = 2000;
  GstHarness *h = new_harness ();
  std::atomic<guint> cycles { 0 };
  Taker takers[2];
  GThread *threads[2];
  for (guint i = 0; i < 2; i++) {
    takers[i].element = h->element;
    takers[i].cycles = &cycles;
    takers[i].min_cycles = kCycles;
    threads[i] = g_thread_new ("turns", take_turns, &takers[i]);
  }
  for (GThread *thread : threads)
    g_thread_join (thread);
  for (const Taker &t : takers)
    fail_unless (t.refused == 0, "%u of %u thumbnails refused with %s",
        (guint) t.refused, (guint) cycles, gst_flow_get_name (t.refusal));
  fail_unless_equals_int (h->element->numsinkpads, 1);
  gst_harness_teardown (h);
}
GST_END_TEST;

namespace {

struct Releaser {
  GstElement *element;
  std::atomic<bool> stop { false };
  std::atomic<guint> cycles { 0 };
};

/* Requests the pad, keeps no reference of its own and releases it by the
 * element's pointer, as a caller that walks the element's pads may. */
gpointer
release_borrowed (gpointer data)
{
  auto *r = static_cast<Releaser *> (data);
  while (!r->stop) {
    GstPad *pad = gst_element_request_pad_simple (r->element, "thumbnail");
    fail_unless (pad != nullptr);
    gst_object_unref (pad);
    gst_element_release_request_pad (r->element, pad);
    r->cycles++;
  }
  return nullptr;
}

}  // namespace

/* Frames stream while another thread requests and releases the pad, the
 * element holding its only reference: the frame's look at the pad never
 * meets a pad that its release let go. Run by the sanitizer jobs, which
 * see such a use. */
GST_START_TEST (test_release_during_streaming)
{
  constexpr guint kMinFrames = 200, kMinCycles = 2000;
  GstHarness *h = new_harness ();
  g_object_set (h->element, "thumbnail-timeout", (guint64) 0, NULL);
  Releaser r;
  r.element = h->element;
  GThread *releaser = g_thread_new ("release", release_borrowed, &r);
  for (guint i = 0; i < kMinFrames || r.cycles < kMinCycles; i++) {
    fail_unless_equals_int (gst_harness_push (h, frame (at (i))), GST_FLOW_OK);
    gst_buffer_unref (gst_harness_pull (h));
  }
  r.stop = true;
  g_thread_join (releaser);
  fail_unless_equals_int (h->element->numsinkpads, 1);
  gst_harness_teardown (h);
}
GST_END_TEST;

namespace {

struct Recorded {
  GMutex lock;
  std::map<GstClockTime, Bytes> thumbnails;
  std::vector<Bytes> frames;
  std::vector<GstClockTime> frame_pts;
};

GstPadProbeReturn
record_thumbnail (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *r = static_cast<Recorded *> (data);
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
  g_mutex_lock (&r->lock);
  r->thumbnails[GST_BUFFER_PTS (b)] = buffer_bytes (b);
  g_mutex_unlock (&r->lock);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn
record_frame (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *r = static_cast<Recorded *> (data);
  GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
  g_mutex_lock (&r->lock);
  r->frames.push_back (buffer_bytes (b));
  r->frame_pts.push_back (GST_BUFFER_PTS (b));
  g_mutex_unlock (&r->lock);
  return GST_PAD_PROBE_OK;
}

}  // namespace

/* The camera's pipeline: one raw stream, a tee, the frame's encoder and a
 * small one for the thumbnail, in a bin of its own (linked through a ghost
 * pad). Every frame carries exactly the thumbnail that the small encoder
 * made from the same raw frame, and it decodes to the branch's size. */
GST_START_TEST (test_tee_pipeline)
{
  register_element ();
  constexpr int kFrames = 12;
  g_autofree gchar *description = g_strdup_printf (
      "videotestsrc num-buffers=%d pattern=ball "
      "! video/x-raw,width=320,height=240,framerate=30/1 ! tee name=t "
      "t. ! queue ! jpegenc ! exifmux name=m thumbnail-timeout=%" G_GUINT64_FORMAT
      " ! fakesink name=out "
      "t. ! queue ! bin.( videoscale ! video/x-raw,width=80,height=60 "
      "! jpegenc name=small quality=75 ) ! m.thumbnail",
      kFrames, (guint64) (20 * GST_SECOND));
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (description, &error);
  fail_unless (pipeline != nullptr, "%s", error ? error->message : "");

  Recorded r;
  g_mutex_init (&r.lock);
  GstElement *small = gst_bin_get_by_name (GST_BIN (pipeline), "small");
  GstElement *out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstPad *small_src = gst_element_get_static_pad (small, "src");
  GstPad *out_sink = gst_element_get_static_pad (out, "sink");
  gst_pad_add_probe (small_src, GST_PAD_PROBE_TYPE_BUFFER, record_thumbnail, &r, nullptr);
  gst_pad_add_probe (out_sink, GST_PAD_PROBE_TYPE_BUFFER, record_frame, &r, nullptr);

  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      != GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 120 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless (msg != nullptr && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS,
      "pipeline did not reach EOS");
  gst_message_unref (msg);
  gst_element_set_state (pipeline, GST_STATE_NULL);

  fail_unless_equals_int (r.frames.size (), kFrames);
  for (gsize i = 0; i < r.frames.size (); i++) {
    const Bytes carried = carried_thumbnail (r.frames[i]);
    fail_unless (r.thumbnails.count (r.frame_pts[i]), "frame %zu: no thumbnail made", i);
    fail_unless (carried == r.thumbnails[r.frame_pts[i]],
        "frame %zu carries another thumbnail (%zu bytes)", i, carried.size ());
    if (i == 0) {
      const auto [width, height] = test::decoded_size (carried);
      fail_unless_equals_int (width, 80);
      fail_unless_equals_int (height, 60);
    }
  }
  /* The ball moves: the thumbnails differ, so a mix-up would show. */
  fail_unless (r.thumbnails.begin ()->second != r.thumbnails.rbegin ()->second);

  gst_object_unref (bus);
  gst_object_unref (small_src);
  gst_object_unref (out_sink);
  gst_object_unref (small);
  gst_object_unref (out);
  gst_object_unref (pipeline);
  g_mutex_clear (&r.lock);
}
GST_END_TEST;

namespace {

/* Frames counted at the sink; the test thread waits for the count. */
struct SinkCount {
  GMutex lock;
  GCond changed;
  guint frames = 0;
  guint without = 0;  /* of them, frames that carry no thumbnail */
};

GstPadProbeReturn
count_frame (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *c = static_cast<SinkCount *> (data);
  const bool none = carried_thumbnail (buffer_bytes (GST_PAD_PROBE_INFO_BUFFER (info))).empty ();
  g_mutex_lock (&c->lock);
  c->frames++;
  c->without += none;
  g_cond_broadcast (&c->changed);
  g_mutex_unlock (&c->lock);
  return GST_PAD_PROBE_OK;
}

}  // namespace

/* The user guide's tee layout with a syncing sink and a source that is
 * not live, paused for a while in the middle and played again: the sink
 * holds the frames while paused, the thumbnail branch runs on until the
 * element holds it back, and when playing again every frame still
 * carries its thumbnail. */
GST_START_TEST (test_pause_and_resume)
{
  register_element ();
  constexpr guint kFrames = 30, kPauseAt = 10;
  constexpr gulong kPausedUs = 2 * G_USEC_PER_SEC;
  g_autofree gchar *description = g_strdup_printf (
      "videotestsrc num-buffers=%u pattern=ball "
      "! video/x-raw,width=160,height=120,framerate=30/1 ! tee name=t "
      "t. ! queue ! jpegenc ! exifmux name=m thumbnail-timeout=%" G_GUINT64_FORMAT
      " ! fakesink name=out sync=true "
      "t. ! queue ! videoscale ! video/x-raw,width=80,height=60 ! jpegenc ! m.thumbnail",
      kFrames, (guint64) GST_SECOND);
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (description, &error);
  fail_unless (pipeline != nullptr, "%s", error ? error->message : "");
  SinkCount count;
  g_mutex_init (&count.lock);
  g_cond_init (&count.changed);
  GstElement *out = gst_bin_get_by_name (GST_BIN (pipeline), "out");
  GstPad *out_sink = gst_element_get_static_pad (out, "sink");
  gst_pad_add_probe (out_sink, GST_PAD_PROBE_TYPE_BUFFER, count_frame, &count, nullptr);

  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      != GST_STATE_CHANGE_FAILURE);
  g_mutex_lock (&count.lock);
  while (count.frames < kPauseAt)
    g_cond_wait (&count.changed, &count.lock);
  g_mutex_unlock (&count.lock);
  fail_unless (gst_element_set_state (pipeline, GST_STATE_PAUSED)
      != GST_STATE_CHANGE_FAILURE);
  g_usleep (kPausedUs);
  fail_unless (gst_element_set_state (pipeline, GST_STATE_PLAYING)
      != GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 120 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless (msg != nullptr && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS,
      "pipeline did not reach EOS");
  gst_message_unref (msg);
  gst_element_set_state (pipeline, GST_STATE_NULL);

  fail_unless_equals_int (count.frames, kFrames);
  fail_unless (count.without == 0, "%u of %u frames without a thumbnail after a %lu s pause",
      count.without, count.frames, kPausedUs / G_USEC_PER_SEC);
  gst_object_unref (bus);
  gst_object_unref (out_sink);
  gst_object_unref (out);
  gst_object_unref (pipeline);
  g_cond_clear (&count.changed);
  g_mutex_clear (&count.lock);
}
GST_END_TEST;

static Suite *
thumbnail_suite ()
{
  Suite *s = suite_create ("exifmux thumbnail");
  TCase *ifd = tcase_create ("ifd1");
  tcase_add_test (ifd, test_ifd1);
  tcase_add_test (ifd, test_oversize_thumbnail);
  tcase_add_test (ifd, test_thumbnail_at_the_limit);
  tcase_add_test (ifd, test_fresh_thumbnail_wins_over_carried);
  suite_add_tcase (s, ifd);

  TCase *pad = tcase_create ("pad");
  tcase_add_test (pad, test_matching);
  tcase_add_test (pad, test_late_thumbnail);
  tcase_add_test (pad, test_position_flag_during_wait);
  tcase_add_test (pad, test_missing_thumbnails);
  tcase_add_test (pad, test_caps);
  tcase_add_test (pad, test_one_pad);
  tcase_add_test (pad, test_latency);
  tcase_add_test (pad, test_latency_sum);
  tcase_add_test (pad, test_thumbnail_queries);
  tcase_add_test (pad, test_segments);
  tcase_add_test (pad, test_gap);
  suite_add_tcase (s, pad);

  TCase *waits = tcase_create ("waits");
  tcase_add_test (waits, test_frame_wait_ends);
  tcase_add_test (waits, test_room_wait_ends);
  tcase_add_test (waits, test_room_made);
  tcase_add_test (waits, test_seek);
  tcase_add_test (waits, test_main_pad_flushed_alone);
  tcase_add_test (waits, test_restart);
  tcase_add_test (waits, test_stalled_branch);
  tcase_add_test (waits, test_late_branch_keeps_waiting);
  tcase_add_test (waits, test_stalled_branch_costs_no_waits);
  tcase_add_test (waits, test_churn);
  tcase_add_test (waits, test_pad_churn_across_states);
  tcase_add_test (waits, test_request_during_release);
  tcase_add_test (waits, test_release_during_streaming);
  suite_add_tcase (s, waits);

  TCase *pipeline = tcase_create ("pipeline");
  tcase_add_test (pipeline, test_tee_pipeline);
  tcase_add_test (pipeline, test_pause_and_resume);
  suite_add_tcase (s, pipeline);
  return s;
}

GST_CHECK_MAIN (thumbnail);
