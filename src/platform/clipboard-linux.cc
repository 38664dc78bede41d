#include "platform/clipboard.h"

#include <cstdlib>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// First executable of this name in the usual system folders.
std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (bm_is_executable_file(path)) return path;
  }
  return {};
}

}  // namespace

std::string bm_platform_clipboard_text() {
  struct Tool {
    const char* name;
    std::vector<std::string> args;
    const char* display_var;
  };
  const Tool tools[] = {
      {"wl-paste", {"--no-newline"}, "WAYLAND_DISPLAY"},
      {"xclip", {"-selection", "clipboard", "-o"}, "DISPLAY"},
      {"xsel", {"--clipboard", "--output"}, "DISPLAY"},
  };
  // A clipboard owner that never answers must not hold up the caller.
  constexpr std::chrono::milliseconds kLimit(3000);
  for (const Tool& tool : tools) {
    if (!env_set(tool.display_var)) continue;
    std::string path = find_tool(tool.name);
    if (path.empty()) continue;
    ProcessOutcome r = bm_run_process(path, tool.args, kLimit);
    if (r.started && !r.timed_out && r.exited && r.exit_status == 0) return r.output;
  }
  return {};
}
