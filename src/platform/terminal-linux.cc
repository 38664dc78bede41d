#include "platform/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

bool bm_platform_stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

namespace {

Error read_error() {
  return bm_errno_error(errno, "cannot read standard input: {}", std::strerror(errno));
}

}  // namespace

Result<std::string> bm_platform_read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error();
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<BoundedInput> bm_platform_read_stdin_at_most(size_t limit) {
  BoundedInput in;
  size_t used = 0;
  for (;;) {
    // Read straight into the text, doubling it when full, up to one byte
    // past the limit (the byte that tells a too large input).
    if (used == in.text.size()) {
      in.text.resize(std::min(std::max<size_t>(used * 2, 4096), limit + 1));
    }
    ssize_t n = read(STDIN_FILENO, in.text.data() + used, in.text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_error();
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) {
      in.too_large = true;
      used = limit;
      break;
    }
  }
  in.text.resize(used);
  return in;
}

Result<std::string> bm_platform_current_dir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) {
    return bm_errno_error(errno, "cannot find the current folder: {}", std::strerror(errno));
  }
  return std::string(buf);
}
