// Entry point. A subcommand as the first argument runs that command
// (cli/dispatch.h); otherwise the first recognised option, wherever it
// stands, picks the role.
//   --mcp-stdio            MCP server on standard input and output
//   --test-http-loopback   end-to-end check of the HTTP path
//   --version              version line
//   --help, -h             the usage
//   no argument            the desktop application (or the headless server)
// Any other argument is a usage error: a mistyped command must never start
// a server that listens on every interface.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/headless.h"
#include "base/log.h"
#include "base/version.h"
#include "cli/dispatch.h"
#include "http/selftest.h"
#include "mcp/server.h"
#include "platform/machine.h"
#include "platform/module_loader.h"

int main(int argc, char** argv) {
  // Connection load must never leave an operation without a descriptor for
  // its documents.
  bm_platform_raise_descriptor_limit();
  bm_platform_tune_allocator();
  if (std::optional<int> status = bm_cli_dispatch(argc, argv)) return *status;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp-stdio") == 0) {
      bm_log_init(LogLevel::off);
      bm_mcp_serve_stdio();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Brindlemar v%s\n", kBrindlemarVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--test-http-loopback") == 0) {
      return bm_http_loopback_selftest();
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      return bm_cli_usage();
    }
  }
  if (argc > 1 && argv[1] != nullptr) return bm_cli_unknown_argument(argv[1]);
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
