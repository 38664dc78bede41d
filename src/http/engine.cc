// The connection engine of the HTTP port (see http/listener.h).
//
// The engine runs one event loop per processor, each on a listening socket
// of its own that shares the port; the kernel spreads new connections over
// them. Everything about a connection happens on its loop: accepting it,
// looking up whether a 127.0.0.1 client is this user's own (at once, while
// the client surely still holds its socket), reading the request into a
// RequestReader, telling TLS (first byte 0x16) from plain HTTP, the TLS
// handshake through a memory-buffer session, the 4-second silence bound,
// and writing the answer. A complete request goes to the pool, whose
// threads run the route (which reads documents or asks a peer); the answer
// comes back to the loop as a value and is written there.
//
// Modes of a connection:
//   reading    the request is arriving (counted as in flight)
//   answering  the route runs on the pool; what arrives meanwhile is not
//              taken (a kept TLS connection's next request waits in its
//              session)
//   writing    the answer is being sent (4-second bound on the send)
//   idle       a kept TLS connection between requests (not in flight)
//   stream     an event stream: its head is out, changes follow
//
// What one client can make the port hold is bounded before it has shown
// anything:
//   - the head of a request (and, over TLS, the handshake before it) must
//     be in within 10 seconds of the connection's start (or, on a kept
//     connection, of the end of the previous answer), however steadily its
//     bytes trickle in; each single read still has its 4-second silence
//     bound;
//   - a TLS session (some 47 KiB) is made only once the client's first
//     record (its hello) has arrived whole; until then the connection holds
//     just those bytes;
//   - connections are capped by the descriptors the process may still
//     open (see Limits), and "strangers" (clients of another address or
//     user that have not shown the Pairing Token) by half of that cap, at
//     most 1024 in all: beyond either, the one that waited longest for its
//     request goes (a stranger's first), so strangers can never push out
//     this user's dashboard and hooks, nor a paired peer's kept connection;
//   - event streams (this user's dashboards only) are capped at a quarter
//     of the connection cap, at most 4096; a new stream beyond it closes
//     the oldest stream, never a connection of another kind.
// When accepting fails for want of descriptors, the loop stops accepting
// for 250 ms (the listening socket is no longer polled, so nothing spins),
// closes the oldest idle or half-sent connections (strangers' first), and
// accepts again. After a burst of connections has gone, the allocator's
// free memory is given back to the system.
//
// Event streams hear the changes of the data directory: inotify wakes the
// loop, and after a short pause (so that one operation's several file
// writes make one look) the change feed looks at the documents on the pool
// and the loop sends the events to every stream. The feed is kept only
// while some stream is open; a new stream's head is sent once the feed has
// taken its first look, so nothing posted after a browser saw the stream
// open is missed.
//
// The same watch keeps this machine's card list: the answer the pool made
// is given again from the loop until handoffs.json changes.

#include <uv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "blackboard/changes.h"
#include "http/auth.h"
#include "http/events.h"
#include "http/listener.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/router.h"
#include "http/tls.h"
#include "http/tls_session.h"
#include "platform/dir_watch.h"
#include "platform/file_io.h"
#include "platform/listen_socket.h"
#include "platform/machine.h"
#include "platform/socket_owner.h"
#include "store/card_store.h"
#include "store/data_dir.h"

