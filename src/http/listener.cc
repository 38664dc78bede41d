#include "http/listener.h"

// The listening socket and its connection workers.
//
// Idle workers wait in accept() on the listening socket themselves; the
// kernel hands each new connection to exactly one of them, so a connection
// reaches its worker without a hand-over between threads. A worker that
// takes the last idle slot starts another worker first, up to kMaxWorkers;
// when all of them are busy nobody accepts and new connections wait in the
// kernel's backlog. A client that pauses in the middle of its request is
// handed to the slow-connection watcher (http/slow_reader.h), so slow or
// silent clients hold no worker. Idle workers beyond one leave after a
// while.
//
// HttpServer::start binds and listens, and starts the first worker; stop
// shuts the socket down (which wakes every worker in accept), waits until
// none is inside accept any more and closes it. Workers still answering a
// connection finish it and then end.
//
// Whether a 127.0.0.1 client is this user's own is looked up as soon as
// the connection is accepted, before anything is read: a client that sends
// its request and closes at once gives up its socket, and with it the
// means of telling who it was.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "http/connection.h"
#include "http/slow_reader.h"
#include "http/tls.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/net_probe.h"
#include "platform/socket_owner.h"

#include <fmt/format.h>

namespace {

// Connections the kernel completes while no worker is free. A backlog of
// 16 overflows under an ordinary burst of connects (a full queue drops the
// client's SYN, which is retried only after a second).
constexpr int kListenBacklog = 512;
constexpr time_t kIdleWorkerSeconds = 10;
// Pause after accept() ran out of descriptors or memory, so that workers
// do not spin while answers in progress give some back.
constexpr int kOutOfResourcesPauseMillis = 50;

// Connections accepted and not yet closed, in every listener of the process.
std::atomic<size_t> g_connections_in_flight{0};

}  // namespace

struct HttpServer::State {
  UniqueFd socket;
  size_t max_workers = 0;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> live{0};       // worker threads
  std::atomic<size_t> accepting{0};  // workers inside accept()
  std::atomic<bool> starved{false};  // accept() is out of descriptors (logged once)
};

namespace {

using ListenerState = HttpServer::State;

void start_worker(const std::shared_ptr<ListenerState>& state);

void worker(std::shared_ptr<ListenerState> state) {
  for (;;) {
    // Announce the accept before testing the stop flag: the listener sets
    // the flag before it reads the count, so either this worker sees the
    // flag or the listener waits for this accept to return.
    state->accepting.fetch_add(1);
    if (state->stopping.load()) {
      state->accepting.fetch_sub(1);
      break;
    }
    sockaddr_in peer{};
    Result<UniqueFd> accepted = bm_platform_accept_cloexec(state->socket.get(), &peer);
    size_t still_accepting = state->accepting.fetch_sub(1) - 1;
    if (!accepted) {
      int error = accepted.error().code;
      if (state->stopping.load()) break;
      // The idle time-out: leave when another worker is waiting anyway.
      if ((error == EAGAIN || error == EWOULDBLOCK) && still_accepting > 0) break;
      // Out of descriptors and the like: the connection stays in the
      // backlog; pause instead of spinning.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (!state->starved.exchange(true)) {
          bm_log(LogLevel::warn, "HTTP: cannot accept connections: {}", std::strerror(error));
        }
        poll(nullptr, 0, kOutOfResourcesPauseMillis);
      }
      continue;
    }
    int conn = accepted->release();
    state->starved.store(false);
    g_connections_in_flight.fetch_add(1);
    bool own_loopback = false;
    if (peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      own_loopback = getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                     bm_is_own_loopback_client(peer, local);
    }
    if (still_accepting == 0) start_worker(state);  // keep one waiting
    bm_http_handle_connection(conn, own_loopback);
    g_connections_in_flight.fetch_sub(1);
  }
  state->live.fetch_sub(1);
}

void start_worker(const std::shared_ptr<ListenerState>& state) {
  size_t live = state->live.load();
  do {
    if (live >= state->max_workers) return;
  } while (!state->live.compare_exchange_weak(live, live + 1));
  try {
    std::thread(worker, state).detach();
  } catch (const std::system_error&) {
    state->live.fetch_sub(1);  // the busy workers come back to accept
  }
}

}  // namespace

size_t bm_http_max_workers() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return std::clamp<size_t>(limit.rlim_cur / 16, 8, 256);
}

Status HttpServer::start(uint16_t port, bool loopback_only) {
  if (state_ != nullptr) return bm_error("HTTP server already started");
  // Request buffers (up to 4 MiB each) come straight from the system and
  // go back to it when freed, instead of staying in the per-thread heaps
  // after a burst of large requests.
  bm_platform_release_large_blocks(256 * 1024);
  const char* where = loopback_only ? "127.0.0.1" : "0.0.0.0";
  auto fail = [&](const char* step) {
    return bm_errno_error(errno, "cannot {} {}:{}: {}", step, where, port, std::strerror(errno));
  };
  auto state = std::make_shared<ListenerState>();
  state->socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = state->socket.get();
  if (fd < 0) return fail("open a socket for");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (listen(fd, kListenBacklog) != 0) return fail("listen on");
  // accept() gives up after this long, so that idle workers can leave.
  timeval idle{kIdleWorkerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  bm_tls_server_prepare();  // this machine's key, made on the first run
  state->max_workers = bm_http_max_workers();
  start_worker(state);
  if (state->live.load() == 0) {
    errno = EAGAIN;
    return fail("start a worker for");
  }
  state_ = std::move(state);
  return {};
}

void HttpServer::stop() {
  if (state_ == nullptr) return;
  state_->stopping.store(true);
  shutdown(state_->socket.get(), SHUT_RDWR);  // wakes every worker blocked in accept()
  while (state_->accepting.load() > 0) poll(nullptr, 0, 1);
  // Workers keep the state alive, but none touches the socket any more.
  state_->socket.reset();
  state_.reset();
}

bool bm_http_wait_for_connections(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Slow connections handed to the watchers count as in flight too.
  while (g_connections_in_flight.load() + bm_http_slow_connections() +
             bm_tls_watched_connections() >
         0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}
