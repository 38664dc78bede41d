// Hostile network input against the real headless server: hundreds of
// clients that send their request head a byte at a time, clients that
// flood 4 MiB at it, and a storm of connections far beyond the worker
// bound. Through each attack, ordinary requests from another client must
// still be answered, and the server must go on working and stop cleanly
// afterwards, with its peak resident memory within the bound its memory
// budgets set. The probes' latencies are printed, not asserted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/request_reader.h"
#include "http_support.h"
#include "test_support.h"
#include "tls_client.h"

namespace hostile_network_test {
namespace {

using http_support::HeadlessServer;
using http_support::Reply;
using testing_support::ScratchHome;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

constexpr size_t kFourMiB = 4u << 20;

// The attackers come from another address than the ordinary client, as
// from the network: they are not this user's loopback clients.
constexpr const char* kAttacker = "127.0.0.2";

int connect_nonblocking() {
  return http_support::connect_nonblocking(kAttacker);
}

// Ordinary pings from one client while an attack runs: every one must be
// answered with 200. Keeps the latencies.
class Prober {
 public:
  explicit Prober(std::string token) : token_(std::move(token)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  size_t answered() const { return ms_.size(); }
  std::string summary() {
    if (ms_.empty()) return "no probe answered";
    std::vector<double> v = ms_;
    std::sort(v.begin(), v.end());
    char text[160];
    std::snprintf(text, sizeof text, "%zu probes, p50 %.1f ms, p99 %.1f ms, max %.1f ms", v.size(),
                  v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
    return text;
  }

 private:
  void run() {
    std::string request =
        http_support::request_text("GET", "/api/ping", {"x-brindlemar-token: " + token_});
    while (running_) {
      auto start = Clock::now();
      Reply reply;
      try {
        reply = http_support::round_trip(request);
      } catch (const std::exception&) {
      }
      if (reply.status == 200) {
        ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        ++failures_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string token_;
  std::atomic<bool> running_{true};
  std::vector<double> ms_;
  int failures_ = 0;
  std::thread thread_;
};

// The most the server may hold resident: every request buffer of the
// shared budget, 64 MiB for what waiting connections hold besides, and
// 64 MiB for the rest (the uncounted first 16 KiB of each request, thread stacks, code
// and heap). Under the sanitizers freed memory stays in quarantine (up to
// 256 MiB) and allocations carry redzones or shadow, so the bound grows.
constexpr long kPeakBoundKiB =
    static_cast<long>((kAllRequestsBudget + (64u << 20) + (64u << 20)) >> 10);
#if BRINDLEMAR_SANITIZED
constexpr long kPeakBound = 2 * kPeakBoundKiB + (256 << 10);
#else
constexpr long kPeakBound = kPeakBoundKiB;
#endif

// Descriptors this test may hold: its soft limit raised as far as the
// hard limit allows, before the server is started (which inherits it).
size_t raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<size_t>(limit.rlim_cur);
}

class HostileNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptors_ = raise_descriptor_limit();
    try {
      http_support::HeadlessOptions options;
      options.extra_env = {"BRINDLEMAR_LOG=info"};  // the engine's limits
      options.stderr_path = home_.home() + "/server.log";
      server_ = std::make_unique<HeadlessServer>(options);
    } catch (const http_support::CannotIsolate& e) {
      GTEST_SKIP() << e.what();
    }
  }
  void TearDown() override {
    if (!server_) return;
    long peak = testing_support::process_status_field(server_->pid(), "VmHWM:");
    std::printf("  server peak resident memory: %.1f MiB (bound %.0f MiB), threads now: %ld\n",
                peak / 1024.0, kPeakBound / 1024.0,
                testing_support::process_status_field(server_->pid(), "Threads:"));
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, kPeakBound) << "the server held more memory than its budgets allow";
    EXPECT_EQ(server_->stop(), 0);
  }

  // How many attacking sockets this process can hold at once, leaving
  // room for the probes and everything else it has open.
  size_t socket_allowance(size_t wanted) const {
    size_t room = descriptors_ > 128 ? descriptors_ - 128 : 0;
    if (room < wanted) {
      std::printf("  open-file limit %zu: %zu sockets instead of %zu\n", descriptors_, room,
                  wanted);
    }
    return std::min(room, wanted);
  }

  // Ends a phase: the probes all answered, and the server still serves.
  void expect_probes_answered(Prober& prober, const char* phase) {
    prober.stop();
    std::printf("%s: %s\n", phase, prober.summary().c_str());
    EXPECT_EQ(prober.failures(), 0) << phase << ": ordinary requests went unanswered";
    EXPECT_GT(prober.answered(), 0u);
    Reply after = http_support::round_trip(http_support::request_text("GET", "/api/ping"));
    EXPECT_EQ(after.status, 200);
  }

  http_support::LoggedLimits limits() const {
    return http_support::logged_limits(testing_support::read_file(home_.home() + "/server.log"))
        .value_or(http_support::LoggedLimits{});
  }

  ScratchHome home_;
  size_t descriptors_ = 0;
  std::unique_ptr<HeadlessServer> server_;
};

}  // namespace

TEST_F(HostileNetwork, SlowHeaderClientsDoNotStarveOthers) {
  const size_t kSlow = socket_allowance(400);
  std::vector<int> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    int fd = connect_nonblocking();
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  Prober prober(server_->token());
  // Each slow client sends one more byte of a never-ending head every
  // second, well inside any per-receive time-out, for ten seconds.
  const std::string head = "GET /api/ping HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
  for (size_t step = 0; step < 10; ++step) {
    for (int fd : slow) send(fd, head.data() + step % head.size(), 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  expect_probes_answered(prober, "slow-header clients");
  for (int fd : slow) close(fd);
}

// A burst of strangers from the network (another address, no token), each
// holding its connection as long as it can by sending one byte every 2.5
// seconds, within the 4-second silence bound: TLS clients trickling their
// hello, TLS clients that sent a whole hello (so the server made a session)
// and then trickle the next record, and plain clients trickling a head.
// The head deadline lets every one of them go, however steadily it
// trickles; this user's pings are answered throughout; a paired peer's kept
// TLS connection, which showed the token, is never pushed out by them;
// and once they are gone the server gives their memory back.
TEST_F(HostileNetwork, SlowStrangersAreLetGoAndTheirMemoryGivenBack) {
  const size_t kStrangers = socket_allowance(3000);
  const std::string hello = tls_client::client_hello();
  ASSERT_GT(hello.size(), 5u);
  // The record a TLS 1.3 client may send after its hello (the one-byte
  // ChangeCipherSpec record), and a head that never ends.
  const std::string ccs("\x14\x03\x03\x00\x01\x01", 6);
  const std::string head =
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 'a');
  pid_t pid = server_->pid();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(http_support::round_trip(http_support::request_text("GET", "/api/ping")).status, 200);
  }
  long before = testing_support::process_status_field(pid, "VmRSS:");
  std::printf("  the server's caps: %zu connections, %zu of strangers\n", limits().connections,
              limits().strangers);

  // The peer: a kept TLS connection from another address that shows the
  // token and asks again every second.
  std::atomic<bool> peer_running{true};
  std::atomic<int> peer_answers{0};
  std::string peer_failure;
  std::thread peer([&] {
    http_support::Connection conn("127.0.0.3");
    timeval limit{30, 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    tls_client::TlsClient tls(conn.fd());
    if (!tls.handshake()) {
      peer_failure = "no handshake";
      return;
    }
    std::string request =
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n"
        "x-brindlemar-token: " +
        server_->token() + "\r\n\r\n";
    while (peer_running) {
      std::string answer;
      if (tls.send(request)) answer = tls.read_answer();
      if (answer.find("\"ok\":true") == std::string::npos) {
        peer_failure = "answer " + std::to_string(peer_answers) + ": " + answer;
        return;
      }
      ++peer_answers;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  ASSERT_TRUE(testing_support::eventually([&] { return peer_answers > 0; }, 60s));

  Prober prober(server_->token());
  struct Stranger {
    int fd;
    std::string bytes;  // sent one at a time
    size_t sent = 0;
    bool closed = false;
  };
  std::vector<Stranger> strangers;
  for (size_t i = 0; i < kStrangers; ++i) {
    int fd = connect_nonblocking();
    ASSERT_GE(fd, 0);
    switch (i % 3) {
      case 0:
        strangers.push_back({fd, hello});
        break;
      case 1:
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        strangers.push_back({fd, ccs});
        break;
      default:
        strangers.push_back({fd, head});
        break;
    }
  }
  long peak = before;
  auto burst = Clock::now();
  // Each stranger gets its next byte every 2.5 seconds until the server
  // has closed every one of them.
  bool all_closed = testing_support::eventually(
      [&] {
        size_t open = 0;
        for (Stranger& s : strangers) {
          if (s.closed) continue;
          if (http_support::trickle_step(s.fd, s.bytes, &s.sent)) {
            s.closed = true;
            ::close(s.fd);
          } else {
            ++open;
          }
        }
        peak = std::max(peak, testing_support::process_status_field(pid, "VmRSS:"));
        if (open > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return open == 0;
      },
      180s);
  double let_go = testing_support::seconds_since(burst);
  for (Stranger& s : strangers) {
    if (!s.closed) ::close(s.fd);
  }
  EXPECT_TRUE(all_closed) << "strangers still held by the server";
  expect_probes_answered(prober, "slow strangers");
  peer_running = false;
  peer.join();
  EXPECT_EQ(peer_failure, "") << "the peer's kept connection was pushed out";
  EXPECT_GT(peer_answers.load(), 0);

  // The memory of the burst goes back to the system.
  long after = before;
  bool given_back = testing_support::eventually(
      [&] {
        after = testing_support::process_status_field(pid, "VmRSS:");
        return after <= before + (16 << 10);
      },
      60s);
  std::printf(
      "  %zu slow strangers: all let go within %.1f s; resident %.1f MiB before, %.1f MiB at "
      "most during, %.1f MiB after; %ld threads\n",
      strangers.size(), let_go, before / 1024.0, peak / 1024.0, after / 1024.0,
      testing_support::process_status_field(pid, "Threads:"));
  if (!BRINDLEMAR_SANITIZED) {
    // (Freed memory stays in the sanitizers' quarantine.)
    EXPECT_TRUE(given_back) << after << " KiB resident, " << before << " KiB before the burst";
  }
}

TEST_F(HostileNetwork, FourMiBFloodsAreCutOffAndMemoryStaysBounded) {
  constexpr int kFlooders = 64;
  const std::string junk(kFourMiB + 65536, 'A');  // no blank line anywhere
  const std::string post_head = "POST /api/handoffs HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n";
  Prober prober(server_->token());
  std::atomic<int> attempts{0};
  std::atomic<int> cut_off{0};
  std::vector<std::thread> flooders;
  // Each flooder floods for eight seconds, and at least once however slow
  // the machine is.
  Clock::time_point until = Clock::now() + std::chrono::seconds(8);
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(120);
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&, i] {
      int mine = 0;
      while ((Clock::now() < until || mine == 0) && Clock::now() < give_up) {
        try {
          http_support::Connection conn(kAttacker);
          // Half send a head that never ends, half a body of 4 MiB
          // without the Pairing Token.
          std::string bytes = i % 2 == 0 ? junk : post_head + junk.substr(0, kFourMiB);
          size_t sent = 0;
          conn.send(bytes, &sent);
          Reply reply = conn.read_reply(std::chrono::seconds(20));
          ++mine;
          ++attempts;
          // Closed without an answer, or refused for want of a token.
          if (reply.bytes.empty() || reply.status == 401) ++cut_off;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (std::thread& t : flooders) t.join();
  expect_probes_answered(prober, "4 MiB floods");
  std::printf("  %d of %d floods ended by the server (closed or refused)\n", cut_off.load(),
              attempts.load());
  EXPECT_GE(attempts.load(), kFlooders);
  EXPECT_EQ(cut_off.load(), attempts.load());
  // Nothing of the floods was stored.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() + "/handoffs.json"));
}

TEST_F(HostileNetwork, ConnectionStormBeyondTheWorkerBound) {
  // Up to 3,000 silent connections held at once.
  const size_t kStorm = socket_allowance(3000);
  Prober prober(server_->token());
  std::vector<int> held;
  // Wave after wave of silent connections, each wave held open for a while
  // and then dropped, for about ten seconds.
  for (int wave = 0; wave < 5; ++wave) {
    for (size_t i = 0; i < kStorm / 2; ++i) {
      int fd = connect_nonblocking();
      if (fd >= 0) held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (wave % 2 == 1) {
      for (int fd : held) close(fd);
      held.clear();
    }
  }
  expect_probes_answered(prober, "connection storm");
  for (int fd : held) close(fd);
}

}  // namespace
}  // namespace hostile_network_test
