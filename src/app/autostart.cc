#include "app/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "blackboard/agent_hosts.h"
#include "platform/file_io.h"
#include "platform/paths.h"

namespace {

std::string config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return bm_platform_home_dir() + "/.config";
}

// One Exec argument: always double-quoted; inside the quotes the four
// characters '"', '`', '$' and '\' take a backslash, and '%' is doubled
// because Exec reserves it for field codes.
std::string quote_exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// A desktop-entry string value: backslash and the control characters that
// would end or break the line are written as escapes.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void write_atomically(const std::string& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (Status written = bm_write_file_atomically(path, text, 0644); !written) {
    bm_log(LogLevel::warn, "autostart entry not written: {}", written.message());
  }
}

}  // namespace

std::string bm_autostart_entry_path() {
  return config_home() + "/autostart/" + kAutostartLabel + ".desktop";
}

bool bm_autostart_installed() {
  return bm_file_info_nofollow(bm_autostart_entry_path()).ok();
}

std::string bm_autostart_entry_text(const std::string& program) {
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=Brindlemar\n"
         "X-Brindlemar-Label=" +
         kAutostartLabel + "\n" + "Exec=" + escape_value(quote_exec_argument(program)) + "\n" +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool bm_toggle_autostart() {
  std::string path = bm_autostart_entry_path();
  if (bm_autostart_installed()) {
    if (Status removed = bm_remove_file(path); !removed) {
      bm_log(LogLevel::warn, "autostart entry not removed: {}", removed.message());
      return true;  // still installed
    }
    return false;
  }
  write_atomically(path, bm_autostart_entry_text(bm_exe_path_for_mcp()));
  return true;
}
