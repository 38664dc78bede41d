#pragma once
// The HTTP listener: IPv4 connections on all interfaces (or on 127.0.0.1
// only), each served on a worker of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

inline constexpr uint16_t kDefaultHttpPort = 19460;

// One listening socket and its workers. start() binds and listens before it
// returns, so its caller knows whether the port is served; stop() (or the
// destructor) closes the socket, and workers still answering a connection
// finish it and then end.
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
  bool serving() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Waits up to `limit` until every accepted connection has been answered
// and closed; true when none is left. For a clean exit after the listener
// has stopped.
bool bm_http_wait_for_connections(std::chrono::milliseconds limit);

// How many connection workers a listener may run, from the process's
// descriptor limit: each worker holds its connection, a socket for the
// owner lookup and the few files of one operation.
size_t bm_http_max_workers();