namespace {

// Connections the kernel completes before the loop accepts them.
constexpr int kListenBacklog = 512;
constexpr uint64_t kSilenceMillis = 4000;
// The head of a request, with the TLS handshake before it, from the
// connection's start: well beyond what any client on a slow link needs for
// a few hundred bytes, well below what would let a trickle hold a
// connection for long.
constexpr uint64_t kHeadDeadlineMillis = 10000;
constexpr uint64_t kKeepAliveCommentMillis = 15000;
// One operation writes a few files; their changes make one look.
constexpr uint64_t kChangePauseMillis = 25;
// Threads that run routes and the change feed: enough that a few answers
// waiting on a slow peer (a mirrored post) leave others to be served.
constexpr size_t kPoolThreads = 8;
// An event stream whose client stopped reading is closed once this much
// waits to be sent to it.
constexpr size_t kStreamBacklogBytes = 1u << 20;
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// A TLS record's header, and the largest record a hello may come in.
constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsLargestRecord = (1u << 14) + 2048;
// Connections taken from a listening socket per wake-up, so that one
// loop's listening sockets and its connections take turns.
constexpr int kAcceptBatch = 64;
// Out of descriptors: how long accepting rests, the share of the loop's
// idle or half-sent connections closed to make room, and how long the
// number the loop held then stays its cap (after which the cap sized at
// the start is tried again).
constexpr uint64_t kAcceptPauseMillis = 250;
constexpr size_t kShedShare = 4;
constexpr size_t kShedAtLeast = 16;
constexpr uint64_t kLoweredCapMillis = 10000;
// Lines about running out of descriptors, at most one per this interval.
constexpr uint64_t kStarvedLogMillis = 10000;
// After a burst: how often a loop looks whether its connections have gone
// (to a quarter of the most it held, which must have been this many).
constexpr uint64_t kTrimLookMillis = 1000;
constexpr size_t kBurstConnections = 256;
// Lines of the same kind (requests cut short) logged per loop and second.
constexpr uint64_t kLogIntervalMillis = 1000;

constexpr const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

std::atomic<size_t> g_in_flight{0};
std::atomic<size_t> g_reading{0};
std::atomic<size_t> g_streams{0};
std::atomic<size_t> g_idle{0};  // kept TLS connections between requests
std::atomic<bool> g_trim_queued{false};

// A fixed set of threads running jobs in order of arrival; joined when it
// is destroyed.
class WorkPool {
 public:
  explicit WorkPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; at least the loop's own fallback below
      }
    }
  }
  ~WorkPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // false when no thread could be started: the caller runs the job itself.
  bool submit(std::function<void()> job) {
    if (threads_.empty()) return false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

enum class Mode { kReading, kAnswering, kWriting, kIdle, kStream };

bool in_flight(Mode mode) {
  return mode == Mode::kReading || mode == Mode::kAnswering || mode == Mode::kWriting;
}

// The process-wide counts of connections by mode, for a connection
// entering (+1) or leaving (-1) a mode.
void count_mode(Mode mode, int delta) {
  auto add = [delta](std::atomic<size_t>& count) {
    if (delta > 0) {
      count.fetch_add(1);
    } else {
      count.fetch_sub(1);
    }
  };
  if (in_flight(mode)) add(g_in_flight);
  if (mode == Mode::kReading) add(g_reading);
  if (mode == Mode::kStream) add(g_streams);
  if (mode == Mode::kIdle) add(g_idle);
}

class Engine;
struct Group;

struct Conn {
  uv_tcp_t tcp;
  uv_timer_t timer;
  Engine* engine = nullptr;
  uint64_t serial = 0;  // unique within its loop
  Mode mode = Mode::kReading;
  bool closing = false;
  int open_handles = 0;
  bool own_loopback = false;
  // Of another address or user, and no Pairing Token shown yet.
  bool stranger = true;
  sockaddr_in peer{};
  uint16_t local_port = 0;
  bool sniffed = false;
  // TLS: the client's first record, gathered until it is whole; the
  // session is made then.
  bool awaiting_hello = false;
  std::string hello;
  std::unique_ptr<TlsSession> tls;
  RequestReader reader;
  // Loop time by which the head must be in; 0 once it is.
  uint64_t head_due = 0;
  bool keep_after_write = false;  // a kept TLS connection: read again
  bool stream_head_sent = false;
  size_t writes_pending = 0;
  std::list<Conn*>::iterator position;  // in the engine's list, oldest first
};

struct WriteRequest {
  uv_write_t req;
  Conn* conn;
  std::string head;
  std::shared_ptr<const std::string> body;
};

// A listening socket, polled by its loop, which accepts from it itself:
// so that accepting can rest (the poll stopped) when descriptors run out.
struct Listener {
  uv_poll_t poll;
  UniqueFd fd;  // closed when the server stops listening
  Engine* engine;
};

struct Answer {
  Conn* conn;
  HttpResponse response;
  bool keep_alive;
  // For the card list: the watch's count of its changes when the route
  // was sent to the pool, under which the answer may be kept.
  std::optional<uint64_t> list_generation;
};

// At most one line per interval for one kind of event; the lines left out
// are counted in the next.
class LogBudget {
 public:
  explicit LogBudget(uint64_t interval) : interval_(interval) {}
  // The number of events left out since the last line, when a line may be
  // written now.
  std::optional<size_t> take(uint64_t now) {
    if (shown_ && now - last_ < interval_) {
      ++left_out_;
      return std::nullopt;
    }
    shown_ = true;
    last_ = now;
    return std::exchange(left_out_, 0);
  }

 private:
  uint64_t interval_;
  bool shown_ = false;
  uint64_t last_ = 0;
  size_t left_out_ = 0;
};

// One event loop and its thread. The engine runs one loop per processor
// (at most four); all of them wait on the same listening sockets, and the
// kernel hands each new connection to one of them, which serves it to the
// end.
class Engine {
 public:
  explicit Engine(Group* group);
  ~Engine() { join(); }
  // Waits until the loop has ended.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Runs fn on the loop; false when the loop has ended (or is ending).
  bool post(std::function<void()> fn);
  bool alive() {
    std::lock_guard lock(mu_);
    return alive_;
  }

  // The rest runs on the loop thread only.
  // Accepts the connections of a listening socket (taking it over).
  Status adopt(uint64_t id, UniqueFd socket);
  void unlisten(uint64_t id);
  void shut_down();

  void run();
  void on_wake();
  void accept_from(Listener* listener);
  void take(UniqueFd fd);
  void rest_accepting(const std::string& why);
  void resume_accepting();
  void input(Conn* c, const char* data, size_t n);
  void end_of_input(Conn* c);
  void after_input(Conn* c);
  void arm_silence(Conn* c);
  void dispatch(Conn* c);
  void respond(Answer answer);
  void send(Conn* c, std::string head, std::shared_ptr<const std::string> body = nullptr);
  void written(Conn* c, bool ok);
  void set_mode(Conn* c, Mode mode);
  void close(Conn* c);
  void admit(Conn* c);
  bool shed_oldest(bool strangers_only);
  void look_for_burst_end();
  void maybe_end();

  // Event streams.
  void start_stream(Conn* c);
  void close_stream(uint64_t serial);
  void write_stream_head(Conn* c);
  void watch_directory();
  void on_directory_change();
  void run_feed();
  void broadcast(const std::string& text);

  uv_loop_t loop_;
  uv_async_t wake_;
  uv_timer_t comment_timer_;
  uv_timer_t change_timer_;
  uv_timer_t accept_timer_;  // the end of a rest from accepting
  uv_timer_t trim_timer_;    // the next look for the end of a burst
  uv_poll_t dir_poll_;
  std::optional<DirWatch> dir_watch_;
  bool dir_watch_tried_ = false;
  // The card list as the pool last made it for this machine's own
  // clients, and how often handoffs.json had changed by then; kept while
  // the watch reports no further change of that file.
  uint64_t list_changes_ = 0;
  std::optional<std::pair<uint64_t, HttpResponse>> list_answer_;
  Group* group_;
  WorkPool* pool_;

  std::mutex mu_;  // guards alive_, commands_, answers_
  bool alive_ = true;
  std::vector<std::function<void()>> commands_;
  std::vector<Answer> answers_;

  // Loop-thread state.
  std::map<uint64_t, Listener*> listeners_;
  std::list<Conn*> conns_;
  std::vector<Conn*> streams_;
  size_t max_connections_ = 0;  // lowered for a while when descriptors ran out
  size_t max_strangers_ = 0;
  uint64_t lowered_until_ = 0;  // loop time
  size_t strangers_ = 0;
  size_t most_since_trim_ = 0;  // the most connections held since memory was given back
  uint64_t next_serial_ = 1;
  size_t jobs_ = 0;  // pool jobs whose result has not come back
  bool shutting_down_ = false;
  bool ending_ = false;
  bool accept_resting_ = false;
  bool streams_capped_logged_ = false;
  LogBudget starved_log_{kStarvedLogMillis};
  LogBudget cut_short_log_{kLogIntervalMillis};
  char read_buffer_[64 * 1024];

  // The change feed: used by one pool job at a time (feed_busy_).
  std::unique_ptr<ChangeFeed> feed_;
  bool feed_ready_ = false;
  bool feed_busy_ = false;
  bool look_wanted_ = false;

  std::thread thread_;
};

Engine* engine_of(uv_handle_t* handle) {
  return static_cast<Engine*>(handle->loop->data);
}

// What the engine may hold, from the descriptors the process may open.
// Sized when the engine starts, after counting what the process already
// holds (its standard streams, the data directory's files, libraries'
// descriptors: some 10 to 40):
//   connections  limit - held - 6 per loop - reserve, at least 8; the
//                reserve (a quarter of the limit, at least 40 and at
//                most 1024) keeps descriptors for the documents the pool's
//                routes open, for peers and for what starts after the port
//                (DNS-SD, the tray), so that connections alone never run
//                the process out;
//   loops        one per processor, at most four, and fewer where each
//                would get fewer than 64 connections (each loop costs
//                descriptors of its own);
//   strangers    half of the connections, at most 1024: what clients that
//                have shown nothing may hold (a TLS hello in progress, a
//                head trickling in) stays a few tens of MiB;
//   streams      a quarter of the connections, at most 4096 (each costs a
//                few KiB; the goal is a thousand at once).
// With the 5 descriptors the headless server holds when its engine starts:
// at a hard limit of 64, 1 loop and 13 connections (6 of strangers, 3
// streams); at 1024, 4 loops and 739 (369 of strangers, 184 streams); at
// 65536 (the most the process raises itself to), 64,483, of which 1024 of
// strangers and 4096 streams.
constexpr size_t kDescriptorsPerLoop = 6;  // epoll, wake-up, listening socket, watch, spares
constexpr size_t kLeastConnections = 8;
constexpr size_t kConnectionsPerLoop = 64;
constexpr size_t kMostStrangers = 1024;
constexpr size_t kMostStreams = 4096;

size_t loop_count(size_t budget) {
  unsigned processors = std::thread::hardware_concurrency();
  size_t count = std::clamp<size_t>(processors == 0 ? 1 : processors, 1, 4);
  return std::clamp<size_t>(budget / (kConnectionsPerLoop + kDescriptorsPerLoop), 1, count);
}

// The loops of the engine and the pool they share.
struct Group {
  Group();
  // Every loop has ended before any is destroyed: a loop that ends tells
  // the others (poke_all), which must all still be there. The pool goes
  // last.
  ~Group() {
    for (auto& loop : loops) loop->join();
    loops.clear();
  }
  bool alive() {
    for (auto& loop : loops) {
      if (!loop->alive()) return false;
    }
    return true;
  }
  // Lets every loop see whether the engine is done.
  void poke_all() {
    for (auto& loop : loops) loop->post(nullptr);
  }
  // Called by each loop's thread as its last act.
  void loop_ended() {
    std::lock_guard lock(ended_mu);
    ++ended;
    ended_cv.notify_all();
  }
  // Waits until every loop has ended, or until the deadline.
  bool wait_ended(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(ended_mu);
    auto done = [this] { return ended == loops.size(); };
    if (!deadline) {
      ended_cv.wait(lock, done);
      return true;
    }
    return ended_cv.wait_until(lock, *deadline, done);
  }

  WorkPool pool{kPoolThreads};
  // Connections open in all loops together.
  std::atomic<size_t> connections{0};
  HttpLimits limits;
  size_t max_connections_per_loop = 0;
  size_t max_strangers_per_loop = 0;
  // Open event streams of every loop, oldest first, for their cap.
  std::mutex streams_mu;
  std::list<std::pair<uint64_t, Engine*>> stream_order;  // guarded by streams_mu
  std::mutex ended_mu;
  std::condition_variable ended_cv;
  size_t ended = 0;  // loops whose thread is done; guarded by ended_mu
  std::vector<std::unique_ptr<Engine>> loops;
};

Group::Group() {
  // The descriptors this process may hold, raised to the hard limit.
  size_t descriptors = bm_platform_raise_descriptor_limit();
  size_t held = bm_platform_open_descriptors();
  size_t reserve = std::clamp<size_t>(descriptors / 4, 40, 1024);
  size_t budget = descriptors > held + reserve ? descriptors - held - reserve : 0;
  size_t count = loop_count(budget);
  size_t own = count * kDescriptorsPerLoop;
  size_t connections = std::max(budget > own ? budget - own : 0, kLeastConnections);
  limits.descriptors = descriptors;
  limits.held = held;
  limits.loops = count;
  limits.connections = connections;
  limits.strangers = std::clamp<size_t>(connections / 2, 1, kMostStrangers);
  limits.streams = std::clamp<size_t>(connections / 4, 1, kMostStreams);
  max_connections_per_loop = std::max<size_t>(connections / count, 1);
  max_strangers_per_loop = std::max<size_t>(limits.strangers / count, 1);
  bm_log(LogLevel::info,
         "HTTP: at most {} connections on {} event loop{}, {} of them from clients of other "
         "addresses or users that have not shown the Pairing Token, and {} event streams "
         "(descriptor limit {}, {} held before)",
         limits.connections, count, count == 1 ? "" : "s", limits.strangers, limits.streams,
         descriptors, held);
  for (size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Engine>(this));
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

void on_listener_readable(uv_poll_t* poll, int status, int) {
  auto* listener = static_cast<Listener*>(poll->data);
  if (status < 0) {
    listener->engine->rest_accepting(uv_strerror(status));
    return;
  }
  listener->engine->accept_from(listener);
}

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  Engine* engine = engine_of(handle);
  *buf = uv_buf_init(engine->read_buffer_, sizeof engine->read_buffer_);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  Conn* c = static_cast<Conn*>(stream->data);
  Engine* engine = c->engine;
  if (c->closing || nread == 0) return;
  if (c->mode == Mode::kStream) {
    // A stream's client says nothing; its end or reset closes the stream.
    if (nread < 0) engine->close(c);
    return;
  }
  if (c->mode != Mode::kReading && c->mode != Mode::kIdle) {
    // While a kept TLS connection is answered, its client may already send
    // the next request: kept in the session for after the answer.
    if (nread > 0 && c->tls) c->tls->feed(buf->base, static_cast<size_t>(nread));
    return;
  }
  if (nread < 0) {
    engine->end_of_input(c);
  } else {
    engine->input(c, buf->base, static_cast<size_t>(nread));
  }
}

void on_silence(uv_timer_t* timer) {
  Conn* c = static_cast<Conn*>(timer->data);
  Engine* engine = c->engine;
  if (c->closing) return;
  if (c->mode == Mode::kReading || c->mode == Mode::kIdle) {
    // Silent too long, or the head is not in by its deadline: the
    // request is dropped (and a body cut short is logged).
    engine->end_of_input(c);
  } else if (c->mode == Mode::kWriting) {
    engine->close(c);  // the client does not take its answer
  }
}

void on_written(uv_write_t* req, int status) {
  std::unique_ptr<WriteRequest> write(static_cast<WriteRequest*>(req->data));
  write->conn->engine->written(write->conn, status == 0);
}

void on_conn_handle_closed(uv_handle_t* handle) {
  Conn* c = static_cast<Conn*>(handle->data);
  if (--c->open_handles == 0) {
    Engine* engine = c->engine;
    delete c;
    if (engine->group_->connections.fetch_sub(1) == 1) {
      engine->group_->poke_all();  // the last connection of all loops
    }
    engine->maybe_end();
  }
}

void on_listener_closed(uv_handle_t* handle) {
  delete static_cast<Listener*>(handle->data);  // closes the socket
}

// "a.b.c.d" of a client, for the log.
std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  uv_ip4_name(&address, text, sizeof text);
  return text;
}

}  // namespace

