/* The element shell: factory, pads, properties, custom tags, tag events. */
#include "test_util.h"

#include <gst/gst.h>

#include <cstring>

using namespace test;

namespace {

// Registration comes first because the factory lookup by name finds nothing until the element type
// is known. Calling this again in the same process must stay harmless: test_factory registers once
// itself and then again through here. The reference returned is still floating, and a test that
// adds the element to no bin ends it with one gst_object_unref.
GstElement *
new_element ()
{
  register_element ();
  GstElement *e = gst_element_factory_make ("exifmux", nullptr);
  fail_unless (e != nullptr);
  return e;
}

// user_data points to an int owned by the test, so the test can demand an exact number of matching
// messages rather than just tolerate them.
gboolean
count_message (const gchar *, GLogLevelFlags, const gchar *, gpointer user_data)
{
  (*static_cast<int *> (user_data))++;
  return TRUE;  /* expected: not a failure */
}

// Takes events off the harness queue until one of the wanted type turns up, and drops the ones
// before it, so a second call cannot find those again. The caller owns the event returned; an
// empty queue gives nullptr, which the callers' pointer comparison then reports as a failure.
GstEvent *
pull_event_of_type (GstHarness *h, GstEventType type)
{
  while (GstEvent *event = gst_harness_try_pull_event (h)) {
    if (GST_EVENT_TYPE (event) == type)
      return event;
    gst_event_unref (event);
  }
  return nullptr;
}

GstBuffer *
jpeg_buffer ()
{
  return buffer_from (jpeg_bytes ());
}

// Pushes one frame through the element and gives back the raw Model bytes from its EXIF. Whatever
// is to show up must be set before the call, since the entry is read from the frame pushed here.
Bytes
model_of_next_frame (GstHarness *h)
{
  ExifPtr exif = push_and_parse (h, jpeg_buffer ());
  return entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL).data;
}

}  // namespace

GST_START_TEST (test_factory)
{
  register_element ();
  GstElementFactory *factory = gst_element_factory_find ("exifmux");
  fail_unless (factory != nullptr);
  // Rank none keeps autoplugging elements from picking the muxer by themselves; a pipeline has to
  // name it.
  fail_unless_equals_int (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (factory)),
      GST_RANK_NONE);
  fail_unless_equals_string (gst_element_factory_get_metadata (factory,
          GST_ELEMENT_METADATA_LONGNAME), "Exif Mux");
  fail_unless_equals_string (gst_element_factory_get_metadata (factory,
          GST_ELEMENT_METADATA_KLASS), "Video/Formatter");
  fail_unless_equals_string (gst_element_factory_get_metadata (factory,
          GST_ELEMENT_METADATA_DESCRIPTION), "Adds exif data to JPEG image");

  /* In the order they were added: source first, then the sinks. */
  const struct {
    const char *name;
    GstPadDirection direction;
    GstPadPresence presence;
  } kTemplates[] = {
    { "src", GST_PAD_SRC, GST_PAD_ALWAYS },
    { "sink", GST_PAD_SINK, GST_PAD_ALWAYS },
    { "thumbnail", GST_PAD_SINK, GST_PAD_REQUEST },
  };
  // The list belongs to the factory and is not freed here. The cast below only drops const for
  // g_list_length.
  const GList *templates = gst_element_factory_get_static_pad_templates (factory);
  // The loop below steps through the list without checking for its end, so the lengths must agree
  // first.
  fail_unless_equals_int (g_list_length ((GList *) templates), G_N_ELEMENTS (kTemplates));
  const GList *l = templates;
  for (const auto &expected : kTemplates) {
    auto *t = static_cast<GstStaticPadTemplate *> (l->data);
    fail_unless_equals_string (t->name_template, expected.name);
    fail_unless_equals_int (t->direction, expected.direction);
    fail_unless_equals_int (t->presence, expected.presence);
    fail_unless_equals_string (t->static_caps.string, "image/jpeg");
    l = l->next;
  }
  gst_object_unref (factory);

  GstElement *e = new_element ();
  fail_unless (GST_IS_TAG_SETTER (e));
  // Two pads, not three: the thumbnail pad is a request pad and does not exist until somebody asks
  // for it.
  fail_unless_equals_int (e->numpads, 2);
  /* The sink pad is added first. */
  auto *sink = GST_PAD (e->pads->data);
  auto *src = GST_PAD (e->pads->next->data);
  fail_unless_equals_string (GST_PAD_NAME (sink), "sink");
  fail_unless_equals_string (GST_PAD_NAME (src), "src");
  // With the proxy flag a caps query on one pad is answered from what the other side of the
  // element accepts, not from the template alone.
  fail_unless (GST_PAD_IS_PROXY_CAPS (sink) && GST_PAD_IS_PROXY_CAPS (src));
  gst_object_unref (e);
}
GST_END_TEST;

