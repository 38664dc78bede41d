#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Whole seconds since the Unix epoch.
int64_t bm_unix_now();

// The current time as YYYY-MM-DDTHH:MM:SSZ (UTC, whole seconds).
std::string bm_iso8601_now();
// The given Unix time in the same form.
std::string bm_iso8601(int64_t unix_seconds);

// For tests: stops the clock at the given Unix time (both functions above
// then report it) until called again; nullopt lets the real clock run
// again. Lease expiry and similar rules are then tested without waiting.
void bm_set_clock_for_tests(std::optional<int64_t> unix_seconds);
