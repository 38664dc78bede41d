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
// and no connection is open, and bm_http_shutdown() joins them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// sent requests), lets answers in progress be written, and joins the loop
// and the pool. For the end of the process, after every server stopped.
void bm_http_shutdown();

// Connections whose request is still being read (for tests).
size_t bm_http_slow_connections();

// Open event streams (for tests).
size_t bm_http_event_streams();
