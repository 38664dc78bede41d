#include "store/state_lock.h"

#include <cerrno>

#include "base/log.h"
#include "store/data_dir.h"

Result<FileLock> bm_lock_acquire() {
  std::string path = bm_data_path("state.lock");
  Result<FileLock> locked = bm_platform_lock_file(path);
  if (!locked) {
    int cause = locked.error().code;
    bool unwritable_dir = cause == EROFS || cause == EACCES || cause == EPERM || cause == ENOENT ||
                          cause == ENOTDIR || cause == ENOSPC;
    if (!unwritable_dir) {
      Error error = bm_errno_error(cause, "Could not take the state lock: {}", locked.message());
      bm_log(LogLevel::error, "{}", error.message);
      return error;
    }
    return FileLock();
  }
  return locked;
}
