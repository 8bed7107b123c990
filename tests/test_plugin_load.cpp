/* exifmux: the built plugin file loads and provides the element, as it
 * must when copied onto a camera (the test's equivalent of
 * `gst-inspect-1.0 exifmux`). Runs on the host and, emulated, on armhf. */
#include <gst/check/gstcheck.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

GST_START_TEST (test_plugin_provides_exifmux)
{
  const char *path = g_getenv ("EXIFMUX_PLUGIN");
  fail_unless (path != nullptr, "EXIFMUX_PLUGIN is not set");

  GError *error = nullptr;
  GstPlugin *plugin = gst_plugin_load_file (path, &error);
  fail_unless (plugin != nullptr, "%s: %s", path,
      plugin ? "" : error->message);
  fail_unless_equals_string (gst_plugin_get_name (plugin), "exifmux");
  fail_unless_equals_string (gst_plugin_get_license (plugin), "LGPL");

  GstElementFactory *factory = gst_element_factory_find ("exifmux");
  fail_unless (factory != nullptr);
  GstPlugin *owner = gst_plugin_feature_get_plugin (GST_PLUGIN_FEATURE (factory));
  fail_unless (owner == plugin, "exifmux comes from another plugin");

  GstElement *element = gst_element_factory_create (factory, nullptr);
  fail_unless (element != nullptr);
  GstPad *sink = gst_element_get_static_pad (element, "sink");
  GstPad *src = gst_element_get_static_pad (element, "src");
  fail_unless (sink != nullptr && src != nullptr);

  gst_object_unref (sink);
  gst_object_unref (src);
  gst_object_unref (element);
  gst_object_unref (owner);
  gst_object_unref (factory);
  gst_object_unref (plugin);
}
GST_END_TEST;

/* The version the plugin says it was made for is the oldest GStreamer the
 * build accepts, the oldest one tested: GStreamer refuses a plugin of a
 * newer minor version than its own, and an older one would promise what
 * nothing tests. */
GST_START_TEST (test_plugin_loads_into_the_oldest)
{
  const char *path = g_getenv ("EXIFMUX_PLUGIN");
  fail_unless (path != nullptr, "EXIFMUX_PLUGIN is not set");
  guint major = 0, minor = 0;
  fail_unless_equals_int (sscanf (EXIFMUX_GST_OLDEST, "%u.%u", &major, &minor), 2);

  void *handle = dlopen (path, RTLD_NOW | RTLD_LOCAL);
  fail_unless (handle != nullptr, "%s", dlerror ());
  using GetDesc = const GstPluginDesc *(*) ();
  auto get_desc = reinterpret_cast<GetDesc> (dlsym (handle, "gst_plugin_exifmux_get_desc"));
  fail_unless (get_desc != nullptr);
  const GstPluginDesc *desc = get_desc ();
  fail_unless_equals_int (desc->major_version, (gint) major);
  fail_unless (desc->minor_version == (gint) minor, "made for 1.%d, the build accepts 1.%u",
      desc->minor_version, minor);
  dlclose (handle);
}
GST_END_TEST;

/* The suite runs under GStreamer's leaks tracer (tests/meson.build); were
 * its plugin not found, GStreamer would go on without it and a leak would
 * pass unseen. */
GST_START_TEST (test_leaks_tracer_is_active)
{
  const char *tracers = g_getenv ("GST_TRACERS");
  if (!tracers || !strstr (tracers, "leaks"))
    return;  /* a run by hand, without it */
  GList *active = gst_tracing_get_active_tracers ();
  bool found = false;
  for (GList *l = active; l; l = l->next)
    found |= g_str_equal (G_OBJECT_TYPE_NAME (l->data), "GstLeaksTracer");
  g_list_free_full (active, gst_object_unref);
  fail_unless (found, "GST_TRACERS=%s, but no leaks tracer is active", tracers);
}
GST_END_TEST;

static Suite *
plugin_load_suite (void)
{
  Suite *s = suite_create ("plugin_load");
  TCase *tc = tcase_create ("general");

  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_plugin_provides_exifmux);
  tcase_add_test (tc, test_plugin_loads_into_the_oldest);
  tcase_add_test (tc, test_leaks_tracer_is_active);
  return s;
}

GST_CHECK_MAIN (plugin_load);
