// The listener and the connection owner check, in process, on ports of
// their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/peer_owner.h"
#include "http_support.h"
#include "test_support.h"

using http_support::Connection;
using http_support::Reply;
using testing_support::ScratchHome;
using Clock = std::chrono::steady_clock;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A free port on 0.0.0.0 (released again; good enough on a quiet loopback).
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and a connection accepted from it.
struct AcceptedPair {
  int listener = -1;
  uint16_t port = 0;
  AcceptedPair() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 16);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~AcceptedPair() { close(listener); }
  int accept_one() { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
};

class RunningListener {
 public:
  explicit RunningListener(uint16_t port) : port_(port) {
    g_http_running = true;
    thread_ = std::thread(bm_http_server_thread, port);
    EXPECT_TRUE(http_support::wait_for_port(port, std::chrono::seconds(5)));
  }
  ~RunningListener() { stop(); }
  double stop() {
    auto start = Clock::now();
    g_http_running = false;
    if (thread_.joinable()) thread_.join();
    return seconds_since(start);
  }

 private:
  uint16_t port_;
  std::thread thread_;
};

}  // namespace

TEST(Listener, StopsWithinAPollWhileAnAnswerInProgressCompletes) {
  ScratchHome home;
  uint16_t port = free_port();
  RunningListener listener(port);
  Connection pending("127.0.0.1", port);
  ASSERT_TRUE(pending.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted by now

  EXPECT_LT(listener.stop(), 1.0);
  EXPECT_THROW(Connection("127.0.0.1", port), std::runtime_error);  // no longer listening

  ASSERT_TRUE(pending.send("\r\n"));
  Reply reply = pending.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(bm_http_wait_for_connections(std::chrono::seconds(5)));
}

TEST(Listener, PortTakenEndsTheThreadAtOnce) {
  AcceptedPair holder;  // listening on 127.0.0.1 without address reuse
  auto start = Clock::now();
  g_http_running = true;
  std::thread thread(bm_http_server_thread, holder.port);
  thread.join();
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_TRUE(g_http_running);  // the flag keeps its value
  g_http_running = false;
}

TEST(Listener, StartReportsATakenPortAndLoopbackOnlyBindsLoopback) {
  AcceptedPair holder;  // listening on 127.0.0.1 without address reuse
  HttpServer taken;
  std::string error = taken.start(holder.port);
  EXPECT_NE(error.find(std::to_string(holder.port)), std::string::npos) << error;
  EXPECT_FALSE(taken.serving());

  ScratchHome home;
  uint16_t port = free_port();
  HttpServer server;
  ASSERT_EQ(server.start(port, true), "");
  EXPECT_TRUE(server.serving());
  // Serving as soon as start returns.
  Connection client("127.0.0.1", port);
  ASSERT_TRUE(client.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.read_reply().status, 200);
  // Another address of this machine is not served.
  if (http_support::in_private_network() && http_support::add_loopback_address("10.9.8.7")) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.9.8.7", &to.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
  }
  server.stop();
  EXPECT_FALSE(server.serving());
}

TEST(Listener, StalledClientsBeyondTheWorkerBoundHoldNoWorker) {
  ScratchHome home;
  uint16_t port = free_port();
  RunningListener listener(port);
  // 256 clients that send half a head and fall silent are handed to the
  // slow-connection watcher, so the next client is answered at once; the
  // silent ones are closed without an answer after 4 seconds of silence.
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 256; ++i) {
    silent.push_back(std::make_unique<Connection>("127.0.0.1", port));
    silent.back()->send("GET /api/ping HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto start = Clock::now();
  Reply reply = http_support::round_trip("GET /api/ping HTTP/1.1\r\n\r\n", "127.0.0.1", port);
  double waited = seconds_since(start);
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(waited, 2.0);  // no waiting for one of the stalled clients to be let go
  Reply first = silent.front()->read_reply(std::chrono::seconds(8));
  EXPECT_FALSE(first.timed_out);
  EXPECT_EQ(first.bytes, "");
}

TEST(ConnectionOwner, OwnUserOnLoopbackOnly) {
  AcceptedPair pair;
  {
    Connection client("127.0.0.1", pair.port);
    int server_side = pair.accept_one();
    EXPECT_EQ(bm_socket_peer_uid(server_side), geteuid());
    EXPECT_TRUE(bm_connection_is_own_loopback(server_side));
    close(server_side);
  }
  {
    Connection client("127.0.0.2", pair.port);
    int server_side = pair.accept_one();
    EXPECT_EQ(bm_socket_peer_uid(server_side), geteuid());
    EXPECT_FALSE(bm_connection_is_own_loopback(server_side));  // not 127.0.0.1
    close(server_side);
  }
  {
    // A client that has closed its socket has no owner any more.
    auto client = std::make_unique<Connection>("127.0.0.1", pair.port);
    int server_side = pair.accept_one();
    client.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bm_socket_peer_uid(server_side));
    EXPECT_FALSE(bm_connection_is_own_loopback(server_side));
    close(server_side);
  }
}

TEST(ConnectionOwner, AnotherUsersClientIsNotLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  AcceptedPair pair;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    // As nobody: connect, report, and hold the connection until killed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(pair.port);
    char ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  int server_side = pair.accept_one();
  EXPECT_EQ(bm_socket_peer_uid(server_side), 65534u);
  EXPECT_FALSE(bm_connection_is_own_loopback(server_side));
  close(server_side);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
