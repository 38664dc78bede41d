#include "store/clock.h"

#include <ctime>

int64_t bm_unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string bm_iso8601_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
