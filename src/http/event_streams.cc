#include "http/event_streams.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/log.h"
#include "http/engine.h"
#include "http/event_loop.h"
#include "http/events.h"
#include "http/response.h"
#include "store/data_dir.h"

namespace {

constexpr uint64_t kKeepAliveCommentMillis = 15000;
// One operation writes a few files; their changes make one look.
constexpr uint64_t kChangePauseMillis = 25;
// A stream whose client stopped reading is closed once this much waits to
// be sent to it.
constexpr size_t kStreamBacklogBytes = 1u << 20;

}  // namespace

void EventStreams::open() {
  uv_timer_init(loop_.uv_loop(), &comment_timer_);
  uv_timer_init(loop_.uv_loop(), &change_timer_);
  comment_timer_.data = this;
  change_timer_.data = this;
  uv_timer_start(&comment_timer_, on_comment_time, kKeepAliveCommentMillis,
                 kKeepAliveCommentMillis);
}

void EventStreams::end() {
  uv_close(reinterpret_cast<uv_handle_t*>(&comment_timer_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&change_timer_), nullptr);
  if (dir_watch_) uv_close(reinterpret_cast<uv_handle_t*>(&dir_poll_), nullptr);
}

void EventStreams::on_comment_time(uv_timer_t* timer) {
  static_cast<EventStreams*>(timer->data)->broadcast(bm_sse_comment());
}

void EventStreams::on_change_pause(uv_timer_t* timer) {
  auto* streams = static_cast<EventStreams*>(timer->data);
  streams->look_wanted_ = true;
  streams->run_feed();
}

void EventStreams::on_directory_readable(uv_poll_t* poll, int, int) {
  static_cast<EventStreams*>(poll->data)->on_directory_change();
}

void EventStreams::start(Connection* c, uint64_t serial) {
  streams_.push_back(Stream{c, serial});
  // Beyond the cap the oldest stream of all loops goes, wherever it is:
  // the browser that opened it long ago reconnects if it is still there.
  std::optional<HttpEngine::StreamEntry> oldest = loop_.engine().stream_opened({serial, &loop_});
  if (oldest) {
    if (!capped_logged_) {
      capped_logged_ = true;
      bm_log(LogLevel::info,
             "HTTP: {} event streams are open, the most there may be: each new "
             "one closes the oldest",
             loop_.engine().limits().streams);
    }
    if (oldest->second == &loop_) {
      close(oldest->first);
    } else {
      EventLoop* owner = oldest->second;
      owner->post([owner, serial = oldest->first] { owner->close_stream(serial); });
    }
  }
  if (loop_.closing(c)) return;
  // Its end is noticed by reading; it has no silence bound.
  loop_.read_until_closed(c);
  watch_directory();
  if (feed_ready_ && !feed_busy_) {
    streams_.back().head_sent = true;
    return write_head(c);
  }
  run_feed();  // the head is sent once the feed has looked
}

void EventStreams::close(uint64_t serial) {
  for (const Stream& stream : streams_) {
    if (stream.serial == serial) return loop_.close(stream.conn);
  }
}

void EventStreams::closed(Connection* c) {
  auto found = std::find_if(streams_.begin(), streams_.end(),
                            [c](const Stream& stream) { return stream.conn == c; });
  if (found == streams_.end()) return;
  loop_.engine().stream_closed({found->serial, &loop_});
  streams_.erase(found);
  if (streams_.empty()) run_feed();  // the feed is let go
}

void EventStreams::write_heads() {
  std::vector<Connection*> waiting;
  for (Stream& stream : streams_) {
    if (!stream.head_sent) {
      stream.head_sent = true;
      waiting.push_back(stream.conn);
    }
  }
  for (Connection* c : waiting) write_head(c);
}

void EventStreams::write_head(Connection* c) {
  if (loop_.closing(c)) return;
  HttpResponse response = bm_http_event_stream();
  std::string head = bm_http_response_head(response, false);
  loop_.say(c, std::move(head), response.body, false);
}

// Opened with the first listening socket (or stream), once.
void EventStreams::watch_directory() {
  if (dir_watch_tried_) return;
  dir_watch_tried_ = true;
  Result<DirWatch> watch = DirWatch::open(bm_data_dir());
  if (!watch) {
    bm_log(LogLevel::warn, "HTTP: cannot watch the data directory: {}", watch.message());
    return;
  }
  dir_watch_.emplace(std::move(*watch));
  uv_poll_init(loop_.uv_loop(), &dir_poll_, dir_watch_->fd());
  dir_poll_.data = this;
  uv_poll_start(&dir_poll_, UV_READABLE, on_directory_readable);
}

void EventStreams::on_directory_change() {
  // Takes the queued names; only the documents the feed reads call for a
  // look (not the state lock, temporary files and the like).
  Result<std::vector<std::string>> names = dir_watch_->wait(std::chrono::milliseconds(0));
  bool matters = !names;  // a failed read of the queue: look anyway
  if (names) {
    for (const std::string& name : *names) {
      matters = matters || name.empty() || bm_dashboard_feed_reads(name);
    }
  }
  if (!matters || streams_.empty() ||
      uv_is_active(reinterpret_cast<uv_handle_t*>(&change_timer_))) {
    return;
  }
  uv_timer_start(&change_timer_, on_change_pause, kChangePauseMillis, 0);
}

// One feed job at a time: the first look when streams open, a look after
// each change, and letting the feed go when the last stream has closed.
void EventStreams::run_feed() {
  if (feed_busy_ || loop_.ending()) return;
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
    return write_heads();
  }
  feed_busy_ = true;
  auto job = [this, work = std::move(work)] {
    std::string text = work();
    loop_.post([this, text = std::move(text)] {
      feed_busy_ = false;
      // Heads of streams that waited for the first look go out before
      // any event.
      if (feed_ready_) write_heads();
      if (!text.empty()) broadcast(text);
      run_feed();
    });
  };
  if (!loop_.engine().pool().submit(job)) job();
}

void EventStreams::broadcast(const std::string& text) {
  if (streams_.empty()) return;
  auto shared = std::make_shared<const std::string>(text);
  std::vector<Connection*> ready;
  for (const Stream& stream : streams_) {
    if (stream.head_sent) ready.push_back(stream.conn);
  }
  for (Connection* c : ready) {
    if (loop_.closing(c)) continue;
    if (loop_.backlog(c) > kStreamBacklogBytes) {
      loop_.close(c);  // not reading: let go
      continue;
    }
    loop_.say(c, std::string(), shared, false);
  }
}
