#include "http/event_loop.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "http/auth.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "http/transport.h"
#include "platform/file_io.h"
#include "platform/listen_socket.h"
#include "platform/machine.h"
#include "platform/socket_owner.h"

namespace {

constexpr uint64_t kSilenceMillis = 4000;
// The head of a request, with the TLS handshake before it, from the
// connection's start: well beyond what any client on a slow link needs for
// a few hundred bytes, well below what would let a trickle hold a
// connection for long.
constexpr uint64_t kHeadDeadlineMillis = 10000;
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

// "a.b.c.d" of a client, for the log.
std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  uv_ip4_name(&address, text, sizeof text);
  return text;
}

struct WriteRequest {
  uv_write_t req;
  Connection* conn;
  std::string head;
  std::shared_ptr<const std::string> body;
};

}  // namespace

// One client's connection, owned by its loop (in conns_ until it closes,
// freed when both its handles have closed); only the loop reads or
// changes it.
class Connection {
  friend class EventLoop;
  uv_tcp_t tcp;
  uv_timer_t timer;
  EventLoop* loop = nullptr;
  uint64_t serial = 0;  // unique within its loop
  ConnectionMode mode = ConnectionMode::kReading;
  bool closing = false;
  int open_handles = 0;
  bool own_loopback = false;
  // Of another address or user, and no Pairing Token shown yet.
  bool stranger = true;
  sockaddr_in peer{};
  uint16_t local_port = 0;
  // Chosen by the first byte that arrives; none before.
  std::unique_ptr<Transport> transport;
  RequestReader reader;
  // Loop time by which the head must be in; 0 once it is.
  uint64_t head_due = 0;
  bool keep_after_write = false;  // a kept connection: read again
  size_t writes_pending = 0;
  std::list<Connection*>::iterator position;  // in the loop's list
};

// A listening socket, polled by its loop, which accepts from it itself:
// so that accepting can rest (the poll stopped) when descriptors run out.
class Listener {
  friend class EventLoop;
  uv_poll_t poll;
  UniqueFd fd;  // closed when the server stops listening
  EventLoop* loop;
};

EventLoop::EventLoop(HttpEngine& engine)
    : engine_(engine), starved_log_(kStarvedLogMillis), cut_short_log_(kLogIntervalMillis) {
  uv_loop_init(&loop_);
  uv_async_init(&loop_, &wake_, on_wake);
  wake_.data = this;
  uv_timer_init(&loop_, &accept_timer_);
  uv_timer_init(&loop_, &trim_timer_);
  accept_timer_.data = this;
  trim_timer_.data = this;
  streams_.open();
  max_connections_ = engine.connections_per_loop();
  max_strangers_ = engine.strangers_per_loop();
  thread_ = std::thread([this] { run(); });
}

void EventLoop::join() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::run() {
  uv_run(&loop_, UV_RUN_DEFAULT);
  uv_loop_close(&loop_);
  engine_.loop_ended();
}

bool EventLoop::alive() {
  std::lock_guard lock(mu_);
  return alive_;
}

bool EventLoop::post(std::function<void()> fn) {
  // The wake-up is sent under the lock: the loop cannot end (and close
  // the handle) between the test of alive_ and the send.
  std::lock_guard lock(mu_);
  if (!alive_) return false;
  commands_.push_back(std::move(fn));
  uv_async_send(&wake_);
  return true;
}

void EventLoop::on_wake(uv_async_t* async) {
  static_cast<EventLoop*>(async->data)->wake();
}

void EventLoop::wake() {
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
    respond(std::move(answer));
  }
  maybe_end();
}

Status EventLoop::adopt(uint64_t id, UniqueFd socket) {
  auto* listener = new Listener();
  listener->loop = this;
  listener->poll.data = listener;
  int result = uv_poll_init_socket(&loop_, &listener->poll, socket.get());
  if (result != 0) {
    delete listener;
    return bm_error("cannot serve a listening socket: {}", uv_strerror(result));
  }
  listener->fd = std::move(socket);
  if (!accept_resting_) uv_poll_start(&listener->poll, UV_READABLE, on_listener_readable);
  listeners_[id] = listener;
  streams_.watch_directory();
  return {};
}

