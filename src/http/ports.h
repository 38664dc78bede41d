#pragma once
// The TCP ports the program listens on. Each has a fixed default; the
// environment may move it, which the test suites use to run the real
// program beside a Brindlemar of the machine's own:
//   BRINDLEMAR_HTTP_PORT      the desktop application and headless server
//                             (and the port `brindlemar status` probes)
//   BRINDLEMAR_SELFTEST_PORT  the listener of --test-http-loopback
// A value that is not a port number from 1 to 65535 is ignored (with a
// warning) and the default used (kDefaultHttpPort, kSelftestPort).

#include <cstdint>

uint16_t bm_http_port();
uint16_t bm_selftest_port();
