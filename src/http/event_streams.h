#pragma once
// The event streams of one event loop: this user's dashboards, each kept
// open after its head, told every change of the data directory.
//
// inotify wakes the loop, and after a short pause (so that one operation's
// several file writes make one look) the change feed looks at the
// documents on the pool and the events go to every stream of the loop.
// The feed is kept only while some stream is open; a new stream's head is
// sent once the feed has taken its first look, so nothing posted after a
// browser saw the stream open is missed. Every 15 seconds a comment keeps
// idle streams open.
//
// Invariants: everything here runs on the loop's thread, but the feed's
// work, which runs on the pool, one job at a time (busy() while it runs:
// the loop does not end under it). The streams of all loops together are
// capped (http/engine.h): beyond the cap a new stream closes the oldest of
// all, never a connection of another kind. A stream whose client stopped
// reading is closed once 1 MiB waits to be sent to it.

#include <uv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blackboard/changes.h"
#include "platform/dir_watch.h"

class EventLoop;
class Connection;

class EventStreams {
 public:
  explicit EventStreams(EventLoop& loop) : loop_(loop) {}
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Makes the timers, once the loop is made.
  void open();
  // Closes the handles, as the loop ends.
  void end();
  // The data directory's watch, opened once (with the loop's first
  // listening socket).
  void watch_directory();

  // A connection whose answer is a stream: its head goes out once the
  // feed has looked, the changes follow.
  void start(Connection* c, uint64_t serial);
  // The stream of this serial, beyond the cap of all loops' streams.
  void close(uint64_t serial);
  // c, one of the streams, was closed by the loop.
  void closed(Connection* c);
  // The feed's work is on the pool.
  bool busy() const { return feed_busy_; }

 private:
  struct Stream {
    Connection* conn;
    uint64_t serial;
    bool head_sent = false;
  };

  static void on_comment_time(uv_timer_t* timer);
  static void on_change_pause(uv_timer_t* timer);
  static void on_directory_readable(uv_poll_t* poll, int status, int events);

  void on_directory_change();
  void run_feed();
  void write_heads();
  void write_head(Connection* c);
  void broadcast(const std::string& text);

  EventLoop& loop_;
  uv_timer_t comment_timer_;
  uv_timer_t change_timer_;
  uv_poll_t dir_poll_;
  std::optional<DirWatch> dir_watch_;
  bool dir_watch_tried_ = false;
  std::vector<Stream> streams_;
  bool capped_logged_ = false;

  // The change feed: used by one pool job at a time (feed_busy_).
  std::unique_ptr<ChangeFeed> feed_;
  bool feed_ready_ = false;
  bool feed_busy_ = false;
  bool look_wanted_ = false;
};
