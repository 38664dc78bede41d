#include "store/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "store/data_dir.h"

Result<int> bm_lock_acquire() {
  std::string path = bm_data_path("state.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int cause = errno;
    bool unwritable_dir = cause == EROFS || cause == EACCES || cause == EPERM || cause == ENOENT ||
                          cause == ENOTDIR || cause == ENOSPC;
    if (!unwritable_dir) {
      Error error =
          bm_errno_error(cause, "Could not take the state lock: {}", std::strerror(cause));
      bm_log(LogLevel::error, "{}", error.message);
      return error;
    }
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // cannot lock: proceed unguarded, as when open fails
  }
  return fd;
}

void bm_lock_release(int fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
}
