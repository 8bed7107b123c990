/* exifmux: the plugin description and its two entry points. */
#include "exif_sensor_data.h"
#include "frame_sources.h"
#include "gstexifmux.h"
#include "image_unique_id.h"

#ifndef PACKAGE
#define PACKAGE "gst-plugins-exifmux"
#endif

static gboolean
plugin_init (GstPlugin *plugin)
{
  /* Before any element: an application may attach the meta to a frame
   * as soon as the plugin is loaded. */
  exif_mux_frame_meta_register ();
  exif_mux_image_unique_id_register_fork_handlers ();
  exif_sensor_data_register_fork_handlers ();
  return GST_ELEMENT_REGISTER (exifmux, plugin);
}

/* Made for the oldest GStreamer it is tested with: GStreamer refuses to
 * load a plugin made for a newer minor version than its own. */
GST_PLUGIN_DEFINE (1, 22, exifmux, "ExifMux element", plugin_init,
    EXIFMUX_VERSION, "LGPL", "NORVEX", EXIFMUX_ORIGIN)
