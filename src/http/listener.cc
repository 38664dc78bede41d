#include "http/listener.h"

// The accept loop and the connection workers.
//
// Workers are threads that each serve one connection at a time and wait a
// little for the next one before they end, so a busy server does not pay
// for a new thread per connection. At most kMaxWorkers connections are
// served at once; while all are busy the listener stops accepting and new
// connections wait in the kernel's backlog. A slow or silent client holds
// only its own worker (at most 4 seconds per receive).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "http/connection.h"

std::atomic<bool> g_http_running{false};
std::thread g_http_tid;

namespace {

constexpr size_t kMaxWorkers = 256;
// Connections the kernel completes while the accept loop catches up, and
// where they wait while every worker is busy. A backlog of 16 overflows
// under an ordinary burst of connects (a full queue drops the client's
// SYN, which then retries only after a second).
constexpr int kListenBacklog = 512;
constexpr int kPollMillis = 250;
constexpr auto kIdleWorkerLinger = std::chrono::seconds(10);

struct Job {
  int fd;
  bool peer_is_127_0_0_1;
};

class WorkerPool {
 public:
  // Waits up to `wait` until fewer than kMaxWorkers connections are in
  // flight; true when a slot is free.
  bool wait_for_slot(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return slot_freed_.wait_for(lock, wait, [this] { return in_flight_ < kMaxWorkers; });
  }

  // Hands a connection to an idle worker, or to a new one. The caller has
  // made sure a slot is free.
  void submit(Job job) {
    std::unique_lock lock(mu_);
    ++in_flight_;
    queue_.push_back(job);
    if (idle_ >= queue_.size()) {
      work_ready_.notify_one();
      return;
    }
    if (live_ >= kMaxWorkers) return;  // a busy worker takes it when done
    ++live_;
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      // No thread: if no worker will ever come for the job, drop it.
      --live_;
      if (live_ == 0) {
        close(queue_.back().fd);
        queue_.pop_back();
        --in_flight_;
      }
    }
  }

  // Waits up to `limit` until no connection is in flight.
  bool wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return slot_freed_.wait_for(lock, limit, [this] { return in_flight_ == 0; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got =
            work_ready_.wait_for(lock, kIdleWorkerLinger, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) break;
      }
      Job job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      bm_http_handle_connection(job.fd, job.peer_is_127_0_0_1);
      lock.lock();
      --in_flight_;
      slot_freed_.notify_all();
    }
    --live_;
  }

  std::mutex mu_;
  std::condition_variable work_ready_;
  std::condition_variable slot_freed_;
  std::deque<Job> queue_;
  size_t in_flight_ = 0;  // accepted and not yet closed
  size_t live_ = 0;       // worker threads
  size_t idle_ = 0;       // worker threads waiting for a job
};

// One pool for the process; never destroyed, because detached workers may
// still be finishing a connection while the process exits.
WorkerPool& pool() {
  static WorkerPool* instance = new WorkerPool;
  return *instance;
}

class ListenFd {
 public:
  ListenFd() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~ListenFd() {
    if (fd_ >= 0) close(fd_);
  }
  ListenFd(const ListenFd&) = delete;
  ListenFd& operator=(const ListenFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void bm_http_server_thread(uint16_t port) {
  ListenFd listener;
  int fd = listener.get();
  if (fd < 0) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0 || !g_http_running) {
    return;
  }

  WorkerPool& workers = pool();
  while (g_http_running) {
    if (!workers.wait_for_slot(std::chrono::milliseconds(kPollMillis))) continue;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, kPollMillis) <= 0) continue;
    // Take every waiting connection while slots are free.
    while (workers.wait_for_slot(std::chrono::milliseconds(0))) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int conn = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (conn < 0) break;
      bool loopback = peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK;
      workers.submit({conn, loopback});
    }
  }
}

bool bm_http_wait_for_connections(std::chrono::milliseconds limit) {
  return pool().wait_until_idle(limit);
}