GST_START_TEST (test_custom_tags)
{
  // Making one element and dropping it is enough to have the tags registered. Registration is
  // global to the process, so the tags are still there once the element is gone.
  gst_object_unref (new_element ());
  struct Case {
    const gchar *name;
    GType type;
    const gchar *nick;
    const gchar *blurb;
  };
  const Case cases[] = {
    { "exif-mux-serial", G_TYPE_STRING, "Serial",
      "Serial number of the device used to create the media" },
    { "exif-mux-exposure-mode", G_TYPE_UINT, "NORVEX capturing exposure mode",
      "The exposure mode used when capturing an image" },
  };
  for (const Case &c : cases) {
    fail_unless (gst_tag_exists (c.name), "%s", c.name);
    fail_unless_equals_int (gst_tag_get_type (c.name), c.type);
    fail_unless_equals_string (gst_tag_get_nick (c.name), c.nick);
    fail_unless_equals_string (gst_tag_get_description (c.name), c.blurb);
    fail_unless_equals_int (gst_tag_get_flag (c.name), GST_TAG_FLAG_META);
    // A fixed tag has no merge function, so a tag list holds a single value for it.
    fail_unless (gst_tag_is_fixed (c.name));
  }
}
GST_END_TEST;

GST_START_TEST (test_properties)
{
  GstElement *e = new_element ();
  // The variables start out different from the expected defaults (0 against 1, TRUE against
  // FALSE), so a property that g_object_get leaves unwritten fails the checks.
  guint channel = 0;
  gboolean pos = TRUE, heading = TRUE;
  g_object_get (e, "channel", &channel, "geolocation-valid-pos", &pos,
      "geolocation-valid-heading", &heading, NULL);
  fail_unless_equals_int (channel, 1);
  fail_if (pos);
  fail_if (heading);

  // Zero and the largest guint show that neither end of the range is clamped. The comparison is
  // made in 64 bits so that 4294967295 is not taken for a negative int.
  for (guint value : { 2u, 0u, G_MAXUINT }) {
    g_object_set (e, "channel", value, NULL);
    g_object_get (e, "channel", &channel, NULL);
    fail_unless_equals_uint64 (channel, value);
  }
  // Only the position flag is set; the heading must stay FALSE, which would catch the two sharing
  // one field or one property id.
  g_object_set (e, "geolocation-valid-pos", TRUE, NULL);
  g_object_get (e, "geolocation-valid-pos", &pos, "geolocation-valid-heading", &heading, NULL);
  fail_unless (pos);
  fail_if (heading);
  /* Each boolean reads back as set, on its own. */
  for (const gchar *name : { "geolocation-valid-pos", "geolocation-valid-heading",
           "capture-time-from-clock" }) {
    for (gboolean value : { (gboolean) TRUE, (gboolean) FALSE }) {
      // Starts as the opposite of the value set, so a getter that writes nothing cannot pass.
      gboolean got = !value;
      g_object_set (e, name, value, NULL);
      g_object_get (e, name, &got, NULL);
      fail_unless_equals_int (got, value);
    }
  }
  /* The defaults the element documents are the ones it introspects as. */
  GObjectClass *klass = G_OBJECT_GET_CLASS (e);
  // The default in the GParamSpec and the value a new instance starts with are set in separate
  // places, so both are checked: the instance above, the declaration here.
  fail_unless_equals_int (G_PARAM_SPEC_UINT (g_object_class_find_property (klass,
      "channel"))->default_value, 1);
  for (const gchar *name : { "geolocation-valid-pos", "geolocation-valid-heading",
           "capture-time-from-clock" })
    fail_if (G_PARAM_SPEC_BOOLEAN (g_object_class_find_property (klass, name))->default_value,
        "%s", name);

  /* The three published properties keep their words and flag words
   * exactly; the element's own say what they are for and that they may
   * change while playing. */
  const GParamFlags kOwn = (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_NAME
      | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB | GST_PARAM_MUTABLE_PLAYING);
  const struct {
    const gchar *name;
    const gchar *nick;
    const gchar *blurb;  /* exactly, or nullptr: the words below */
    // Used only where blurb is nullptr: a fragment that must occur somewhere in the text, leaving
    // the rest of the wording free to change.
    const gchar *words;
    guint flags;
  } kProperties[] = {
    { "channel", "channel", "Video channel to stream from", nullptr, 227 },
    { "geolocation-valid-pos", "Geolocation valid position", "Geolocation valid position",
      nullptr, 3 },
    { "geolocation-valid-heading", "Geolocation valid heading", "Geolocation valid heading",
      nullptr, 3 },
    { "capture-time-from-clock", "Capture time from clock", nullptr, "clock", kOwn },
    { "thumbnail-timeout", "Thumbnail timeout", nullptr, "thumbnail", kOwn },
    { "extra-entries", "Extra entries", nullptr, "libexif's tag names", kOwn },
    { "image-unique-id", "Image unique ID", nullptr, "ImageUniqueID", kOwn },
  };
  for (const auto &p : kProperties) {
    GParamSpec *pspec = g_object_class_find_property (klass, p.name);
    // The whole flag word is compared, so an extra flag fails the test just as a missing one does.
    fail_unless_equals_int (pspec->flags, p.flags);
    fail_unless_equals_string (g_param_spec_get_nick (pspec), p.nick);
    const gchar *blurb = g_param_spec_get_blurb (pspec);
    if (p.blurb) {
      fail_unless_equals_string (blurb, p.blurb);
    } else {
      fail_unless (strstr (blurb, p.words) != nullptr, "%s: %s", p.name, blurb);
    }
  }
  gst_object_unref (e);
}
GST_END_TEST;

