// Entry point. The arguments pick a subcommand or a mode (cli/dispatch.h,
// whose tables list them); without any argument the program is the
// desktop application, or the headless server where there is no display.

#include <cstdlib>
#include <optional>

#include "app/headless.h"
#include "base/log.h"
#include "cli/dispatch.h"
#include "platform/machine.h"
#include "platform/module_loader.h"

int main(int argc, char** argv) {
  // Connection load must never leave an operation without a descriptor for
  // its documents.
  bm_platform_raise_descriptor_limit();
  bm_platform_tune_allocator();
  if (std::optional<int> status = bm_cli_dispatch(argc, argv)) return *status;
  bm_log_init(LogLevel::warn);
  // Without a display the program serves the HTTP API headless.
  auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  if (unset("DISPLAY") && unset("WAYLAND_DISPLAY")) return bm_run_headless();
  // With a display the tray application runs; when GTK cannot open that
  // display, the program serves headless after all.
  int status = 0;
  const DesktopModule* desktop = bm_desktop_module();
  if (desktop != nullptr && desktop->run_desktop(&status)) return status;
  return bm_run_headless();
}
