#pragma once
// The HTTP port: IPv4 connections on all interfaces (or on 127.0.0.1 only),
// served by one event-driven engine for the whole process.
//
// One event loop per processor (libuv, up to four), each on a listening
// socket of its own that shares the port, accepts, reads, tells plain HTTP
// from TLS by the first byte, runs TLS handshakes, writes answers and keeps
// event streams; a small fixed pool of threads runs the routes, which touch
// the disk or a peer. No thread is made per connection, and none is
// detached: the loops end, and the pool with them, when no server is left
// and no connection is open, and bm_http_shutdown() joins them. What
// connections may hold is bounded by the descriptor limit (HttpLimits
// below): clients of other addresses that have shown no token, event
// streams, the time a request head may take (http/event_loop.h tells how,
// http/engine.cc how each is sized).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

// One listening socket on the engine. start() binds and listens before it
// returns, so its caller knows whether the port is served; stop() (or the
// destructor) closes the socket. Connections already accepted are served
// to the end; event streams and kept TLS connections that are idle stay
// until bm_http_shutdown().
class HttpServer {
 public:
  HttpServer() = default;
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The error says what failed (for example the port is taken), for the
  // caller to report. Starting a started server fails.
  Status start(uint16_t port, bool loopback_only = false);
  void stop();
  bool serving() const { return listener_ != 0; }
  // The port served (the one the system chose when started with 0).
  uint16_t port() const { return port_; }

 private:
  uint64_t listener_ = 0;
  uint16_t port_ = 0;
};

// Waits up to `limit` until every accepted connection has been answered
// and closed (idle kept TLS connections and event streams aside); true
// when none is left. For a clean exit after the servers have stopped.
bool bm_http_wait_for_connections(std::chrono::milliseconds limit);

// Closes every connection left (event streams, kept TLS connections, half
// sent requests), lets answers in progress be written, and joins the loops
// and the pool. For the end of the process, after every server stopped.
// With a limit: true when all that was done within it; false when answers
// were still in progress at its end (a route waiting on a peer that does
// not answer), and then nothing was joined: the engine is left running,
// and the caller must end the process (bm_platform_exit_now) without
// waiting for it.
bool bm_http_shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The port's end at the end of a program, after its servers stopped:
// requests on their way get a moment (250 ms), answers in progress up to a
// second, then the engine is shut down. False when some answer was still
// in progress at the end (see bm_http_shutdown): the caller then ends the
// process at once.
bool bm_http_end_at_exit();

// What the engine may hold, from the process's descriptor limit (see the
// engine for how each is chosen). Logged at level info when the engine
// starts.
struct HttpLimits {
  size_t descriptors = 0;  // the soft limit in force
  size_t held = 0;         // open when the engine started
  size_t loops = 0;
  size_t connections = 0;  // open at once, all loops together
  size_t strangers = 0;    // of those, from clients of another address or
                           // user before they show the Pairing Token
  size_t streams = 0;      // event streams
};
// The running engine's, or nullopt when none runs.
std::optional<HttpLimits> bm_http_limits();

// Connections whose request is still being read (for tests).
size_t bm_http_slow_connections();

// Open event streams (for tests).
size_t bm_http_event_streams();