void EventLoop::unlisten(uint64_t id) {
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

void EventLoop::on_listener_closed(uv_handle_t* handle) {
  delete static_cast<Listener*>(handle->data);  // closes the socket
}

void EventLoop::shut_down() {
  shutting_down_ = true;
  while (!listeners_.empty()) unlisten(listeners_.begin()->first);
  // Answers in progress are written (each bounded by the send time-out);
  // everything else ends now.
  std::vector<Connection*> idle;
  for (Connection* c : conns_) {
    if (c->mode != ConnectionMode::kAnswering && c->mode != ConnectionMode::kWriting) {
      idle.push_back(c);
    }
  }
  for (Connection* c : idle) close(c);
}

// A loop ends when no loop listens or holds a connection any more and its
// own pool jobs are back; the others are told to look, so that they end
// too.
void EventLoop::maybe_end() {
  if (ending_ || !listeners_.empty() || !conns_.empty() || engine_.connections() > 0 || jobs_ > 0 ||
      streams_.busy()) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!commands_.empty() || !answers_.empty()) return;
    alive_ = false;
  }
  ending_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&accept_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&trim_timer_), nullptr);
  streams_.end();
  engine_.poke_all();
}

// ---------------------------------------------------------------------------
// Accepting

void EventLoop::on_listener_readable(uv_poll_t* poll, int status, int) {
  auto* listener = static_cast<Listener*>(poll->data);
  if (status < 0) return listener->loop->rest_accepting(uv_strerror(status));
  listener->loop->accept_from(listener);
}

void EventLoop::accept_from(Listener* listener) {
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
void EventLoop::rest_accepting(const std::string& why) {
  accept_resting_ = true;
  for (auto& [id, listener] : listeners_) uv_poll_stop(&listener->poll);
  // Enough go that the rest of the process (documents, peers, the tray's
  // toolkit) finds descriptors again: a quarter, and at least 16.
  size_t shed = 0;
  size_t wanted = std::max(conns_.size() / kShedShare, kShedAtLeast);
  while (shed < wanted && shed_oldest(false)) ++shed;
  uint64_t now = uv_now(&loop_);
  max_connections_ = std::clamp<size_t>(conns_.size(), 1, engine_.connections_per_loop());
  lowered_until_ = now + kLoweredCapMillis;
  if (std::optional<size_t> left_out = starved_log_.take(now)) {
    bm_log(LogLevel::warn,
           "HTTP: cannot accept connections: {}; {} idle or half-sent connections closed, "
           "accepting again in {} ms, at most {} connections on this loop for {} s{}",
           why, shed, kAcceptPauseMillis, max_connections_, kLoweredCapMillis / 1000,
           *left_out > 0 ? fmt::format(" ({} more times since the last such line)", *left_out)
                         : std::string());
  }
  uv_timer_start(&accept_timer_, on_accept_rested, kAcceptPauseMillis, 0);
}

void EventLoop::on_accept_rested(uv_timer_t* timer) {
  static_cast<EventLoop*>(timer->data)->resume_accepting();
}

void EventLoop::resume_accepting() {
  accept_resting_ = false;
  for (auto& [id, listener] : listeners_) {
    uv_poll_start(&listener->poll, UV_READABLE, on_listener_readable);
  }
}

void EventLoop::take(UniqueFd fd) {
  auto* c = new Connection;
  c->loop = this;
  c->serial = next_serial_++;
  c->tcp.data = c;
  c->timer.data = c;
  uv_tcp_init(&loop_, &c->tcp);
  uv_timer_init(&loop_, &c->timer);
  c->open_handles = 2;
  engine_.connection_opened();  // given back when both handles have closed
  if (uv_tcp_open(&c->tcp, fd.get()) != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_connection_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->timer), on_connection_handle_closed);
    return;  // fd closes with its owner
  }
  fd.release();  // the handle owns it now
  c->position = conns_.insert(conns_.end(), c);
  most_since_trim_ = std::max(most_since_trim_, conns_.size());
  engine_.count_mode(ConnectionMode::kReading, 1);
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
void EventLoop::admit(Connection* c) {
  if (max_connections_ < engine_.connections_per_loop() && uv_now(&loop_) >= lowered_until_) {
    max_connections_ = engine_.connections_per_loop();  // try the full cap again
  }
  if (c->stranger) {
    size_t most = std::min(max_strangers_, std::max<size_t>(max_connections_ / 2, 1));
    while (strangers_ > most && shed_oldest(true)) {
    }
  }
  while (conns_.size() > max_connections_ && shed_oldest(false)) {
  }
}

