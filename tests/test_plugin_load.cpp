/* exifmux: the built plugin file loads and provides the element, as it
 * must when copied onto a camera (the test's equivalent of
 * `gst-inspect-1.0 exifmux`). Runs on the host and, emulated, on armhf. */
#include <gst/check/gstcheck.h>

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

static Suite *
plugin_load_suite (void)
{
  Suite *s = suite_create ("plugin_load");
  TCase *tc = tcase_create ("general");

  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_plugin_provides_exifmux);
  return s;
}

GST_CHECK_MAIN (plugin_load);
