/* Steering the data-cache kernel module from a test in the emulated
 * system: its fault parameters, its answer table, the removal of a device
 * and the reload of the module. Every call fails the test when the kernel
 * refuses it. */
#pragma once

#include <string>

namespace datacache_module {

/* True when the module is loaded; tests skip without it. */
bool loaded ();

/* Writes one of /sys/module/datacache/parameters/NAME. */
void set_param (const char *name, const std::string &value);
/* The same, giving the errno of a refused write instead of failing. */
int write_param (const char *name, const std::string &value);

/* The errno that opens, registrations or queries of each device fail
 * with: 0 for none. */
void fail_open (int device0, int device1);
void fail_register (int device0, int device1);
void fail_query (int device0, int device1);

/* Writes TEXT to the answer table in one write and closes it; the errno
 * of the write, or 0. */
int write_values (const std::string &text);
std::string read_values ();

/* The device's remove path (driver unbind) and its return (bind). */
void remove_device (int device);
void restore_device (int device);
bool device_present (int device);

/* Unloads the module and loads it again from $DATACACHE_MODULE: every
 * parameter and the table start afresh. */
void reload ();

/* Every fault off, both devices bound, the table of tests/sensor_values.txt
 * as the stand-in's tests know it. */
void reset ();

}  // namespace datacache_module