bool EventLoop::shed_oldest(bool strangers_only) {
  auto sheddable = [](const Connection* c) {
    return !c->closing && (c->mode == ConnectionMode::kReading || c->mode == ConnectionMode::kIdle);
  };
  if (strangers_ > 0) {
    for (Connection* c : conns_) {
      if (c->stranger && sheddable(c)) {
        close(c);
        return true;
      }
    }
  }
  if (strangers_only) return false;
  for (Connection* c : conns_) {
    if (sheddable(c)) {
      close(c);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading

void EventLoop::on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
  EventLoop* loop = static_cast<Connection*>(handle->data)->loop;
  *buf = uv_buf_init(loop->read_buffer_, sizeof loop->read_buffer_);
}

void EventLoop::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* c = static_cast<Connection*>(stream->data);
  c->loop->read(c, nread, buf);
}

void EventLoop::read(Connection* c, ssize_t nread, const uv_buf_t* buf) {
  if (c->closing || nread == 0) return;
  if (c->mode == ConnectionMode::kStream) {
    // A stream's client says nothing; its end or reset closes the stream.
    if (nread < 0) close(c);
    return;
  }
  if (c->mode != ConnectionMode::kReading && c->mode != ConnectionMode::kIdle) {
    // While a kept connection is answered, its client may already send
    // the next request: kept by the transport for after the answer.
    if (nread > 0) c->transport->hold(buf->base, static_cast<size_t>(nread));
    return;
  }
  if (nread < 0) {
    end_of_input(c);
  } else {
    input(c, buf->base, static_cast<size_t>(nread));
  }
}

void EventLoop::on_silence(uv_timer_t* timer) {
  auto* c = static_cast<Connection*>(timer->data);
  c->loop->silent(c);
}

void EventLoop::silent(Connection* c) {
  if (c->closing) return;
  if (c->mode == ConnectionMode::kReading || c->mode == ConnectionMode::kIdle) {
    // Silent too long, or the head is not in by its deadline: the
    // request is dropped (and a body cut short is logged).
    end_of_input(c);
  } else if (c->mode == ConnectionMode::kWriting) {
    close(c);  // the client does not take its answer
  }
}

// The silence bound of a connection that reads: 4 seconds from now, or
// less when the head's deadline comes first.
void EventLoop::arm_silence(Connection* c) {
  uint64_t delay = kSilenceMillis;
  if (c->head_due != 0) {
    uint64_t now = uv_now(&loop_);
    delay = c->head_due > now ? std::min(delay, c->head_due - now) : 0;
  }
  uv_timer_start(&c->timer, on_silence, delay, 0);
}

void EventLoop::input(Connection* c, const char* data, size_t n) {
  if (c->mode == ConnectionMode::kIdle) set_mode(c, ConnectionMode::kReading);  // the next request
  arm_silence(c);
  if (!c->transport) {
    c->transport = bm_transport_for(static_cast<unsigned char>(data[0]));
    // A plain answer is one write; over TLS the answer and the records
    // around it leave at once, without waiting for acknowledgements.
    if (c->transport->sends_at_once()) uv_tcp_nodelay(&c->tcp, 1);
  }
  Outgoing out;
  bool ok = c->transport->receive(data, n, c->reader, out);
  if (!out.head.empty()) send(c, std::move(out.head));
  if (c->closing) return;
  if (!ok) return close(c);
  after_input(c);
}

void EventLoop::end_of_input(Connection* c) {
  if (c->mode == ConnectionMode::kIdle) return close(c);
  c->reader.end_of_input();
  after_input(c);
}

void EventLoop::after_input(Connection* c) {
  if (c->reader.head_complete()) c->head_due = 0;
  switch (c->reader.state()) {
    case RequestReader::State::kReading:
      // The client waits for this before it sends the body.
      if (c->reader.take_continue()) say(c, kContinue, nullptr, false);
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

// ---------------------------------------------------------------------------
// Answering

void EventLoop::dispatch(Connection* c) {
  // Reading goes on (what arrives meanwhile is not taken), which saves
  // the system calls of stopping and starting it again.
  uv_timer_stop(&c->timer);
  set_mode(c, ConnectionMode::kAnswering);
  bool keep_alive = c->transport->keeps_connections() && c->reader.wants_keep_alive();
  HttpRequest request = c->reader.take_request();
  c->reader = RequestReader();
  request.server_port = c->local_port;
  request.is_loopback = c->own_loopback && bm_http_host_is_loopback(request.host);
  if (std::optional<HttpResponse> quick = bm_http_route_from_memory(request)) {
    return respond(Answer{c, std::move(*quick), keep_alive});
  }
  ++jobs_;
  auto job = [this, c, keep_alive, request = std::move(request)] {
    Answer answer{c, bm_http_route(request), keep_alive};
    // Sent under the lock, as in post(): the loop is alive until it has
    // taken this answer.
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
    uv_async_send(&wake_);
  };
  if (!engine_.pool().submit(job)) job();
}

void EventLoop::respond(Answer answer) {
  Connection* c = answer.conn;
  const HttpResponse& response = answer.response;
  if (response.authorized && c->stranger) {
    // The client showed the token: its kept connection is no stranger's.
    c->stranger = false;
    --strangers_;
  }
  if (response.stream && !shutting_down_) {
    set_mode(c, ConnectionMode::kStream);
    return streams_.start(c, c->serial);
  }
  std::string head = bm_http_response_head(response, answer.keep_alive);
  set_mode(c, ConnectionMode::kWriting);
  c->keep_after_write = answer.keep_alive;
  uv_timer_start(&c->timer, on_silence, kSilenceMillis, 0);
  say(c, std::move(head), response.body, !answer.keep_alive);
}

// ---------------------------------------------------------------------------
// Writing

bool EventLoop::say(Connection* c, std::string head, std::shared_ptr<const std::string> body,
                    bool last) {
  std::optional<Outgoing> out = c->transport->wrap(std::move(head), std::move(body), last);
  if (!out) {
    close(c);
    return false;
  }
  send(c, std::move(out->head), std::move(out->body));
  return !c->closing;
}

void EventLoop::send(Connection* c, std::string head, std::shared_ptr<const std::string> body) {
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

void EventLoop::on_written(uv_write_t* req, int status) {
  std::unique_ptr<WriteRequest> write(static_cast<WriteRequest*>(req->data));
  write->conn->loop->written(write->conn, status == 0);
}

void EventLoop::written(Connection* c, bool ok) {
  --c->writes_pending;
  if (c->closing) return;
  if (!ok) return close(c);
  if (c->mode != ConnectionMode::kWriting || c->writes_pending > 0) return;
  if (!c->keep_after_write || shutting_down_) return close(c);
  // A kept connection waits for its next request under the same silence
  // bound, and its head under a deadline of its own; bytes of it that
  // already arrived are taken now.
  set_mode(c, ConnectionMode::kIdle);
  c->head_due = uv_now(&loop_) + kHeadDeadlineMillis;
  arm_silence(c);
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
  if (c->transport->has_input()) input(c, nullptr, 0);
}

bool EventLoop::closing(const Connection* c) const {
  return c->closing;
}

size_t EventLoop::backlog(const Connection* c) const {
  return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t*>(&c->tcp));
}

void EventLoop::read_until_closed(Connection* c) {
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), on_alloc, on_read);
}

// ---------------------------------------------------------------------------
// Closing

void EventLoop::set_mode(Connection* c, ConnectionMode mode) {
  engine_.count_mode(c->mode, -1);
  engine_.count_mode(mode, 1);
  c->mode = mode;
}

void EventLoop::close(Connection* c) {
  if (c->closing) return;
  bool was_stream = c->mode == ConnectionMode::kStream;
  engine_.count_mode(c->mode, -1);  // leaves every count
  if (c->stranger) --strangers_;
  c->closing = true;
  conns_.erase(c->position);
  c->transport.reset();
  c->reader = RequestReader();  // its budget share goes back now
  uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), on_connection_handle_closed);
  uv_close(reinterpret_cast<uv_handle_t*>(&c->timer), on_connection_handle_closed);
  if (was_stream) streams_.closed(c);
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&trim_timer_)) && !ending_) {
    uv_timer_start(&trim_timer_, on_trim_look, kTrimLookMillis, 0);
  }
}

