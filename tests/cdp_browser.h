#pragma once
// Headless Chromium driven over its DevTools pipe (--remote-debugging-pipe:
// JSON messages, each ended by a NUL byte, read on descriptor 3 and
// written on descriptor 4), so tests can use a real browser without any
// network port of its own.

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "store/json.h"

namespace cdp {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class Browser {
 public:
  // Starts Chromium headless with a fresh profile in profile_dir; extra
  // command-line switches are appended. Throws std::runtime_error when it
  // cannot be started.
  Browser(const std::string& profile_dir, const std::vector<std::string>& extra_switches = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends a command and waits for its answer: the "result" member, or
  // nullopt on an error answer or time-out. Events seen meanwhile are kept.
  std::optional<Json> call(const std::string& method, const Json& params = Json::object(),
                           const std::string& session = "",
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Waits for an event of this method (and session); earlier events of it
  // that were kept count too.
  std::optional<Json> wait_event(const std::string& method, const std::string& session,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void forget_events() { events_.clear(); }

 private:
  std::optional<Json> read_message(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string pending_;
  std::deque<Json> events_;
};

// A page in its own tab, attached with a flat session.
class Page {
 public:
  explicit Page(Browser& browser);
  // Navigates and waits for the load event; false on time-out.
  bool navigate(const std::string& url);
  // Evaluates a JavaScript expression (promises awaited); its value.
  Json eval(const std::string& expression);
  // Types text into the focused element.
  void type(const std::string& text);
  // A left click at the centre of the first element matching selector.
  bool click(const std::string& selector);
  // Waits for the next load event (after a reload).
  bool wait_for_load();
  void forget_events() { browser_.forget_events(); }

 private:
  Browser& browser_;
  std::string session_;
};

}  // namespace cdp
