/* Many things at once, as on a busy camera: elements streaming on the
 * three channels in threads of their own, while other threads create and
 * drop elements, flip the properties, set and read tags by the element's
 * contract (object lock around the tag setter calls) and take the device
 * away. Every
 * frame must come out well-formed, and no descriptor may be left open.
 * Meant for the sanitizer builds too: the work is bounded by counts, not
 * by time, so a slow build only takes longer. */
#include "test_util.h"

#include "datacache_standin.h"
#include "exif_sensor_data.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

using namespace test;

namespace {

constexpr guint kStreamers = 6;        /* two per channel */
constexpr guint kFrames = 1000;        /* per streamer */
constexpr guint kChurn = 600;           /* elements made and dropped per thread */
constexpr guint kTagOps = 3000;        /* per tagging thread */
constexpr guint kFlips = 3000;         /* per property thread */
constexpr guint kModels = 4;

/* Failures found in worker threads, reported from the test's own thread:
 * check's assertions are not for other threads. */
class Failures {
public:
  void add (const std::string &what)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (count_++ < 10)
      text_ += what + "; ";
  }
  guint count () const { return count_; }
  const std::string &text () const { return text_; }

private:
  std::mutex mutex_;
  std::atomic<guint> count_ { 0 };
  std::string text_;
};

std::string
model_name (guint i)
{
  return "model-" + std::to_string (i);
}

/* The frame must be `in` with one APP1 segment after its 20-byte head,
 * whose EXIF libexif reads, with a model that some thread set. */
void
check_frame (const Bytes &in, GstBuffer *out, Failures &failures)
{
  const Bytes got = buffer_bytes (out);
  if (got.size () < in.size () + 4 || got[20] != 0xFF || got[21] != 0xE1) {
    failures.add ("no APP1 segment after the head");
    return;
  }
  const gsize length = (gsize) got[22] << 8 | got[23];
  if (got.size () != in.size () + 2 + length
      || !std::equal (in.begin (), in.begin () + 20, got.begin ())
      || !std::equal (in.begin () + 20, in.end (), got.begin () + 22 + length)) {
    failures.add ("frame is not its input with one segment");
    return;
  }
  ExifPtr exif (exif_data_new_from_data (got.data () + 24, (unsigned) length - 2));
  if (!exif || !exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_EXIF_VERSION)) {
    failures.add ("EXIF does not read back");
    return;
  }
  if (ExifEntry *model = exif_content_get_entry (exif->ifd[EXIF_IFD_0], EXIF_TAG_MODEL)) {
    const std::string value ((const char *) model->data,
        strnlen ((const char *) model->data, model->size));
    bool known = false;
    for (guint i = 0; i < kModels; i++)
      known = known || value == model_name (i);
    if (!known || model->size != value.size () + 1)
      failures.add ("torn model '" + value + "'");
  }
  const int exposure[] = { EXIF_TAG_ISO_SPEED_RATINGS, EXIF_TAG_EXPOSURE_TIME,
    EXIF_TAG_FNUMBER };
  int present = 0;
  for (int tag : exposure)
    present += exif_content_get_entry (exif->ifd[EXIF_IFD_EXIF], (ExifTag) tag) != nullptr;
  if (present != 0 && present != 3)
    failures.add ("exposure entries incomplete");
}

void
set_tags (GstElement *element, guint i)
{
  GstTagSetter *setter = GST_TAG_SETTER (element);
  GST_OBJECT_LOCK (element);
  if (i % 7 == 0) {
    gst_tag_setter_reset_tags (setter);
  } else {
    const std::string model = model_name (i % kModels);
    gst_tag_setter_add_tags (setter, GST_TAG_MERGE_REPLACE,
        GST_TAG_DEVICE_MODEL, model.c_str (),
        GST_TAG_GEO_LOCATION_LATITUDE, (i % 180) - 90.0,
        GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, (gdouble) (i % 360), NULL);
  }
  GST_OBJECT_UNLOCK (element);
}

/* One streaming element: its own thread pushes and pulls, and now and then
 * sends a tag event the way upstream does. */
void
stream (GstHarness *h, guint index, Failures &failures)
{
  const Bytes in = jpeg_bytes (400);
  for (guint i = 0; i < kFrames; i++) {
    if (i % 25 == 0) {
      const std::string model = model_name ((index + i) % kModels);
      gst_harness_push_event (h, gst_event_new_tag (gst_tag_list_new (
          GST_TAG_DEVICE_MODEL, model.c_str (), NULL)));
      while (GstEvent *event = gst_harness_try_pull_event (h))
        gst_event_unref (event);
    }
    GstBuffer *buffer = buffer_from (in, i % 3 ? std::vector<gsize> { 7 } : std::vector<gsize> {});
    GST_BUFFER_PTS (buffer) = (index * 1000 + i / 2) * 40 * GST_MSECOND;
    const GstFlowReturn ret = gst_harness_push (h, buffer);
    if (ret != GST_FLOW_OK) {
      failures.add (std::string ("push: ") + gst_flow_get_name (ret));
      return;
    }
    GstBuffer *out = gst_harness_pull (h);
    if (!out) {
      failures.add ("no frame out");
      return;
    }
    check_frame (in, out, failures);
    gst_buffer_unref (out);
  }
}

