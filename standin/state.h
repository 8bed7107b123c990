/* The stand-in's shared state and the functions its files call on each
 * other. Internal: nothing here is exported. */
#pragma once

/* Every file of the stand-in includes this first. The entry points must
 * keep their plain names: large-file and 64-bit time redirections (set by
 * the project for 32-bit builds) and fortification would rename or inline
 * the declarations. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "datacache_abi.h"
#include "datacache_standin.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace standin {

constexpr int kDevices = DATACACHE_DEVICES;
constexpr size_t kMaxCalls = 10000;

/* ---- the C library's definitions ---- */

using OpenFn = int (*) (const char *, int, ...);
using Open2Fn = int (*) (const char *, int);
using OpenatFn = int (*) (int, const char *, int, ...);
using Openat2Fn = int (*) (int, const char *, int);
using IoctlFn = int (*) (int, unsigned long, ...);
using CloseFn = int (*) (int);

struct Next {
  OpenFn open, open64;
  Open2Fn open_2, open64_2;
  OpenatFn openat, openat64;
  Openat2Fn openat_2, openat64_2;
  IoctlFn ioctl, ioctl_time64;
  CloseFn close;
};

const Next &next ();

/* ---- state ---- */

struct Descriptor {
  int device;
  bool registered;
  int32_t id;
};

struct TimeFault {
  uint32_t seconds, microseconds;
  int error;
};

struct Row {
  uint64_t time_us;
  uint32_t words[4];
};

struct State {
  std::mutex lock;
  bool configured = false;

  std::map<int, Descriptor> descriptors;
  int32_t registration_id = 5;

  int open_error[kDevices] = {};
  int register_error[kDevices] = {};
  bool gone[kDevices] = {};
  unsigned query_every = 0;
  int query_every_error = 0;
  unsigned long long answerable_queries = 0;
  std::vector<TimeFault> query_faults;

  bool values_broken = false;
  std::vector<Row> values;   /* empty: the built-in series */

  unsigned counts[DATACACHE_STANDIN_CLOSE + 1][kDevices] = {};
  std::deque<DatacacheStandinCall> calls;
  bool have_last_query = false;
  DatacacheStandinCall last_query = {};

  std::string log_path;
  int log_fd = -1;
};

/* Lets close() and ioctl() of unrelated descriptors skip the lock while no
 * stand-in descriptor exists. */
extern std::atomic<unsigned> open_standins;

State &state ();

void report (const char *fmt, ...) __attribute__ ((format (printf, 1, 2)));
const char *error_name (int error);

/* values.cpp. Callers hold the lock. */
bool reply_locked (const State &s, int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4]);
void load_values_locked (State &s, const char *path);
void configure (State &s);

/* record.cpp. Callers hold the lock. */
void record (State &s, const DatacacheStandinCall &c);
void log_result (State &s, const char *what, const DatacacheStandinCall &c);

/* device.cpp */
int device_of (const char *path);
int standin_open (int device, int flags);
bool standin_ioctl (int fd, unsigned long request, void *arg, int &result);
bool standin_close (int fd, int &result);

}  // namespace standin
