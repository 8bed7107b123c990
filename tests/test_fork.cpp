/* fork () while another thread is inside one of the process-wide locked
 * sections: the first ImageUniqueID draw, and a frame's exposure lookup. A
 * child that uses only new elements must go on. The calls under those
 * locks (getrandom, the driver's query) are slowed by a preloaded library
 * (slow_calls.cpp), and the test forks once a thread is inside one. Each
 * test runs in a child of its own (CK_FORK), so the first draw is its own. */
#include "test_util.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace test;

namespace {

/* The threads inside a slowed call, as the preloaded library counts them. */
int
threads_inside ()
{
  using InsideFn = int (*) ();
  static auto inside = (InsideFn) dlsym (RTLD_DEFAULT, "slow_calls_inside");
  fail_unless (inside != nullptr, "slow_calls is not preloaded");
  return inside ();
}

GstBuffer *
frame_at (GstClockTime pts)
{
  GstBuffer *buffer = buffer_from (jpeg_bytes ());
  GST_BUFFER_PTS (buffer) = pts;
  return buffer;
}

/* A frame through a new exifmux with unique IDs, and its ImageUniqueID
 * ("" when it has none). */
std::string
unique_id_of_new_frame (GstClockTime pts)
{
  GstHarness *h = new_harness ();
  g_object_set (h->element, "image-unique-id", TRUE, NULL);
  std::string id;
  if (gst_harness_push (h, frame_at (pts)) == GST_FLOW_OK) {
    GstBuffer *out = gst_harness_pull (h);
    const Bytes bytes = buffer_bytes (out);
    gst_buffer_unref (out);
    const std::vector<Bytes> payloads = exif_payloads (bytes);
    if (payloads.size () == 1) {
      const Entry e = entry (parse_exif (payloads[0]).get (), EXIF_IFD_EXIF,
          EXIF_TAG_IMAGE_UNIQUE_ID);
      if (e.present)
        id.assign (e.data.begin (), e.data.end ());
    }
  }
  gst_harness_teardown (h);
  return id.c_str ();  /* without the NUL */
}

/* What the parent's thread is doing when the test forks. */
struct ForkCase {
  const char *inside;
  bool unique_id;    /* its element draws IDs */
  GstClockTime pts;  /* its frame's: a time asks the driver */
};

const ForkCase kForkCases[] = {
  { "the first ImageUniqueID draw", true, GST_CLOCK_TIME_NONE },
  { "an exposure lookup", false, 2 * GST_SECOND },
};

gpointer
parent_frame (gpointer data)
{
  const ForkCase &c = *static_cast<const ForkCase *> (data);
  if (c.unique_id)
    return new std::string (unique_id_of_new_frame (c.pts));
  GstHarness *h = new_harness ();
  fail_unless_equals_int (gst_harness_push (h, frame_at (c.pts)), GST_FLOW_OK);
  gst_buffer_unref (gst_harness_pull (h));
  gst_harness_teardown (h);
  return nullptr;
}

struct Forked {
  bool hung = false;
  int status = 0;
  std::string child_id;
};

/* Forks while a thread is inside a slowed call; the child makes a new
 * element and writes its frame's ID to a pipe. A child that has not ended
 * after `patience` is killed and counts as hung. */
Forked
fork_while_inside (gint64 patience)
{
  const gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  while (threads_inside () == 0 && g_get_monotonic_time () < deadline)
    g_usleep (1000);
  fail_unless (threads_inside () > 0, "no thread reached the slowed call");

  int out[2];
  fail_unless (pipe (out) == 0);
  const pid_t pid = fork ();
  fail_unless (pid >= 0);
  if (pid == 0) {
    close (out[0]);
    const std::string id = unique_id_of_new_frame (3 * GST_SECOND);
    const bool written = write (out[1], id.data (), id.size ()) == (ssize_t) id.size ();
    _exit (written && !id.empty () ? 0 : 1);
  }
  close (out[1]);

  Forked forked;
  const gint64 end = g_get_monotonic_time () + patience;
  pid_t done = 0;
  while ((done = waitpid (pid, &forked.status, WNOHANG)) == 0
      && g_get_monotonic_time () < end)
    g_usleep (10000);
  if (done == 0) {
    forked.hung = true;
    kill (pid, SIGKILL);
    waitpid (pid, &forked.status, 0);
  }
  char buf[64];
  ssize_t n;
  while ((n = read (out[0], buf, sizeof buf)) > 0)
    forked.child_id.append (buf, (size_t) n);
  close (out[0]);
  return forked;
}

/* One attempt of a case, in a process of its own so that each has its own
 * first draw: the parent's thread is in its first draw of the IDs' random
 * half, or in a frame's exposure lookup on the element's channel, when
 * another thread forks; the child's new element makes its frame, and its
 * IDs do not take the parent's random half. Exits 0 when all held, kHung
 * when the child hung; a failed check exits as check's checks do. */
constexpr int kHung = 3;

void
attempt (const ForkCase &c)
{
  GThread *thread = g_thread_new ("frame", parent_frame, (gpointer) &c);
  const Forked forked = fork_while_inside (20 * G_TIME_SPAN_SECOND);
  std::unique_ptr<std::string> own (static_cast<std::string *> (g_thread_join (thread)));
  if (forked.hung)
    _exit (kHung);
  fail_unless (WIFEXITED (forked.status) && WEXITSTATUS (forked.status) == 0,
      "forked in %s: the child failed (status 0x%x)", c.inside, forked.status);
  fail_unless_equals_int ((int) forked.child_id.size (), 32);
  if (own) {
    fail_unless_equals_int ((int) own->size (), 32);
    fail_if (own->compare (0, 16, forked.child_id, 0, 16) == 0,
        "forked in %s: the child's IDs take the parent's random half %s", c.inside,
        own->c_str ());
  }
  _exit (0);
}

}  // namespace

/* Our handlers make the fork wait until the other thread has left our
 * locks; it then runs on while the fork completes, and may be inside
 * GLib's own allocator or type locks, which have no fork handlers, when
 * the child is made: such a child hangs too, on a loaded machine about
 * one time in a hundred. Without our handlers every child hangs on our
 * lock, so a case fails only when three attempts in a row hang. */
GST_START_TEST (test_fork_while_a_thread_is_inside)
{
  const ForkCase &c = kForkCases[__i__];
  register_element ();
  int hung = 0;
  for (; hung < 3; hung++) {
    const pid_t pid = fork ();
    fail_unless (pid >= 0);
    if (pid == 0)
      attempt (c);
    int status = 0;
    fail_unless (waitpid (pid, &status, 0) == pid);
    fail_unless (WIFEXITED (status), "forked in %s: the attempt ended with status 0x%x",
        c.inside, status);
    if (WEXITSTATUS (status) != kHung) {
      fail_unless_equals_int (WEXITSTATUS (status), 0);
      break;
    }
  }
  fail_if (hung == 3, "forked in %s: the child hung, three times in a row", c.inside);
}
GST_END_TEST;

static Suite *
fork_suite (void)
{
  Suite *s = suite_create ("fork");
  TCase *tc = tcase_create ("fork");
  tcase_add_loop_test (tc, test_fork_while_a_thread_is_inside, 0, G_N_ELEMENTS (kForkCases));
  suite_add_tcase (s, tc);
  return s;
}

GST_CHECK_MAIN (fork);
