#pragma once
// Listening TCP sockets for the HTTP port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

// `count` listening sockets on one IPv4 port of all interfaces (or of
// 127.0.0.1 only), sharing it (SO_REUSEPORT) so that the kernel spreads new
// connections over them, one per event loop. The port must be free: it is
// first bound on its own, so a port anyone holds (another instance
// included) fails as it would for one socket; port 0 takes one the system
// chooses (then named in the answer). At least one socket on success; fewer than count when the
// others cannot be made. The error says what failed ("cannot bind
// 0.0.0.0:19460: Address already in use"), its code is errno.
struct SharedListen {
  uint16_t port = 0;  // the port bound
  std::vector<UniqueFd> sockets;
};
Result<SharedListen> bm_platform_listen_shared(uint16_t port, bool loopback_only, size_t count,
                                               int backlog);

// One connection taken from a listening socket that does not block, the
// new descriptor non-blocking and closed on exec.
enum class AcceptOutcome {
  kAccepted,          // *accepted holds it
  kNoneWaiting,       // nothing is waiting: try again when readable
  kGone,              // the client went before it was taken: try the next
  kOutOfDescriptors,  // the process or the system has no descriptor (or
                      // socket memory) to give: wait before trying again
  kFailed,            // anything else (the socket is broken)
};
struct Accepted {
  AcceptOutcome outcome = AcceptOutcome::kFailed;
  UniqueFd fd;
  std::string error;  // what failed, for kOutOfDescriptors and kFailed
};
Accepted bm_platform_accept_connection(int listen_fd);