GST_START_TEST (test_stress)
{
  register_element ();
  Failures failures;

  /* Harnesses are made here; each streams in a thread of its own. */
  GstHarness *streamers[kStreamers];
  for (guint i = 0; i < kStreamers; i++) {
    streamers[i] = new_harness ();
    g_object_set (streamers[i]->element, "channel", i % 3, NULL);
    /* Tag events that replace values free the old strings. */
    if (i % 2)
      gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (streamers[i]->element),
          GST_TAG_MERGE_REPLACE);
  }

  std::vector<std::thread> threads;
  for (guint i = 0; i < kStreamers; i++)
    threads.emplace_back (stream, streamers[i], i, std::ref (failures));

  /* Tags by the contract, on every streaming element. */
  for (guint t = 0; t < 2; t++)
    threads.emplace_back ([&, t] {
      for (guint i = 0; i < kTagOps; i++)
        set_tags (streamers[(i + t) % kStreamers]->element, i + t);
    });

  /* An element that gets nothing but tag events, which replace its model
   * again and again... */
  GstHarness *tagged = new_harness ();
  gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (tagged->element), GST_TAG_MERGE_REPLACE);
  threads.emplace_back ([&] {
    for (guint i = 0; i < kTagOps; i++) {
      const std::string model = model_name (i % kModels);
      gst_harness_push_event (tagged, gst_event_new_tag (gst_tag_list_new (
          GST_TAG_DEVICE_MODEL, model.c_str (), GST_TAG_APPLICATION_NAME, model.c_str (),
          NULL)));
      while (GstEvent *event = gst_harness_try_pull_event (tagged))
        gst_event_unref (event);
    }
  });

  /* ...and an application reading the tags of it and of the streaming
   * elements by the same contract, while the events are merged. */
  threads.emplace_back ([&] {
    for (guint i = 0; i < 4 * kTagOps; i++) {
      GstElement *e = i % 2 ? tagged->element : streamers[i / 2 % kStreamers]->element;
      std::string model;
      GST_OBJECT_LOCK (e);
      const GstTagList *list = gst_tag_setter_get_tag_list (GST_TAG_SETTER (e));
      const gchar *value = nullptr;
      if (list && gst_tag_list_peek_string_index (list, GST_TAG_DEVICE_MODEL, 0, &value))
        model = value;
      GST_OBJECT_UNLOCK (e);
      bool known = model.empty ();
      for (guint m = 0; m < kModels; m++)
        known = known || model == model_name (m);
      if (!known)
        failures.add ("application read a torn model '" + model + "'");
    }
  });

  /* Properties flipped while the elements stream; extra entries set,
   * changed and cleared under frames that read them. */
  GstStructure *extras[] = {
    gst_structure_from_string ("e,LensModel=A,FocalLength=(double)4.0", nullptr),
    gst_structure_from_string ("e,LensModel=B,Bogus=(int)1", nullptr), nullptr,
  };
  threads.emplace_back ([&] {
    for (guint i = 0; i < kFlips; i++) {
      GstElement *e = streamers[i % kStreamers]->element;
      g_object_set (e, "channel", (i / kStreamers) % 3,
          "geolocation-valid-pos", (gboolean) (i % 2),
          "geolocation-valid-heading", (gboolean) (i % 3 == 0),
          "extra-entries", extras[i % 3], "image-unique-id", (gboolean) (i % 4 < 2), NULL);
    }
  });

  /* Elements created and dropped, some of them streaming a frame. */
  for (guint t = 0; t < 3; t++)
    threads.emplace_back ([&, t] {
      const Bytes in = jpeg_bytes (100);
      for (guint i = 0; i < kChurn; i++) {
        if (i % 4 == 0) {
          GstHarness *h = new_harness ();
          g_object_set (h->element, "channel", t, NULL);
          set_tags (h->element, i);
          GstBuffer *buffer = buffer_from (in);
          GST_BUFFER_PTS (buffer) = i * GST_MSECOND;
          if (gst_harness_push (h, buffer) == GST_FLOW_OK) {
            GstBuffer *out = gst_harness_pull (h);
            check_frame (in, out, failures);
            gst_buffer_unref (out);
          } else {
            failures.add ("churn push failed");
          }
          gst_harness_teardown (h);
        } else {
          GstElement *e = gst_element_factory_make ("exifmux", nullptr);
          g_object_set (e, "channel", t, NULL);
          gst_object_unref (e);
        }
      }
    });

  /* Other users of the channels, beside the elements. */
  threads.emplace_back ([&] {
    for (guint i = 0; i < kChurn; i++) {
      const guint channel = i % 2 ? 0 : 2;
      if (exif_sensor_data_init (channel))
        exif_sensor_data_destroy (channel);
    }
  });

  /* The driver misbehaving meanwhile. */
  threads.emplace_back ([&] {
    for (guint i = 0; i < 400; i++) {
      datacache_standin_fail_queries (i % 5 == 0 ? 2 : 0, EIO);
      if (i % 8 == 3)
        datacache_standin_remove_device (i % 16 == 3 ? 0 : 1);
      if (i % 8 == 6)
        datacache_standin_restore_device (-1);
      std::this_thread::yield ();
    }
    datacache_standin_clear_faults ();
  });

  for (std::thread &t : threads)
    t.join ();
  for (GstHarness *h : streamers)
    gst_harness_teardown (h);
  gst_harness_teardown (tagged);
  for (GstStructure *s : extras)
    if (s)
      gst_structure_free (s);

  fail_unless (failures.count () == 0, "%u failures: %s", failures.count (),
      failures.text ().c_str ());
  fail_unless_equals_int (datacache_standin_open_descriptors (-1), 0);
}
GST_END_TEST;

}  // namespace

static Suite *
stress_suite (void)
{
  Suite *s = suite_create ("exifmux-stress");
  TCase *tc = tcase_create ("stress");
  /* Generous for valgrind, which runs one thread at a time. */
  tcase_set_timeout (tc, 600);
  tcase_add_test (tc, test_stress);
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (stress);