namespace {

Engine::Engine(Group* group) : group_(group), pool_(&group->pool) {
  uv_loop_init(&loop_);
  loop_.data = this;
  uv_async_init(&loop_, &wake_,
                [](uv_async_t* async) { static_cast<Engine*>(async->loop->data)->on_wake(); });
  uv_timer_init(&loop_, &comment_timer_);
  uv_timer_init(&loop_, &change_timer_);
  uv_timer_init(&loop_, &accept_timer_);
  uv_timer_init(&loop_, &trim_timer_);
  max_connections_ = group->max_connections_per_loop;
  max_strangers_ = group->max_strangers_per_loop;
  uv_timer_start(
      &comment_timer_,
      [](uv_timer_t* timer) {
        Engine* engine = static_cast<Engine*>(timer->loop->data);
        engine->broadcast(bm_sse_comment());
      },
      kKeepAliveCommentMillis, kKeepAliveCommentMillis);
  thread_ = std::thread([this] { run(); });
}

void Engine::run() {
  uv_run(&loop_, UV_RUN_DEFAULT);
  uv_loop_close(&loop_);
  group_->loop_ended();
}

bool Engine::post(std::function<void()> fn) {
  // The wake-up is sent under the lock: the loop cannot end (and close
  // the handle) between the test of alive_ and the send.
  std::lock_guard lock(mu_);
  if (!alive_) return false;
  commands_.push_back(std::move(fn));
  uv_async_send(&wake_);
  return true;
}

void Engine::on_wake() {
  std::vector<std::function<void()>> commands;
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    commands.swap(commands_);
    answers.swap(answers_);
  }
  for (auto& fn : commands) {
    if (fn) fn();
  }
  for (Answer& answer : answers) {
    --jobs_;
    if (answer.list_generation && answer.response.keepable) {
      list_answer_.emplace(*answer.list_generation, answer.response);
    }
    respond(std::move(answer));
  }
  maybe_end();
}

