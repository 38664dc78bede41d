#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Before bm_log_init: warnings and errors, so a failure in a test program
// or an early start-up path is still seen.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::warn)};

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "error";
    case LogLevel::warn:
      return "warning";
    case LogLevel::info:
      return "info";
    case LogLevel::debug:
      return "debug";
    case LogLevel::off:
      break;
  }
  return "";
}

bool parse_level(const char* text, LogLevel* out) {
  static const struct {
    const char* name;
    LogLevel level;
  } kNames[] = {{"off", LogLevel::off},
                {"error", LogLevel::error},
                {"warn", LogLevel::warn},
                {"info", LogLevel::info},
                {"debug", LogLevel::debug}};
  for (const auto& entry : kNames) {
    if (std::strcmp(text, entry.name) == 0) {
      *out = entry.level;
      return true;
    }
  }
  return false;
}

}  // namespace

void bm_log_init(LogLevel role_default) {
  LogLevel level = role_default;
  if (const char* env = std::getenv("BRINDLEMAR_LOG"); env != nullptr && *env != '\0') {
    parse_level(env, &level);
  }
  g_threshold.store(static_cast<int>(level));
}

bool bm_log_enabled(LogLevel level) {
  return level != LogLevel::off && static_cast<int>(level) <= g_threshold.load();
}

void bm_log_line(LogLevel level, std::string_view message) {
  if (!bm_log_enabled(level)) return;
  std::string line = "brindlemar: ";
  line += level_name(level);
  line += ": ";
  // One event, one line: embedded line breaks would split it in the journal.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n <= 0) break;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}
