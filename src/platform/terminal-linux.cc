#include "platform/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

bool bm_platform_stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

std::optional<std::string> bm_platform_read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string bm_platform_current_dir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return {};
  return buf;
}
