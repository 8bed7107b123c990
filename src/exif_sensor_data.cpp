/* exifmux: process-wide, reference-counted access to the data-cache
 * devices, and the lookup of exposure data by frame time. */
#include "exif_sensor_data.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct SensorChannel {
  int fd;
  int registration;
  DatacacheQuery query;
  DatacacheReply reply;
};

constexpr guint kChannels = IMAGE_CHANNELS + 1;

/* Everything of one channel is guarded by its own mutex, so elements on
 * different channels never wait for each other. Static GMutexes need no
 * initialisation. */
GMutex channel_lock[kChannels];
gint32 channel_refs[kChannels];
SensorChannel channels[kChannels] = {
  { -1, -1, {}, {} }, { -1, -1, {}, {} }, { -1, -1, {}, {} },
};
/* The frame time whose answer `reply` holds, once a query succeeded. */
gboolean have_remembered[kChannels];
FrameTime remembered[kChannels];

/* Channels 0 and 1 share the first device node; channel 2 has the second. */
guint
device_number (guint channel)
{
  return channel == 0 ? 0 : channel - 1;
}

/* GLib's precondition message, under the bare operation name (G_STRFUNC
 * would give the C++ signature). */
gboolean
channel_ok (guint channel, const char *function)
{
  if (G_LIKELY (channel <= IMAGE_CHANNELS))
    return TRUE;
  g_return_if_fail_warning (nullptr, function, "channel <= IMAGE_CHANNELS");
  return FALSE;
}

void
set_fault (SensorFault *fault, SensorFaultStage stage, guint channel, int error)
{
  if (fault)
    *fault = { stage, device_number (channel), error };
}

/* fork () waits for every channel's section under way, so that a child
 * never inherits a lock taken; no code holds two, so taking all in order
 * cannot deadlock. */
void
hold_channels ()
{
  for (GMutex &lock : channel_lock)
    g_mutex_lock (&lock);
}

void
release_channels ()
{
  for (guint i = kChannels; i-- > 0;)
    g_mutex_unlock (&channel_lock[i]);
}

}  // namespace

void
exif_sensor_data_register_fork_handlers ()
{
  static std::once_flag once;
  std::call_once (once, [] { pthread_atfork (hold_channels, release_channels, release_channels); });
}

gboolean
exif_sensor_data_init (guint channel)
{
  if (!channel_ok (channel, "exif_sensor_data_init"))
    return FALSE;
  return exif_sensor_data_acquire (channel, nullptr);
}

guint
exif_sensor_data_device (guint channel)
{
  return device_number (channel);
}

gboolean
exif_sensor_data_acquire (guint channel, SensorFault *fault)
{
  if (!channel_ok (channel, "exif_sensor_data_acquire"))
    return FALSE;

  g_mutex_lock (&channel_lock[channel]);
  SensorChannel &ch = channels[channel];
  if (channel_refs[channel] > 0) {
    channel_refs[channel]++;
    g_mutex_unlock (&channel_lock[channel]);
    return TRUE;
  }

  char path[25];
  g_snprintf (path, sizeof path, "/dev/" DATACACHE_DEVICE_PREFIX "%u",
      device_number (channel));
  ch.fd = open (path, O_RDWR);
  if (ch.fd < 0) {
    set_fault (fault, SENSOR_FAULT_OPEN, channel, errno);
  } else {
    DatacacheRegisterRequest request = { DATACACHE_REGISTER_NAME,
      DATACACHE_REGISTER_PARAMS };
    ch.registration = ioctl (ch.fd, DATACACHE_IOC_REGISTER, &request);
    if (ch.registration < 0) {
      set_fault (fault, SENSOR_FAULT_REGISTER, channel, errno);
      close (ch.fd);
      ch.fd = -1;
    } else {
      ch.query.id = ch.registration;
      ch.query.count = DATACACHE_QUERY_COUNT;
      ch.query.reply = &ch.reply;
      channel_refs[channel] = 1;
    }
  }
  const gboolean taken = channel_refs[channel] > 0;
  g_mutex_unlock (&channel_lock[channel]);
  return taken;
}

void
exif_sensor_data_destroy (guint channel)
{
  if (!channel_ok (channel, "exif_sensor_data_destroy"))
    return;

  g_mutex_lock (&channel_lock[channel]);
  if (channel_refs[channel] > 0 && --channel_refs[channel] > 0) {
    g_mutex_unlock (&channel_lock[channel]);
    return;
  }
  SensorChannel &ch = channels[channel];
  if (ch.fd >= 0) {
    close (ch.fd);
    ch.fd = -1;
  }
  g_mutex_unlock (&channel_lock[channel]);
}

gboolean
exif_sensor_data_get_sensor_data (const FrameTime *time, guint channel,
    SensorData *out)
{
  if (!channel_ok (channel, "exif_sensor_data_get_sensor_data"))
    return FALSE;
  return exif_sensor_data_lookup (time, channel, out, nullptr);
}

gboolean
exif_sensor_data_lookup (const FrameTime *time, guint channel, SensorData *out,
    SensorFault *fault)
{
  if (!channel_ok (channel, "exif_sensor_data_lookup"))
    return FALSE;

  g_mutex_lock (&channel_lock[channel]);
  SensorChannel &ch = channels[channel];
  if (!have_remembered[channel]
      || remembered[channel].seconds != time->seconds
      || remembered[channel].microseconds != time->microseconds) {
    ch.query.seconds = time->seconds;
    ch.query.microseconds = time->microseconds;
    if (ioctl (ch.fd, DATACACHE_IOC_QUERY, &ch.query) < 0) {
      set_fault (fault, SENSOR_FAULT_QUERY, channel, errno);
      have_remembered[channel] = FALSE;
      g_mutex_unlock (&channel_lock[channel]);
      return FALSE;
    }
    have_remembered[channel] = TRUE;
    remembered[channel] = *time;
  }
  out->exposure_time_us = ch.reply.words[DATACACHE_WORD_EXPOSURE_US];
  out->f_number_x10 = ch.reply.words[DATACACHE_WORD_FNUMBER_X10];
  out->iso_speed = (guint16) (ch.reply.words[DATACACHE_WORD_ISO] & 0xFFFF);
  g_mutex_unlock (&channel_lock[channel]);
  return TRUE;
}
