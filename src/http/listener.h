#pragma once
// The HTTP listener: one thread accepting IPv4 connections on all
// interfaces; each connection is served on a worker of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

inline constexpr uint16_t kDefaultHttpPort = 19460;

// Keep-running flag of the listener thread: set before starting it, cleared
// to stop it (noticed within one 250 ms poll).
extern std::atomic<bool> g_http_running;

// The desktop application's listener thread handle.
extern std::thread g_http_tid;

// Thread body: binds 0.0.0.0:port and serves until g_http_running is found
// false. Returns at once when the socket cannot be created, bound or
// listened on.
void bm_http_server_thread(uint16_t port);

// Waits up to `limit` until every accepted connection has been answered
// and closed; true when none is left. For a clean exit after the listener
// has stopped.
bool bm_http_wait_for_connections(std::chrono::milliseconds limit);