/* An id the class does not know gets GObject's warning with our file and
 * the GParamSpec's own type name, and changes nothing. */
GST_START_TEST (test_invalid_property_id)
{
  GstElement *e = new_element ();
  GObjectClass *klass = G_OBJECT_GET_CLASS (e);
  GParamSpec *pspec = g_object_class_find_property (klass, "channel");
  int warnings = 0;
  // The line number is left open so that edits to the source do not break the match; the file, id,
  // property name and both type names are fixed.
  GRegex *regex = g_regex_new ("^.*src/gstexifmux\\.cpp:[0-9]+: invalid property id 99 "
      "for \"channel\" of type 'GParamUInt' in 'GstExifMux'$", (GRegexCompileFlags) 0,
      (GRegexMatchFlags) 0, nullptr);
  // The filter has to be in place before the calls below, because the check library fails a test
  // on a warning that no filter accepts.
  gst_check_add_log_filter (nullptr, G_LOG_LEVEL_WARNING, regex, count_message,
      &warnings, nullptr);

  GValue value = G_VALUE_INIT;
  g_value_init (&value, G_TYPE_UINT);
  g_value_set_uint (&value, 7);
  // The class functions are called directly: g_object_set looks a property up by name and would
  // pass on its registered id, not 99.
  klass->set_property (G_OBJECT (e), 99, &value, pspec);
  klass->get_property (G_OBJECT (e), 99, &value, pspec);
  // The getter must leave the caller's value alone, so the 7 put in above is still there. The two
  // warnings are one from the setter and one from the getter.
  fail_unless_equals_int (g_value_get_uint (&value), 7);
  fail_unless_equals_int (warnings, 2);
  guint channel;
  g_object_get (e, "channel", &channel, NULL);
  // Still the default of 1: the 7 handed to the setter did not reach the channel.
  fail_unless_equals_int (channel, 1);

  // The filter holds the address of the local counter, so it must be gone before this function
  // returns.
  gst_check_clear_log_filter ();
  g_value_unset (&value);
  gst_object_unref (e);
}
GST_END_TEST;

/* A tag event reaches the next frame's EXIF and goes on downstream; the
 * setter's merge mode decides between old and new values. */
