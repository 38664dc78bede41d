#include "platform/terminal.h"

#include <poll.h>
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

Result<BoundedInput> bm_platform_read_stdin_within(size_t limit, std::chrono::milliseconds quiet,
                                                   std::chrono::milliseconds total) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + total;
  BoundedInput in;
  size_t used = 0;
  for (;;) {
    // Wait for input up to the quiet bound, or what is left of the total.
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      in.end = BoundedInput::End::too_slow;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    bool quiet_first = quiet <= left;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min(quiet, left).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return read_error();
    if (ready == 0) {
      in.end = quiet_first ? BoundedInput::End::silent : BoundedInput::End::too_slow;
      break;
    }
    // Read straight into the text, doubling it when full, up to one byte
    // past the limit (the byte that tells a too large input).
    if (used == in.text.size()) {
      in.text.resize(std::min(std::max<size_t>(used * 2, 4096), limit + 1));
    }
    ssize_t n = read(STDIN_FILENO, in.text.data() + used, in.text.size() - used);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return read_error();
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > limit) {
      in.end = BoundedInput::End::too_large;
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