Status Engine::adopt(uint64_t id, UniqueFd socket) {
  auto* listener = new Listener();
  listener->engine = this;
  listener->poll.data = listener;
  int result = uv_poll_init_socket(&loop_, &listener->poll, socket.get());
  if (result != 0) {
    delete listener;
    return bm_error("cannot serve a listening socket: {}", uv_strerror(result));
  }
  listener->fd = std::move(socket);
  if (!accept_resting_) uv_poll_start(&listener->poll, UV_READABLE, on_listener_readable);
  listeners_[id] = listener;
  watch_directory();
  return {};
}

void Engine::unlisten(uint64_t id) {
  auto found = listeners_.find(id);
  if (found == listeners_.end()) return;
  // Closing the poll handle stops it at once (and takes the socket out of
  // the loop's set); the socket itself is closed now as well, so that the
  // port refuses new connections as soon as the server is stopped, not
  // only once the handle's close has come round.
  uv_close(reinterpret_cast<uv_handle_t*>(&found->second->poll), on_listener_closed);
  found->second->fd.reset();
  listeners_.erase(found);
}

void Engine::shut_down() {
  shutting_down_ = true;
  while (!listeners_.empty()) unlisten(listeners_.begin()->first);
  // Answers in progress are written (each bounded by the send time-out);
  // everything else ends now.
  std::vector<Conn*> idle;
  for (Conn* c : conns_) {
    if (c->mode != Mode::kAnswering && c->mode != Mode::kWriting) idle.push_back(c);
  }
  for (Conn* c : idle) close(c);
}

// A loop ends when no loop listens or holds a connection any more and its
// own pool jobs are back; the others are told to look, so that they end
// too.
void Engine::maybe_end() {
  if (ending_ || !listeners_.empty() || !conns_.empty() || group_->connections.load() > 0 ||
      jobs_ > 0 || feed_busy_) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!commands_.empty() || !answers_.empty()) return;
    alive_ = false;
  }
  ending_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&comment_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&change_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&accept_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&trim_timer_), nullptr);
  if (dir_watch_) uv_close(reinterpret_cast<uv_handle_t*>(&dir_poll_), nullptr);
  group_->poke_all();
}

void Engine::accept_from(Listener* listener) {
  for (int i = 0; i < kAcceptBatch && !accept_resting_; ++i) {
    Accepted accepted = bm_platform_accept_connection(listener->fd.get());
    switch (accepted.outcome) {
      case AcceptOutcome::kAccepted:
        take(std::move(accepted.fd));
        break;
      case AcceptOutcome::kNoneWaiting:
        return;
      case AcceptOutcome::kGone:
        break;
      case AcceptOutcome::kOutOfDescriptors:
      case AcceptOutcome::kFailed:
        // The client stays in the backlog; trying again at once would
        // fail the same way, over and over.
        return rest_accepting(accepted.error);
    }
  }
}

