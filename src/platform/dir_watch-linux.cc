#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Result<DirWatch> DirWatch::open(const std::string& dir) {
  UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (fd.get() < 0) return bm_errno_error(errno, "inotify: {}", std::strerror(errno));
  constexpr uint32_t kChanges =
      IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR;
  if (inotify_add_watch(fd.get(), dir.c_str(), kChanges) < 0) {
    return bm_errno_error(errno, "cannot watch {}: {}", dir, std::strerror(errno));
  }
  return DirWatch(std::move(fd));
}

Result<std::vector<std::string>> DirWatch::wait(std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Whatever is queued first; then a wait for more only when nothing was.
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) {
          names.emplace_back(event->name);
        } else if (event->mask & IN_Q_OVERFLOW) {
          names.emplace_back();  // events were lost: anything may have changed
        }
        p += sizeof(inotify_event) + event->len;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return bm_errno_error(errno, "inotify read: {}", std::strerror(errno));
    }
    if (!names.empty()) return names;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return names;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) {
      return bm_errno_error(errno, "poll: {}", std::strerror(errno));
    }
  }
}
