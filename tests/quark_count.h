/* Counts the calls that take GLib's process-wide quark lock, for the
 * tests and the benchmark. The program that links quark_count.cpp
 * replaces GLib's functions for everyone in the process (it exports them),
 * and passes each call on to GLib's own. */
#pragma once

#include <gst/gst.h>

namespace quark_count {

/* Counting starts at zero and runs, for every thread, until stop (). */
void start ();
guint64 stop ();

/* From now on, only the calls made inside `element` count: from a buffer
 * or event entering its sink pad to its leaving by the source pad (a
 * push is the last thing the element does with it), in that thread. What
 * a harness or a pipeline does around the element is not counted. */
void count_only_inside (GstElement *element);

/* Whether calls from GStreamer's libraries are seen: false when the
 * program's replacements are not the ones the dynamic linker resolves
 * GLib's names to. */
bool intercepts ();

}  // namespace quark_count
