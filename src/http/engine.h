#pragma once
// The HTTP engine: the port's event loops (http/event_loop.h) and the work
// pool they share (http/work_pool.h). The process has at most one at a
// time, made by its first server and ended when idle or shut down
// (http/server.cc sees to its life; http/listener.h is the interface).
//
// Invariants: what connections may hold is sized once, when the engine is
// made, from the descriptors the process may open, and shared out equally
// among the loops. The counts of connections (in all, and by mode) are the
// engine's, kept by the loops as connections come, change mode and go.
// Every loop has ended before any is destroyed (a loop that ends tells the
// others, which must all still be there); the pool goes after the loops,
// once the jobs already given to it have run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/listener.h"
#include "http/work_pool.h"

class EventLoop;

// What a connection is doing (the loop's file tells each mode).
enum class ConnectionMode { kReading, kAnswering, kWriting, kIdle, kStream };

class HttpEngine {
 public:
  // Sizes the limits (logged) and starts the loops.
  HttpEngine();
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  size_t loop_count() const { return loops_.size(); }
  EventLoop& loop(size_t i) { return *loops_[i]; }
  WorkPool& pool() { return pool_; }
  const HttpLimits& limits() const { return limits_; }
  size_t connections_per_loop() const { return connections_per_loop_; }
  size_t strangers_per_loop() const { return strangers_per_loop_; }

  // Whether every loop still runs.
  bool alive();
  // Lets every loop see whether the engine is done.
  void poke_all();
  // Called by each loop's thread as its last act.
  void loop_ended();
  // Waits until every loop has ended, or until the deadline; true when
  // they have.
  bool wait_ended(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Connections open in all loops together, from their accepting to the
  // close of their last handle.
  void connection_opened() { connections_.fetch_add(1); }
  // True when it was the last one.
  bool connection_closed() { return connections_.fetch_sub(1) == 1; }
  size_t connections() const { return connections_.load(); }

  // A connection entering (+1) or leaving (-1) a mode.
  void count_mode(ConnectionMode mode, int delta);
  // Reading, answering or writing.
  size_t in_flight() const { return in_flight_.load(); }
  size_t reading() const { return reading_.load(); }
  size_t streams() const { return streams_.load(); }
  // Kept connections between requests.
  size_t idle() const { return idle_.load(); }

  // The event streams of every loop, oldest first, for their cap. A new
  // stream is entered; beyond the cap the oldest of all is taken out and
  // returned, for its loop to close.
  using StreamEntry = std::pair<uint64_t, EventLoop*>;  // serial, loop
  std::optional<StreamEntry> stream_opened(StreamEntry entry);
  void stream_closed(StreamEntry entry);

  // Giving free memory back walks every heap: one walk at a time. True
  // when the caller may start one (and must call end_trim()).
  bool begin_trim() { return !trim_queued_.exchange(true); }
  void end_trim() { trim_queued_ = false; }

 private:
  // Before the pool: its last jobs may still touch these.
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> in_flight_{0};
  std::atomic<size_t> reading_{0};
  std::atomic<size_t> streams_{0};
  std::atomic<size_t> idle_{0};
  std::atomic<bool> trim_queued_{false};

  WorkPool pool_;
  HttpLimits limits_;
  size_t connections_per_loop_ = 0;
  size_t strangers_per_loop_ = 0;

  std::mutex streams_mu_;
  std::list<StreamEntry> stream_order_;  // guarded by streams_mu_

  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  size_t ended_ = 0;  // loops whose thread is done; guarded by ended_mu_

  std::vector<std::unique_ptr<EventLoop>> loops_;
};
