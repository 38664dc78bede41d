#pragma once
// The state lock: an exclusive flock on "state.lock" in the data directory,
// opened anew for every acquisition so that it excludes threads of one
// process as well as separate processes. Not re-entrant. Holders do only
// local file work under it: never a network request, a child process or a
// dialog.

// Returns the locked descriptor, or -1 when the lock file cannot be opened
// (the caller then works without the lock).
int bm_lock_acquire();
void bm_lock_release(int fd);

// RAII holder: acquires on construction, releases on destruction or on an
// early release().
class StateLock {
 public:
  StateLock() : fd_(bm_lock_acquire()) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { release(); }
  void release() {
    bm_lock_release(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};