// No descriptor to accept with: the listening sockets rest (no poll, so
// the loop does not spin on them), the oldest idle or half-sent
// connections go to make room, and accepting resumes shortly. What the
// loop held then is its cap for a while: each connection accepted beyond
// it replaces the oldest waiting one at once, instead of running the
// process out of descriptors again.
void Engine::rest_accepting(const std::string& why) {
  accept_resting_ = true;
  for (auto& [id, listener] : listeners_) uv_poll_stop(&listener->poll);
  // Enough go that the rest of the process (documents, peers, the tray's
  // toolkit) finds descriptors again: a quarter, and at least 16.
  size_t shed = 0;
  size_t wanted = std::max(conns_.size() / kShedShare, kShedAtLeast);
  while (shed < wanted && shed_oldest(false)) ++shed;
  uint64_t now = uv_now(&loop_);
  max_connections_ = std::clamp<size_t>(conns_.size(), 1, group_->max_connections_per_loop);
  lowered_until_ = now + kLoweredCapMillis;
  if (std::optional<size_t> left_out = starved_log_.take(now)) {
    bm_log(LogLevel::warn,
           "HTTP: cannot accept connections: {}; {} idle or half-sent connections closed, "
           "accepting again in {} ms, at most {} connections on this loop for {} s{}",
           why, shed, kAcceptPauseMillis, max_connections_, kLoweredCapMillis / 1000,
           *left_out > 0 ? fmt::format(" ({} more times since the last such line)", *left_out)
                         : std::string());
  }
  uv_timer_start(
      &accept_timer_,
      [](uv_timer_t* timer) { static_cast<Engine*>(timer->loop->data)->resume_accepting(); },
      kAcceptPauseMillis, 0);
}

void Engine::resume_accepting() {
  accept_resting_ = false;
  for (auto& [id, listener] : listeners_) {
    uv_poll_start(&listener->poll, UV_READABLE, on_listener_readable);
  }
}

void Engine::take(UniqueFd fd) {
  auto* c = new Conn;
  c->engine = this;
  c->serial = next_serial_++;
  c->tcp.data = c;
  c->timer.data = c;
  uv_tcp_init(&loop_, &c->tcp);
  uv_timer_init(&loop_, &c->timer);
  c->open_handles = 2;
  group_->connections.fetch_add(1);  // given back when both handles have closed
  if (uv_tcp_open(&c->tcp, fd.get()) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_conn_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->timer), on_conn_handle_closed);
    return;  // fd closes with its owner
  }
  fd.release();  // the handle owns it now
  c->position = conns_.insert(conns_.end(), c);
  most_since_trim_ = std::max(most_since_trim_, conns_.size());
  count_mode(Mode::kReading, 1);
  sockaddr_in local{};
  int peer_len = sizeof c->peer;
  int local_len = sizeof local;
  bool addressed =
      uv_tcp_getpeername(&c->tcp, reinterpret_cast<sockaddr*>(&c->peer), &peer_len) == 0 &&
      uv_tcp_getsockname(&c->tcp, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
      c->peer.sin_family == AF_INET;
  if (addressed) {
    c->local_port = ntohs(local.sin_port);
    c->own_loopback = ntohl(c->peer.sin_addr.s_addr) == INADDR_LOOPBACK &&
                      bm_is_own_loopback_client(c->peer, local);
  }
  c->stranger = !c->own_loopback;
  if (c->stranger) ++strangers_;
  c->head_due = uv_now(&loop_) + kHeadDeadlineMillis;
  arm_silence(c);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
  admit(c);
}

// Beyond a limit the connection that has waited longest for its request
// (or, kept idle, for its next one) goes, so a new client is always
// served: beyond the strangers' share a stranger's, beyond the loop's cap
// a stranger's first and then anyone's. A new stranger may so be the one
// that goes, never a connection of this user's for a stranger.
void Engine::admit(Conn* c) {
  if (max_connections_ < group_->max_connections_per_loop && uv_now(&loop_) >= lowered_until_) {
    max_connections_ = group_->max_connections_per_loop;  // try the full cap again
  }
  if (c->stranger) {
    size_t most = std::min(max_strangers_, std::max<size_t>(max_connections_ / 2, 1));
    while (strangers_ > most && shed_oldest(true)) {
    }
  }
  while (conns_.size() > max_connections_ && shed_oldest(false)) {
  }
}

bool Engine::shed_oldest(bool strangers_only) {
  auto sheddable = [](const Conn* c) {
    return !c->closing && (c->mode == Mode::kReading || c->mode == Mode::kIdle);
  };
  if (strangers_ > 0) {
    for (Conn* c : conns_) {
      if (c->stranger && sheddable(c)) {
        close(c);
        return true;
      }
    }
  }
  if (strangers_only) return false;
  for (Conn* c : conns_) {
    if (sheddable(c)) {
      close(c);
      return true;
    }
  }
  return false;
}

void Engine::set_mode(Conn* c, Mode mode) {
  count_mode(c->mode, -1);
  count_mode(mode, 1);
  c->mode = mode;
}

void Engine::close(Conn* c) {
  if (c->closing) return;
  bool was_stream = c->mode == Mode::kStream;
  if (was_stream) {
    streams_.erase(std::remove(streams_.begin(), streams_.end(), c), streams_.end());
    std::lock_guard lock(group_->streams_mu);
    auto& order = group_->stream_order;
    auto entry = std::find(order.begin(), order.end(), std::make_pair(c->serial, this));
    if (entry != order.end()) order.erase(entry);
  }
  count_mode(c->mode, -1);  // leaves every count
  if (c->stranger) --strangers_;
  c->closing = true;
  conns_.erase(c->position);
  c->tls.reset();
  c->hello = std::string();
  c->reader = RequestReader();  // its budget share goes back now
  uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_conn_handle_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&c->timer), on_conn_handle_closed);
  if (was_stream && streams_.empty()) run_feed();  // the feed is let go
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&trim_timer_)) && !ending_) {
    uv_timer_start(
        &trim_timer_,
        [](uv_timer_t* timer) { static_cast<Engine*>(timer->loop->data)->look_for_burst_end(); },
        kTrimLookMillis, 0);
  }
}

// Once the connections of a burst have gone (the loop holds a quarter of
// the most it held, and that was many), the memory they used is given
// back to the system: freed memory otherwise stays with the allocator,
// and a burst of TLS handshakes leaves tens of MiB behind. On the pool,
// as it walks every heap; one walk at a time for the whole process.
void Engine::look_for_burst_end() {
  if (most_since_trim_ < kBurstConnections || conns_.size() * 4 > most_since_trim_) return;
  most_since_trim_ = conns_.size();
  if (g_trim_queued.exchange(true)) return;
  auto job = [] {
    bm_platform_release_free_memory();
    g_trim_queued = false;
  };
  if (!pool_->submit(job)) job();
}

