#pragma once
// Watches one directory for files that were written and closed, moved into
// it (how documents are replaced), moved away, removed, or given other
// permissions, without polling the disk.

#include <chrono>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

class DirWatch {
 public:
  // Starts watching dir; the error when the directory cannot be watched.
  static Result<DirWatch> open(const std::string& dir);

  DirWatch(DirWatch&&) = default;
  DirWatch& operator=(DirWatch&&) = default;

  // Waits at most `limit` for changes and returns the names of the files
  // changed since the last call (empty when the time is up), or the error
  // of a failed wait. An empty name says that changes were lost (the
  // kernel's queue overflowed): any file may have changed. Every event that is already queued is
  // returned without waiting.
  Result<std::vector<std::string>> wait(std::chrono::milliseconds limit);

  // A descriptor that becomes readable when changes are queued, for a
  // caller that waits in poll() on several.
  int fd() const { return fd_.get(); }

 private:
  explicit DirWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};
