// The listener and the connection owner check, in process, on ports of
// their own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http_support.h"
#include "platform/socket_owner.h"
#include "test_support.h"

namespace http_listener_test {
namespace {

using http_support::Connection;
using http_support::Reply;
using testing_support::ListeningSocket;
using testing_support::ScratchHome;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

// The listener binds the port it is given; in this test's own network
// namespace every port is free, so the fixed one serves. Outside one the
// test cannot be sure of any port and skips.
#define REQUIRE_PRIVATE_NETWORK()                                               \
  do {                                                                          \
    if (!http_support::in_private_network()) {                                  \
      GTEST_SKIP() << "needs a network namespace of its own to choose a port: " \
                   << testing_support::private_network_failure();               \
    }                                                                           \
  } while (false)

constexpr uint16_t kPort = http_support::kServerPort;

// True while some accepted connection is still being served.
bool connection_in_flight() {
  return !bm_http_wait_for_connections(0ms);
}

// True when the server has not closed the connection (nothing to read,
// no hang-up) at this moment.
bool still_open(const Connection& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

class RunningListener {
 public:
  explicit RunningListener(uint16_t port) {
    Status started = server_.start(port);
    EXPECT_TRUE(started.ok()) << started.message();
    EXPECT_TRUE(http_support::wait_for_port(port, 60s));
    // Connections are accepted in the order they came: once a request made
    // after the probe of wait_for_port is answered, the probe has been
    // accepted too, and once nothing is in flight it is gone. A connection
    // the test then counts as in flight is its own.
    Connection ping("127.0.0.1", port);
    EXPECT_TRUE(ping.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(ping.read_reply().status, 200);
    EXPECT_TRUE(bm_http_wait_for_connections(60s));
  }
  // Closes the listening socket; answers in progress go on.
  void stop() { server_.stop(); }

 private:
  HttpServer server_;
};

}  // namespace

TEST(Listener, StopsWhileAnAnswerInProgressCompletes) {
  REQUIRE_PRIVATE_NETWORK();
  ScratchHome home;
  RunningListener listener(kPort);
  Connection pending("127.0.0.1", kPort);
  ASSERT_TRUE(pending.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(testing_support::eventually(connection_in_flight, 60s)) << "never accepted";

  listener.stop();
  EXPECT_THROW(Connection("127.0.0.1", kPort), std::runtime_error);  // no longer listening

  ASSERT_TRUE(pending.send("\r\n"));
  Reply reply = pending.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(bm_http_wait_for_connections(60s));
}

TEST(Listener, StartReportsATakenPortAndLoopbackOnlyBindsLoopback) {
  REQUIRE_PRIVATE_NETWORK();
  ListeningSocket holder;  // listening on 127.0.0.1: no one else can bind the port
  HttpServer taken;
  Status started = taken.start(holder.port());
  ASSERT_FALSE(started.ok());
  const std::string& error = started.message();
  EXPECT_NE(error.find(std::to_string(holder.port())), std::string::npos) << error;
  EXPECT_FALSE(taken.serving());

  ScratchHome home;
  const uint16_t port = kPort;
  HttpServer server;
  Status started_here = server.start(port, true);
  ASSERT_TRUE(started_here.ok()) << started_here.message();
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
  REQUIRE_PRIVATE_NETWORK();
  ScratchHome home;
  RunningListener listener(kPort);
  // 256 clients that send half a head and fall silent wait on the event
  // loops without holding a thread, so the next client is answered at
  // once; the silent ones are closed without an answer after 4 seconds of
  // silence.
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 256; ++i) {
    silent.push_back(std::make_unique<Connection>("127.0.0.1", kPort));
    silent.back()->send("GET /api/ping HTTP/1.1\r\n");
  }
  ASSERT_TRUE(testing_support::eventually([] { return bm_http_slow_connections() >= 256; }, 60s))
      << bm_http_slow_connections() << " connections still being read";

  Reply reply = http_support::round_trip("GET /api/ping HTTP/1.1\r\n\r\n", "127.0.0.1", kPort);
  EXPECT_EQ(reply.status, 200);
  // Answered while the first silent client still held its connection: no
  // waiting for a stalled client to be let go.
  EXPECT_TRUE(still_open(*silent.front()));
  Reply first = silent.front()->read_reply(60s);
  EXPECT_FALSE(first.timed_out);
  EXPECT_EQ(first.bytes, "");
}

TEST(ConnectionOwner, OwnUserOnLoopbackOnly) {
  ListeningSocket pair;
  {
    Connection client("127.0.0.1", pair.port());
    int server_side = pair.accept_one();
    EXPECT_EQ(bm_socket_peer_uid(server_side), geteuid());
    EXPECT_TRUE(bm_connection_is_own_loopback(server_side));
    close(server_side);
  }
  {
    Connection client("127.0.0.2", pair.port());
    int server_side = pair.accept_one();
    EXPECT_EQ(bm_socket_peer_uid(server_side), geteuid());
    EXPECT_FALSE(bm_connection_is_own_loopback(server_side));  // not 127.0.0.1
    close(server_side);
  }
  {
    // A client that has closed its socket has no owner any more.
    auto client = std::make_unique<Connection>("127.0.0.1", pair.port());
    int server_side = pair.accept_one();
    client.reset();
    EXPECT_TRUE(testing_support::eventually([&] { return !bm_socket_peer_uid(server_side); }, 60s));
    EXPECT_FALSE(bm_connection_is_own_loopback(server_side));
    close(server_side);
  }
}

TEST(ConnectionOwner, AnotherUsersClientIsNotLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ListeningSocket pair;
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
    a.sin_port = htons(pair.port());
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

}  // namespace
}  // namespace http_listener_test
