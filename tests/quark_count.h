/* Counts the calls that take GLib's process-wide quark lock, for the
 * tests and the benchmark. The program that links quark_count.cpp
 * replaces GLib's functions for everyone in the process (it exports them),
 * and passes each call on to GLib's own. */
#pragma once

#include <glib.h>

namespace quark_count {

/* Counting starts at zero and runs, for every thread, until stop (). */
void start ();
guint64 stop ();

/* Whether a call from libgstreamer is seen: false when the program's
 * replacements are not the ones the process resolved. */
bool intercepts ();

}  // namespace quark_count
