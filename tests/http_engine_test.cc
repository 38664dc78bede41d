// The connection engine in process, on a port the system chooses: every
// kind of connection (plain HTTP, TLS, event stream) against the faults a
// client can commit, the live stream of changes, and who may open one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http_support.h"
#include "test_support.h"
#include "tls_client.h"

namespace http_engine_test {
namespace {

using http_support::Connection;
using http_support::Reply;
using testing_support::eventually;
using testing_support::ScratchHome;
using tls_client::TlsClient;
using namespace std::chrono_literals;

std::string ping() {
  return "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string events_request(const std::string& host = "127.0.0.1") {
  return "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Resets the connection instead of closing it in order.
void reset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Reads what arrives on fd until `text` is among it, the server closes, or
// the time is up.
std::string read_until(int fd, const std::string& text, std::chrono::milliseconds limit = 30s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    Status started = server_.start(0, true);
    ASSERT_TRUE(started.ok()) << started.message();
    port_ = server_.port();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.stop();
    EXPECT_TRUE(bm_http_wait_for_connections(60s));
    bm_http_shutdown();
    EXPECT_EQ(bm_http_event_streams(), 0u);
  }

  // The engine still answers, and once the faulty clients are done with,
  // nothing of theirs is left in flight.
  void expect_healthy() {
    Reply reply = http_support::round_trip(ping(), "127.0.0.1", port_);
    EXPECT_EQ(reply.status, 200) << reply.bytes;
    EXPECT_TRUE(eventually([] { return bm_http_slow_connections() == 0; }, 60s))
        << bm_http_slow_connections() << " connections still being read";
    EXPECT_TRUE(bm_http_wait_for_connections(60s));
  }

  ScratchHome home_;
  HttpServer server_;
  uint16_t port_ = 0;
};

// One connection kind with one fault: `run` commits it on a fresh
// connection to port and says whether the server did what the name says.
// What is left on the server afterwards is checked for all cases together.
struct FaultCase {
  const char* name;
  std::function<bool(uint16_t port)> run;
};

// Closed (or reset) with no HTTP answer; a TLS alert may come first.
bool closed_without_answer(Connection& conn) {
  Reply reply = conn.read_reply(60s);
  return !reply.timed_out && reply.bytes.find("HTTP/") == std::string::npos;
}

bool whole_answer(Connection& conn) {
  Reply reply = conn.read_reply(60s);
  return !reply.timed_out && reply.status == 200 &&
         reply.body.find("\"ok\":true") != std::string::npos;
}

// Opens an event stream, sees its head, and closes (or resets) it; the
// engine's stream count, checked afterwards, tells whether it noticed.
bool open_stream_then_leave(uint16_t port, bool hard) {
  auto conn = std::make_unique<Connection>("127.0.0.1", port);
  conn->send(events_request());
  if (read_until(conn->fd(), "retry:").find("text/event-stream") == std::string::npos) {
    return false;
  }
  if (hard) reset(conn->fd());
  conn.reset();
  return true;
}

std::vector<FaultCase> fault_cases() {
  return {
      {"plain, half a head, then silence",
       [](uint16_t port) {
         Connection conn("127.0.0.1", port);
         conn.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
         return closed_without_answer(conn);
       }},
      {"plain, the head and half the body, then silence",
       [](uint16_t port) {
         // A request cut short is never routed.
         Connection conn("127.0.0.1", port);
         conn.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\nhalf");
         return closed_without_answer(conn);
       }},
      {"plain, half a head, then a reset",
       [](uint16_t port) {
         auto conn = std::make_unique<Connection>("127.0.0.1", port);
         conn->send("GET /api/ping HTTP/1.1\r\nHo");
         reset(conn->fd());
         conn.reset();
         return true;  // the engine's counts, checked afterwards, tell the rest
       }},
      {"plain, a byte at a time",
       [](uint16_t port) {
         Connection conn("127.0.0.1", port);
         for (char c : ping()) {
           conn.send(std::string(1, c));
           std::this_thread::sleep_for(20ms);
         }
         return whole_answer(conn);
       }},
      {"plain, a reader that takes its answer slowly",
       [](uint16_t port) {
         int small = 1024;
         Connection conn("127.0.0.1", port);
         setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         std::string got;
         char buf[512];
         for (;;) {
           pollfd p{conn.fd(), POLLIN, 0};
           if (poll(&p, 1, 30000) <= 0) return false;
           ssize_t n = recv(conn.fd(), buf, sizeof buf, 0);
           if (n <= 0) break;
           got.append(buf, static_cast<size_t>(n));
           std::this_thread::sleep_for(2ms);
         }
         Reply reply = http_support::parse_reply(got);
         return reply.status == 200 && reply.body.find("</html>") != std::string::npos;
       }},
      {"TLS, bytes that are no handshake",
       [](uint16_t port) {
         Connection conn("127.0.0.1", port);
         conn.send(std::string("\x16\x03\x01\xff\xff") + std::string(300, 'A'));
         return closed_without_answer(conn);
       }},
      {"TLS, a handshake that stops halfway",
       [](uint16_t port) {
         Connection conn("127.0.0.1", port);
         conn.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
         return closed_without_answer(conn);
       }},
      {"TLS, a kept connection: answered twice, then closed when idle",
       [](uint16_t port) {
         Connection conn("127.0.0.1", port);
         TlsClient tls(conn.fd());
         if (!tls.handshake()) return false;
         std::string keep =
             "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
         for (int i = 0; i < 2; ++i) {
           if (!tls.send(keep)) return false;
           std::string answer = tls.read_answer();
           if (answer.find("Connection: keep-alive") == std::string::npos ||
               answer.find("\"ok\":true") == std::string::npos) {
             return false;
           }
         }
         // Idle for the silence bound: the server closes it.
         return tls.read_until("never").empty();
       }},
      {"TLS, a reset in the middle of a request",
       [](uint16_t port) {
         auto conn = std::make_unique<Connection>("127.0.0.1", port);
         TlsClient tls(conn->fd());
         if (!tls.handshake()) return false;
         tls.send("GET /api/ping HTTP/1.1\r\nHo");
         reset(conn->fd());
         conn.reset();
         return true;
       }},
      {"stream, the client goes away",
       [](uint16_t port) { return open_stream_then_leave(port, false); }},
      {"stream, the client resets",
       [](uint16_t port) { return open_stream_then_leave(port, true); }},
  };
}

TEST_F(Engine, EveryConnectionKindSurvivesEveryFault) {
  // All faulty clients at once, so that the silent ones wait out the
  // silence bound together, and each while the others misbehave.
  std::vector<FaultCase> cases = fault_cases();
  std::vector<int> passed(cases.size(), 0);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      try {
        passed[i] = cases[i].run(port_) ? 1 : 0;
      } catch (const std::exception&) {
        passed[i] = 0;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(passed[i]) << cases[i].name;
  expect_healthy();
  EXPECT_TRUE(eventually([] { return bm_http_event_streams() == 0; }, 60s))
      << bm_http_event_streams() << " streams left";
}

TEST_F(Engine, EveryStreamHearsACardPostedFromTheCommandLine) {
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Connection>("127.0.0.1", port_));
    streams.back()->send(events_request("localhost:" + std::to_string(port_)));
    std::string head = read_until(streams.back()->fd(), "retry:");
    ASSERT_NE(head.find("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  }
  ASSERT_TRUE(eventually([] { return bm_http_event_streams() == 3; }, 60s));
  int status = -1;
  std::string id = testing_support::run_capture(
      {testing_support::exe_path(), "post", "Stream <card>", "--to", "codex"}, "", &status);
  ASSERT_EQ(status, 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  ASSERT_FALSE(id.empty());
  for (auto& stream : streams) {
    std::string got = read_until(stream->fd(), "\"id\":\"" + id + "\"");
    EXPECT_NE(got.find("event: handoff\ndata: {"), std::string::npos) << got;
    EXPECT_NE(got.find("\"title\":\"Stream <card>\""), std::string::npos) << got;
  }
  // A plain request meanwhile is answered as ever, and the streams stay.
  EXPECT_EQ(http_support::round_trip(ping(), "127.0.0.1", port_).status, 200);
  EXPECT_EQ(bm_http_event_streams(), 3u);
}

// The card list this machine's own clients get is kept between requests;
// whatever changes handoffs.json, in this process or another, is in the
// very next answer.
TEST_F(Engine, TheKeptCardListFollowsEveryChangeOfItsDocument) {
  auto list = [this] {
    return http_support::round_trip("GET /api/handoffs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                    "127.0.0.1", port_);
  };
  auto post = [](const std::string& title) {
    int status = -1;
    std::string id =
        testing_support::run_capture({testing_support::exe_path(), "post", title}, "", &status);
    EXPECT_EQ(status, 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
  };
  std::string first = post("First card");
  EXPECT_NE(list().body.find(first), std::string::npos);
  EXPECT_NE(list().body.find(first), std::string::npos);  // now from the kept answer
  std::string second = post("Second card");
  Reply after_post = list();
  EXPECT_NE(after_post.body.find(second), std::string::npos) << after_post.body;

  std::string document = home_.data_dir() + "/handoffs.json";
  std::string kept = testing_support::read_file(document);
  testing_support::write_file(document, "{ not json");
  Reply damaged = list();
  EXPECT_EQ(damaged.body.find(second), std::string::npos) << damaged.body;
  testing_support::write_file(document, kept);
  EXPECT_NE(list().body.find(second), std::string::npos);
  ASSERT_EQ(std::remove(document.c_str()), 0);
  Reply removed = list();
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body.find(first), std::string::npos) << removed.body;
}

// The stream is for this machine's browser: another address of this
// machine, a name that is not the loopback's, and another user get the
// dashboard's refusal.
TEST_F(Engine, StreamsAreRefusedToAnyoneButThisUsersLoopbackBrowser) {
  const std::string refusal = "Local dashboard is restricted to localhost";
  Reply other_address = http_support::round_trip(events_request(), "127.0.0.2", port_);
  EXPECT_EQ(other_address.status, 403) << other_address.bytes;
  EXPECT_NE(other_address.body.find(refusal), std::string::npos);
  Reply rebound = http_support::round_trip(events_request("rebind.test"), "127.0.0.1", port_);
  EXPECT_EQ(rebound.status, 403) << rebound.bytes;
  EXPECT_EQ(bm_http_event_streams(), 0u);

  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  uint16_t port = port_;
  pid_t child = fork();
  if (child == 0) {
    // As nobody: the request, and the first line of what comes back.
    close(out[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(4);
    std::string request = events_request();
    if (send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      _exit(5);
    }
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 && write(out[1], buf, static_cast<size_t>(n)) != n) _exit(6);
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_EQ(bm_http_event_streams(), 0u);
}

}  // namespace
}  // namespace http_engine_test
