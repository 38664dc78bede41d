#include "app/desktop.h"

#include <gtk/gtk.h>

#include <mutex>
#include <optional>

#include "app/delegate.h"
#include "app/headless.h"
#include "platform/process.h"
#include "team/link.h"

namespace {

// The bound on the end of the process, armed at the first of a stop signal
// (on the signal's thread) and the end of the main loop.
class Ending {
 public:
  void arm() {
    std::lock_guard lock(mu_);
    if (!deadline_) deadline_.emplace(kProcessStopDeadline, 0);
  }

 private:
  std::mutex mu_;
  std::optional<ExitDeadline> deadline_;
};

}  // namespace

bool bm_run_desktop_app(int* exit_status) {
  g_set_prgname("brindlemar");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_set_application_name("Brindlemar");

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Ending ending;
  {
    // SIGINT and SIGTERM end the loop like "Quit Brindlemar", so the
    // service is withdrawn and the listener joined before exit; they are
    // taken on a thread of their own, which bounds the end at once, so
    // that they work even while the main loop is held up (a refresh
    // waiting on the state lock another process holds).
    StopSignalWatch signals([&ending, loop](int) {
      ending.arm();
      // Quit from the loop itself, so that a signal that comes before the
      // loop runs still ends it once it does.
      g_idle_add_full(
          G_PRIORITY_HIGH,
          [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop),
          [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
    });
    BrindlemarDelegate delegate(loop);
    delegate.applicationDidFinishLaunching();
    // The team hub's link runs while this machine is joined.
    TeamLinkThread team_link;
    g_main_loop_run(loop);
    // From here the end is bounded, as in the headless program: a save of
    // a pairing still talking to its peer (joined when the delegate goes),
    // the service's withdrawal or the hub's link, does not hold the
    // process.
    ending.arm();
    team_link.stop();
    delegate.applicationWillTerminate();
  }
  g_main_loop_unref(loop);
  *exit_status = 0;
  return true;
}
