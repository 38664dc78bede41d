// Event streams beside slow clients on the HTTP port: the real headless
// server with 1,000 open GET /api/events streams and 350 clients that send
// their request head one byte a second (reconnecting when closed), all
// driven by one poll() loop here. Measured against the idle server:
//   - GET /api/ping latency, a new connection per request (median, p99;
//     idle is measured before the load and again after it);
//   - resident memory above idle (VmRSS);
//   - the server's thread count at idle, at half the load and at full load;
//   - for a card posted with `brindlemar post`, how long each stream takes
//     to carry its `event: handoff`.
// Fails (exit status 1, with the reason) when the server does not serve
// the event stream or refuses streams: the figures would mean nothing.
// Prints table rows (bench/bench_table.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "bench_table.h"
#include "headless_server.h"
#include "store/json.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStreams = 1000;
constexpr int kSlowClients = 350;
constexpr int kPings = 2000;
constexpr int kWarmupPings = 200;
// A slow client's byte interval: well inside the server's 4 s silence bound.
constexpr auto kSlowByteEvery = 1s;
constexpr auto kHeardWithin = 1s;
// Connections in their handshake at once while the load is opened, so the
// listen backlog never overflows into SYN retransmits.
constexpr int kOpening = 64;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> v, double fraction) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, static_cast<size_t>(fraction * static_cast<double>(v.size())));
  return v[at];
}

// The soft descriptor limit raised to the hard one; the new soft limit.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = limit.rlim_max;
  }
  return limit.rlim_cur;
}

// A number field of /proc/PID/status ("VmRSS" in KiB, "Threads"); -1 when
// the process is gone.
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The largest thread count seen in ten samples over a second, so a thread
// started per request or per connection shows.
long sample_threads(pid_t pid) {
  long most = -1;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, proc_status(pid, "Threads"));
    std::this_thread::sleep_for(100ms);
  }
  return most;
}

// The server's environment, its port included (for the command line).
std::vector<std::string> env_for(const std::string& home, uint16_t port) {
  std::vector<std::string> env = bench_server::env_for(home);
  env.push_back("BRINDLEMAR_HTTP_PORT=" + std::to_string(port));
  return env;
}

using Server = bench_server::HeadlessServer;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket connecting to 127.0.0.1:port: blocking (with `timeout` on
// receives) or not. Invalid when the connection failed at once.
UniqueFd open_connection(uint16_t port, bool nonblocking, std::chrono::seconds timeout = 5s) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (fd.get() < 0) return fd;
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!nonblocking) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in address = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    int error = errno;
    fd.reset();
    errno = error;  // for the caller's message
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The value of a header in a response head (name given in lower case), or
// "" when absent.
std::string header_value(const std::string& head, const std::string& lower_name) {
  std::string lower = bm_ascii_lower(head);
  size_t at = lower.find("\r\n" + lower_name + ":");
  if (at == std::string::npos) return "";
  at += 3 + lower_name.size();
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
  size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? "" : value.substr(first);
}

// What is wrong with an event stream's response head; "" when it is
// `HTTP/1.1 200` with a text/event-stream body.
std::string stream_head_problem(const std::string& head) {
  std::string status = head.substr(0, head.find("\r\n"));
  std::string type = header_value(head, "content-type");
  if (status.rfind("HTTP/1.1 200", 0) == 0 &&
      bm_ascii_lower(type).find("text/event-stream") != std::string::npos) {
    return "";
  }
  return "answered \"" + status + "\" with content type \"" + (type.empty() ? "none" : type) + "\"";
}

// One GET /api/ping on a new connection: milliseconds from connect to the
// whole answer, or -1 when it failed or was not 200.
double ping_once(uint16_t port, const std::string& request) {
  Clock::time_point start = Clock::now();
  UniqueFd fd = open_connection(port, false);
  if (fd.get() < 0 || !send_all(fd.get(), request)) return -1;
  std::string reply;
  char buf[4096];
  for (;;) {
    size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string length = header_value(reply.substr(0, head_end + 2), "content-length");
      if (!length.empty() &&
          reply.size() >= head_end + 4 + static_cast<size_t>(bm_leading_int(length))) {
        break;
      }
    }
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return ms_between(start, Clock::now());
}

