#pragma once
// A descriptor one thread makes readable to wake another that waits in
// poll() on it with other descriptors.

#include "base/fd.h"

class Wakeup {
 public:
  Wakeup();  // fd() is negative when the descriptor cannot be made
  int fd() const { return fd_.get(); }
  // Makes fd() readable; any number of calls wake the waiter once.
  void signal();
  // Makes fd() unreadable again (after the waiter saw it readable).
  void drain();

 private:
  UniqueFd fd_;
};
