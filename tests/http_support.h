#pragma once
// Helpers for the HTTP tests: a private network, a raw HTTP client that
// can pick its source address, and the real headless server process.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace http_support {

// The port the headless server listens on in a private network (its
// default). Outside one, HeadlessServer picks another; server_port() is
// the one in use.
inline constexpr uint16_t kServerPort = 19460;
uint16_t server_port();

// The private network of test_support.h, under the names the HTTP suites
// have always used.
using testing_support::enter_private_network;
using testing_support::in_private_network;
using testing_support::register_private_network_environment;

// Adds an IPv4 address to the loopback interface (private network only).
bool add_loopback_address(const char* address);

// Everything a client received on one connection.
struct Reply {
  std::string bytes;       // all bytes until the server closed
  bool reset = false;      // the connection ended with a reset
  bool timed_out = false;  // the server neither answered nor closed in time
  int status = 0;          // from the status line; 0 without one
  std::string head;        // status line and headers, CR LF included, blank line excluded
  std::string body;
};

// A client connection from `source` (an IPv4 address of this machine) to
// 127.0.0.1:port. Throws std::runtime_error when it cannot connect.
class Connection {
 public:
  Connection(const std::string& source, uint16_t port = server_port());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends all bytes; false when the server closed or reset first. `sent`
  // receives the number of bytes accepted.
  bool send(const std::string& bytes, size_t* sent = nullptr);
  void shutdown_write();
  // Reads until the server closes (or timeout).
  Reply read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A client socket from `source` to 127.0.0.1:port whose connect is not
// waited for, so that a full backlog cannot stall a test that opens
// hundreds; -1 when no socket could be made. The caller closes it.
int connect_nonblocking(const std::string& source, uint16_t port = server_port());

// One step of a client that trickles `bytes` a byte at a time over the
// non-blocking socket fd: what the server sent is read past (a TLS
// handshake's flight), then the next byte goes out. True once the server
// has let the connection go (its end, or a reset).
bool trickle_step(int fd, const std::string& bytes, size_t* sent);

// Splits raw response bytes into status, head and body.
Reply parse_reply(std::string bytes);

// One request on a fresh connection: sends, then reads until closed.
Reply round_trip(const std::string& request, const std::string& source = "127.0.0.1",
                 uint16_t port = server_port());

// A request with the given method, target and extra header lines (each
// without CR LF) and body; Content-Length is added when a body is given.
std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout);
bool port_is_free(uint16_t port);

// Thrown when a test cannot get a port of its own; the test skips with
// the reason instead of failing on a port someone else holds.
struct CannotIsolate : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The limits the engine logs when it starts (at level info), read from a
// server's log; nullopt when the line is not there.
struct LoggedLimits {
  size_t connections = 0;
  size_t loops = 0;
  size_t strangers = 0;
  size_t streams = 0;
};
std::optional<LoggedLimits> logged_limits(const std::string& log);

// How a HeadlessServer is started.
struct HeadlessOptions {
  // A program that runs the server (its arguments before the server's
  // path), such as {"/usr/bin/prlimit", "--nofile=64:64"}; it must exec it.
  std::vector<std::string> wrapper;
  std::vector<std::string> extra_env;  // "NAME=value"
  std::string stderr_path;             // "": inherited
};

// The real executable serving headless with the scratch environment the
// test set up (ScratchHome): on kServerPort in a private network, else on
// a port it is handed (BRINDLEMAR_HTTP_PORT) and found listening on.
// Stopped with SIGTERM. Throws CannotIsolate when no port can be had.
class HeadlessServer {
 public:
  explicit HeadlessServer(const HeadlessOptions& options = {});
  ~HeadlessServer();
  // The signal, then the exit status (-1 on timeout or a signal).
  int stop(int sig = SIGTERM);
  bool running() const { return child_ != nullptr; }
  pid_t pid() const;
  // This server's Pairing Token (from its config.json).
  std::string token() const;

 private:
  std::unique_ptr<testing_support::Child> child_;
};

}  // namespace http_support
