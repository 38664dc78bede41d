// The life of the process's HTTP engine (http/listener.h): made by the
// first server that starts, ended when no server and no connection is
// left (or by bm_http_shutdown), joined by whoever makes the next one, and
// at the latest as the process exits.
//
// Invariants: g_engine_mu guards the one engine and the count of started
// servers; it is held while a server's sockets are handed to the loops
// and while the engine is shut down, never by a loop or the pool. An
// engine is destroyed only once all its loops have ended; a bounded
// shutdown that ran out of time leaves it running (never destroyed under a
// thread that still uses it), for the caller to end the process. A forked
// child never ends its parent's engine.

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "http/engine.h"
#include "http/event_loop.h"
#include "http/listener.h"
#include "http/tls.h"
#include "platform/listen_socket.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace {

// Connections the kernel completes before the loop accepts them.
constexpr int kListenBacklog = 512;

std::mutex g_engine_mu;
HttpEngine* g_engine = nullptr;   // guarded by g_engine_mu
size_t g_servers = 0;             // started HttpServers; guarded by g_engine_mu
bool g_shutdown_at_exit = false;  // guarded by g_engine_mu
long g_engine_process = 0;        // the process that registered it
std::atomic<uint64_t> g_next_listener{1};

// Joins the engine once nothing is left for it (no server, no connection,
// not even one closing), so that its threads are gone, and seen to be gone,
// before the caller goes on. Called with g_engine_mu held.
void join_if_idle() {
  if (g_engine == nullptr || g_servers > 0 || g_engine->connections() > 0) return;
  g_engine->poke_all();  // each loop ends at its next look
  delete g_engine;
  g_engine = nullptr;
}

// Runs fn on the loop and waits for its result; nullopt when the loop has
// ended.
template <typename T>
std::optional<T> run_on(EventLoop& loop, const std::function<T(EventLoop&)>& fn) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  if (!loop.post([&] { done.set_value(fn(loop)); })) return std::nullopt;
  return result.get();
}

// Every loop of the engine closes that server's listening socket.
void unlisten_everywhere(HttpEngine& engine, uint64_t id) {
  for (size_t i = 0; i < engine.loop_count(); ++i) {
    run_on<bool>(engine.loop(i), [&](EventLoop& loop) {
      loop.unlisten(id);
      return true;
    });
  }
}

}  // namespace

Status HttpServer::start(uint16_t port, bool loopback_only) {
  if (listener_ != 0) return bm_error("HTTP server already started");
  // Request buffers (up to 4 MiB each) come straight from the system and
  // go back to it when freed.
  bm_platform_release_large_blocks(256 * 1024);
  bm_tls_server_prepare();  // this machine's key, made on the first run
  uint64_t id = g_next_listener.fetch_add(1);
  std::lock_guard lock(g_engine_mu);
  if (!g_shutdown_at_exit) {
    // A program that ends without bm_http_shutdown() (a test, say, whose
    // clients are still closing) still ends its loops and joins them.
    g_shutdown_at_exit = true;
    g_engine_process = bm_platform_process_id();
    std::atexit([] {
      // Not in a forked child: the loops' threads are the parent's.
      if (bm_platform_process_id() == g_engine_process) bm_http_shutdown();
    });
  }
  for (;;) {
    // An engine that has ended (no server, no connection) is joined and
    // a new one made.
    if (g_engine == nullptr || !g_engine->alive()) {
      delete g_engine;
      g_engine = new HttpEngine;
    }
    HttpEngine& engine = *g_engine;
    Result<SharedListen> listening =
        bm_platform_listen_shared(port, loopback_only, engine.loop_count(), kListenBacklog);
    if (!listening) return listening.error();
    size_t served = 0;
    bool ended = false;
    for (size_t i = 0; i < listening->sockets.size(); ++i) {
      UniqueFd socket = std::move(listening->sockets[i]);
      std::optional<Status> adopted = run_on<Status>(
          engine.loop(i), [&](EventLoop& loop) { return loop.adopt(id, std::move(socket)); });
      if (!adopted) {
        ended = true;  // that loop ended just now
        break;
      }
      if (*adopted) {
        ++served;
      } else {
        bm_log(LogLevel::warn, "HTTP: {}", adopted->message());
      }
    }
    if (ended) {
      // Whatever was adopted is let go; the next engine starts over.
      unlisten_everywhere(engine, id);
      continue;
    }
    if (served == 0) return bm_error("cannot serve port {}: no event loop took it", port);
    listener_ = id;
    port_ = listening->port;
    ++g_servers;
    return {};
  }
}

void HttpServer::stop() {
  if (listener_ == 0) return;
  uint64_t id = std::exchange(listener_, 0);
  port_ = 0;
  std::lock_guard lock(g_engine_mu);
  if (g_engine == nullptr) return;  // shut down already
  --g_servers;
  unlisten_everywhere(*g_engine, id);
  join_if_idle();
}

bool bm_http_shutdown(std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  std::lock_guard lock(g_engine_mu);
  if (g_engine == nullptr) return true;
  for (size_t i = 0; i < g_engine->loop_count(); ++i) {
    EventLoop* loop = &g_engine->loop(i);
    loop->post([loop] { loop->shut_down(); });
  }
  HttpEngine* engine = std::exchange(g_engine, nullptr);
  g_servers = 0;
  if (!engine->wait_ended(deadline)) {
    // Something still runs on the pool (a route waiting on a peer that
    // does not answer, or on the state lock): the loops wait for it, and
    // the caller ends the process without them. They are left as they
    // are, never destroyed under a thread that still uses them.
    bm_log(LogLevel::warn,
           "HTTP: {} answers still in progress after {} ms; the process ends without them",
           engine->in_flight(), limit->count());
    return false;
  }
  delete engine;  // the loops have ended: joins them and the pool
  return true;
}

bool bm_http_end_at_exit() {
  bm_http_wait_for_connections(std::chrono::milliseconds(250));
  return bm_http_shutdown(std::chrono::milliseconds(1000));
}

std::optional<HttpLimits> bm_http_limits() {
  std::lock_guard lock(g_engine_mu);
  if (g_engine == nullptr) return std::nullopt;
  return g_engine->limits();
}

bool bm_http_wait_for_connections(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(g_engine_mu);
      // Answered; once the last of them has closed too (and no server and
      // no stream or kept connection is left), the engine is joined.
      if (g_engine == nullptr) return true;
      if (g_engine->in_flight() == 0 &&
          (g_servers > 0 || g_engine->connections() == g_engine->streams() + g_engine->idle())) {
        join_if_idle();
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t bm_http_slow_connections() {
  std::lock_guard lock(g_engine_mu);
  return g_engine == nullptr ? 0 : g_engine->reading();
}

size_t bm_http_event_streams() {
  std::lock_guard lock(g_engine_mu);
  return g_engine == nullptr ? 0 : g_engine->streams();
}
