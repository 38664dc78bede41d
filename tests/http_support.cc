#include "http_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

#include "store/json.h"

namespace http_support {

using namespace std::chrono_literals;

namespace {

uint16_t g_server_port = kServerPort;

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

uint16_t server_port() {
  return g_server_port;
}

bool add_loopback_address(const char* address) {
  if (!in_private_network()) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in a = ipv4(address, 0);
  std::memcpy(&ifr.ifr_addr, &a, sizeof a);
  bool ok = ioctl(fd, SIOCSIFADDR, &ifr) == 0;
  close(fd);
  return ok;
}

Connection::Connection(const std::string& source, uint16_t port) {
  signal(SIGPIPE, SIG_IGN);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in from = ipv4(source, 0);
  sockaddr_in to = ipv4("127.0.0.1", port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::string why = std::strerror(errno);
    close(fd_);
    throw std::runtime_error("cannot connect from " + source + ": " + why);
  }
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

bool Connection::send(const std::string& bytes, size_t* sent) {
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (sent != nullptr) *sent = done;
  return ok;
}

void Connection::shutdown_write() {
  shutdown(fd_, SHUT_WR);
}

Reply Connection::read_reply(std::chrono::milliseconds timeout) {
  std::string bytes;
  bool reset = false, timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) reset = true;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  Reply reply = parse_reply(std::move(bytes));
  reply.reset = reset;
  reply.timed_out = timed_out;
  return reply;
}

std::optional<LoggedLimits> logged_limits(const std::string& log) {
  static const std::regex line(
      R"(HTTP: at most (\d+) connections on (\d+) event loops?, (\d+) of them [^\n]*?, and )"
      R"((\d+) event streams)");
  std::smatch found;
  if (!std::regex_search(log, found, line)) return std::nullopt;
  return LoggedLimits{std::stoul(found[1]), std::stoul(found[2]), std::stoul(found[3]),
                      std::stoul(found[4])};
}

bool trickle_step(int fd, const std::string& bytes, size_t* sent) {
  char buf[4096];
  ssize_t got;
  while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) return true;
  if (*sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + *sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1) ++*sent;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
  }
  return false;
}

int connect_nonblocking(const std::string& source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from = ipv4(source, 0);
  sockaddr_in to = ipv4("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

Reply parse_reply(std::string bytes) {
  Reply reply;
  reply.bytes = std::move(bytes);
  size_t end = reply.bytes.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.head = reply.bytes.substr(0, end + 2);
  reply.body = reply.bytes.substr(end + 4);
  if (reply.head.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atoi(reply.head.c_str() + 9);
  return reply;
}

Reply round_trip(const std::string& request, const std::string& source, uint16_t port) {
  Connection conn(source, port);
  conn.send(request);
  return conn.read_reply();
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::vector<std::string>& headers,
                         const std::optional<std::string>& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = ipv4("127.0.0.1", port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // A port of the ephemeral range that nothing listens on yet can be
    // reached by the connecting socket itself, when the system happens to
    // give it that very port as its own (TCP's simultaneous open): that is
    // not the server.
    sockaddr_in self{};
    socklen_t self_size = sizeof self;
    if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) == 0 &&
        ntohs(self.sin_port) == port) {
      ok = false;
    }
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool port_is_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As the server binds: connections in TIME_WAIT do not count.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any = ipv4("0.0.0.0", port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  close(fd);
  return ok;
}

HeadlessServer::HeadlessServer(const HeadlessOptions& headless) {
  using testing_support::port_listener_is;
  std::vector<std::string> argv = headless.wrapper;
  argv.push_back(testing_support::exe_path());
  testing_support::ChildOptions base;
  base.extra_env = headless.extra_env;
  base.stderr_path = headless.stderr_path;
  if (in_private_network()) {
    if (!port_is_free(kServerPort)) {
      throw std::runtime_error("port 19460 is taken inside this test's own network");
    }
    g_server_port = kServerPort;
    child_ = std::make_unique<testing_support::Child>(argv, base);
    if (!testing_support::eventually(
            [&] { return port_listener_is(child_->pid(), kServerPort).value_or(false); }, 60s)) {
      throw std::runtime_error("the headless server did not start listening");
    }
    return;
  }
  // On the machine's own network: a port the system has just given out,
  // handed to the server, which must then be found listening on it.
  // Another process may take it first; then the next one is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = testing_support::candidate_port();
    testing_support::ChildOptions options = base;
    options.extra_env.push_back("BRINDLEMAR_HTTP_PORT=" + std::to_string(port));
    child_ = std::make_unique<testing_support::Child>(argv, options);
    std::optional<bool> ours;
    testing_support::eventually(
        [&] { return (ours = port_listener_is(child_->pid(), port)).has_value(); }, 60s);
    if (ours.value_or(false)) {
      g_server_port = port;
      return;
    }
    child_.reset();
    if (!ours) throw std::runtime_error("the headless server did not start listening");
  }
  throw CannotIsolate("no private network (" + testing_support::private_network_failure() +
                      ") and every port tried was taken by another process");
}

HeadlessServer::~HeadlessServer() {
  stop();
}

int HeadlessServer::stop(int sig) {
  if (!child_) return -1;
  kill(child_->pid(), sig);
  int status = child_->wait(std::chrono::seconds(60));
  child_.reset();
  return status;
}

pid_t HeadlessServer::pid() const {
  return child_ ? child_->pid() : -1;
}

std::string HeadlessServer::token() const {
  const char* dir = std::getenv("BRINDLEMAR_DATA_DIR");
  std::string text = testing_support::read_file(std::string(dir ? dir : "") + "/config.json");
  std::optional<Json> config = bm_parse_json_container(text);
  return config ? bm_json_string(*config, "pairingToken").value_or("") : "";
}

}  // namespace http_support
