#include "http/slow_reader.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/tls.h"
#include "platform/wakeup.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSilence = std::chrono::seconds(4);
// Bytes that all watched connections together may hold, and requests
// completed here that may be answered at once (the rest wait their turn).
constexpr size_t kBudgetBytes = 64u << 20;
// Receives per connection per turn, so one fast sender cannot hog the loop.
constexpr int kChunksPerTurn = 16;

size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 16;
  return limit.rlim_cur;
}

// A quarter of the descriptors this process may open, within sensible
// bounds: the rest stays for the workers (a sixteenth of the limit, each
// with its connection and the files of an operation), the answers started
// here, documents, peer requests and child processes. Beyond it the oldest
// watched connection is closed, so a new client is always accepted.
size_t max_watched() {
  return std::clamp<size_t>(descriptor_limit() / 4, 32, 4096);
}

// Requests completed here that may be answered at once (the rest wait
// their turn); each answer holds its connection and an operation's files.
size_t max_answering() {
  return std::clamp<size_t>(descriptor_limit() / 32, 4, 64);
}

struct Watched {
  int fd;
  bool own_loopback;
  RequestReader reader;
  Clock::time_point last_heard;
  Clock::time_point since;
};

class Watcher {
 public:
  Watcher() : limit_(max_watched()), max_answering_(max_answering()) {
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void add(Watched w) {
    if (!running_) {
      close(w.fd);
      return;
    }
    count_.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(w));
    }
    wake_.signal();
  }

  size_t count() const { return count_.load(); }

 private:
  void finish(Watched& w) {
    close(w.fd);
    w.fd = -1;
    count_.fetch_sub(1);
  }

  void answer(Watched& w) {
    answering_.fetch_add(1);
    int fd = w.fd;
    bool own = w.own_loopback;
    w.fd = -1;
    auto job = [this, fd, own, reader = std::move(w.reader)]() mutable {
      bm_http_write_response(fd, bm_http_answer_request(fd, own, reader));
      close(fd);
      answering_.fetch_sub(1);
      count_.fetch_sub(1);
    };
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
      job();  // no thread to be had: answer here, the others wait meanwhile
    }
  }

  // Reads what is there; notes the end of input on close or error.
  void receive(Watched& w, Clock::time_point now) {
    if (w.reader.buffered() == 0 && bm_tls_sniff(w.fd) == true) {
      bm_tls_watch_connection(w.fd, w.own_loopback);  // it owns the socket now
      w.fd = -1;
      count_.fetch_sub(1);
      return;
    }
    char chunk[kReceiveChunk];
    for (int i = 0; i < kChunksPerTurn && w.reader.state() == RequestReader::State::kReading; ++i) {
      ssize_t n = recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        char* room = w.reader.prepare();
        if (room == nullptr) return;  // over the memory budget: dropped
        std::memcpy(room, chunk, static_cast<size_t>(n));
        w.reader.commit(static_cast<size_t>(n));
        w.last_heard = now;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      w.reader.end_of_input();
    }
  }

  void run() {
    std::vector<Watched> list;
    std::vector<pollfd> fds;
    std::vector<size_t> index;  // fds[i + 1] belongs to list[index[i]]
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (Watched& w : incoming_) list.push_back(std::move(w));
        incoming_.clear();
      }
      // Over the count limit: the connections that have waited longest go.
      while (list.size() > limit_) {
        auto oldest =
            std::min_element(list.begin(), list.end(), [](const Watched& a, const Watched& b) {
              bool a_reading = a.reader.state() == RequestReader::State::kReading;
              bool b_reading = b.reader.state() == RequestReader::State::kReading;
              if (a_reading != b_reading) return a_reading;
              return a.since < b.since;
            });
        finish(*oldest);
        list.erase(oldest);
      }

      Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      fds.assign(1, pollfd{wake_.fd(), POLLIN, 0});
      index.clear();
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].reader.state() != RequestReader::State::kReading) continue;
        fds.push_back(pollfd{list[i].fd, POLLIN, 0});
        index.push_back(i);
        next = std::min(next, list[i].last_heard + kSilence);
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int ready =
          poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait, 1, 1000)));
      if (ready > 0 && fds[0].revents != 0) wake_.drain();

      now = Clock::now();
      for (size_t i = 0; i < index.size(); ++i) {
        Watched& w = list[index[i]];
        if (ready > 0 && fds[i + 1].revents != 0) receive(w, now);
        if (w.fd < 0) continue;  // handed over to TLS
        if (w.reader.state() == RequestReader::State::kReading && now - w.last_heard >= kSilence) {
          w.reader.end_of_input();
        }
      }

      // Over the memory budget: the connections holding most go first.
      size_t total = 0;
      for (const Watched& w : list) total += w.reader.buffered();
      while (total > kBudgetBytes) {
        auto largest =
            std::max_element(list.begin(), list.end(), [](const Watched& a, const Watched& b) {
              return a.reader.buffered() < b.reader.buffered();
            });
        total -= largest->reader.buffered();
        finish(*largest);
        list.erase(largest);
      }

      for (Watched& w : list) {
        if (w.fd < 0) continue;
        if (w.reader.state() == RequestReader::State::kDropped) {
          finish(w);
        } else if (w.reader.state() == RequestReader::State::kComplete &&
                   answering_.load() < max_answering_) {
          answer(w);
        }
      }
      list.erase(
          std::remove_if(list.begin(), list.end(), [](const Watched& w) { return w.fd < 0; }),
          list.end());
    }
  }

  Wakeup wake_;
  size_t limit_;
  size_t max_answering_;
  bool running_ = false;
  std::mutex mu_;
  std::vector<Watched> incoming_;
  std::atomic<size_t> count_{0};
  std::atomic<size_t> answering_{0};
};

// One watcher for the process, started on first use and never destroyed:
// its thread runs until the process ends.
Watcher& watcher() {
  static Watcher* instance = new Watcher;
  return *instance;
}

}  // namespace

void bm_http_watch_slow_connection(int fd, bool own_loopback, RequestReader reader) {
  Clock::time_point now = Clock::now();
  watcher().add(Watched{fd, own_loopback, std::move(reader), now, now});
}

size_t bm_http_slow_connections() {
  return watcher().count();
}
