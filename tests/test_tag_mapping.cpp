/* Which source wins where two give the same entry, the geolocation gates,
 * tags of the wrong type and the size limit, through the element in a
 * harness. The data-cache stand-in is linked in; each test runs in a child
 * of its own (CK_FORK). */
#include "test_util.h"

#include "app1_segment.h"
#include "datacache_standin.h"
#include "exif_frame.h"
#include "frame_shortcut.h"
#include "jpeg_head.h"

#include <gst/tag/tag.h>
#include <libexif/exif-utils.h>

#include <cmath>
#include <string>

using namespace test;

namespace {

constexpr gsize kBlockLimit = 65533;

GstTagList *
tags_from (const char *text)
{
  const std::string s = std::string ("taglist, ") + text;
  GstTagList *list = gst_tag_list_new_from_string (s.c_str ());
  fail_unless (list != nullptr, "does not parse: %s", text);
  return list;
}

/* Tags as taginject sends them: one tag event, merged by the element. */
void
send_tags (GstHarness *h, const char *text)
{
  fail_unless (gst_harness_push_event (h, gst_event_new_tag (tags_from (text))));
}

/* Tags that an application merges into the element itself. GStreamer
 * takes a list of values whatever their types, and these never pass the
 * element's cleaning of tag events. */
void
merge_tags (GstHarness *h, const char *text)
{
  g_autoptr (GstTagList) list = tags_from (text);
  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_merge_tags (GST_TAG_SETTER (h->element), list, GST_TAG_MERGE_APPEND);
  GST_OBJECT_UNLOCK (h->element);
}

GstBuffer *
frame (GstClockTime pts = GST_CLOCK_TIME_NONE, guint64 utc_ns = 0)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = pts;
  if (utc_ns) {
    g_autoptr (GstCaps) utc = gst_caps_new_empty_simple ("timestamp/x-utc");
    gst_buffer_add_reference_timestamp_meta (buffer, utc, utc_ns, GST_CLOCK_TIME_NONE);
  }
  return buffer;
}

std::string
ascii_of (ExifData *exif, ExifIfd ifd, int tag)
{
  const Entry e = entry (exif, ifd, tag);
  if (!e.present || e.data.empty ())
    return "";
  return std::string (e.data.begin (), e.data.end () - 1);
}

}  // namespace

/* The driver's per-frame exposure wins over the capturing tags, which fill
 * in only for a frame that the lookup finds nothing for. The APEX values
 * go with whichever source wrote the exposure, ISOSpeed and the ISO kind
 * with the tag values only. */
GST_START_TEST (test_driver_exposure_wins)
{
  const DatacacheStandinValue row = { 0, 0, { 0, 100, 56, 250 } };
  fail_unless_equals_int (datacache_standin_set_values (&row, 1), 0);
  GstHarness *h = new_harness ();
  send_tags (h, "capturing-shutter-speed=(fraction)1/250, "
      "capturing-focal-ratio=(double)2.8, capturing-iso-speed=(int)400");

  struct Case {
    const char *name;
    GstClockTime pts;
    Bytes exposure, fnumber, iso, sensitivity_type;
    double shutter_speed_value, aperture_value;
    bool iso_speed;
  } cases[] = {
    { "driver answers", 2 * GST_SECOND, rationals ({ { 250, 1000000 } }),
      rationals ({ { 56, 10 } }), le16 (100), le16 (0), -log2 (250e-6), 2 * log2 (5.6),
      false },
    { "no PTS, no lookup", GST_CLOCK_TIME_NONE, rationals ({ { 1, 250 } }),
      rationals ({ { 14, 5 } }), le16 (400), le16 (3), log2 (250), 2 * log2 (2.8), true },
  };
  for (const Case &c : cases) {
    ExifPtr exif = push_and_parse (h, frame (c.pts));
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME).data == c.exposure,
        "%s: ExposureTime", c.name);
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_FNUMBER).data == c.fnumber,
        "%s: FNumber", c.name);
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS).data == c.iso,
        "%s: ISO", c.name);
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_SENSITIVITY_TYPE).data
        == c.sensitivity_type, "%s: SensitivityType", c.name);
    const Entry tv = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_SHUTTER_SPEED_VALUE);
    const Entry av = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_APERTURE_VALUE);
    fail_unless (tv.present && av.present, "%s: APEX values", c.name);
    const ExifSRational t = exif_get_srational (tv.data.data (), EXIF_BYTE_ORDER_INTEL);
    const ExifRational a = exif_get_rational (av.data.data (), EXIF_BYTE_ORDER_INTEL);
    fail_unless (fabs ((double) t.numerator / t.denominator - c.shutter_speed_value) < 1e-6,
        "%s: ShutterSpeedValue", c.name);
    fail_unless (fabs ((double) a.numerator / a.denominator - c.aperture_value) < 1e-6,
        "%s: ApertureValue", c.name);
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED).present == c.iso_speed,
        "%s: ISOSpeed", c.name);
  }
  gst_harness_teardown (h);
}
GST_END_TEST;

/* exif-mux-exposure-mode wins over capturing-exposure-mode, whichever came
 * first; the standard tag fills in when the element's own is absent or
 * unusable (of another type, or several values). */
