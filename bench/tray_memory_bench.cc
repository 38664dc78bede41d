// Resident memory of the tray application across 1200 menu refreshes (an
// hour of the 3-second timer). Runs the real delegate under its own Xvfb,
// session bus and tray host, with a new card and a lock change before every
// refresh so the recent-cards submenu is rebuilt each time (the worst case),
// and then 1200 refreshes with nothing changed. Prints
// "name value unit" lines; the figure that matters is the growth from the
// 100th to the 1200th refresh.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/delegate.h"
#include "blackboard/handoffs.h"
#include "blackboard/locks.h"
#include "desktop_support.h"
#include "test_support.h"

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Lets the menu export and the X connection catch up, as the main loop of
// the running application would between two timer ticks.
void pump() {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
  do {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < until);
}

void run(BrindlemarDelegate& delegate, const char* scenario, bool change_data) {
  long at100 = 0;
  for (int i = 1; i <= 1200; ++i) {
    if (change_data) {
      (void)bm_op_post_handoff(Json{{"title", "Card " + std::to_string(i)},
                                    {"from_agent", "claude-code"},
                                    {"to_agent", "codex"},
                                    {"summary", std::string(200, 's')}},
                               false);
      if (i % 2 == 0) {
        (void)bm_op_acquire_lock("/proj/file" + std::to_string(i % 7), "codex", 600);
      } else {
        (void)bm_op_release_lock("/proj/file" + std::to_string((i - 1) % 7), "codex");
      }
    }
    delegate.refreshStatusAndMenus();
    pump();
    if (i == 100) at100 = rss_kib();
    if (i % 300 == 0) std::printf("tray_rss_%s_after_%d %ld KiB\n", scenario, i, rss_kib());
  }
  std::printf("tray_rss_%s_growth_100_to_1200 %ld KiB\n", scenario, rss_kib() - at100);
}

}  // namespace

int main() {
  std::string missing = desktop_support::first_missing_program({"Xvfb", "dbus-daemon", "trayer"});
  if (!missing.empty()) {
    std::fprintf(stderr, "tray_memory_bench: %s is not installed\n", missing.c_str());
    return 0;
  }
  testing_support::ScratchHome home;
  desktop_support::DesktopSession session(home.home(), true);
  if (!session.ok()) {
    std::fprintf(stderr, "tray_memory_bench: Xvfb or the session bus did not start\n");
    return 1;
  }
  setenv("DISPLAY", session.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session.bus_address().c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + home.home() + "/no-system-bus").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 1;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    BrindlemarDelegate delegate(loop);
    delegate.applicationDidFinishLaunching();
    pump();
    std::printf("tray_rss_at_launch %ld KiB\n", rss_kib());
    run(delegate, "changing", true);
    run(delegate, "unchanged", false);
    delegate.applicationWillTerminate();
  }
  g_main_loop_unref(loop);
  return 0;
}