struct Pings {
  std::vector<double> ms;
  int failed = 0;
};

Pings measure_pings(uint16_t port, const std::string& token, int count) {
  std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nX-Brindlemar-Token: " + token + "\r\nConnection: close\r\n\r\n";
  Pings pings;
  for (int i = 0; i < count; ++i) {
    double ms = ping_once(port, request);
    if (ms < 0) {
      ++pings.failed;
    } else {
      pings.ms.push_back(ms);
    }
  }
  return pings;
}

std::string events_request(uint16_t port) {
  return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// Opens one event stream with blocking calls and reads its head: "" when
// it is served, else what went wrong. Run before the load, so a server
// without the stream is reported at once.
std::string probe_stream(uint16_t port) {
  UniqueFd fd = open_connection(port, false);
  if (fd.get() < 0) return std::string("cannot connect: ") + std::strerror(errno);
  if (!send_all(fd.get(), events_request(port))) return "the request could not be sent";
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      return reply.empty() ? "closed without an answer" : "closed within the response head";
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  return stream_head_problem(reply.substr(0, reply.find("\r\n\r\n") + 2));
}

// Removes whole chunks of a chunked body from `raw` and appends their data
// to `out`; false when the framing is broken or the last chunk came.
bool dechunk(std::string& raw, std::string& out) {
  for (;;) {
    size_t line_end = raw.find("\r\n");
    if (line_end == std::string::npos) return true;
    char* end = nullptr;
    unsigned long size = std::strtoul(raw.c_str(), &end, 16);
    if (end == raw.c_str() || size == 0) return false;
    if (raw.size() < line_end + 2 + size + 2) return true;
    out.append(raw, line_end + 2, size);
    raw.erase(0, line_end + 2 + size + 2);
  }
}

// The load: every connection of it lives on the one thread that runs the
// poll loop. What the main thread reads (counts, the cards each stream
// heard) is behind the mutex.
class Load {
 public:
  // A slow client's head: about 90 bytes, so at a byte a second it stays
  // incomplete for the whole run.
  explicit Load(uint16_t port)
      : port_(port),
        request_(events_request(port)),
        slow_request_("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUser-Agent: slow-client\r\nAccept: */*\r\nConnection: close\r\n\r\n") {
    heard_.resize(kStreams);
    thread_ = std::thread([this] { run(); });
  }
  ~Load() {
    stop_ = true;
    thread_.join();
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // How many streams and slow clients to hold from now on (only grows).
  void target(int streams, int slow) {
    want_streams_ = streams;
    want_slow_ = slow;
  }

  struct Counts {
    int streams_open = 0;     // served and still open
    int streams_refused = 0;  // not served (connect failed or wrong head)
    int streams_closed = 0;   // served, then closed by the server
    int slow_open = 0;        // slow clients connected now
    int slow_answered = 0;    // closed after an answer (the head completed)
    int slow_cut = 0;         // closed by the server without an answer
    std::string first_refusal;
  };
  Counts counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

  // For each stream that heard a handoff event with this id: when.
  std::vector<Clock::time_point> heard(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> times;
    for (const auto& stream : heard_) {
      for (const auto& [card, at] : stream) {
        if (card == id) {
          times.push_back(at);
          break;
        }
      }
    }
    return times;
  }

 private:
  enum class State { connecting, head, open, done };
  struct Conn {
    bool stream = true;
    int index = 0;  // the stream's slot in heard_
    UniqueFd fd;
    State state = State::connecting;
    size_t sent = 0;  // of the request
    Clock::time_point next_byte;
    bool answered = false;  // a slow client got bytes back
    bool chunked = false;
    std::string raw;     // received, not yet taken apart
    std::string events;  // the body, not yet split into events
  };

  void run() {
    std::vector<Conn> conns;
    conns.reserve(kStreams + kSlowClients);
    std::vector<pollfd> fds;
    int opened_streams = 0;
    while (!stop_) {
      Clock::time_point now = Clock::now();
      int opening = 0;
      for (const Conn& c : conns) {
        if (c.fd.get() >= 0 && (c.state == State::connecting || c.state == State::head)) {
          ++opening;
        }
      }
      // New streams and slow clients, a few at a time; slow clients whose
      // connection ended connect again.
      while (opening < kOpening && opened_streams < want_streams_) {
        Conn c;
        c.index = opened_streams++;
        if (connect_conn(c)) {
          conns.push_back(std::move(c));
          ++opening;
        }
      }
      while (slow_started_ < want_slow_) {
        Conn c;
        c.stream = false;
        c.next_byte = now;
        conns.push_back(std::move(c));
        ++slow_started_;
      }
      for (Conn& c : conns) {
        if (!c.stream && c.fd.get() < 0 && c.next_byte <= now && opening < kOpening) {
          if (connect_conn(c)) ++opening;
        }
      }
      // A byte from each slow client whose turn it is.
      for (Conn& c : conns) {
        if (!c.stream && c.state == State::open && c.next_byte <= now) send_slow_byte(c, now);
      }
      fds.clear();
      std::vector<Conn*> owners;
      for (Conn& c : conns) {
        if (c.fd.get() < 0) continue;
        short events = POLLIN;
        if (c.state == State::connecting ||
            (c.stream && c.state == State::head && c.sent < request_.size())) {
          events |= POLLOUT;
        }
        fds.push_back({c.fd.get(), events, 0});
        owners.push_back(&c);
      }
      poll(fds.data(), fds.size(), 20);
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) serve(*owners[i], fds[i].revents);
      }
      // Finished streams leave the list; slow clients stay to reconnect.
      conns.erase(std::remove_if(conns.begin(), conns.end(),
                                 [](const Conn& c) { return c.state == State::done; }),
                  conns.end());
    }
  }

  bool connect_conn(Conn& c) {
    c.fd = open_connection(port_, true);
    c.state = State::connecting;
    c.sent = 0;
    c.answered = false;
    c.raw.clear();
    c.events.clear();
    if (c.fd.get() < 0) {
      if (c.stream) {
        refuse(c, std::string("cannot connect: ") + std::strerror(errno));
      } else {
        c.next_byte = Clock::now() + 100ms;
      }
      return false;
    }
    return true;
  }

  void refuse(Conn& c, const std::string& why) {
    c.fd.reset();
    c.state = State::done;
    std::lock_guard lock(mu_);
    ++counts_.streams_refused;
    if (counts_.first_refusal.empty()) counts_.first_refusal = why;
  }

  void serve(Conn& c, short revents) {
    if (c.state == State::connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        if (c.stream) {
          refuse(c, std::string("cannot connect: ") + std::strerror(error));
        } else {
          closed_slow(c);
        }
        return;
      }
      if (c.stream) {
        c.state = State::head;
      } else {
        c.state = State::open;
        std::lock_guard lock(mu_);
        ++counts_.slow_open;
      }
    }
    if (c.stream && c.state == State::head && c.sent < request_.size()) {
      ssize_t n =
          send(c.fd.get(), request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) c.sent += static_cast<size_t>(n);
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[16384];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    Clock::time_point at = Clock::now();
    if (n <= 0) {
      ended(c);
      return;
    }
    if (!c.stream) {
      c.answered = true;  // the answer is read and dropped; the server closes
      return;
    }
    c.raw.append(buf, static_cast<size_t>(n));
    if (c.state == State::head) {
      size_t head_end = c.raw.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      std::string head = c.raw.substr(0, head_end + 2);
      if (std::string problem = stream_head_problem(head); !problem.empty()) {
        refuse(c, problem);
        return;
      }
      c.chunked = bm_ascii_lower(header_value(head, "transfer-encoding")).find("chunked") !=
                  std::string::npos;
      c.raw.erase(0, head_end + 4);
      c.state = State::open;
      std::lock_guard lock(mu_);
      ++counts_.streams_open;
    }
    if (c.chunked) {
      if (!dechunk(c.raw, c.events)) {
        ended(c);
        return;
      }
    } else {
      c.events += c.raw;
      c.raw.clear();
    }
    take_events(c, at);
  }

  // Splits complete events (ended by a blank line) off the stream's body
  // and records each handoff event's card id with the time it arrived.
  void take_events(Conn& c, Clock::time_point at) {
    for (;;) {
      size_t end = c.events.find("\n\n");
      size_t crlf = c.events.find("\r\n\r\n");
      size_t skip = 2;
      if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
        end = crlf;
        skip = 4;
      }
      if (end == std::string::npos) return;
      std::string block = c.events.substr(0, end);
      c.events.erase(0, end + skip);
      std::string name, data;
      for (size_t from = 0; from <= block.size();) {
        size_t to = std::min(block.find('\n', from), block.size());
        std::string_view line = std::string_view(block).substr(from, to - from);
        from = to + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto field = [&](std::string_view prefix) -> std::optional<std::string_view> {
          if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
          std::string_view value = line.substr(prefix.size());
          if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          return value;
        };
        if (auto v = field("event:")) name = *v;
        if (auto v = field("data:")) {
          if (!data.empty()) data += '\n';
          data += *v;
        }
      }
      if (name != "handoff") continue;
      std::optional<Json> card = bm_parse_json_container(data);
      std::string id = card ? bm_json_string(*card, "id").value_or("") : "";
      std::lock_guard lock(mu_);
      heard_[static_cast<size_t>(c.index)].emplace_back(id, at);
    }
  }

  // The next byte of the head; once it is all sent, the client waits for
  // the answer and the close.
  void send_slow_byte(Conn& c, Clock::time_point now) {
    if (c.sent == slow_request_.size()) return;
    ssize_t n = send(c.fd.get(), slow_request_.data() + c.sent, 1, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      closed_slow(c);
      return;
    }
    if (n == 1) ++c.sent;
    c.next_byte = now + kSlowByteEvery;
  }

  void ended(Conn& c) {
    if (!c.stream) {
      closed_slow(c);
      return;
    }
    bool was_open = c.state == State::open;
    c.fd.reset();
    c.state = State::done;
    std::lock_guard lock(mu_);
    if (was_open) {
      --counts_.streams_open;
      ++counts_.streams_closed;
    } else {
      ++counts_.streams_refused;
      if (counts_.first_refusal.empty()) counts_.first_refusal = "closed before the response head";
    }
  }

  // A slow client's connection ended: counted, and connected again soon.
  void closed_slow(Conn& c) {
    bool was_open = c.state == State::open;
    c.fd.reset();
    c.state = State::connecting;
    c.next_byte = Clock::now() + 100ms;
    std::lock_guard lock(mu_);
    if (was_open) --counts_.slow_open;
    if (c.answered) {
      ++counts_.slow_answered;
    } else {
      ++counts_.slow_cut;
    }
  }

  uint16_t port_;
  std::string request_, slow_request_;
  std::atomic<bool> stop_{false};
  std::atomic<int> want_streams_{0}, want_slow_{0};
  int slow_started_ = 0;
  std::mutex mu_;
  Counts counts_;
  std::vector<std::vector<std::pair<std::string, Clock::time_point>>> heard_;
  std::thread thread_;
};

