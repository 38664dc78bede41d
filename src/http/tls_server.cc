// Serving TLS connections: the handshake and the request are read without
// blocking, a step at a time, first on the accepting worker and, once the
// client pauses, on the TLS watcher thread; the complete request is
// answered through the session with the socket back in blocking mode (the
// 4-second send time-out bounds each write).
//
// A client that asks for it ("Connection: keep-alive", as the peer client
// does) keeps its connection after the answer: it goes back to the watcher,
// idle, under the same 4-second silence bound, so a kept connection holds
// no worker and a paired machine's next request skips the handshake. Idle
// kept connections do not count as connections in flight (shutdown does
// not wait for them).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/connection.h"
#include "http/response.h"
#include "http/tls.h"
#include "http/tls_session.h"
#include "platform/file_io.h"
#include "platform/openssl_api.h"
#include "platform/wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPatienceMillis = 50;
constexpr auto kSilence = std::chrono::seconds(4);
constexpr size_t kMaxAnswering = 64;

// Connections the watcher holds or answers.
std::atomic<size_t> g_watched{0};

struct SslFree {
  void operator()(SSL* ssl) const { bm_openssl()->SSL_free(ssl); }
};

struct TlsConnection {
  UniqueFd fd;
  std::unique_ptr<SSL, SslFree> ssl;
  std::shared_ptr<const TlsServerContext> context;  // outlives ssl
  bool own_loopback = false;
  bool handshaken = false;
  bool counted = true;  // in g_watched; false while kept idle between requests
  short events = POLLIN;
  RequestReader reader;
  Clock::time_point last_heard = Clock::now();
  Clock::time_point since = last_heard;

  ~TlsConnection() { ssl.reset(); }
};

enum class Progress { kWaiting, kComplete, kDropped };

// What an SSL call that did not succeed means: wait for the socket, or give up.
Progress wait_or_drop(const OpenSslApi& api, TlsConnection& c, int result) {
  switch (api.SSL_get_error(c.ssl.get(), result)) {
    case SSL_ERROR_WANT_READ:
      c.events = POLLIN;
      return Progress::kWaiting;
    case SSL_ERROR_WANT_WRITE:
      c.events = POLLOUT;
      return Progress::kWaiting;
    default:
      api.ERR_clear_error();
      return Progress::kDropped;
  }
}

// Takes the handshake and the request as far as the bytes at hand allow.
Progress advance(const OpenSslApi& api, TlsConnection& c) {
  api.ERR_clear_error();
  if (!c.handshaken) {
    int result = api.SSL_accept(c.ssl.get());
    if (result != 1) return wait_or_drop(api, c, result);
    c.handshaken = true;
  }
  char chunk[kReceiveChunk];
  while (c.reader.state() == RequestReader::State::kReading) {
    int n = api.SSL_read(c.ssl.get(), chunk, sizeof chunk);
    if (n <= 0) {
      Progress p = wait_or_drop(api, c, n);
      if (p == Progress::kWaiting) return p;
      c.reader.end_of_input();  // closed, or a broken record
      break;
    }
    char* room = c.reader.prepare();
    if (room == nullptr) break;  // over the memory budget: dropped
    std::memcpy(room, chunk, static_cast<size_t>(n));
    c.reader.commit(static_cast<size_t>(n));
  }
  return c.reader.state() == RequestReader::State::kComplete ? Progress::kComplete
                                                             : Progress::kDropped;
}

// Where a response goes: through the session, counted so that a kept
// connection is known to have had exactly one whole answer.
struct SessionWrite {
  SSL* ssl = nullptr;
  bool failed = false;
};

void write_through_session(SessionWrite* out, std::string_view response) {
  const OpenSslApi& api = *bm_openssl();
  while (!response.empty()) {
    int n = api.SSL_write(out->ssl, response.data(),
                          static_cast<int>(std::min<size_t>(response.size(), INT_MAX)));
    if (n <= 0) {
      api.ERR_clear_error();
      out->failed = true;
      return;  // the peer left or the send time-out passed
    }
    response.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers the complete request. true: the connection stays open for the
// next request (its reader emptied, the socket non-blocking again); false:
// it has been shut down and is to be closed.
bool answer(TlsConnection& c) {
  int fd = c.fd.get();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The answer and the close_notify after it leave at once, without
  // waiting for the client's acknowledgement of the first.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const OpenSslApi& api = *bm_openssl();
  bool keep = c.reader.wants_keep_alive();
  SessionWrite out{c.ssl.get()};
  HttpResponse response = bm_http_answer_request(fd, c.own_loopback, c.reader);
  write_through_session(&out, bm_http_response_head(response, keep) + *response.body);
  // Bytes already decrypted beyond the request would never wake the
  // watcher's poll: such a connection is closed like any other.
  if (keep && !out.failed && api.SSL_pending(c.ssl.get()) == 0) {
    c.reader = RequestReader();
    c.events = POLLIN;
    c.last_heard = Clock::now();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  api.SSL_shutdown(c.ssl.get());  // close_notify; the client's is not awaited
  api.ERR_clear_error();
  return false;
}

std::unique_ptr<TlsConnection> start(int raw_fd, bool own_loopback) {
  auto c = std::make_unique<TlsConnection>();
  c->fd.reset(raw_fd);
  c->own_loopback = own_loopback;
  c->context = bm_tls_server_context();
  if (!c->context) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      bm_log(LogLevel::warn, "a TLS client was turned away: TLS is unavailable on this machine");
    });
    return nullptr;
  }
  const OpenSslApi& api = *bm_openssl();
  c->ssl.reset(api.SSL_new(c->context->ctx));
  if (!c->ssl || api.SSL_set_fd(c->ssl.get(), raw_fd) != 1) {
    api.ERR_clear_error();
    return nullptr;
  }
  fcntl(raw_fd, F_SETFL, fcntl(raw_fd, F_GETFL) | O_NONBLOCK);
  return c;
}

