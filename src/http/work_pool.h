#pragma once
// The HTTP engine's pool: a fixed set of threads that run jobs in order of
// arrival (the routes, which read documents or ask a peer, and the event
// streams' change feed), so that no event loop waits on a disk or a peer.
//
// Invariants: the threads are made when the pool is and joined when it is
// destroyed, after the jobs already submitted have run; none is detached.
// A pool that could start no thread takes no job, and its caller runs the
// job itself.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkPool {
 public:
  explicit WorkPool(size_t threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // false when no thread could be started: the caller runs the job itself.
  bool submit(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};
