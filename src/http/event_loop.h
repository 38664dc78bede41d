#pragma once
// One event loop of the HTTP engine (http/engine.h), its thread and the
// connections it serves.
//
// The engine runs one loop per processor (at most four), each on a
// listening socket of its own that shares the port; the kernel hands each
// new connection to one of them, which serves it to the end. Everything
// about a connection happens on its loop: accepting it, looking up whether
// a 127.0.0.1 client is this user's own (at once, while the client surely
// still holds its socket), reading the request into a RequestReader
// through the connection's transport (http/transport.h: plain or TLS, by
// the first byte), the 4-second silence bound, and writing the answer. A
// request that can be answered from memory is answered on the loop; any
// other goes to the pool, whose threads run the route (which reads
// documents or asks a peer); the answer comes back to the loop as a value
// and is written there.
//
// Modes of a connection:
//   reading    the request is arriving (counted as in flight)
//   answering  the route runs on the pool; what arrives meanwhile is not
//              taken (a kept TLS connection's next request waits in its
//              session)
//   writing    the answer is being sent (4-second bound on the send)
//   idle       a kept TLS connection between requests (not in flight)
//   stream     an event stream (http/event_streams.h): its head is out,
//              changes follow
//
// What one client can make the port hold is bounded before it has shown
// anything:
//   - the head of a request (and, over TLS, the handshake before it) must
//     be in within 10 seconds of the connection's start (or, on a kept
//     connection, of the end of the previous answer), however steadily its
//     bytes trickle in; each single read still has its 4-second silence
//     bound;
//   - a TLS session is made only once the client's hello has arrived whole
//     (http/transport_tls.cc);
//   - connections are capped by the descriptors the process may still
//     open (http/engine.cc), and "strangers" (clients of another address
//     or user that have not shown the Pairing Token) by half of that cap,
//     at most 1024 in all: beyond either, the one that waited longest for
//     its request goes (a stranger's first), so strangers can never push
//     out this user's dashboard and hooks, nor a paired peer's kept
//     connection.
// When accepting fails for want of descriptors, the loop stops accepting
// for 250 ms (the listening socket is no longer polled, so nothing spins),
// closes the oldest idle or half-sent connections (strangers' first), and
// accepts again. After a burst of connections has gone, the allocator's
// free memory is given back to the system.
//
// Invariants: post() may be called from any thread; everything else runs
// on the loop's thread. A connection is freed only once both its handles
// have closed; until then it stays counted by the engine. The loop ends
// when no loop of the engine listens or holds a connection any more and
// its own pool jobs (routes, the streams' feed) are back, and tells the
// other loops to look.

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "http/engine.h"
#include "http/event_streams.h"
#include "http/log_budget.h"
#include "http/response.h"

class Connection;
class Listener;

class EventLoop {
 public:
  // Starts the loop's thread.
  explicit EventLoop(HttpEngine& engine);
  ~EventLoop() { join(); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Waits until the loop has ended.
  void join();
  // Runs fn on the loop (nullptr: only a look whether to end); false when
  // the loop has ended (or is ending).
  bool post(std::function<void()> fn);
  bool alive();

  // The rest runs on the loop's thread only.

  // Accepts the connections of a listening socket (taking it over).
  Status adopt(uint64_t id, UniqueFd socket);
  // Closes the listening socket of that server at once.
  void unlisten(uint64_t id);
  // Stops listening and closes every connection but the answers in
  // progress, which are written first.
  void shut_down();
  // The event stream of this serial, beyond the cap of all loops' streams.
  void close_stream(uint64_t serial) { streams_.close(serial); }

  // For the loop's event streams.
  uv_loop_t* uv_loop() { return &loop_; }
  HttpEngine& engine() { return engine_; }
  bool ending() const { return ending_; }
  // Head and body through the connection's transport; false when it is
  // broken (the connection is then closed) or the send failed.
  bool say(Connection* c, std::string head, std::shared_ptr<const std::string> body, bool last);
  void close(Connection* c);
  bool closing(const Connection* c) const;
  // Bytes waiting to be sent to the connection.
  size_t backlog(const Connection* c) const;
  // Reads on (to notice the client's end), without a silence bound.
  void read_until_closed(Connection* c);

 private:
  struct Answer {
    Connection* conn;
    HttpResponse response;
    bool keep_alive;
  };

  // libuv's callbacks, each handing its event to the object that owns the
  // handle.
  static void on_wake(uv_async_t* async);
  static void on_listener_readable(uv_poll_t* poll, int status, int events);
  static void on_listener_closed(uv_handle_t* handle);
  static void on_accept_rested(uv_timer_t* timer);
  static void on_trim_look(uv_timer_t* timer);
  static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_silence(uv_timer_t* timer);
  static void on_written(uv_write_t* req, int status);
  static void on_connection_handle_closed(uv_handle_t* handle);

  void run();
  void wake();
  void accept_from(Listener* listener);
  void take(UniqueFd fd);
  void rest_accepting(const std::string& why);
  void resume_accepting();
  void admit(Connection* c);
  bool shed_oldest(bool strangers_only);
  void read(Connection* c, ssize_t nread, const uv_buf_t* buf);
  void silent(Connection* c);
  void input(Connection* c, const char* data, size_t n);
  void end_of_input(Connection* c);
  void after_input(Connection* c);
  void arm_silence(Connection* c);
  void dispatch(Connection* c);
  void respond(Answer answer);
  void send(Connection* c, std::string head, std::shared_ptr<const std::string> body = nullptr);
  void written(Connection* c, bool ok);
  void set_mode(Connection* c, ConnectionMode mode);
  void handle_closed(Connection* c);
  void look_for_burst_end();
  void maybe_end();

  HttpEngine& engine_;
  uv_loop_t loop_;
  uv_async_t wake_;
  uv_timer_t accept_timer_;  // the end of a rest from accepting
  uv_timer_t trim_timer_;    // the next look for the end of a burst

  std::mutex mu_;  // guards alive_, commands_, answers_
  bool alive_ = true;
  std::vector<std::function<void()>> commands_;
  std::vector<Answer> answers_;

  // Loop-thread state.
  std::map<uint64_t, Listener*> listeners_;
  std::list<Connection*> conns_;  // oldest first
  EventStreams streams_{*this};
  size_t max_connections_ = 0;  // lowered for a while when descriptors ran out
  size_t max_strangers_ = 0;
  uint64_t lowered_until_ = 0;  // loop time
  size_t strangers_ = 0;
  size_t most_since_trim_ = 0;  // the most connections held since memory was given back
  uint64_t next_serial_ = 1;
  size_t jobs_ = 0;  // pool jobs whose answer has not come back
  bool shutting_down_ = false;
  bool ending_ = false;
  bool accept_resting_ = false;
  LogBudget starved_log_;
  LogBudget cut_short_log_;
  char read_buffer_[64 * 1024];

  std::thread thread_;  // last: started once the rest is there
};
