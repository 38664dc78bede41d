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
// The listener thread owns the socket: it binds and listens, starts the
// first worker, and when g_http_running is cleared shuts the socket down
// (which wakes every worker in accept), waits until none is inside accept
// any more, closes it and returns. Workers still answering a connection
// finish it and then end.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "http/connection.h"
#include "http/slow_reader.h"
#include "http/tls.h"
#include "platform/file_io.h"

std::atomic<bool> g_http_running{false};
std::thread g_http_tid;

namespace {

constexpr size_t kMaxWorkers = 256;
// Connections the kernel completes while no worker is free. A backlog of
// 16 overflows under an ordinary burst of connects (a full queue drops the
// client's SYN, which is retried only after a second).
constexpr int kListenBacklog = 512;
constexpr int kPollMillis = 250;
constexpr time_t kIdleWorkerSeconds = 10;
constexpr int kDeferAcceptSeconds = 2;

// Connections accepted and not yet closed, in every listener of the process.
std::atomic<size_t> g_connections_in_flight{0};

struct ListenerState {
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> live{0};       // worker threads
  std::atomic<size_t> accepting{0};  // workers inside accept()
};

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
    socklen_t len = sizeof peer;
    int conn = accept4(state->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    int error = errno;
    size_t still_accepting = state->accepting.fetch_sub(1) - 1;
    if (conn < 0) {
      if (state->stopping.load()) break;
      // The idle time-out: leave when another worker is waiting anyway.
      if ((error == EAGAIN || error == EWOULDBLOCK) && still_accepting > 0) break;
      // Out of descriptors and the like: do not spin.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        poll(nullptr, 0, 10);
      }
      continue;
    }
    g_connections_in_flight.fetch_add(1);
    if (still_accepting == 0) start_worker(state);  // keep one waiting
    bool loopback = peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK;
    bm_http_handle_connection(conn, loopback);
    g_connections_in_flight.fetch_sub(1);
  }
  state->live.fetch_sub(1);
}

void start_worker(const std::shared_ptr<ListenerState>& state) {
  size_t live = state->live.load();
  do {
    if (live >= kMaxWorkers) return;
  } while (!state->live.compare_exchange_weak(live, live + 1));
  try {
    std::thread(worker, state).detach();
  } catch (const std::system_error&) {
    state->live.fetch_sub(1);  // the busy workers come back to accept
  }
}

}  // namespace

void bm_http_server_thread(uint16_t port) {
  // Request buffers (up to 4 MiB each) come straight from the system and
  // go back to it when freed, instead of staying in the per-thread heaps
  // after a burst of large requests.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  // accept() gives up after this long, so that idle workers can leave.
  timeval idle{kIdleWorkerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  // A connection is handed to accept() once its first bytes are there (or
  // after a few seconds without any), so a worker is woken once per
  // request instead of twice, and a client that connects and says nothing
  // holds no worker meanwhile.
  int defer_seconds = kDeferAcceptSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);

  bm_tls_server_prepare();  // this machine's key, made on the first run
  auto state = std::make_shared<ListenerState>();
  state->fd = fd;
  start_worker(state);
  while (g_http_running) poll(nullptr, 0, kPollMillis);

  state->stopping.store(true);
  shutdown(fd, SHUT_RDWR);  // wakes every worker blocked in accept()
  while (state->accepting.load() > 0) poll(nullptr, 0, 1);
  // The socket closes here; no worker will touch it again.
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
