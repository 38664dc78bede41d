// A burst of strangers on the HTTP port: the real headless server, and
// 9,000 clients of another address (127.0.0.2, no token) that each hold
// their connection as long as they can by sending one byte every 2.5
// seconds, inside the 4-second silence bound:
//   - 5,000 that send 0x16 and then one byte of a TLS hello at a time;
//   - 2,000 that send a whole TLS hello (the server makes a session) and
//     then the next record one byte at a time;
//   - 2,000 that send a plain request head one byte at a time.
// Measured against the idle server: GET /api/ping latency of this
// machine's own client (new connection each; median and p99) during the
// burst and after it, the server's resident memory at most during the
// burst and once the strangers are gone, how many connections the server
// held at once, how long until it had let every stranger go, and its
// thread count. Prints table rows (bench/bench_table.h); fails (exit status
// 1) when the server still holds strangers after 120 s (the strangers then
// give up, and the figures after the burst are those of their closing).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "headless_server.h"
#include "http_support.h"
#include "test_support.h"
#include "tls_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTlsTrickle = 5000;
constexpr int kTlsHeld = 2000;
constexpr int kPlainTrickle = 2000;
constexpr int kPings = 1000;
constexpr auto kByteEvery = 2500ms;
constexpr const char* kStranger = "127.0.0.2";

struct Pings {
  std::vector<double> ms;
  int failed = 0;
};

Pings measure_pings(uint16_t port, int count) {
  std::string request =
      http_support::request_text("GET", "/api/ping", {"Host: 127.0.0.1", "Connection: close"});
  Pings pings;
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    http_support::Reply reply;
    try {
      reply = http_support::round_trip(request, "127.0.0.1", port);
    } catch (const std::exception&) {
    }
    if (reply.status == 200) {
      pings.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++pings.failed;
    }
  }
  return pings;
}

double percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(fraction * static_cast<double>(v.size())))];
}

// The strangers, on one thread: a byte for each every 2.5 s, until the
// server has let every one go. Meanwhile it notes the server's resident
// memory and connections at most.
class Burst {
 public:
  Burst(uint16_t port, pid_t server) : port_(port), server_(server) {
    std::string hello = tls_client::client_hello();
    const std::string ccs("\x14\x03\x03\x00\x01\x01", 6);
    const std::string head =
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nX-Slow: " +
        std::string(64, 'a');
    auto add = [&](int count, const std::string& first, const std::string& trickle) {
      for (int i = 0; i < count; ++i) {
        int fd = http_support::connect_nonblocking(kStranger, port_);
        if (fd < 0) continue;
        if (!first.empty()) send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        strangers_.push_back({fd, trickle, 0, false});
      }
    };
    add(kTlsTrickle, "", hello);
    add(kTlsHeld, hello, ccs);
    add(kPlainTrickle, "", head);
    started_ = Clock::now();
    thread_ = std::thread([this] { run(); });
  }
  ~Burst() {
    stop_ = true;
    thread_.join();
    for (Stranger& s : strangers_) {
      if (!s.closed) close(s.fd);
    }
  }
  size_t size() const { return strangers_.size(); }
  bool done() const { return done_; }
  double let_go_seconds() const { return let_go_; }
  long most_rss_kib() const { return most_rss_; }
  long most_connections() const { return most_connections_; }

 private:
  struct Stranger {
    int fd;
    std::string bytes;
    size_t sent;
    bool closed;
  };
  void run() {
    while (!stop_ && !done_) {
      size_t open = 0;
      for (Stranger& s : strangers_) {
        if (s.closed) continue;
        if (http_support::trickle_step(s.fd, s.bytes, &s.sent)) {
          s.closed = true;
          close(s.fd);
        } else {
          ++open;
        }
      }
      most_rss_ =
          std::max(most_rss_.load(), testing_support::process_status_field(server_, "VmRSS:"));
      most_connections_ =
          std::max(most_connections_.load(), testing_support::process_connections(server_, port_));
      if (open == 0) {
        let_go_ = std::chrono::duration<double>(Clock::now() - started_).count();
        done_ = true;
        return;
      }
      std::this_thread::sleep_for(kByteEvery);
    }
  }