GST_START_TEST (test_exposure_mode_precedence)
{
  const struct {
    const char *name;
    std::vector<const char *> events;
    int mode;  /* -1: no entry */
    bool merged = false;  /* by the application, not as events */
  } cases[] = {
    { "own only", { "exif-mux-exposure-mode=(uint)1" }, 1 },
    { "standard only", { "capturing-exposure-mode=(string)auto-bracket" }, 2 },
    { "own, then standard", { "exif-mux-exposure-mode=(uint)1",
        "capturing-exposure-mode=(string)auto-bracket" }, 1 },
    { "standard, then own", { "capturing-exposure-mode=(string)auto-bracket",
        "exif-mux-exposure-mode=(uint)0" }, 0 },
    { "own of the wrong type, standard", { "exif-mux-exposure-mode=(int)1",
        "capturing-exposure-mode=(string)manual-exposure" }, 1 },
    { "own of the wrong type alone", { "exif-mux-exposure-mode=(int)1" }, -1 },
    { "standard unknown", { "capturing-exposure-mode=(string)bogus" }, -1 },
    { "own a list, the wrong type first, standard",
      { "exif-mux-exposure-mode={ (int)1, (uint)1 }, "
        "capturing-exposure-mode=(string)auto-bracket" }, 2, true },
    /* Several values of the element's own are left out: no win for it. */
    { "own two values, standard", { "exif-mux-exposure-mode={ (uint)1, (uint)0 }, "
        "capturing-exposure-mode=(string)auto-bracket" }, 2 },
    { "own a list of one, standard", { "exif-mux-exposure-mode={ (uint)1 }, "
        "capturing-exposure-mode=(string)auto-bracket" }, 1 },
  };
  for (const auto &c : cases) {
    GstHarness *h = new_harness ();
    for (const char *e : c.events)
      c.merged ? merge_tags (h, e) : send_tags (h, e);
    ExifPtr exif = push_and_parse (h, frame ());
    const Entry mode = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE);
    fail_unless (mode.present == (c.mode >= 0), "%s: ExposureMode %s", c.name,
        mode.present ? "written" : "missing");
    if (c.mode >= 0)
      fail_unless (mode.data == le16 ((guint16) c.mode), "%s: ExposureMode value", c.name);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* The reference timestamp meta wins over the datetime tag; a tag that is
 * not a full date and time writes nothing. A date from the tag comes with
 * its sub-seconds and its own zone's offset, as one from the meta does. */
GST_START_TEST (test_date_precedence)
{
  setenv ("TZ", "UTC0", 1);
  tzset ();
  const struct {
    const char *name;
    const char *tag;     /* nullptr: none */
    guint64 utc_ns;      /* 0: no meta */
    const char *date;    /* "": no date entries */
    const char *subsec, *offset;
  } cases[] = {
    { "meta and tag", "datetime=(datetime)2021-01-02T03:04:05Z",
      1600000000123456789ull, "2020:09:13 12:26:40", "123", "+00:00" },
    { "tag only", "datetime=(datetime)2021-01-02T03:04:05Z", 0, "2021:01:02 03:04:05",
      "000", "+00:00" },
    { "tag with a zone, as it stands", "datetime=(datetime)2021-01-02T03:04:05+0530", 0,
      "2021:01:02 03:04:05", "000", "+05:30" },
    { "tag with sub-seconds, west", "datetime=(datetime)2021-07-02T03:04:05.25-0230", 0,
      "2021:07:02 03:04:05", "250", "-02:30" },
    { "date without time", "datetime=(datetime)2021-01-02", 0, "", "", "" },
    { "year only", "datetime=(datetime)2021", 0, "", "", "" },
    { "neither", nullptr, 0, "", "", "" },
  };
  for (const auto &c : cases) {
    GstHarness *h = new_harness ();
    if (c.tag)
      send_tags (h, c.tag);
    ExifPtr exif = push_and_parse (h, frame (GST_CLOCK_TIME_NONE, c.utc_ns));
    const struct {
      ExifIfd ifd;
      int tag;
      const char *expected;
    } entries[] = { { EXIF_IFD_0, EXIF_TAG_DATE_TIME, c.date },
      { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, c.date },
      { EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, c.date },
      { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME, c.subsec },
      { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, c.subsec },
      { EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_DIGITIZED, c.subsec },
      { EXIF_IFD_EXIF, 0x9010, c.offset },
      { EXIF_IFD_EXIF, 0x9011, c.offset },
      { EXIF_IFD_EXIF, 0x9012, c.offset } };
    for (const auto &e : entries) {
      const std::string got = ascii_of (exif.get (), e.ifd, e.tag);
      fail_unless (got == e.expected, "%s: 0x%04x is '%s', not '%s'", c.name, e.tag,
          got.c_str (), e.expected);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* Every GPS entry follows its flag: position for where and how fast the
 * camera is, heading for where it looks. */
GST_START_TEST (test_geolocation_gates)
{
  const std::vector<int> position = { EXIF_TAG_GPS_LATITUDE_REF, EXIF_TAG_GPS_LATITUDE,
    EXIF_TAG_GPS_LONGITUDE_REF, EXIF_TAG_GPS_LONGITUDE, EXIF_TAG_GPS_ALTITUDE_REF,
    EXIF_TAG_GPS_ALTITUDE, EXIF_TAG_GPS_SPEED_REF, EXIF_TAG_GPS_SPEED,
    EXIF_TAG_GPS_TRACK_REF, EXIF_TAG_GPS_TRACK, EXIF_TAG_GPS_H_POSITIONING_ERROR };
  const std::vector<int> heading = { EXIF_TAG_GPS_IMG_DIRECTION,
    EXIF_TAG_GPS_DEST_BEARING };

  for (gboolean pos : { 0, 1 }) {
    for (gboolean head : { 0, 1 }) {
      GstHarness *h = new_harness ();
      g_object_set (h->element, "geolocation-valid-pos", pos,
          "geolocation-valid-heading", head, NULL);
      send_tags (h, "geo-location-latitude=(double)48.8, geo-location-longitude=(double)2.3, "
          "geo-location-elevation=(double)35.0, geo-location-movement-speed=(double)1.5, "
          "geo-location-movement-direction=(double)270.0, "
          "geo-location-horizontal-error=(double)4.0, "
          "geo-location-capture-direction=(double)90.0");
      ExifPtr exif = push_and_parse (h, frame ());
      for (int tag : position)
        fail_unless (entry (exif.get (), EXIF_IFD_GPS, tag).present == (bool) pos,
            "pos %d heading %d: GPS 0x%04x", pos, head, tag);
      for (int tag : heading)
        fail_unless (entry (exif.get (), EXIF_IFD_GPS, tag).present == (bool) head,
            "pos %d heading %d: GPS 0x%04x", pos, head, tag);
      gst_harness_teardown (h);
    }
  }
}
GST_END_TEST;

/* A value of another type than its tag's writes nothing, nor does a list
 * of values for a tag that takes one, and nothing is logged through GLib (which the check framework would turn into a
 * failure); the tags beside it still are written. */
GST_START_TEST (test_wrong_types_are_skipped)
{
  const struct {
    const char *tags;
    ExifIfd ifd;
    int tag;
    bool merged = false;  /* by the application, not as an event */
  } cases[] = {
    { "exif-mux-exposure-mode=(int)1", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE },
    { "exif-mux-serial=(int)42", EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER },
    { "artist=(int)5", EXIF_IFD_0, EXIF_TAG_ARTIST },
    { "capturing-focal-ratio=(int)3", EXIF_IFD_EXIF, EXIF_TAG_FNUMBER },
    { "capturing-iso-speed=(uint)400", EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS },
    { "capturing-shutter-speed=(double)0.004", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME },
    { "capturing-flash-fired=(string)yes", EXIF_IFD_EXIF, EXIF_TAG_FLASH },
    { "capturing-source=(int)3", EXIF_IFD_EXIF, EXIF_TAG_FILE_SOURCE },
    { "datetime=(string)2021-01-02", EXIF_IFD_0, EXIF_TAG_DATE_TIME },
    { "geo-location-elevation=(string)high", EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE },
    { "geo-location-latitude=(float)1.5", EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE },
    /* GStreamer's typed getters assert on these. */
    { "copyright={ (string)a, (string)b }", EXIF_IFD_0, EXIF_TAG_COPYRIGHT },
    { "geo-location-latitude={ (double)1.0, (double)2.0 }", EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE },
    { "geo-location-capture-direction={ (double)1.0, (double)2.0 }", EXIF_IFD_GPS,
      EXIF_TAG_GPS_DEST_BEARING },
    /* Merged by the application: a tag of several values, one of another
     * type. */
    { "artist={ (int)5, (string)a }", EXIF_IFD_0, EXIF_TAG_ARTIST, true },
    { "artist={ (string)a, (int)5 }", EXIF_IFD_0, EXIF_TAG_ARTIST, true },
    /* An empty list, which GStreamer lets into a tag list without a word:
     * no value at all. */
    { "artist={ }", EXIF_IFD_0, EXIF_TAG_ARTIST },
    { "copyright={ }", EXIF_IFD_0, EXIF_TAG_COPYRIGHT },
    { "copyright={ }", EXIF_IFD_0, EXIF_TAG_COPYRIGHT, true },
    { "geo-location-latitude={ }", EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, true },
  };
  for (const auto &c : cases) {
    GstHarness *h = new_harness ();
    g_object_set (h->element, "geolocation-valid-pos", TRUE,
        "geolocation-valid-heading", TRUE, NULL);
    c.merged ? merge_tags (h, c.tags) : send_tags (h, c.tags);
    send_tags (h, "device-model=(string)beside");
    /* Later frames compare their tags with the last frame's. */
    for (int i = 0; i < 3; i++) {
      ExifPtr exif = push_and_parse (h, frame ());
      fail_if (entry (exif.get (), c.ifd, c.tag).present, "%s: written", c.tags);
      fail_unless (ascii_of (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL) == "beside",
          "%s: the tag beside it is lost", c.tags);
    }
    gst_harness_teardown (h);
  }

  /* The same tag again, once of its type and once not, merged the way
   * that makes GStreamer combine the two values: the good one is
   * written, and GStreamer has nothing to complain about. */
  const struct {
    const char *first, *then;
    ExifIfd ifd;
    int tag;
    const char *text;  /* ASCII expected, or NULL for a SHORT of 1 */
  } merges[] = {
    { "exif-mux-exposure-mode=(uint)1", "exif-mux-exposure-mode=(int)2", EXIF_IFD_EXIF,
      EXIF_TAG_EXPOSURE_MODE, nullptr },
    { "exif-mux-exposure-mode=(int)2", "exif-mux-exposure-mode=(uint)1", EXIF_IFD_EXIF,
      EXIF_TAG_EXPOSURE_MODE, nullptr },
    { "artist=(string)a", "artist=(int)5", EXIF_IFD_0, EXIF_TAG_ARTIST, "a" },
    { "artist=(int)5", "artist=(string)a", EXIF_IFD_0, EXIF_TAG_ARTIST, "a" },
  };
  for (const auto &m : merges) {
    for (GstTagMergeMode mode : { GST_TAG_MERGE_APPEND, GST_TAG_MERGE_PREPEND }) {
      GstHarness *h = new_harness ();
      GST_OBJECT_LOCK (h->element);
      gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), mode);
      GST_OBJECT_UNLOCK (h->element);
      send_tags (h, m.first);
      send_tags (h, m.then);
      ExifPtr exif = push_and_parse (h, frame ());
      const Entry e = entry (exif.get (), m.ifd, m.tag);
      fail_unless (e.present, "%s, then %s: not written", m.first, m.then);
      if (m.text)
        fail_unless (ascii_of (exif.get (), m.ifd, m.tag) == m.text, "%s, then %s",
            m.first, m.then);
      else
        fail_unless (e.data.size () == 2 && e.data[0] == 1 && e.data[1] == 0,
            "%s, then %s", m.first, m.then);
      gst_harness_teardown (h);
    }
  }

  /* A tag GStreamer does not know, merged into tags already set beside
   * one it knows. */
  GstHarness *h = new_harness ();
  send_tags (h, "device-model=(string)first");
  send_tags (h, "no-such-tag=(int)1, artist=(string)kept");
  ExifPtr exif = push_and_parse (h, frame ());
  fail_unless (ascii_of (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST) == "kept");
  gst_harness_teardown (h);
}
GST_END_TEST;

/* The new free-text entries count for the size limit too: the largest go
 * first until the block fits, whichever tags they come from. */
GST_START_TEST (test_oversized_text_entries)
{
  const struct {
    const char *tag;
    int exif_tag;
  } text[] = {
    { GST_TAG_ARTIST, EXIF_TAG_ARTIST },
    { GST_TAG_COPYRIGHT, EXIF_TAG_COPYRIGHT },
    { GST_TAG_DESCRIPTION, EXIF_TAG_IMAGE_DESCRIPTION },
    { GST_TAG_DEVICE_MODEL, EXIF_TAG_MODEL },
  };
  const struct {
    const char *name;
    gsize lengths[4];
    bool kept[4];
  } cases[] = {
    { "huge artist", { 70000, 20, 30, 10 }, { false, true, true, true } },
    { "two large, one must go", { 30000, 40000, 10, 10 }, { true, false, true, true } },
    { "description largest", { 20000, 20000, 30000, 5 }, { true, true, false, true } },
    { "all too large", { 66000, 67000, 68000, 69000 }, { false, false, false, false } },
  };
  for (const auto &c : cases) {
    GstHarness *h = new_harness ();
    GST_OBJECT_LOCK (h->element);
    for (gsize i = 0; i < G_N_ELEMENTS (text); i++)
      gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
          text[i].tag, std::string (c.lengths[i], (char) ('a' + i)).c_str (), NULL);
    GST_OBJECT_UNLOCK (h->element);
    fail_unless_equals_int (gst_harness_push (h, frame ()), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const Bytes payload = app1_payload (buffer_bytes (out));
    gst_buffer_unref (out);
    fail_unless (payload.size () <= kBlockLimit, "%s: %zu bytes", c.name, payload.size ());
    ExifPtr exif = parse_exif (payload);
    for (gsize i = 0; i < G_N_ELEMENTS (text); i++)
      fail_unless (entry (exif.get (), EXIF_IFD_0, text[i].exif_tag).present == c.kept[i],
          "%s: %s %s", c.name, text[i].tag, c.kept[i] ? "dropped" : "kept");
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

namespace {

/* application-data holding `bytes` (no buffer at all when `with_buffer`
 * is false). */
void
set_application_data (GstHarness *h, const Bytes &bytes, bool with_buffer = true)
{
  GstBuffer *buffer = !with_buffer ? nullptr
      : bytes.empty () ? gst_buffer_new () : gst_buffer_new_memdup (bytes.data (), bytes.size ());
  GstSample *sample = gst_sample_new (buffer, nullptr, nullptr, nullptr);
  GST_OBJECT_LOCK (h->element);
  gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
      GST_TAG_APPLICATION_DATA, sample, NULL);
  GST_OBJECT_UNLOCK (h->element);
  gst_sample_unref (sample);
  if (buffer)
    gst_buffer_unref (buffer);
}

/* libexif's reading of a payload with nothing fixed or interpreted. */
ExifPtr
read_as_is (const Bytes &payload)
{
  ExifPtr exif (exif_data_new ());
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option (exif.get (), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_set_option (exif.get (), EXIF_DATA_OPTION_DONT_CHANGE_MAKER_NOTE);
  exif_data_load_data (exif.get (), payload.data (), payload.size ());
  return exif;
}

}  // namespace

/* application-data becomes the MakerNote (UNDEFINED, EXIF IFD) byte for
 * byte, of any size up to what a block holds; none for an empty buffer or
 * a sample without one. One too large for the block is left out like a
 * string, largest first, and the rest is written. */
GST_START_TEST (test_maker_note)
{
  const struct {
    const char *name;
    gsize size;
    bool with_buffer;
    gsize model;  /* bytes of a Model string beside it */
    bool note_kept, model_kept;
  } cases[] = {
    { "one byte", 1, true, 0, true, false },
    { "inside the entry", 4, true, 0, true, false },
    { "behind the entry", 5, true, 0, true, false },
    { "a page", 4096, true, 10, true, true },
    { "most of a block", 65000, true, 10, true, true },
    { "empty", 0, true, 10, false, true },
    { "no buffer", 0, false, 10, false, true },
    { "too large alone", 70000, true, 10, false, true },
    { "larger than the string, goes first", 40000, true, 30000, false, true },
    { "smaller than the string, stays", 20000, true, 50000, true, false },
  };
  for (const auto &c : cases) {
    Bytes note (c.size);
    for (gsize i = 0; i < note.size (); i++)
      note[i] = (guint8) (i * 37 + 11);
    GstHarness *h = new_harness ();
    set_application_data (h, note, c.with_buffer);
    if (c.model) {
      GST_OBJECT_LOCK (h->element);
      gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
          GST_TAG_DEVICE_MODEL, std::string (c.model - 1, 'm').c_str (), NULL);
      GST_OBJECT_UNLOCK (h->element);
    }
    fail_unless_equals_int (gst_harness_push (h, frame ()), GST_FLOW_OK);
    GstBuffer *out = gst_harness_pull (h);
    const Bytes payload = app1_payload (buffer_bytes (out));
    gst_buffer_unref (out);
    fail_unless (payload.size () <= kBlockLimit, "%s: %zu bytes", c.name, payload.size ());
    ExifPtr exif = read_as_is (payload);
    const Entry e = entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE);
    fail_unless (e.present == c.note_kept, "%s: MakerNote %s", c.name,
        c.note_kept ? "missing" : "written");
    if (e.present) {
      fail_unless_equals_int (e.format, EXIF_FORMAT_UNDEFINED);
      fail_unless_equals_int (e.components, c.size);
      fail_unless (e.data == note, "%s: not the bytes given", c.name);
    }
    fail_unless (entry (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL).present == c.model_kept,
        "%s: Model", c.name);
    /* The rest of the block is there. */
    fail_unless (entry (exif.get (), EXIF_IFD_EXIF, EXIF_TAG_EXIF_VERSION).present, "%s", c.name);
    for (ExifIfd ifd : { EXIF_IFD_0, EXIF_IFD_GPS })
      fail_if (exif_content_get_entry (exif->ifd[ifd], EXIF_TAG_MAKER_NOTE), "%s", c.name);
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* What is left out is said once per element, tag and cause, in the debug
 * log, however many frames and tag events follow (each frame here has a
 * new model, so that every one walks the tags and makes a new block); a
 * restart says it once more. */
GST_START_TEST (test_left_out_said_once)
{
  const std::string huge (70000, 'a');
  enum How { kEvent, kMerged, kHugeArtist, kHugeMakerNote, kArtistBesideCopyright };
  const struct {
    const char *tags;
    How how;
    GstDebugLevel level;
    std::vector<const char *> words;
    int lines;  /* at that level, per start */
  } cases[] = {
    { "exif-mux-exposure-mode=(int)1", kEvent, GST_LEVEL_WARNING,
      { "exif-mux-exposure-mode left out", "of type int, not uint",
        "exif-mux-exposure-mode=(uint)1" }, 1 },
    { "artist={ (int)5, (string)a }", kMerged, GST_LEVEL_WARNING,
      { "artist left out", "of type int, not string", "artist=(string)5" }, 1 },
    { "copyright={ (string)a, (string)b }", kEvent, GST_LEVEL_WARNING,
      { "copyright left out", "2 values" }, 1 },
    { "artist={ }", kEvent, GST_LEVEL_WARNING, { "artist left out", "no value" }, 1 },
    { "no-such-tag=(int)1", kEvent, GST_LEVEL_WARNING,
      { "no-such-tag left out", "knows no tag" }, 1 },
    /* Tags that XMP does not hold either. */
    { "genre=(string)a, album=(string)b", kEvent, GST_LEVEL_INFO,
      { "not written", "no EXIF entry" }, 2 },
    { "", kHugeArtist, GST_LEVEL_WARNING,
      { "artist left out", "70001-byte EXIF Artist entry", "65533 bytes" }, 1 },
    { "", kHugeMakerNote, GST_LEVEL_WARNING,
      { "application-data left out", "70000-byte EXIF MakerNote entry", "65533 bytes" }, 1 },
    /* Each fits alone, not both: what the block held beside it, and what
     * went to make room. */
    { "", kArtistBesideCopyright, GST_LEVEL_WARNING,
      { "artist left out: the EXIF block holds 65533 bytes at most and held ",
        " with its 60001-byte Artist entry, beside the 10001-byte Copyright entry of copyright",
        "; left out to make room, largest first: artist (60001 bytes)" }, 1 },
    /* A cast is hinted only where the text reads as the tag's type. */
    { "geo-location-latitude=(string)north", kEvent, GST_LEVEL_WARNING,
      { "geo-location-latitude left out: its value is of type string, not double "
        "(north is no double)" }, 1 },
    { "geo-location-latitude=(string)51.5", kEvent, GST_LEVEL_WARNING,
      { "geo-location-latitude left out: its value is of type string, not double "
        "(with taginject: geo-location-latitude=(double)51.5)" }, 1 },
    /* Text that GStreamer's own reading of a fraction stops at with a
     * critical: no hint, and no critical. */
    { "capturing-shutter-speed=(int)-2147483648", kEvent, GST_LEVEL_WARNING,
      { "capturing-shutter-speed left out: its value is of type int, not fraction "
        "(-2147483648 is no fraction)" }, 1 },
    { "capturing-shutter-speed=(string)1/-2147483648", kEvent, GST_LEVEL_WARNING,
      { "capturing-shutter-speed left out: its value is of type string, not fraction "
        "(1/-2147483648 is no fraction)" }, 1 },
    /* GPS values no place or direction has; the heading once for its two
     * entries. */
    { "geo-location-latitude=(double)123.0", kEvent, GST_LEVEL_WARNING,
      { "geo-location-latitude left out: 123 is out of range (-90 to 90)" }, 1 },
    { "geo-location-longitude=(double)-200.5", kEvent, GST_LEVEL_WARNING,
      { "geo-location-longitude left out: -200.5 is out of range (-180 to 180)" }, 1 },
    { "geo-location-capture-direction=(double)400.0", kEvent, GST_LEVEL_WARNING,
      { "geo-location-capture-direction left out: 400 is out of range (0 up to 360)" }, 1 },
    { "geo-location-movement-direction=(double)400.0", kEvent, GST_LEVEL_WARNING,
      { "geo-location-movement-direction left out: 400 is out of range (0 up to 360)" }, 1 },
    { "geo-location-movement-speed=(double)-1.0, geo-location-horizontal-error=(double)-2.0",
      kEvent, GST_LEVEL_WARNING, { "left out: -", " is out of range (0 or more)" }, 2 },
  };
  for (const auto &c : cases) {
    DebugCapture debug (GST_LEVEL_INFO);
    GstHarness *h = new_harness ();
    gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
    g_object_set (h->element, "geolocation-valid-pos", TRUE, "geolocation-valid-heading", TRUE,
        NULL);
    int model = 0;
    for (int start = 1; start <= 2; start++) {
      if (c.how == kHugeArtist) {
        GST_OBJECT_LOCK (h->element);
        gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
            GST_TAG_ARTIST, huge.c_str (), NULL);
        GST_OBJECT_UNLOCK (h->element);
      }
      if (c.how == kArtistBesideCopyright) {
        GST_OBJECT_LOCK (h->element);
        gst_tag_setter_add_tags (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE,
            GST_TAG_ARTIST, std::string (60000, 'a').c_str (), GST_TAG_COPYRIGHT,
            std::string (10000, 'c').c_str (), NULL);
        GST_OBJECT_UNLOCK (h->element);
      }
      if (c.how == kHugeMakerNote)
        set_application_data (h, Bytes (huge.begin (), huge.end ()));
      for (int i = 0; i < 10; i++) {
        if (c.how == kEvent)
          send_tags (h, c.tags);
        else if (c.how == kMerged && i == 0)
          merge_tags (h, c.tags);
        const std::string name = "m" + std::to_string (model++);
        send_tags (h, ("device-model=(string)" + name).c_str ());
        ExifPtr exif = push_and_parse (h, frame ());
        fail_unless (ascii_of (exif.get (), EXIF_IFD_0, EXIF_TAG_MODEL) == name,
            "%s: frame %d", c.tags, i);
      }
      const auto said = debug.find (c.level, c.words);
      const auto all = debug.find (c.level);
      fail_unless (said.size () == (gsize) (c.lines * start), "%s: %zu lines of '%s'%s; "
          "the first of all %zu: %s", c.tags, said.size (), c.words[0],
          c.words.size () > 1 ? " ..." : "", all.size (), all.empty () ? "" : all[0].c_str ());
      /* Nothing else at that level, at WARNING above all. */
      fail_unless_equals_int (all.size (), c.lines * start);
      if (c.level != GST_LEVEL_WARNING)
        fail_unless (debug.find (GST_LEVEL_WARNING).empty ());
      fail_unless_equals_int (gst_element_set_state (h->element, GST_STATE_READY),
          GST_STATE_CHANGE_SUCCESS);
      fail_unless_equals_int (gst_element_set_state (h->element, GST_STATE_PLAYING),
          GST_STATE_CHANGE_SUCCESS);
    }
    gst_harness_teardown (h);
  }
}
GST_END_TEST;

/* A tag's type is asked for once per element; a name that GStreamer
 * learns of between two tag events is merged at the second, and its
 * type then still keeps a value of another out. */
GST_START_TEST (test_tag_registered_between_events)
{
  const char *name = "exif-mux-test-registered-later";
  GstHarness *h = new_harness ();
  gst_tag_setter_set_tag_merge_mode (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE);
  auto held = [&] () -> std::string {
    GST_OBJECT_LOCK (h->element);
    const GstTagList *list = gst_tag_setter_get_tag_list (GST_TAG_SETTER (h->element));
    const GValue *v = list ? gst_tag_list_get_value_index (list, name, 0) : nullptr;
    g_autofree gchar *text = v ? gst_value_serialize (v) : nullptr;
    GST_OBJECT_UNLOCK (h->element);
    return text ? text : "-";
  };
  const std::string given = std::string (name) + "=(string)a";
  send_tags (h, given.c_str ());
  fail_unless (held () == "-");
  gst_tag_register (name, GST_TAG_FLAG_META, G_TYPE_STRING, "registered later",
      "a tag registered between two tag events", nullptr);
  send_tags (h, given.c_str ());
  fail_unless (held () == "a", "%s", held ().c_str ());
  send_tags (h, (std::string (name) + "=(int)5").c_str ());
  fail_unless (held () == "a", "%s", held ().c_str ());
  send_tags (h, (std::string (name) + "=(string)b").c_str ());
  fail_unless (held () == "b", "%s", held ().c_str ());
  gst_harness_teardown (h);
}
GST_END_TEST;

/* Tag events one after another, each bringing a list of its own with
 * other tags than the last, and let go downstream: each tag is checked
 * against its own type, however the lists before it came and went. */
GST_START_TEST (test_tag_types_by_name)
{
  DebugCapture debug (GST_LEVEL_WARNING);
  GstHarness *h = new_harness ();
  for (int i = 0; i < 20; i++) {
    send_tags (h, "datetime=(datetime)2025-05-06T07:08:09Z");
    send_tags (h, "artist=(string)North");
    send_tags (h, "title=(string)t, copyright=(string)c");
    while (GstEvent *e = gst_harness_try_pull_event (h))
      gst_event_unref (e);
    ExifPtr exif = push_and_parse (h, frame ());
    fail_unless (ascii_of (exif.get (), EXIF_IFD_0, EXIF_TAG_ARTIST) == "North", "round %d", i);
    fail_unless (ascii_of (exif.get (), EXIF_IFD_0, EXIF_TAG_COPYRIGHT) == "c", "round %d", i);
  }
  const auto said = debug.find (GST_LEVEL_WARNING);
  fail_unless (said.empty (), "%s", said.empty () ? "" : said[0].c_str ());
  gst_harness_teardown (h);
}
GST_END_TEST;

namespace {

/* The tag library's own tags that the table maps. */
const char *const kLibraryTags[] = {
  "capturing-shutter-speed", "capturing-focal-ratio", "capturing-focal-length",
  "capturing-focal-length-35mm", "capturing-digital-zoom-ratio", "capturing-iso-speed",
  "capturing-exposure-program", "capturing-exposure-mode",
  "capturing-exposure-compensation", "capturing-scene-capture-type",
  "capturing-gain-adjustment", "capturing-white-balance", "capturing-contrast",
  "capturing-saturation", "capturing-sharpness", "capturing-flash-fired",
  "capturing-flash-mode", "capturing-metering-mode", "capturing-source",
  "image-horizontal-ppi", "image-vertical-ppi",
};

const char *program;

/* In a process of its own: registers the tags as `first` says (the tag
 * library alone, or whatever loading and creating exifmux does), then
 * prints how each is registered, its merge function seen by what it
 * makes of two values. */
int
print_tag_definitions (const char *first)
{
  if (g_str_equal (first, "exifmux")) {
    GError *error = nullptr;
    GstPlugin *plugin = gst_plugin_load_file (g_getenv ("EXIFMUX_PLUGIN"), &error);
    if (!plugin) {
      g_printerr ("%s\n", error->message);
      return 1;
    }
    gst_object_unref (plugin);
    GstElement *element = gst_element_factory_make ("exifmux", nullptr);
    if (!element)
      return 1;
    gst_object_unref (element);
  } else {
    gst_tag_register_musicbrainz_tags ();
  }
  for (const char *tag : kLibraryTags) {
    if (!gst_tag_exists (tag)) {
      g_print ("%s: not registered\n", tag);
      continue;
    }
    const GType type = gst_tag_get_type (tag);
    GstTagList *list = gst_tag_list_new_empty ();
    for (const char *text : { "1", "0" }) {
      GValue v = G_VALUE_INIT;
      g_value_init (&v, type);
      if (gst_value_deserialize (&v, text))
        gst_tag_list_add_value (list, GST_TAG_MERGE_APPEND, tag, &v);
      g_value_unset (&v);
    }
    GValue merged = G_VALUE_INIT;
    g_autofree gchar *text = gst_tag_list_copy_value (&merged, list, tag)
        ? gst_value_serialize (&merged) : g_strdup ("-");
    if (G_IS_VALUE (&merged))
      g_value_unset (&merged);
    gst_tag_list_unref (list);
    g_print ("%s: nick '%s', description '%s', flag %d, type %s, fixed %d, merged %s\n",
        tag, gst_tag_get_nick (tag), gst_tag_get_description (tag), gst_tag_get_flag (tag),
        g_type_name (type), gst_tag_is_fixed (tag), text);
  }
  return 0;
}

/* What print_tag_definitions prints in a new process of this program. */
std::string
tag_definitions_in_new_process (const char *first)
{
  /* Under emulation, through the same emulator. */
  const char *wrapper = g_getenv ("MESON_EXE_WRAPPER");
  g_autofree gchar *command = g_strdup_printf ("%s '%s'", wrapper ? wrapper : "", program);
  g_auto (GStrv) argv = nullptr;
  fail_unless (g_shell_parse_argv (command, nullptr, &argv, nullptr));
  g_auto (GStrv) env = g_environ_setenv (g_get_environ (), "EXIFMUX_TAGS_FIRST", first, TRUE);
  g_autofree gchar *out = nullptr;
  gint status = -1;
  GError *error = nullptr;
  fail_unless (g_spawn_sync (nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      &out, nullptr, &status, &error), "%s", error ? error->message : "");
  fail_unless (g_spawn_check_wait_status (status, nullptr), "%s: %s", first, out);
  return out;
}

}  // namespace

/* Loading exifmux before anything else in a process leaves the tag
 * library's tags as the library defines them, compared with a process
 * that never loads exifmux. */
GST_START_TEST (test_library_tags_as_the_library_defines_them)
{
  const std::string library = tag_definitions_in_new_process ("library");
  const std::string exifmux = tag_definitions_in_new_process ("exifmux");
  g_auto (GStrv) want = g_strsplit (library.c_str (), "\n", -1);
  g_auto (GStrv) got = g_strsplit (exifmux.c_str (), "\n", -1);
  fail_unless_equals_int (g_strv_length (got), g_strv_length (want));
  for (guint i = 0; want[i]; i++)
    fail_unless_equals_string (got[i], want[i]);
  /* The library's, not names standing in for nicks. */
  fail_if (strstr (library.c_str (), "nick 'capturing-shutter-speed'"), "%s", library.c_str ());
}
GST_END_TEST;

namespace {

/* `text` read as a value of the tag's own type. */
GValue
tag_value (const char *tag, const char *text)
{
  GValue v = G_VALUE_INIT;
  g_value_init (&v, gst_tag_get_type (tag));
  fail_unless (gst_value_deserialize (&v, text), "%s: '%s' does not read", tag, text);
  return v;
}

/* The tag's value given as a list of values, a tag list's one value for
 * it, as taginject's `tag={ ... }` gives it. */
GValue
list_of (const char *tag, std::initializer_list<const char *> texts)
{
  GValue list = G_VALUE_INIT;
  g_value_init (&list, GST_TYPE_LIST);
  for (const char *t : texts) {
    GValue v = tag_value (tag, t);
    gst_value_list_append_and_take_value (&list, &v);
  }
  return list;
}

/* The payload the straightforward path writes for `buffer` now. */
Bytes
direct_payload (GstExifMux *self, GstBuffer *buffer)
{
  ExifDataPtr exif = exif_mux_compose_frame_direct (self, buffer,
      exif_mux_read_jpeg_head (buffer));
  GstMemory *app1 = exif_mux_build_app1 (exif.get ());
  GstMapInfo map;
  fail_unless (gst_memory_map (app1, &map, GST_MAP_READ));
  const Bytes bytes (map.data + 4, map.data + map.size);
  gst_memory_unmap (app1, &map);
  gst_memory_unref (app1);
  return bytes;
}

/* A harness with both geolocation flags on, and its tag given to it as
 * `value`: by a tag event or through GstTagSetter. */
GstHarness *
harness_with (const char *tag, const GValue *value, bool by_event)
{
  GstHarness *h = new_harness ();
  g_object_set (h->element, "geolocation-valid-pos", TRUE, "geolocation-valid-heading", TRUE,
      NULL);
  if (!value)
    return h;
  if (by_event) {
    GstTagList *list = gst_tag_list_new_empty ();
    gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, tag, value);
    fail_unless (gst_harness_push_event (h, gst_event_new_tag (list)));
  } else {
    GST_OBJECT_LOCK (h->element);
    gst_tag_setter_add_tag_value (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE, tag,
        value);
    GST_OBJECT_UNLOCK (h->element);
  }
  return h;
}

/* Pushes one frame and returns its payload, after checking it against
 * the straightforward path's bytes for the same frame. */
Bytes
push_exact (GstHarness *h, const char *what)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  const Bytes direct = direct_payload (GST_EXIF_MUX (h->element), buffer);
  fail_unless_equals_int (gst_harness_push (h, buffer), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull (h);
  const Bytes payload = app1_payload (buffer_bytes (out));
  gst_buffer_unref (out);
  fail_unless (payload == direct, "%s: not the straightforward path's bytes", what);
  return payload;
}

/* The payload of a frame whose tag holds `value`, or no tag at all. */
Bytes
payload_with (const char *tag, const GValue *value)
{
  GstHarness *h = harness_with (tag, value, true);
  const Bytes payload = push_exact (h, tag);
  gst_harness_teardown (h);
  return payload;
}

}  // namespace

/* Every mapped tag given as a list of values, as a tag event or an
 * application may give it, with criticals and warnings fatal: a list of
 * one is that value, written as the value itself writes it (read back with
 * libexif, bytes equal); a list of two is what GStreamer's own getter makes
 * of it for a tag that merges values, and is left out for a tag that takes
 * one, with one WARNING over all frames. Frames that repeat the tags, or
 * change a list of one to another, get the straightforward path's bytes. */
GST_START_TEST (test_list_values)
{
  const struct {
    const char *tag;
    ExifIfd ifd;
    int entry;
    const char *one, *other;
  } cases[] = {
    { GST_TAG_DEVICE_MANUFACTURER, EXIF_IFD_0, EXIF_TAG_MAKE, "NORVEX", "Other" },
    { GST_TAG_DEVICE_MODEL, EXIF_IFD_0, EXIF_TAG_MODEL, "X1", "X2" },
    { GST_TAG_APPLICATION_NAME, EXIF_IFD_0, EXIF_TAG_SOFTWARE, "fw", "fw2" },
    { GST_TAG_ARTIST, EXIF_IFD_0, EXIF_TAG_ARTIST, "Ann", "Bob" },
    { GST_TAG_COPYRIGHT, EXIF_IFD_0, EXIF_TAG_COPYRIGHT, "c1", "c2" },
    { GST_TAG_DESCRIPTION, EXIF_IFD_0, EXIF_TAG_IMAGE_DESCRIPTION, "d1", "d2" },
    { "exif-mux-serial", EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER, "SN1", "SN2" },
    { "image-horizontal-ppi", EXIF_IFD_0, EXIF_TAG_X_RESOLUTION, "300.0", "150.0" },
    { "image-vertical-ppi", EXIF_IFD_0, EXIF_TAG_Y_RESOLUTION, "300.0", "150.0" },
    { GST_TAG_DATE_TIME, EXIF_IFD_0, EXIF_TAG_DATE_TIME, "2020-09-13T17:56:40.5+02:00",
      "2021-01-02T03:04:05Z" },
    { "capturing-shutter-speed", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, "1/250", "1/60" },
    { "capturing-focal-ratio", EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, "2.8", "4.0" },
    { "capturing-iso-speed", EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, "400", "800" },
    { "capturing-focal-length", EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, "4.2", "6.0" },
    { "capturing-focal-length-35mm", EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH_IN_35MM_FILM, "28.0",
      "35.0" },
    { "capturing-digital-zoom-ratio", EXIF_IFD_EXIF, EXIF_TAG_DIGITAL_ZOOM_RATIO, "1.5", "2.0" },
    { "capturing-exposure-compensation", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_BIAS_VALUE, "-0.7",
      "1.0" },
    { "exif-mux-exposure-mode", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE, "1", "2" },
    { "capturing-exposure-mode", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_MODE, "manual-exposure",
      "auto-bracket" },
    { "capturing-exposure-program", EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_PROGRAM, "manual",
      "normal" },
    { "capturing-metering-mode", EXIF_IFD_EXIF, EXIF_TAG_METERING_MODE, "spot", "average" },
    { "capturing-flash-fired", EXIF_IFD_EXIF, EXIF_TAG_FLASH, "true", "false" },
    { "capturing-white-balance", EXIF_IFD_EXIF, EXIF_TAG_WHITE_BALANCE, "auto", "daylight" },
    { "capturing-scene-capture-type", EXIF_IFD_EXIF, EXIF_TAG_SCENE_CAPTURE_TYPE, "portrait",
      "landscape" },
    { "capturing-gain-adjustment", EXIF_IFD_EXIF, EXIF_TAG_GAIN_CONTROL, "low-gain-up",
      "none" },
    { "capturing-contrast", EXIF_IFD_EXIF, EXIF_TAG_CONTRAST, "soft", "hard" },
    { "capturing-saturation", EXIF_IFD_EXIF, EXIF_TAG_SATURATION, "low-saturation", "normal" },
    { "capturing-sharpness", EXIF_IFD_EXIF, EXIF_TAG_SHARPNESS, "hard", "soft" },
    { "capturing-source", EXIF_IFD_EXIF, EXIF_TAG_FILE_SOURCE, "dsc", "other" },
    { GST_TAG_APPLICATION_DATA, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE,
      "4e4f5256455800010203ff:None:None:None", "00ff7f:None:None:None" },
    { GST_TAG_IMAGE_ORIENTATION, EXIF_IFD_0, EXIF_TAG_ORIENTATION, "rotate-90", "rotate-180" },
    { GST_TAG_GEO_LOCATION_LATITUDE, EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, "1.0", "-33.8688" },
    { GST_TAG_GEO_LOCATION_LONGITUDE, EXIF_IFD_GPS, EXIF_TAG_GPS_LONGITUDE, "151.2093",
      "-0.5" },
    { GST_TAG_GEO_LOCATION_ELEVATION, EXIF_IFD_GPS, EXIF_TAG_GPS_ALTITUDE, "12.5", "-3.0" },
    { GST_TAG_GEO_LOCATION_MOVEMENT_SPEED, EXIF_IFD_GPS, EXIF_TAG_GPS_SPEED, "10.0", "2.5" },
    { GST_TAG_GEO_LOCATION_MOVEMENT_DIRECTION, EXIF_IFD_GPS, EXIF_TAG_GPS_TRACK, "123.45",
      "359.9999999" },
    { GST_TAG_GEO_LOCATION_HORIZONTAL_ERROR, EXIF_IFD_GPS, EXIF_TAG_GPS_H_POSITIONING_ERROR,
      "3.3", "1.0" },
    { GST_TAG_GEO_LOCATION_CAPTURE_DIRECTION, EXIF_IFD_GPS, EXIF_TAG_GPS_DEST_BEARING, "12.35",
      "359.97" },
  };
  const GLogLevelFlags fatal = g_log_set_always_fatal ((GLogLevelFlags) (G_LOG_FATAL_MASK
      | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  const Bytes bare = payload_with (nullptr, nullptr);
  for (const auto &c : cases) {
    GValue one = tag_value (c.tag, c.one), other = tag_value (c.tag, c.other);
    const Bytes written = payload_with (c.tag, &one);
    const Bytes written_other = payload_with (c.tag, &other);
    fail_unless (written != bare && written_other != bare, "%s: writes nothing", c.tag);
    fail_unless (entry (parse_exif (written).get (), c.ifd, c.entry).present, "%s: no %s",
        c.tag, exif_tag_get_name_in_ifd ((ExifTag) c.entry, c.ifd));

    /* Two values: GStreamer's own merge of them, or nothing. */
    GValue two = list_of (c.tag, { c.one, c.other });
    Bytes merged = bare;
    if (!gst_tag_is_fixed (c.tag)) {
      GstTagList *list = gst_tag_list_new_empty ();
      gst_tag_list_add_value (list, GST_TAG_MERGE_REPLACE, c.tag, &two);
      GValue value = G_VALUE_INIT;
      fail_unless (gst_tag_list_copy_value (&value, list, c.tag));
      merged = payload_with (c.tag, &value);
      g_value_unset (&value);
      gst_tag_list_unref (list);
      fail_unless (merged != written && merged != written_other, "%s: not merged", c.tag);
    }

    for (bool by_event : { true, false }) {
      const char *how = by_event ? "by event" : "by setter";
      DebugCapture debug (GST_LEVEL_WARNING);
      /* The last block serves the list of one as it serves the value. */
      guint64 repeats[2];
      GValue single = list_of (c.tag, { c.one });
      GstHarness *h = nullptr;
      for (const GValue *value : { &one, &single }) {
        if (h)
          gst_harness_teardown (h);
        h = harness_with (c.tag, value, by_event);
        const FrameShortcut *shortcut = GST_EXIF_MUX (h->element)->priv->frame_shortcut;
        fail_unless (push_exact (h, c.tag) == written, "%s %s: first frame", c.tag, how);
        const guint64 hits = shortcut->hits ();
        fail_unless (push_exact (h, c.tag) == written, "%s %s: repeated", c.tag, how);
        repeats[value == &one ? 0 : 1] = shortcut->hits () - hits;
      }
      fail_unless_equals_int (repeats[1], repeats[0]);
      /* Another list of one, as a new fix or setting brings it. */
      GValue single_other = list_of (c.tag, { c.other });
      GST_OBJECT_LOCK (h->element);
      gst_tag_setter_add_tag_value (GST_TAG_SETTER (h->element), GST_TAG_MERGE_REPLACE, c.tag,
          &single_other);
      GST_OBJECT_UNLOCK (h->element);
      fail_unless (push_exact (h, c.tag) == written_other, "%s %s: another list of one", c.tag,
          how);
      gst_harness_teardown (h);
      g_value_unset (&single);
      g_value_unset (&single_other);
      fail_unless (debug.find (GST_LEVEL_WARNING).empty (), "%s %s: a warning", c.tag, how);

      h = harness_with (c.tag, &two, by_event);
      for (int i = 0; i < 3; i++)
        fail_unless (push_exact (h, c.tag) == merged, "%s %s: two values, frame %d", c.tag,
            how, i);
      gst_harness_teardown (h);
      const size_t said = gst_tag_is_fixed (c.tag) ? 1 : 0;
      fail_unless_equals_int (debug.find (GST_LEVEL_WARNING,
          { c.tag, "left out", "2 values and takes one" }).size (), said);
      fail_unless_equals_int (debug.find (GST_LEVEL_WARNING).size (), said);
    }
    g_value_unset (&one);
    g_value_unset (&other);
    g_value_unset (&two);
  }

  /* The GPS time a `datetime` tag gives with a position, from lists of one. */
  Bytes dated[2];
  for (bool lists : { false, true }) {
    GstHarness *h = harness_with (nullptr, nullptr, true);
    send_tags (h, lists ? "datetime={ (datetime)2020-09-13T17:56:40.5+02:00 }, "
                          "geo-location-latitude={ (double)1.5 }"
                        : "datetime=(datetime)2020-09-13T17:56:40.5+02:00, "
                          "geo-location-latitude=(double)1.5");
    dated[lists] = push_exact (h, "datetime and position");
    gst_harness_teardown (h);
  }
  ExifPtr exif = parse_exif (dated[1]);
  fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_DATE_STAMP).data
      == ascii ("2020:09:13"));
  fail_unless (entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_TIME_STAMP).data
      == rationals ({ { 15, 1 }, { 56, 1 }, { 40500, 1000 } }));
  fail_unless (dated[1] == dated[0]);
  g_log_set_always_fatal (fatal);
}
GST_END_TEST;

/* taginject's list syntax on the command line, as gst-launch-1.0 runs it,
 * with criticals and warnings fatal: a list of one is written, one of two
 * for a tag that takes one value is left out, and every frame comes out. */
GST_START_TEST (test_list_from_taginject)
{
  register_element ();
  const struct {
    const char *tags;
    bool written;
  } cases[] = {
    { "geo-location-latitude={(double)1.0}", true },
    { "geo-location-latitude={(double)1.0,(double)2.0}", false },
  };
  for (const auto &c : cases) {
    g_autofree gchar *launch = g_strdup_printf ("videotestsrc num-buffers=3 ! "
        "video/x-raw,width=64,height=48 ! jpegenc ! taginject tags=\"%s\" ! "
        "exifmux geolocation-valid-pos=true ! fakesink name=out signal-handoffs=true", c.tags);
    struct Seen {
      int frames = 0, with_latitude = 0;
    } seen;
    FatalLaunch (launch).run ([&seen] (GstBuffer *buffer) {
      seen.frames++;
      ExifPtr exif = parse_exif (app1_payload (buffer_bytes (buffer)));
      const Entry e = entry (exif.get (), EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE);
      if (e.present && e.data == rationals ({ { 1, 1 }, { 0, 1 }, { 0, 1000 } }))
        seen.with_latitude++;
    });
    fail_unless_equals_int (seen.frames, 3);
    fail_unless_equals_int (seen.with_latitude, c.written ? 3 : 0);
  }
}
GST_END_TEST;

static Suite *
tag_mapping_suite (void)
{
  Suite *s = suite_create ("tag_mapping");
  TCase *precedence = tcase_create ("precedence");
  tcase_add_test (precedence, test_driver_exposure_wins);
  tcase_add_test (precedence, test_exposure_mode_precedence);
  tcase_add_test (precedence, test_date_precedence);
  tcase_add_test (precedence, test_geolocation_gates);
  suite_add_tcase (s, precedence);
  TCase *bad = tcase_create ("bad input");
  tcase_add_test (bad, test_wrong_types_are_skipped);
  tcase_add_test (bad, test_oversized_text_entries);
  tcase_add_test (bad, test_maker_note);
  tcase_add_test (bad, test_left_out_said_once);
  tcase_add_test (bad, test_tag_registered_between_events);
  tcase_add_test (bad, test_tag_types_by_name);
  tcase_add_test (bad, test_list_values);
  tcase_add_test (bad, test_list_from_taginject);
  suite_add_tcase (s, bad);
  TCase *registration = tcase_create ("registration");
  tcase_add_test (registration, test_library_tags_as_the_library_defines_them);
  suite_add_tcase (s, registration);
  return s;
}

int
main (int argc, char **argv)
{
  program = argv[0];
  if (const char *first = g_getenv ("EXIFMUX_TAGS_FIRST")) {
    gst_init (&argc, &argv);
    return print_tag_definitions (first);
  }
  gst_check_init (&argc, &argv);
  return gst_check_run_suite (tag_mapping_suite (), "tag_mapping", __FILE__);
}
