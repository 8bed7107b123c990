/* exifmux: per-frame exposure data from the camera's data-cache driver.
 *
 * The driver keeps, for every frame time, the exposure that the sensor
 * really used. One device node serves each video channel; the channels are
 * shared by every element of the process and reference counted here.
 */
#pragma once

#include <glib.h>
#include <sys/ioctl.h>
#include <cstddef>

#include "datacache_abi.h"

G_BEGIN_DECLS

/* Highest channel number: channels 0, 1 and 2. */
#define IMAGE_CHANNELS 2

/* Result of a lookup: the driver's numbers, unconverted. */
struct SensorData {
  guint32 exposure_time_us;
  guint32 f_number_x10;
  guint16 iso_speed;
};

/* The time key of a lookup, derived from the buffer's presentation time. */
struct FrameTime {
  guint32 seconds;
  guint32 microseconds; /* below 1000000 */
};

/* Wire records shared with the driver, in native byte order: the driver's
 * own header, which its kernel module and the stand-in include too. */
typedef struct datacache_register DatacacheRegisterRequest;
typedef struct datacache_reply DatacacheReply;
typedef struct datacache_query DatacacheQuery;

/* What went wrong when a channel gave no data: the step that failed, the
 * device node it was on ("/dev/datacache%u") and its errno. The module
 * logs nothing itself; its callers decide what to say, and how often. */
enum SensorFaultStage {
  SENSOR_FAULT_NONE,
  SENSOR_FAULT_OPEN,
  SENSOR_FAULT_REGISTER,
  SENSOR_FAULT_QUERY,
};

struct SensorFault {
  SensorFaultStage stage;
  guint device;
  int error;
};

/* Acquire one reference on a channel, opening and registering its device
 * when nobody holds it. Failures are silent; the next acquisition retries.
 * TRUE when the reference was taken: only then may the caller release one. */
gboolean exif_sensor_data_init (guint channel);

/* The same, with *fault (when given) saying why not on FALSE. */
gboolean exif_sensor_data_acquire (guint channel, SensorFault *fault);

/* Drop one reference; the last one closes the device. */
void exif_sensor_data_destroy (guint channel);

/* TRUE with *out filled when the channel has data for *time; FALSE with
 * *out untouched otherwise. A repeated time is answered from memory. */
gboolean exif_sensor_data_get_sensor_data (const FrameTime *time,
    guint channel, SensorData *out);

/* The same, with *fault (when given) saying why not on FALSE. */
gboolean exif_sensor_data_lookup (const FrameTime *time, guint channel,
    SensorData *out, SensorFault *fault);

/* The number N of the device node "/dev/datacacheN" that serves a channel. */
guint exif_sensor_data_device (guint channel);

/* Registers, once, what keeps a fork () safe: it waits for any channel's
 * section under way. Called at plugin load. */
void exif_sensor_data_register_fork_handlers (void);

G_END_DECLS

/* The layout is the driver's ABI: pin it. On the 32-bit target it is the
 * driver's own; on 64-bit hosts the reply pointer widens the query. */
static_assert (sizeof (DatacacheRegisterRequest) == 28, "register request");
static_assert (sizeof (DatacacheReply) == 16, "reply");
static_assert (offsetof (DatacacheQuery, id) == 0, "query id");
static_assert (offsetof (DatacacheQuery, count) == 4, "query count");
static_assert (offsetof (DatacacheQuery, reply) == 8, "query reply");
static_assert (DATACACHE_IOC_REGISTER == 0x801C2B00u, "register request number");
#if GLIB_SIZEOF_VOID_P == 4
static_assert (sizeof (DatacacheQuery) == 20, "query on 32-bit");
static_assert (offsetof (DatacacheQuery, seconds) == 12, "query seconds");
static_assert (offsetof (DatacacheQuery, microseconds) == 16, "query us");
static_assert (DATACACHE_IOC_QUERY == 0x80142B03u, "query request number");
#else
static_assert (sizeof (DatacacheQuery) == 24, "query on 64-bit");
static_assert (offsetof (DatacacheQuery, seconds) == 16, "query seconds");
static_assert (offsetof (DatacacheQuery, microseconds) == 20, "query us");
static_assert (DATACACHE_IOC_QUERY == 0x80182B03u, "query request number");
#endif
