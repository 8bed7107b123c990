/* Replacements of GLib's quark and intern functions that count their
 * calls while asked to. */
#include "quark_count.h"

#include <dlfcn.h>
#include <gst/gst.h>

#include <atomic>

namespace {

std::atomic<bool> counting { false };
std::atomic<guint64> calls { 0 };
/* Once an element is watched, a thread counts only while inside it. */
std::atomic<bool> inside_only { false };
// Per thread, because a push runs through the element in the thread that makes it; another
// thread's calls at that moment stay out of the count.
thread_local bool inside = false;

template <typename F>
F
real (const char *name)
{
  // RTLD_NEXT searches only the objects after this one, so it finds GLib's function; a plain call
  // by name would come back to the replacement and recurse without end.
  void *f = dlsym (RTLD_NEXT, name);
  if (!f)
    g_error ("%s: not found behind the replacement", name);
  return reinterpret_cast<F> (f);
}

void
count ()
{
  // With inside_only false the thread's flag doesn't matter and every thread counts; once it is
  // true, a thread with inside false adds nothing.
  if (counting.load (std::memory_order_relaxed)
      && (inside || !inside_only.load (std::memory_order_relaxed)))
    calls.fetch_add (1, std::memory_order_relaxed);
}

GstPadProbeReturn
entered (GstPad *, GstPadProbeInfo *, gpointer)
{
  inside = true;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn
left (GstPad *, GstPadProbeInfo *, gpointer)
{
  // The source pad's probe runs before the data is handed to the peer, so the work done downstream
  // in the same call stack is not counted.
  inside = false;
  return GST_PAD_PROBE_OK;
}

}  // namespace

// C linkage keeps the plain symbol name that GLib's callers look up, and default visibility keeps
// it exported even when the build hides symbols.
#define QC_EXPORT extern "C" __attribute__ ((visibility ("default")))

QC_EXPORT GQuark
g_quark_from_string (const gchar *string)
{
  // Looked up once, on the first call; C++ makes other threads wait for that initialisation.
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
  // Zeroed before counting is switched on, or calls counted in between would be lost.
  calls.store (0);
  counting.store (true);
}

guint64
stop ()
{
  counting.store (false);
  return calls.load ();
}

void
count_only_inside (GstElement *element)
{
  const auto types = (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER
      | GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  g_autoptr (GstPad) sink = gst_element_get_static_pad (element, "sink");
  g_autoptr (GstPad) src = gst_element_get_static_pad (element, "src");
  if (!sink || !src)
    g_error ("count_only_inside: %s has no sink and src pads", GST_ELEMENT_NAME (element));
  gst_pad_add_probe (sink, types, entered, nullptr, nullptr);
  gst_pad_add_probe (src, types, left, nullptr, nullptr);
  // Set once both probes are in place; from then on threads that have not entered the element are
  // ignored.
  inside_only.store (true);
}

bool
intercepts ()
{
  /* A library's call to a GLib function goes where the dynamic linker's
   * default search order finds the name first. */
  const struct {
    const char *name;
    void *ours;
  } functions[] = {
    { "g_quark_from_string", reinterpret_cast<void *> (&g_quark_from_string) },
    { "g_quark_from_static_string", reinterpret_cast<void *> (&g_quark_from_static_string) },
    { "g_quark_try_string", reinterpret_cast<void *> (&g_quark_try_string) },
    { "g_intern_string", reinterpret_cast<void *> (&g_intern_string) },
    { "g_intern_static_string", reinterpret_cast<void *> (&g_intern_static_string) },
  };
  // One name that resolves elsewhere is enough to return false, since its calls would go
  // uncounted.
  for (const auto &f : functions)
    if (dlsym (RTLD_DEFAULT, f.name) != f.ours)
      return false;
  return true;
}

}  // namespace quark_count
