/* exifmux: the plugin description and its two entry points. */
#include "gstexifmux.h"

#ifndef PACKAGE
#define PACKAGE "gst-plugins-exifmux"
#endif

static gboolean
plugin_init (GstPlugin *plugin)
{
  return gst_exif_mux_plugin_init (plugin);
}

GST_PLUGIN_DEFINE (1, 18, exifmux, "ExifMux element", plugin_init,
    EXIFMUX_VERSION, "LGPL", "NORVEX", EXIFMUX_ORIGIN)