// The silence bound of a connection that reads: 4 seconds from now, or
// less when the head's deadline comes first.
void Engine::arm_silence(Conn* c) {
  uint64_t delay = kSilenceMillis;
  if (c->head_due != 0) {
    uint64_t now = uv_now(&loop_);
    delay = c->head_due > now ? std::min(delay, c->head_due - now) : 0;
  }
  uv_timer_start(&c->timer, on_silence, delay, 0);
}

void Engine::input(Conn* c, const char* data, size_t n) {
  if (c->mode == Mode::kIdle) set_mode(c, Mode::kReading);  // the next request begins
  arm_silence(c);
  if (!c->sniffed) {
    c->sniffed = true;
    if (static_cast<unsigned char>(data[0]) == kTlsHandshakeRecord) {
      c->awaiting_hello = true;
      // A plain answer is one write; over TLS the answer and the records
      // around it leave at once, without waiting for acknowledgements.
      uv_tcp_nodelay(&c->tcp, 1);
    }
  }
  std::string hello;
  if (c->awaiting_hello) {
    // The session is made once the first record is whole: a client that
    // trickles its hello holds only the bytes it sent.
    c->hello.append(data, n);
    if (c->hello.size() < kTlsRecordHeader) return;
    size_t length = (static_cast<size_t>(static_cast<unsigned char>(c->hello[3])) << 8) |
                    static_cast<unsigned char>(c->hello[4]);
    if (length > kTlsLargestRecord) return close(c);
    if (c->hello.size() < kTlsRecordHeader + length) return;
    c->awaiting_hello = false;
    c->tls = TlsSession::start();
    if (!c->tls) return close(c);
    hello = std::exchange(c->hello, std::string());
    data = hello.data();
    n = hello.size();
  }
  if (c->tls) {
    c->tls->feed(data, n);
    TlsSession::Progress progress = c->tls->advance(c->reader);
    // Handshake messages (and session tickets) go out as they are made.
    if (std::string out = c->tls->take_output(); !out.empty()) send(c, std::move(out));
    if (c->closing) return;
    // A failed handshake or a broken record; a request the reader
    // dropped is seen to below.
    if (progress == TlsSession::Progress::kDropped &&
        c->reader.state() != RequestReader::State::kDropped) {
      return close(c);
    }
  } else {
    while (n > 0 && c->reader.state() == RequestReader::State::kReading) {
      char* room = c->reader.prepare();
      if (room == nullptr) break;  // over the memory budget: dropped
      size_t chunk = std::min(n, kReceiveChunk);
      std::memcpy(room, data, chunk);
      c->reader.commit(chunk);
      data += chunk;
      n -= chunk;
    }
  }
  after_input(c);
}

void Engine::end_of_input(Conn* c) {
  if (c->mode == Mode::kIdle) return close(c);
  c->reader.end_of_input();
  after_input(c);
}

void Engine::after_input(Conn* c) {
  if (c->reader.head_complete()) c->head_due = 0;
  switch (c->reader.state()) {
    case RequestReader::State::kReading:
      if (c->reader.take_continue()) {
        // The client waits for this before it sends the body.
        if (!c->tls) return send(c, kContinue);
        if (!c->tls->write(kContinue)) return close(c);
        send(c, c->tls->take_output());
      }
      return;
    case RequestReader::State::kDropped:
      if (std::optional<RequestReader::CutShort> cut = c->reader.cut_short()) {
        // Never routed: what the client meant is unknown.
        if (std::optional<size_t> left_out = cut_short_log_.take(uv_now(&loop_))) {
          bm_log(LogLevel::warn,
                 "HTTP: a request from {} ended after {} of the {} body bytes it declared; "
                 "closed without an answer{}",
                 address_text(c->peer), cut->received, cut->declared,
                 *left_out > 0 ? fmt::format(" ({} more since the last such line)", *left_out)
                               : std::string());
        }
      }
      return close(c);
    case RequestReader::State::kComplete:
      return dispatch(c);
  }
}

void Engine::dispatch(Conn* c) {
  // Reading goes on (what arrives meanwhile is not taken), which saves
  // the system calls of stopping and starting it again.
  uv_timer_stop(&c->timer);
  set_mode(c, Mode::kAnswering);
  bool keep_alive = c->tls != nullptr && c->reader.wants_keep_alive();
  HttpRequest request = c->reader.take_request();
  c->reader = RequestReader();
  request.server_port = c->local_port;
  request.is_loopback = c->own_loopback && bm_http_host_is_loopback(request.host);
  if (std::optional<HttpResponse> quick = bm_http_route_from_memory(request)) {
    return respond(Answer{c, std::move(*quick), keep_alive, std::nullopt});
  }
  std::optional<uint64_t> list_generation;
  if (dir_watch_ && bm_http_route_is_shared_list(request)) {
    // Every change made before this request arrived is in the watch's
    // queue already (the kernel queues it as the file is replaced): taken
    // now, so that a kept list is never older than the request.
    on_directory_change();
    if (list_answer_ && list_answer_->first == list_changes_) {
      return respond(Answer{c, list_answer_->second, keep_alive, std::nullopt});
    }
    list_generation = list_changes_;
  }
  ++jobs_;
  auto job = [this, c, keep_alive, list_generation, request = std::move(request)] {
    Answer answer{c, bm_http_route(request), keep_alive, list_generation};
    // Sent under the lock, as in post(): the loop is alive until it has
    // taken this answer.
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
    uv_async_send(&wake_);
  };
  if (!pool_->submit(job)) job();
}

void Engine::respond(Answer answer) {
  Conn* c = answer.conn;
  const HttpResponse& response = answer.response;
  if (response.authorized && c->stranger) {
    // The client showed the token: its kept connection is no stranger's.
    c->stranger = false;
    --strangers_;
  }
  if (response.stream && !shutting_down_) return start_stream(c);
  std::string head = bm_http_response_head(response, answer.keep_alive);
  set_mode(c, Mode::kWriting);
  c->keep_after_write = answer.keep_alive;
  uv_timer_start(&c->timer, on_silence, kSilenceMillis, 0);
  if (c->tls) {
    bool ok = c->tls->write(head) && c->tls->write(*response.body);
    if (!ok) return close(c);
    if (!answer.keep_alive) c->tls->close_notify();
    send(c, c->tls->take_output());
  } else {
    send(c, std::move(head), response.body);
  }
}