size_t max_watched() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<size_t>(limit.rlim_cur / 4, 64, 4096);
}

class TlsWatcher {
 public:
  TlsWatcher() : limit_(max_watched()) {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void add(std::unique_ptr<TlsConnection> c) {
    if (!running_) return;  // closed by c's destructor
    if (c->counted) g_watched.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(c));
    }
    wake_.signal();
  }

 private:
  void answer_later(std::unique_ptr<TlsConnection> c) {
    answering_.fetch_add(1);
    TlsConnection* taken = c.release();  // owned by the job
    auto job = [this, taken] {
      std::unique_ptr<TlsConnection> c(taken);
      bool kept = answer(*c);
      if (!kept) c.reset();  // closed before it stops counting
      answering_.fetch_sub(1);
      g_watched.fetch_sub(1);
      if (kept) {
        c->counted = false;
        add(std::move(c));
      }
    };
    try {
      std::thread(job).detach();
    } catch (const std::system_error&) {
      job();
    }
  }

  void run() {
    const OpenSslApi& api = *bm_openssl();
    std::vector<std::unique_ptr<TlsConnection>> list;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (auto& c : incoming_) list.push_back(std::move(c));
        incoming_.clear();
      }
      // Over the count limit: the connections that have waited longest go.
      while (list.size() > limit_) {
        auto oldest = std::min_element(list.begin(), list.end(),
                                       [](auto& a, auto& b) { return a->since < b->since; });
        if ((*oldest)->counted) g_watched.fetch_sub(1);
        list.erase(oldest);
      }
      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      fds.assign(1, pollfd{wake_.fd(), POLLIN, 0});
      for (auto& c : list) {
        fds.push_back(pollfd{c->fd.get(), c->events, 0});
        next = std::min(next, c->last_heard + kSilence);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int ready =
          poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)));
      if (ready > 0 && fds[0].revents != 0) wake_.drain();
      now = Clock::now();
      std::vector<std::unique_ptr<TlsConnection>> kept;
      for (size_t i = 0; i < list.size(); ++i) {
        std::unique_ptr<TlsConnection>& c = list[i];
        Progress p = Progress::kWaiting;
        if (ready > 0 && fds[i + 1].revents != 0) {
          c->last_heard = now;
          p = advance(api, *c);
          // A kept connection's next request has begun: in flight again.
          if (!c->counted && (p != Progress::kWaiting || c->reader.buffered() > 0)) {
            c->counted = true;
            g_watched.fetch_add(1);
          }
        }
        if (p == Progress::kWaiting && now - c->last_heard >= kSilence) {
          // Silent too long: a request whose head is in is answered with
          // what arrived, as over plain HTTP; anything less is dropped.
          c->reader.end_of_input();
          p = c->reader.state() == RequestReader::State::kComplete ? Progress::kComplete
                                                                   : Progress::kDropped;
        }
        if (p == Progress::kComplete && answering_.load() < kMaxAnswering) {
          answer_later(std::move(c));
        } else if (p == Progress::kDropped) {
          if (c->counted) g_watched.fetch_sub(1);
        } else if (p == Progress::kComplete) {
          ready_.push_back(std::move(c));
        } else {
          kept.push_back(std::move(c));
        }
      }
      list = std::move(kept);
      while (!ready_.empty() && answering_.load() < kMaxAnswering) {
        answer_later(std::move(ready_.front()));
        ready_.erase(ready_.begin());
      }
    }
  }

  Wakeup wake_;
  size_t limit_;
  bool running_ = false;
  std::mutex mu_;
  std::vector<std::unique_ptr<TlsConnection>> incoming_;
  std::vector<std::unique_ptr<TlsConnection>> ready_;  // complete, waiting for a turn
  std::atomic<size_t> answering_{0};
};

TlsWatcher& watcher() {
  static TlsWatcher* instance = new TlsWatcher;
  return *instance;
}

}  // namespace

void bm_tls_serve_connection(int raw_fd, bool own_loopback) {
  std::unique_ptr<TlsConnection> c = start(raw_fd, own_loopback);
  if (!c) return;  // closed
  const OpenSslApi& api = *bm_openssl();
  for (;;) {
    Progress p = advance(api, *c);
    if (p == Progress::kComplete) {
      if (answer(*c)) {
        c->counted = false;  // idle, kept by the watcher
        watcher().add(std::move(c));
      }
      return;
    }
    if (p == Progress::kDropped) return;
    pollfd waiting{c->fd.get(), c->events, 0};
    int ready = poll(&waiting, 1, kPatienceMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      c->last_heard = Clock::now();
      watcher().add(std::move(c));
      return;
    }
  }
}

void bm_tls_watch_connection(int raw_fd, bool own_loopback) {
  std::unique_ptr<TlsConnection> c = start(raw_fd, own_loopback);
  if (c) watcher().add(std::move(c));
}

size_t bm_tls_watched_connections() {
  return g_watched.load();
}
