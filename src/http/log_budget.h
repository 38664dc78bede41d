#pragma once
// At most one log line per interval for one kind of event, so that a flood
// of clients cannot flood the log; the lines left out are counted in the
// next one. Used by one thread (an event loop).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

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