void Engine::send(Conn* c, std::string head, std::shared_ptr<const std::string> body) {
  auto* write = new WriteRequest{};
  write->req.data = write;
  write->conn = c;
  write->head = std::move(head);
  write->body = std::move(body);
  uv_buf_t pieces[2];
  unsigned count = 0;
  if (!write->head.empty()) {
    pieces[count++] = uv_buf_init(write->head.data(), static_cast<unsigned>(write->head.size()));
  }
  if (write->body && !write->body->empty()) {
    pieces[count++] = uv_buf_init(const_cast<char*>(write->body->data()),
                                  static_cast<unsigned>(write->body->size()));
  }
  if (count == 0) {
    delete write;
    return;
  }
  int result =
      uv_write(&write->req, reinterpret_cast<uv_stream_t*>(&c->tcp), pieces, count, on_written);
  if (result != 0) {
    delete write;
    return close(c);
  }
  ++c->writes_pending;
}

void Engine::written(Conn* c, bool ok) {
  --c->writes_pending;
  if (c->closing) return;
  if (!ok) return close(c);
  if (c->mode != Mode::kWriting || c->writes_pending > 0) return;
  if (!c->keep_after_write || shutting_down_) return close(c);
  // A kept TLS connection waits for its next request under the same
  // silence bound, and its head under a deadline of its own; bytes of it
  // that already arrived are taken now.
  set_mode(c, Mode::kIdle);
  c->head_due = uv_now(&loop_) + kHeadDeadlineMillis;
  arm_silence(c);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
  if (c->tls->has_input()) input(c, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Event streams

void Engine::start_stream(Conn* c) {
  set_mode(c, Mode::kStream);
  streams_.push_back(c);
  // Beyond the cap the oldest stream of all loops goes, wherever it is:
  // the browser that opened it long ago reconnects if it is still there.
  std::optional<std::pair<uint64_t, Engine*>> oldest;
  {
    std::lock_guard lock(group_->streams_mu);
    auto& order = group_->stream_order;
    order.emplace_back(c->serial, this);
    if (order.size() > group_->limits.streams) {
      oldest = order.front();
      order.pop_front();
    }
  }
  if (oldest) {
    if (!streams_capped_logged_) {
      streams_capped_logged_ = true;
      bm_log(LogLevel::info,
             "HTTP: {} event streams are open, the most there may be: each new "
             "one closes the oldest",
             group_->limits.streams);
    }
    if (oldest->second == this) {
      close_stream(oldest->first);
    } else {
      Engine* owner = oldest->second;
      owner->post([owner, serial = oldest->first] { owner->close_stream(serial); });
    }
  }
  if (c->closing) return;
  // Its end is noticed by reading; it has no silence bound.
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
  watch_directory();
  if (feed_ready_ && !feed_busy_) return write_stream_head(c);
  run_feed();  // the head is sent once the feed has looked
}

void Engine::close_stream(uint64_t serial) {
  for (Conn* c : streams_) {
    if (c->serial == serial) return close(c);
  }
}

void Engine::write_stream_head(Conn* c) {
  if (c->stream_head_sent || c->closing) return;
  c->stream_head_sent = true;
  HttpResponse response = bm_http_event_stream();
  std::string head = bm_http_response_head(response, false);
  if (c->tls) {
    if (!c->tls->write(head) || !c->tls->write(*response.body)) return close(c);
    send(c, c->tls->take_output());
  } else {
    send(c, std::move(head), response.body);
  }
}

// The data directory's watch: for the streams' feed and the kept card
// list. Opened with the first listening socket (or stream), once.
void Engine::watch_directory() {
  if (dir_watch_tried_) return;
  dir_watch_tried_ = true;
  Result<DirWatch> watch = DirWatch::open(bm_data_dir());
  if (!watch) {
    bm_log(LogLevel::warn, "HTTP: cannot watch the data directory: {}", watch.message());
    return;
  }
  dir_watch_.emplace(std::move(*watch));
  uv_poll_init(&loop_, &dir_poll_, dir_watch_->fd());
  uv_poll_start(&dir_poll_, UV_READABLE, [](uv_poll_t* poll, int, int) {
    static_cast<Engine*>(poll->loop->data)->on_directory_change();
  });
}

void Engine::on_directory_change() {
  // Takes the queued names; only the documents the feed reads call for a
  // look (not the state lock, temporary files and the like).
  Result<std::vector<std::string>> names = dir_watch_->wait(std::chrono::milliseconds(0));
  bool matters = !names;  // a failed read of the queue: look anyway
  if (!names) ++list_changes_;
  if (names) {
    for (const std::string& name : *names) {
      matters = matters || name.empty() || bm_dashboard_feed_reads(name);
      if (name.empty() || name == kHandoffsDocument) ++list_changes_;
    }
  }
  if (!matters || streams_.empty() ||
      uv_is_active(reinterpret_cast<uv_handle_t*>(&change_timer_))) {
    return;
  }
  uv_timer_start(
      &change_timer_,
      [](uv_timer_t* timer) {
        Engine* engine = static_cast<Engine*>(timer->loop->data);
        engine->look_wanted_ = true;
        engine->run_feed();
      },
      kChangePauseMillis, 0);
}

// One feed job at a time: the first look when streams open, a look after
// each change, and letting the feed go when the last stream has closed.
void Engine::run_feed() {
  if (feed_busy_ || ending_) return;
  std::function<std::string()> work;
  if (streams_.empty()) {
    if (!feed_ready_) return;
    feed_ready_ = false;
    look_wanted_ = false;
    work = [this] {
      feed_.reset();
      return std::string();
    };
  } else if (!feed_ready_) {
    look_wanted_ = false;
    work = [this] {
      feed_ = bm_dashboard_change_feed();
      return std::string();
    };
    feed_ready_ = true;
  } else if (look_wanted_) {
    look_wanted_ = false;
    work = [this] {
      std::string text;
      for (const BoardChange& change : feed_->changes()) text += bm_sse_event(change);
      return text;
    };
  } else {
    for (Conn* c : std::vector<Conn*>(streams_)) write_stream_head(c);
    return;
  }
  feed_busy_ = true;
  auto job = [this, work = std::move(work)] {
    std::string text = work();
    post([this, text = std::move(text)] {
      feed_busy_ = false;
      // Heads of streams that waited for the first look go out before
      // any event.
      if (feed_ready_) {
        for (Conn* c : std::vector<Conn*>(streams_)) write_stream_head(c);
      }
      if (!text.empty()) broadcast(text);
      run_feed();
    });
  };
  if (!pool_->submit(job)) job();
}

void Engine::broadcast(const std::string& text) {
  if (streams_.empty()) return;
  auto shared = std::make_shared<const std::string>(text);
  for (Conn* c : std::vector<Conn*>(streams_)) {
    if (!c->stream_head_sent || c->closing) continue;
    if (uv_stream_get_write_queue_size(reinterpret_cast<uv_stream_t*>(&c->tcp)) >
        kStreamBacklogBytes) {
      close(c);  // not reading: let go
      continue;
    }
    if (c->tls) {
      if (!c->tls->write(text)) {
        close(c);
        continue;
      }
      send(c, c->tls->take_output());
    } else {
      send(c, std::string(), shared);
    }
  }
}

// ---------------------------------------------------------------------------
// The process's engine: made by the first server, ended when idle (or by
// bm_http_shutdown), joined by whoever makes the next one.

std::mutex g_engine_mu;
Group* g_group = nullptr;         // guarded by g_engine_mu
size_t g_servers = 0;             // started HttpServers; guarded by g_engine_mu
bool g_shutdown_at_exit = false;  // guarded by g_engine_mu
long g_engine_process = 0;        // the process that registered it

// Joins the engine once nothing is left for it (no server, no connection,
// not even one closing), so that its threads are gone, and seen to be gone,
// before the caller goes on. Called with g_engine_mu held.
void join_if_idle() {
  if (g_group == nullptr || g_servers > 0 || g_group->connections.load() > 0) return;
  g_group->poke_all();  // each loop ends at its next look
  delete g_group;
  g_group = nullptr;
}
std::atomic<uint64_t> g_next_listener{1};

// Runs fn on the loop and waits for its result; nullopt when the loop has
// ended.
template <typename T>
std::optional<T> run_on(Engine& loop, const std::function<T(Engine&)>& fn) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  if (!loop.post([&] { done.set_value(fn(loop)); })) return std::nullopt;
  return result.get();
}

}  // namespace

