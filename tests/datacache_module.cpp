/* The module's control files, as a test in the emulated system uses them. */
#include "datacache_module.h"

#include <gst/check/gstcheck.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace datacache_module {

namespace {

constexpr char kParams[] = "/sys/module/datacache/parameters/";
constexpr char kDriver[] = "/sys/bus/platform/drivers/datacache/";
constexpr char kValues[] = "/sys/kernel/debug/datacache/values";

/* The table the stand-in's preloaded run answers from. */
constexpr char kDefaultValues[] =
    "1.000000   100  28  10000\n"
    "1.500000   200  28  20000   12345\n"
    "2.25       400  40  33333\n"
    "10         65636 56 250\n";

// Opens without O_CREAT, so a control file that does not exist gives ENOENT instead of being made.
// The text goes out in a single write call, and a short count is reported as EIO.
int
write_file (const std::string &path, const std::string &text)
{
  int fd = open (path.c_str (), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  ssize_t n = write (fd, text.data (), text.size ());
  // Worked out before close, which may change errno.
  int error = n < 0 ? errno : (size_t) n == text.size () ? 0 : EIO;
  close (fd);
  return error;
}

void
must_write (const std::string &path, const std::string &text)
{
  int error = write_file (path, text);
  fail_unless (error == 0, "writing '%s' to %s: %s", text.c_str (),
      path.c_str (), g_strerror (error));
}

std::string
device_name (int device)
{
  return "datacache." + std::to_string (device);
}

}  // namespace

bool
loaded ()
{
  return access ("/sys/module/datacache", F_OK) == 0;
}

int
write_param (const char *name, const std::string &value)
{
  return write_file (std::string (kParams) + name, value);
}

void
set_param (const char *name, const std::string &value)
{
  must_write (std::string (kParams) + name, value);
}

void
fail_open (int device0, int device1)
{
  // Both devices share one parameter, as a comma-separated pair: fail_open (5, 0) writes "5,0".
  set_param ("fail_open", std::to_string (device0) + "," + std::to_string (device1));
}

void
fail_register (int device0, int device1)
{
  set_param ("fail_register",
      std::to_string (device0) + "," + std::to_string (device1));
}

void
fail_query (int device0, int device1)
{
  set_param ("fail_query", std::to_string (device0) + "," + std::to_string (device1));
}

int
write_values (const std::string &text)
{
  return write_file (kValues, text);
}

std::string
read_values ()
{
  gchar *contents = nullptr;
  GError *error = nullptr;
  fail_unless (g_file_get_contents (kValues, &contents, nullptr, &error),
      "%s", error ? error->message : "");
  // The string is copied before the C buffer is freed, and ends at the first NUL because no length
  // is asked for.
  std::string text (contents);
  g_free (contents);
  return text;
}

bool
device_present (int device)
{
  // sysfs lists a device in its driver's directory while the two are bound, so unbinding makes
  // this entry vanish.
  return access ((std::string (kDriver) + device_name (device)).c_str (), F_OK) == 0;
}

void
remove_device (int device)
{
  must_write (std::string (kDriver) + "unbind", device_name (device));
}

void
restore_device (int device)
{
  must_write (std::string (kDriver) + "bind", device_name (device));
}

// Needs the module to be loaded already. The path is checked before unloading, so an unset
// variable leaves the loaded module in place.
void
reload ()
{
  const char *path = g_getenv ("DATACACHE_MODULE");
  fail_unless (path != nullptr, "DATACACHE_MODULE is not set");
  // O_NONBLOCK makes the call fail at once while the module is in use, so a test must close its
  // device files first.
  fail_unless (syscall (SYS_delete_module, "datacache", O_NONBLOCK) == 0,
      "unloading the module: %s", g_strerror (errno));
  int fd = open (path, O_RDONLY | O_CLOEXEC);
  fail_unless (fd >= 0, "%s: %s", path, g_strerror (errno));
  long loaded = syscall (SYS_finit_module, fd, "", 0);
  // Saved before close, so that the message below gives the loader's error.
  int error = errno;
  close (fd);
  fail_unless (loaded == 0, "loading %s: %s", path, g_strerror (error));
}

void
reset ()
{
  fail_open (0, 0);
  fail_register (0, 0);
  fail_query (0, 0);
  set_param ("registration_id", "5");
  // Binding a device that is already bound is refused, and must_write would then fail the test, so
  // only absent devices are bound.
  for (int d = 0; d < 2; ++d)
    if (!device_present (d))
      restore_device (d);
  fail_unless_equals_int (write_values (kDefaultValues), 0);
}

}  // namespace datacache_module
