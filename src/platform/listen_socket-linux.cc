#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

UniqueFd bound_socket(uint16_t port, bool loopback_only, bool shared) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fd;
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

}  // namespace

Result<SharedListen> bm_platform_listen_shared(uint16_t port, bool loopback_only, size_t count,
                                               int backlog) {
  const char* where = loopback_only ? "127.0.0.1" : "0.0.0.0";
  auto fail = [&](const char* step) {
    int error = errno;
    return Error{std::string("cannot ") + step + " " + where + ":" + std::to_string(port) + ": " +
                     std::strerror(error),
                 error};
  };
  {
    // Bound on its own first: a socket that shares the port would
    // otherwise be let in beside another instance's.
    UniqueFd probe = bound_socket(port, loopback_only, false);
    if (probe.get() < 0) return fail("bind");
    if (port == 0) {
      sockaddr_in chosen{};
      socklen_t len = sizeof chosen;
      if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&chosen), &len) != 0) {
        return fail("bind");
      }
      port = ntohs(chosen.sin_port);
    }
  }
  SharedListen shared;
  shared.port = port;
  for (size_t i = 0; i < count; ++i) {
    UniqueFd fd = bound_socket(port, loopback_only, true);
    if (fd.get() < 0 || listen(fd.get(), backlog) != 0) {
      if (shared.sockets.empty()) return fail(fd.get() < 0 ? "bind" : "listen on");
      break;
    }
    shared.sockets.push_back(std::move(fd));
  }
  return shared;
}

Accepted bm_platform_accept_connection(int listen_fd) {
  Accepted accepted;
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted.outcome = AcceptOutcome::kAccepted;
      accepted.fd = UniqueFd(fd);
      return accepted;
    }
    int error = errno;
    switch (error) {
      case EINTR:
        continue;
      case EAGAIN:
        accepted.outcome = AcceptOutcome::kNoneWaiting;
        return accepted;
      case ECONNABORTED:
      case EPROTO:
      case EPERM:  // refused by a firewall rule
        accepted.outcome = AcceptOutcome::kGone;
        return accepted;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        accepted.outcome = AcceptOutcome::kOutOfDescriptors;
        break;
      default:
        accepted.outcome = AcceptOutcome::kFailed;
        break;
    }
    accepted.error = std::strerror(error);
    return accepted;
  }
}