Status HttpServer::start(uint16_t port, bool loopback_only) {
  if (listener_ != 0) return bm_error("HTTP server already started");
  // Request buffers (up to 4 MiB each) come straight from the system and
  // go back to it when freed.
  bm_platform_release_large_blocks(256 * 1024);
  bm_tls_server_prepare();  // this machine's key, made on the first run
  uint64_t id = g_next_listener.fetch_add(1);
  std::lock_guard lock(g_engine_mu);
  if (!g_shutdown_at_exit) {
    // A program that ends without bm_http_shutdown() (a test, say, whose
    // clients are still closing) still ends its loops and joins them.
    g_shutdown_at_exit = true;
    g_engine_process = bm_platform_process_id();
    std::atexit([] {
      // Not in a forked child: the loops' threads are the parent's.
      if (bm_platform_process_id() == g_engine_process) bm_http_shutdown();
    });
  }
  for (;;) {
    // An engine that has ended (no server, no connection) is joined and
    // a new one made.
    if (g_group == nullptr || !g_group->alive()) {
      delete g_group;
      g_group = new Group;
    }
    Group& group = *g_group;
    Result<SharedListen> listening =
        bm_platform_listen_shared(port, loopback_only, group.loops.size(), kListenBacklog);
    if (!listening) return listening.error();
    size_t served = 0;
    bool ended = false;
    for (size_t i = 0; i < listening->sockets.size(); ++i) {
      UniqueFd socket = std::move(listening->sockets[i]);
      std::optional<Status> adopted = run_on<Status>(
          *group.loops[i], [&](Engine& loop) { return loop.adopt(id, std::move(socket)); });
      if (!adopted) {
        ended = true;  // that loop ended just now
        break;
      }
      if (*adopted) {
        ++served;
      } else {
        bm_log(LogLevel::warn, "HTTP: {}", adopted->message());
      }
    }
    if (ended) {
      // Whatever was adopted is let go; the next engine starts over.
      for (auto& loop : group.loops) {
        run_on<bool>(*loop, [&](Engine& l) {
          l.unlisten(id);
          return true;
        });
      }
      continue;
    }
    if (served == 0) return bm_error("cannot serve port {}: no event loop took it", port);
    listener_ = id;
    port_ = listening->port;
    ++g_servers;
    return {};
  }
}

void HttpServer::stop() {
  if (listener_ == 0) return;
  uint64_t id = std::exchange(listener_, 0);
  port_ = 0;
  std::lock_guard lock(g_engine_mu);
  if (g_group == nullptr) return;  // shut down already
  --g_servers;
  for (auto& loop : g_group->loops) {
    run_on<bool>(*loop, [&](Engine& l) {
      l.unlisten(id);
      return true;
    });
  }
  join_if_idle();
}

bool bm_http_shutdown(std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  std::lock_guard lock(g_engine_mu);
  if (g_group == nullptr) return true;
  for (auto& loop : g_group->loops) {
    Engine* engine = loop.get();
    engine->post([engine] { engine->shut_down(); });
  }
  Group* group = std::exchange(g_group, nullptr);
  g_servers = 0;
  if (!group->wait_ended(deadline)) {
    // Something still runs on the pool (a route waiting on a peer that
    // does not answer, or on the state lock): the loops wait for it, and
    // the caller ends the process without them. They are left as they
    // are, never destroyed under a thread that still uses them.
    bm_log(LogLevel::warn,
           "HTTP: {} answers still in progress after {} ms; the process ends without them",
           g_in_flight.load(), limit->count());
    return false;
  }
  delete group;  // the loops have ended: joins them and the pool
  return true;
}

bool bm_http_end_at_exit() {
  bm_http_wait_for_connections(std::chrono::milliseconds(250));
  return bm_http_shutdown(std::chrono::milliseconds(1000));
}

std::optional<HttpLimits> bm_http_limits() {
  std::lock_guard lock(g_engine_mu);
  if (g_group == nullptr) return std::nullopt;
  return g_group->limits;
}

bool bm_http_wait_for_connections(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (g_in_flight.load() == 0) {
      // Answered; once the last of them has closed too (and no server and
      // no stream or kept connection is left), the engine is joined.
      std::lock_guard lock(g_engine_mu);
      if (g_group == nullptr || g_servers > 0 ||
          g_group->connections.load() == g_streams.load() + g_idle.load()) {
        join_if_idle();
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t bm_http_slow_connections() {
  return g_reading.load();
}

size_t bm_http_event_streams() {
  return g_streams.load();
}
