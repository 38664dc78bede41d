#pragma once
// The state lock: an exclusive flock on "state.lock" in the data directory,
// opened anew for every acquisition so that it excludes threads of one
// process as well as separate processes. Not re-entrant. Holders do only
// local file work under it: never a network request, a child process or a
// dialog.

#include <string>

// Returns the locked descriptor, or -1 when the lock file cannot be opened.
// A data directory that refuses writes (read-only, no permission) leaves
// the caller to work without the lock; any other cause (out of
// descriptors, out of memory) is put in *error, when given, and the caller
// must not go on unguarded.
int bm_lock_acquire(std::string* error = nullptr);
void bm_lock_release(int fd);

// RAII holder: acquires on construction, releases on destruction or on an
// early release(). error() is not empty when the lock could not be taken
// and the work must not be done.
class StateLock {
 public:
  StateLock() : fd_(bm_lock_acquire(&error_)) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { release(); }
  void release() {
    bm_lock_release(fd_);
    fd_ = -1;
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  int fd_;
};