void EventLoop::on_connection_handle_closed(uv_handle_t* handle) {
  auto* c = static_cast<Connection*>(handle->data);
  c->loop->handle_closed(c);
}

void EventLoop::handle_closed(Connection* c) {
  if (--c->open_handles > 0) return;
  delete c;
  if (engine_.connection_closed()) engine_.poke_all();  // the last connection of all loops
  maybe_end();
}

void EventLoop::on_trim_look(uv_timer_t* timer) {
  static_cast<EventLoop*>(timer->data)->look_for_burst_end();
}

// Once the connections of a burst have gone (the loop holds a quarter of
// the most it held, and that was many), the memory they used is given
// back to the system: freed memory otherwise stays with the allocator,
// and a burst of TLS handshakes leaves tens of MiB behind. On the pool,
// as it walks every heap; one walk at a time for the whole engine.
void EventLoop::look_for_burst_end() {
  if (most_since_trim_ < kBurstConnections || conns_.size() * 4 > most_since_trim_) return;
  most_since_trim_ = conns_.size();
  if (!engine_.begin_trim()) return;
  HttpEngine* engine = &engine_;
  auto job = [engine] {
    bm_platform_release_free_memory();
    engine->end_trim();
  };
  if (!engine_.pool().submit(job)) job();
}