  uint16_t port_;
  pid_t server_;
  std::vector<Stranger> strangers_;
  Clock::time_point started_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<double> let_go_{0};
  std::atomic<long> most_rss_{0};
  std::atomic<long> most_connections_{0};
  std::thread thread_;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "stranger_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(kTlsTrickle + kTlsHeld + kPlainTrickle + 256)) {
    return fail("the descriptor limit (" + std::to_string(limit.rlim_cur) +
                ") is too low for the burst; raise the hard limit (ulimit -Hn)");
  }
  if (geteuid() == 0 && !testing_support::enter_private_network()) {
    std::fprintf(stderr, "stranger_bench: no private network (%s); using a free port\n",
                 testing_support::private_network_failure().c_str());
  }
  bench_server::HeadlessServer server;
  if (!bench_server::start(server, {"BRINDLEMAR_LOG=info"})) {
    return fail("the headless server did not start");
  }
  pid_t pid = server.child->pid();
  measure_pings(server.port, 200);
  Pings idle = measure_pings(server.port, kPings);
  if (idle.ms.empty()) return fail("no GET /api/ping was answered");
  std::this_thread::sleep_for(1s);
  long idle_rss = testing_support::process_status_field(pid, "VmRSS:");
  long idle_threads = testing_support::process_status_field(pid, "Threads:");
  std::optional<http_support::LoggedLimits> limits =
      http_support::logged_limits(testing_support::read_file(server.home.file("server.log")));

  Pings during;
  long burst_threads = 0;
  size_t strangers = 0;
  double let_go = 0;
  bool all_let_go = false;
  long most_rss = 0, most_connections = 0;
  {
    Burst burst(server.port, pid);
    strangers = burst.size();
    // Pings all along the burst, until every stranger has been let go.
    Clock::time_point give_up = Clock::now() + 120s;
    while (!burst.done() && Clock::now() < give_up) {
      Pings some = measure_pings(server.port, 10);
      during.ms.insert(during.ms.end(), some.ms.begin(), some.ms.end());
      during.failed += some.failed;
      burst_threads =
          std::max(burst_threads, testing_support::process_status_field(pid, "Threads:"));
      std::this_thread::sleep_for(10ms);
    }
    all_let_go = burst.done();
    let_go = all_let_go ? burst.let_go_seconds() : 120;
    most_rss = burst.most_rss_kib();
    most_connections = burst.most_connections();
  }
  // Once the memory stops going back (or after 10 s).
  long after_rss = testing_support::process_status_field(pid, "VmRSS:");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    long now = testing_support::process_status_field(pid, "VmRSS:");
    if (now >= after_rss && i >= 4) break;
    after_rss = std::min(after_rss, now);
  }
  Pings after = measure_pings(server.port, kPings);

  std::string load = std::to_string(strangers) + " slow strangers";
  double idle_median = bench_median(idle.ms);
  double during_median = bench_median(during.ms);
  bench_row("Strangers: GET /api/ping median, new connection each, " + load + " (vs idle)",
            during_median, "ms", idle_median, "< 2x", bench_met(during_median < 2 * idle_median));
  bench_row("Strangers: GET /api/ping p99, " + load + " (vs idle)", percentile(during.ms, 0.99),
            "ms", percentile(idle.ms, 0.99));
  bench_row("Strangers: GET /api/ping failed during the burst", during.failed + 0.0, "pings", -1,
            "0", bench_met(during.failed == 0));
  bench_row("Strangers: GET /api/ping median after the burst (vs idle)", bench_median(after.ms),
            "ms", idle_median);
  bench_row(
      "Strangers: connections the server held at most (its cap for strangers)",
      most_connections + 0.0, "connections", limits ? limits->strangers + 0.0 : -1,
      limits ? "<= cap + 16" : "-",
      limits ? bench_met(most_connections <= static_cast<long>(limits->strangers) + 16) : "-");
  bench_row(std::string("Strangers: every stranger let go within (from the burst's start)") +
                (all_let_go ? "" : ": NOT ALL, the strangers gave up after 120 s"),
            let_go, "s", -1, "<= 15 s", bench_met(all_let_go && let_go <= 15));
  bench_row("Strangers: server resident memory above idle, at most during the burst",
            (most_rss - idle_rss) / 1024.0, "MiB");
  bench_row("Strangers: server resident memory above idle, after the burst",
            (after_rss - idle_rss) / 1024.0, "MiB", -1, "<= 16 MiB",
            bench_met(after_rss - idle_rss <= 16 * 1024));
  bench_row("Strangers: server threads during the burst (vs idle)", burst_threads + 0.0, "threads",
            idle_threads + 0.0, "same as idle", bench_met(burst_threads == idle_threads));
  bench_row("Strangers: server resident memory, idle", idle_rss / 1024.0, "MiB");
  if (!all_let_go) return fail("the server still held strangers after 120 s");
  return 0;
}
