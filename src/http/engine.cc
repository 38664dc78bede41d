#include "http/engine.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "http/event_loop.h"
#include "platform/machine.h"

namespace {

// Threads that run routes and the change feed: enough that a few answers
// waiting on a slow peer (a mirrored post) leave others to be served.
constexpr size_t kPoolThreads = 8;

// What the engine may hold, from the descriptors the process may open.
// Sized when the engine starts, after counting what the process already
// holds (its standard streams, the data directory's files, libraries'
// descriptors: some 10 to 40):
//   connections  limit - held - 6 per loop - reserve, at least 8; the
//                reserve (a quarter of the limit, at least 40 and at
//                most 1024) keeps descriptors for the documents the pool's
//                routes open, for peers and for what starts after the port
//                (DNS-SD, the tray), so that connections alone never run
//                the process out;
//   loops        one per processor, at most four, and fewer where each
//                would get fewer than 64 connections (each loop costs
//                descriptors of its own);
//   strangers    half of the connections, at most 1024: what clients that
//                have shown nothing may hold (a TLS hello in progress, a
//                head trickling in) stays a few tens of MiB;
//   streams      a quarter of the connections, at most 4096 (each costs a
//                few KiB; the goal is a thousand at once).
// With the 5 descriptors the headless server holds when its engine starts:
// at a hard limit of 64, 1 loop and 13 connections (6 of strangers, 3
// streams); at 1024, 4 loops and 739 (369 of strangers, 184 streams); at
// 65536 (the most the process raises itself to), 64,483, of which 1024 of
// strangers and 4096 streams.
constexpr size_t kDescriptorsPerLoop = 6;  // epoll, wake-up, listening socket, watch, spares
constexpr size_t kLeastConnections = 8;
constexpr size_t kConnectionsPerLoop = 64;
constexpr size_t kMostStrangers = 1024;
constexpr size_t kMostStreams = 4096;

size_t loops_for(size_t budget) {
  unsigned processors = std::thread::hardware_concurrency();
  size_t count = std::clamp<size_t>(processors == 0 ? 1 : processors, 1, 4);
  return std::clamp<size_t>(budget / (kConnectionsPerLoop + kDescriptorsPerLoop), 1, count);
}

bool counts_in_flight(ConnectionMode mode) {
  return mode == ConnectionMode::kReading || mode == ConnectionMode::kAnswering ||
         mode == ConnectionMode::kWriting;
}

}  // namespace

HttpEngine::HttpEngine() : pool_(kPoolThreads) {
  // The descriptors this process may hold, raised to the hard limit.
  size_t descriptors = bm_platform_raise_descriptor_limit();
  size_t held = bm_platform_open_descriptors();
  size_t reserve = std::clamp<size_t>(descriptors / 4, 40, 1024);
  size_t budget = descriptors > held + reserve ? descriptors - held - reserve : 0;
  size_t count = loops_for(budget);
  size_t own = count * kDescriptorsPerLoop;
  size_t connections = std::max(budget > own ? budget - own : 0, kLeastConnections);
  limits_.descriptors = descriptors;
  limits_.held = held;
  limits_.loops = count;
  limits_.connections = connections;
  limits_.strangers = std::clamp<size_t>(connections / 2, 1, kMostStrangers);
  limits_.streams = std::clamp<size_t>(connections / 4, 1, kMostStreams);
  connections_per_loop_ = std::max<size_t>(connections / count, 1);
  strangers_per_loop_ = std::max<size_t>(limits_.strangers / count, 1);
  bm_log(LogLevel::info,
         "HTTP: at most {} connections on {} event loop{}, {} of them from clients of other "
         "addresses or users that have not shown the Pairing Token, and {} event streams "
         "(descriptor limit {}, {} held before)",
         limits_.connections, count, count == 1 ? "" : "s", limits_.strangers, limits_.streams,
         descriptors, held);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<EventLoop>(*this));
}

HttpEngine::~HttpEngine() {
  for (auto& loop : loops_) loop->join();
  loops_.clear();
}

bool HttpEngine::alive() {
  for (auto& loop : loops_) {
    if (!loop->alive()) return false;
  }
  return true;
}

void HttpEngine::poke_all() {
  for (auto& loop : loops_) loop->post(nullptr);
}

void HttpEngine::loop_ended() {
  std::lock_guard lock(ended_mu_);
  ++ended_;
  ended_cv_.notify_all();
}

bool HttpEngine::wait_ended(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(ended_mu_);
  auto done = [this] { return ended_ == loops_.size(); };
  if (!deadline) {
    ended_cv_.wait(lock, done);
    return true;
  }
  return ended_cv_.wait_until(lock, *deadline, done);
}

void HttpEngine::count_mode(ConnectionMode mode, int delta) {
  auto add = [delta](std::atomic<size_t>& count) {
    if (delta > 0) {
      count.fetch_add(1);
    } else {
      count.fetch_sub(1);
    }
  };
  if (counts_in_flight(mode)) add(in_flight_);
  if (mode == ConnectionMode::kReading) add(reading_);
  if (mode == ConnectionMode::kStream) add(streams_);
  if (mode == ConnectionMode::kIdle) add(idle_);
}

std::optional<HttpEngine::StreamEntry> HttpEngine::stream_opened(StreamEntry entry) {
  std::lock_guard lock(streams_mu_);
  stream_order_.push_back(entry);
  if (stream_order_.size() <= limits_.streams) return std::nullopt;
  StreamEntry oldest = stream_order_.front();
  stream_order_.pop_front();
  return oldest;
}

void HttpEngine::stream_closed(StreamEntry entry) {
  std::lock_guard lock(streams_mu_);
  auto found = std::find(stream_order_.begin(), stream_order_.end(), entry);
  if (found != stream_order_.end()) stream_order_.erase(found);
}
