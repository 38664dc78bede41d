#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/json.h"

inline constexpr const char* kBlockedPathText =
    "[Blocked or missing file path - credential and dotfile directories are protected]";
inline constexpr const char* kUnableToOpenText = "[Unable to open file]";

// One piece of this machine's context: kind "clipboard",
// "latest_screenshot_path" or "file_tail" (path, last `lines` lines, 80 when
// <= 0, at most 400). Texts are redacted; credential paths are refused.
Json bm_local_context_snapshot(const std::optional<std::string>& kind,
                               const std::optional<std::string>& path, int64_t lines);
