#pragma once
// One logging facility for every role: a line per notable event on standard
// error, "brindlemar: LEVEL: message". Under systemd the journal keeps it.
//
// The threshold comes from BRINDLEMAR_LOG (error, warn, info, debug or off)
// when set, else from the role: the desktop application and the headless
// server log warnings and errors; the MCP server, whose standard output is
// the protocol and whose standard error hosts often show to users, logs
// nothing unless asked.
//
// Never pass a secret (a token, card text, file contents) to a log line.

#include <fmt/format.h>

#include <string_view>

enum class LogLevel { off = 0, error = 1, warn = 2, info = 3, debug = 4 };

// Sets the role's default threshold; BRINDLEMAR_LOG, when set and valid,
// takes precedence.
void bm_log_init(LogLevel role_default);

bool bm_log_enabled(LogLevel level);

// Writes one whole line with a single write(2), so lines of concurrent
// threads never interleave.
void bm_log_line(LogLevel level, std::string_view message);

template <typename... Args>
void bm_log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!bm_log_enabled(level)) return;
  bm_log_line(level, fmt::format(format, std::forward<Args>(args)...));
}
