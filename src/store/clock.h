#pragma once

#include <cstdint>
#include <string>

// Whole seconds since the Unix epoch.
int64_t bm_unix_now();

// The current time as YYYY-MM-DDTHH:MM:SSZ (UTC, whole seconds).
std::string bm_iso8601_now();
