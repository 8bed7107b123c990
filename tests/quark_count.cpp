/* Replacements of GLib's quark and intern functions that count their
 * calls while asked to. */
#include "quark_count.h"

#include <dlfcn.h>
#include <gst/gst.h>

#include <atomic>

namespace {

std::atomic<bool> counting { false };
std::atomic<guint64> calls { 0 };

template <typename F>
F
real (const char *name)
{
  void *f = dlsym (RTLD_NEXT, name);
  if (!f)
    g_error ("%s: not found behind the replacement", name);
  return reinterpret_cast<F> (f);
}

void
count ()
{
  if (counting.load (std::memory_order_relaxed))
    calls.fetch_add (1, std::memory_order_relaxed);
}

}  // namespace

#define QC_EXPORT extern "C" __attribute__ ((visibility ("default")))

QC_EXPORT GQuark
g_quark_from_string (const gchar *string)
{
  static const auto f = real<GQuark (*) (const gchar *)> ("g_quark_from_string");
  count ();
  return f (string);
}

QC_EXPORT GQuark
g_quark_from_static_string (const gchar *string)
{
  static const auto f = real<GQuark (*) (const gchar *)> ("g_quark_from_static_string");
  count ();
  return f (string);
}

QC_EXPORT GQuark
g_quark_try_string (const gchar *string)
{
  static const auto f = real<GQuark (*) (const gchar *)> ("g_quark_try_string");
  count ();
  return f (string);
}

QC_EXPORT const gchar *
g_intern_string (const gchar *string)
{
  static const auto f = real<const gchar *(*) (const gchar *)> ("g_intern_string");
  count ();
  return f (string);
}

QC_EXPORT const gchar *
g_intern_static_string (const gchar *string)
{
  static const auto f = real<const gchar *(*) (const gchar *)> ("g_intern_static_string");
  count ();
  return f (string);
}

namespace quark_count {

void
start ()
{
  calls.store (0);
  counting.store (true);
}

guint64
stop ()
{
  counting.store (false);
  return calls.load ();
}

bool
intercepts ()
{
  /* gst_structure_get_value looks its field name up in libgstreamer. */
  GstStructure *s = gst_structure_new ("quark-count", "probe", G_TYPE_INT, 1, NULL);
  start ();
  gst_structure_get_value (s, "probe");
  const bool seen = stop () > 0;
  gst_structure_free (s);
  return seen;
}

}  // namespace quark_count
