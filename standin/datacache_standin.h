/* Control of the data-cache driver stand-in (libdatacache-standin.so).
 *
 * The stand-in answers open/ioctl/close for /dev/datacache0 and
 * /dev/datacache1 in place of the camera's driver. Programs that only need
 * the device run with LD_PRELOAD and configure it through environment
 * variables; tests link the library and steer it with these functions.
 * Every function is thread safe.
 *
 * device arguments: 0 is /dev/datacache0, 1 is /dev/datacache1, -1 both.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  DATACACHE_STANDIN_OPEN,
  DATACACHE_STANDIN_REGISTER,
  DATACACHE_STANDIN_QUERY,
  DATACACHE_STANDIN_OTHER_IOCTL,
  DATACACHE_STANDIN_CLOSE,
} DatacacheStandinCallKind;

/* One call that reached the stand-in, successful or not. */
typedef struct {
  DatacacheStandinCallKind kind;
  int device;
  int fd;                 /* the stand-in descriptor; -1 for a failed open */
  int flags;              /* open: the flags given */
  unsigned long request;  /* ioctls: the request number given */
  int result;             /* what the call returned */
  int error;              /* errno when result is -1, else 0 */
  /* Queries: the record as received (zero when the pointer was null). */
  int32_t id;
  uint32_t count;
  const void *reply;
  uint32_t seconds;
  uint32_t microseconds;
} DatacacheStandinCall;

/* A row of a value table: from this time on, until the next row, queries
 * are answered with these reply words (unused, ISO, f-number x10,
 * exposure time in microseconds). */
typedef struct {
  uint32_t seconds;
  uint32_t microseconds;
  uint32_t words[4];
} DatacacheStandinValue;

/* Faults. error is the errno the call fails with; 0 stops the fault. */
void datacache_standin_fail_open (int device, int error);
void datacache_standin_fail_register (int device, int error);
/* every: 1 fails every query, N every Nth answerable query from now on,
 * 0 none. */
void datacache_standin_fail_queries (unsigned every, int error);
/* Queries for exactly this frame time fail. */
void datacache_standin_fail_query_at (uint32_t seconds, uint32_t microseconds,
    int error);
/* Ends all faults and brings removed devices back. */
void datacache_standin_clear_faults (void);

/* The device node disappears: opens fail with ENOENT, every call on a
 * descriptor already open fails with ENODEV (close still works). */
void datacache_standin_remove_device (int device);
void datacache_standin_restore_device (int device);

/* What later registrations answer (default 5). -1 for a negative id. */
int datacache_standin_set_registration_id (int32_t id);

/* Replace the answers by a table (times strictly increasing); n == 0 goes
 * back to the built-in exposure series. -1 with EINVAL for a bad table. */
int datacache_standin_set_values (const DatacacheStandinValue *rows, size_t n);
/* Same from a values file (format in standin/README.md). A file that
 * cannot be used is reported on stderr, returns -1 and makes every query
 * fail with EIO until values are set again. */
int datacache_standin_load_values (const char *path);
/* The words a query on this device for this time gets now, faults aside.
 * -1 when queries cannot be answered (unusable values file). */
int datacache_standin_reply_for (int device, uint32_t seconds,
    uint32_t microseconds, uint32_t words[4]);

/* The record. */
void datacache_standin_reset_record (void);
/* Calls of one kind on one device (-1: on both) since the last reset. */
unsigned datacache_standin_count (DatacacheStandinCallKind kind, int device);
/* Stand-in descriptors open right now. */
unsigned datacache_standin_open_descriptors (int device);
/* The last query received; 0, or -1 if none since the last reset. */
int datacache_standin_last_query (DatacacheStandinCall *out);
/* Copies up to max of the recorded calls, oldest first, and returns how
 * many are recorded (the latest 10000 are kept). */
size_t datacache_standin_calls (DatacacheStandinCall *out, size_t max);

#ifdef __cplusplus
}
#endif
