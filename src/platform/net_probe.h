#pragma once
// Whether something listens on a loopback port.

#include <chrono>
#include <cstdint>

// True when a TCP connection to 127.0.0.1:port is accepted within limit.
// The connection is closed at once; nothing is sent.
bool bm_platform_loopback_port_open(uint16_t port, std::chrono::milliseconds limit);
