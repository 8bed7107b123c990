/* exifmux: the plugin description and its two entry points. */
#include "frame_sources.h"
#include "gstexifmux.h"

#ifndef PACKAGE
#define PACKAGE "gst-plugins-exifmux"
#endif

static gboolean
plugin_init (GstPlugin *plugin)
{
  /* Before any element: an application may attach the meta to a frame
   * as soon as the plugin is loaded. */
  exif_mux_frame_meta_register ();
  return gst_exif_mux_plugin_init (plugin);
}

GST_PLUGIN_DEFINE (1, 18, exifmux, "ExifMux element", plugin_init,
    EXIFMUX_VERSION, "LGPL", "NORVEX", EXIFMUX_ORIGIN)