GST_START_TEST (test_tag_events)
{
  // Both cases send "abc" and then "def". KEEP lets the first value stand, giving "abc"; REPLACE
  // lets the later one win, giving "def".
  struct Case {
    GstTagMergeMode mode;
    const char *expected;
  };
  const Case cases[] = {
    { GST_TAG_MERGE_KEEP, "abc" },
    { GST_TAG_MERGE_REPLACE, "def" },
  };
  for (const Case &c : cases) {
    GstHarness *h = new_harness ();
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), c.mode);
    for (const char *model : { "abc", "def" }) {
      GstEvent *event = gst_event_new_tag (gst_tag_list_new (GST_TAG_DEVICE_MODEL, model, NULL));
      // Pushing gives away one reference, and the extra one keeps the event alive here. Its
      // address therefore cannot be reused, and the pointer comparison below proves that the very
      // same event came out, not a copy.
      fail_unless (gst_harness_push_event (h, gst_event_ref (event)));
      GstEvent *downstream = pull_event_of_type (h, GST_EVENT_TAG);
      fail_unless (downstream == event, "tag event not passed on");
      gst_event_unref (downstream);
      gst_event_unref (event);
    }
    // The frame goes in only after both events, so it shows the merged result and not the state
    // after the first one.
    fail_unless (model_of_next_frame (h) == ascii (c.expected));
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

GST_START_TEST (test_events_pass_through)
{
  GstHarness *h = new_harness ();
  // Empties the queue of the events from the harness's own start-up, so that an older caps or
  // segment event is not pulled in place of the one pushed below.
  while (GstEvent *initial = gst_harness_try_pull_event (h))
    gst_event_unref (initial);
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  g_autoptr (GstCaps) caps = gst_caps_from_string ("image/jpeg, width=(int)8");
  // EOS has to stay last, since a pad refuses further serialized events once it has seen one.
  GstEvent *events[] = {
    gst_event_new_caps (caps),
    gst_event_new_segment (&segment),
    gst_event_new_eos (),
  };
  for (GstEvent *event : events) {
    const GstEventType type = GST_EVENT_TYPE (event);
    fail_unless (gst_harness_push_event (h, gst_event_ref (event)));
    GstEvent *downstream = pull_event_of_type (h, type);
    fail_unless (downstream == event, "%s not passed on", gst_event_type_get_name (type));
    gst_event_unref (downstream);
    gst_event_unref (event);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The push result comes back upstream: an unlinked source pad. */
GST_START_TEST (test_not_linked)
{
  register_element ();
  // A null source pad name leaves the element's output without a peer. The harness makes the
  // element by name, hence the registration before it.
  GstHarness *h = gst_harness_new_with_padnames ("exifmux", "sink", nullptr);
  gst_harness_set_src_caps_str (h, "image/jpeg");
  fail_unless_equals_int (gst_harness_push (h, jpeg_buffer ()), GST_FLOW_NOT_LINKED);
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Each element has its own index and caps: dropping one leaves the other
 * writing tags and dates. */
GST_START_TEST (test_two_elements)
{
  GstHarness *a = new_harness ();
  GstHarness *b = new_harness ();
  gst_tag_setter_add_tags (GST_TAG_SETTER (b->element), GST_TAG_MERGE_REPLACE,
      GST_TAG_DEVICE_MODEL, "b", NULL);
  // The first element goes away while the second is still in use, and only then does the second
  // handle a frame; state shared between them would be lost at this point.
  gst_harness_teardown (a);
  fail_unless (model_of_next_frame (b) == ascii ("b"));
  gst_harness_teardown (b);
}
GST_END_TEST;

static Suite *
element_suite (void)
{
  Suite *s = suite_create ("exifmux-element");
  TCase *tc = tcase_create ("element");
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_factory);
  tcase_add_test (tc, test_custom_tags);
  tcase_add_test (tc, test_properties);
  tcase_add_test (tc, test_invalid_property_id);
  tcase_add_test (tc, test_tag_events);
  tcase_add_test (tc, test_events_pass_through);
  tcase_add_test (tc, test_not_linked);
  tcase_add_test (tc, test_two_elements);
  return s;
}

// The macro builds the name of the function it calls by adding _suite to its argument, so this
// word and element_suite have to change together.
GST_CHECK_MAIN (element);
