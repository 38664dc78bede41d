#include "app/desktop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <optional>

#include "app/delegate.h"
#include "app/headless.h"
#include "platform/process.h"

namespace {

gboolean on_quit_signal(gpointer data) {
  static_cast<BrindlemarDelegate*>(data)->terminate();
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool bm_run_desktop_app(int* exit_status) {
  g_set_prgname("brindlemar");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_set_application_name("Brindlemar");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::optional<ExitDeadline> deadline;
  {
    BrindlemarDelegate delegate(loop);
    // SIGINT and SIGTERM end the loop like "Quit Brindlemar", so the
    // service is withdrawn and the listener joined before exit.
    guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, &delegate);
    guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, &delegate);
    delegate.applicationDidFinishLaunching();
    g_main_loop_run(loop);
    // From here the end is bounded, as in the headless program: a save of
    // a pairing still talking to its peer (joined when the delegate goes),
    // or the service's withdrawal, does not hold the process.
    deadline.emplace(kProcessStopDeadline, 0);
    delegate.applicationWillTerminate();
    g_source_remove(sigint);
    g_source_remove(sigterm);
  }
  g_main_loop_unref(loop);
  *exit_status = 0;
  return true;
}
