#pragma once
// The state lock: an exclusive flock on "state.lock" in the data directory,
// opened anew for every acquisition so that it excludes threads of one
// process as well as separate processes. Not re-entrant. Holders do only
// local file work under it: never a network request, a child process or a
// dialog.

#include "base/result.h"

// Returns the locked descriptor, or -1 when the lock file cannot be opened
// because the data directory refuses writes (read-only, no permission): the
// caller then works without the lock. Any other cause (out of descriptors,
// out of memory) is an error, logged, and the caller must not go on
// unguarded.
Result<int> bm_lock_acquire();
void bm_lock_release(int fd);

// RAII holder: acquires on construction, releases on destruction or on an
// early release(). status() is an error when the lock could not be taken
// and the work must not be done.
class StateLock {
 public:
  StateLock() {
    Result<int> fd = bm_lock_acquire();
    if (fd) {
      fd_ = *fd;
    } else {
      status_ = std::move(fd).error();
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { release(); }
  void release() {
    bm_lock_release(fd_);
    fd_ = -1;
  }
  const Status& status() const { return status_; }

 private:
  Status status_;
  int fd_ = -1;
};
