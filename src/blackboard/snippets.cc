#include "blackboard/snippets.h"

#include <sys/stat.h>

#include "platform/paths.h"

namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string bm_exe_path_for_mcp() {
  std::string path = bm_platform_exe_path();
  if (is_file(path)) return path;
  // An upgrade replaced the running binary: the new one at the same path is
  // the one to name.
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
    if (is_file(path)) return path;
  }
  return kFallbackExePath;
}

std::string bm_snippet_claude_command(const std::string& exe_path) {
  return "claude mcp add --scope user brindlemar \"" + exe_path + "\" -- --mcp-stdio";
}

std::string bm_snippet_mcp_servers_json(const std::string& exe_path) {
  return "{\n  \"mcpServers\": {\n    \"brindlemar\": {\n      \"command\": \"" + exe_path +
         "\",\n      \"args\": [\"--mcp-stdio\"]\n    }\n  }\n}";
}

std::string bm_snippet_codex_toml(const std::string& exe_path) {
  return "[mcp_servers.brindlemar]\ncommand = \"" + exe_path + "\"\nargs = [\"--mcp-stdio\"]\n";
}
