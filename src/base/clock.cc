#include "base/clock.h"

#include <atomic>
#include <ctime>

namespace {

// The stopped time of a test, or kRunning for the real clock.
constexpr int64_t kRunning = INT64_MIN;
std::atomic<int64_t> g_stopped_at{kRunning};

}  // namespace

int64_t bm_unix_now() {
  int64_t stopped = g_stopped_at.load(std::memory_order_relaxed);
  return stopped != kRunning ? stopped : static_cast<int64_t>(std::time(nullptr));
}

std::string bm_iso8601_now() {
  return bm_iso8601(bm_unix_now());
}

std::string bm_iso8601(int64_t unix_seconds) {
  std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void bm_set_clock_for_tests(std::optional<int64_t> unix_seconds) {
  g_stopped_at.store(unix_seconds.value_or(kRunning), std::memory_order_relaxed);
}
