#pragma once
// Whether something listens on a loopback port, and sockets that helper
// programs do not inherit.

#include <chrono>
#include <cstdint>

#include "base/fd.h"
#include "base/result.h"

// True when a TCP connection to 127.0.0.1:port is accepted within limit.
// The connection is closed at once; nothing is sent.
bool bm_platform_loopback_port_open(uint16_t port, std::chrono::milliseconds limit);

// socket(family, type, protocol) closed on exec, so that a helper program
// started meanwhile never holds a connection of this process.
Result<UniqueFd> bm_platform_socket_cloexec(int family, int type, int protocol);