// Opens the load up to the given size and waits until every stream is
// served or refused and every slow client is connected; "" then, else
// what the load came to.
std::string grow(Load& load, int streams, int slow) {
  load.target(streams, slow);
  bool opened = testing_support::eventually(
      [&] {
        Load::Counts c = load.counts();
        return c.streams_open + c.streams_refused + c.streams_closed >= streams &&
               c.slow_open >= slow;
      },
      120s);
  if (opened) return "";
  Load::Counts c = load.counts();
  return "the load of " + std::to_string(streams) + " streams and " + std::to_string(slow) +
         " slow clients did not open within 120 s: " + std::to_string(c.streams_open) +
         " streams open, " + std::to_string(c.streams_refused) + " refused, " +
         std::to_string(c.streams_closed) + " closed; " + std::to_string(c.slow_open) +
         " slow clients connected (" + std::to_string(c.slow_cut) + " cut, " +
         std::to_string(c.slow_answered) + " answered)";
}

int fail(const std::string& why) {
  std::fprintf(stderr, "stream_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  rlim_t descriptors = raise_descriptor_limit();
  if (descriptors < static_cast<rlim_t>(kStreams + kSlowClients + 256)) {
    return fail("the descriptor limit (" + std::to_string(descriptors) +
                ") is too low for the load; raise the hard limit (ulimit -Hn)");
  }
  // As root, a network namespace of its own (before any thread starts).
  if (geteuid() == 0 && !testing_support::enter_private_network()) {
    std::fprintf(stderr, "stream_bench: no private network (%s); using a free port\n",
                 testing_support::private_network_failure().c_str());
  }
  Server server;
  if (!bench_server::start(server)) return fail("the headless server did not start");
  pid_t pid = server.child->pid();

  measure_pings(server.port, server.token, kWarmupPings);
  Pings idle = measure_pings(server.port, server.token, kPings);
  if (idle.ms.empty()) return fail("no GET /api/ping was answered");
  std::this_thread::sleep_for(1s);
  long idle_rss_kib = proc_status(pid, "VmRSS");
  long idle_threads = sample_threads(pid);

  if (std::string problem = probe_stream(server.port); !problem.empty()) {
    return fail("GET /api/events " + problem +
                ": this server does not serve the event stream, nothing to measure");
  }

  auto held = std::make_unique<Load>(server.port);
  Load& load = *held;
  if (std::string problem = grow(load, kStreams / 2, kSlowClients / 2); !problem.empty()) {
    return fail(problem);
  }
  std::this_thread::sleep_for(2s);
  long half_threads = sample_threads(pid);
  if (std::string problem = grow(load, kStreams, kSlowClients); !problem.empty()) {
    return fail(problem);
  }
  std::this_thread::sleep_for(2s);
  Load::Counts opened = load.counts();
  if (opened.streams_open < kStreams) {
    return fail(std::to_string(opened.streams_open) + " of " + std::to_string(kStreams) +
                " streams are open (" + std::to_string(opened.streams_refused) + " refused, " +
                std::to_string(opened.streams_closed) + " closed; first refusal: " +
                opened.first_refusal + "): the server did not hold the load, nothing to measure");
  }
  long loaded_threads = sample_threads(pid);
  long loaded_rss_kib = proc_status(pid, "VmRSS");
  Pings loaded = measure_pings(server.port, server.token, kPings);
  loaded_rss_kib = std::max(loaded_rss_kib, proc_status(pid, "VmRSS"));
  loaded_threads = std::max(loaded_threads, sample_threads(pid));

  // A card from the terminal, timed from the moment the command starts.
  Load::Counts before_card = load.counts();
  Clock::time_point posted_at = Clock::now();
  int status = -1;
  std::string out = testing_support::capture(
      {testing_support::exe_path(), "post", "Stream benchmark card", "--summary",
       "Every open stream should carry this card.", "--from", "bench", "--json"},
      env_for(server.home.path(), server.port), &status);
  std::optional<Json> answer = bm_parse_json_container(out);
  const Json* handoff = answer ? bm_json_member(*answer, "handoff") : nullptr;
  std::string id = handoff ? bm_json_string(*handoff, "id").value_or("") : "";
  if (status != 0 || id.empty()) return fail("brindlemar post failed: " + out);
  // Wait for every open stream, well past the goal, to find the slowest.
  testing_support::eventually(
      [&] { return static_cast<int>(load.heard(id).size()) >= before_card.streams_open; }, 10s);
  std::vector<Clock::time_point> heard = load.heard(id);
  int within = 0;
  double slowest = 0;
  for (Clock::time_point at : heard) {
    double ms = ms_between(posted_at, at);
    slowest = std::max(slowest, ms);
    if (at - posted_at <= kHeardWithin) ++within;
  }
  loaded_rss_kib = std::max(loaded_rss_kib, proc_status(pid, "VmRSS"));
  Load::Counts end = load.counts();

  // Idle again, the load closed: the idle figure is both idle rounds
  // together, so a change in what else the machine runs between the
  // first round and the loaded one weighs less.
  held.reset();
  std::this_thread::sleep_for(1s);
  Pings idle_after = measure_pings(server.port, server.token, kPings);
  double idle_before_median = bench_median(idle.ms);
  idle.ms.insert(idle.ms.end(), idle_after.ms.begin(), idle_after.ms.end());
  idle.failed += idle_after.failed;

  double idle_median = bench_median(idle.ms), loaded_median = bench_median(loaded.ms);
  double rss_above_mib = static_cast<double>(loaded_rss_kib - idle_rss_kib) / 1024.0;
  const std::string load_name = std::to_string(kStreams) + " event streams + " +
                                std::to_string(kSlowClients) + " slow clients";
  bench_row("Event streams: GET /api/ping median, new connection each, " + load_name + " (vs idle)",
            loaded_median, "ms", idle_median, "< 2x",
            bench_met(loaded.failed == 0 && loaded_median < 2 * idle_median));
  bench_row("Event streams: GET /api/ping median, idle before the load (vs after it)",
            idle_before_median, "ms", bench_median(idle_after.ms));
  bench_row("Event streams: GET /api/ping p99, " + load_name + " (vs idle)",
            percentile(loaded.ms, 0.99), "ms", percentile(idle.ms, 0.99));
  if (idle.failed + loaded.failed > 0) {
    bench_row("Event streams: GET /api/ping failures, idle and loaded", idle.failed + loaded.failed,
              "requests", -1, "0", bench_met(false));
  }
  bench_row("Event streams: server resident memory above idle, " + load_name, rss_above_mib, "MiB",
            -1, "<= 64 MiB", bench_met(rss_above_mib <= 64));
  bench_row("Event streams: server threads, " + load_name + " (vs idle)",
            static_cast<double>(loaded_threads), "threads", static_cast<double>(idle_threads),
            "same as idle or at half load",
            bench_met(loaded_threads == idle_threads || loaded_threads == half_threads));
  bench_row("Event streams: server threads, half the load", static_cast<double>(half_threads),
            "threads");
  bench_row("Event streams: streams open when the card was posted", before_card.streams_open,
            "streams", -1, std::to_string(kStreams),
            bench_met(before_card.streams_open == kStreams));
  bench_row("Event streams: streams hearing a new card within 1 s", within, "streams", -1,
            std::to_string(kStreams) + "/" + std::to_string(kStreams),
            bench_met(within == kStreams));
  bench_row("Event streams: slowest stream to hear the card (from `brindlemar post` starting)",
            heard.empty() ? -1 : slowest, "ms", -1, "<= 1000 ms",
            bench_met(!heard.empty() && slowest <= 1000));
  bench_row("Event streams: slow clients connected when the load was complete", opened.slow_open,
            "clients");
  bench_row("Event streams: slow-client connections closed by the server without an answer",
            end.slow_cut, "connections");
  bench_row("Event streams: streams closed by the server during the run", end.streams_closed,
            "streams", -1, "0", bench_met(end.streams_closed == 0));
  return 0;
}
