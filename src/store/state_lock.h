#pragma once
// The state lock: an exclusive flock on "state.lock" in the data directory
// and on the directory itself, opened anew for every acquisition so that
// it excludes threads of one process as well as separate processes. The
// directory's lock holds even when state.lock is deleted or replaced while
// held (see FileLock). Not re-entrant. Holders do only local file work
// under it: never a network request, a child process or a dialog.

#include "base/result.h"
#include "platform/file_io.h"

// Returns the lock, or an empty FileLock (held() false) when the lock file
// cannot be opened because the data directory refuses writes (read-only,
// no permission) or is not there: the caller then works without the lock.
// Any other cause (out of descriptors, out of memory, a lock file that
// keeps being replaced) is an error, logged, and the caller must not go on
// unguarded.
Result<FileLock> bm_lock_acquire();

// RAII holder: acquires on construction, releases on destruction or on an
// early release(). status() is an error when the lock could not be taken
// and the work must not be done.
class StateLock {
 public:
  StateLock() {
    Result<FileLock> lock = bm_lock_acquire();
    if (lock) {
      lock_ = std::move(*lock);
    } else {
      status_ = std::move(lock).error();
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void release() { lock_ = FileLock(); }
  const Status& status() const { return status_; }

 private:
  Status status_;
  FileLock lock_;
};
