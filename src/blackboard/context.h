#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/json.h"

inline constexpr const char* kBlockedPathText =
    "[Blocked or missing file path - credential and dotfile directories are protected]";
inline constexpr const char* kUnableToOpenText = "[Unable to open file]";

// One piece of this machine's context: kind "clipboard",
// "latest_screenshot_path" or "file_tail" (path, last `lines` lines, 80 when
// <= 0, at most 400). Texts are redacted; credential paths are refused.
// Fails on any other kind.
Result<Json> bm_local_context_snapshot(const std::optional<std::string>& kind,
                                       const std::optional<std::string>& path, int64_t lines);

// The same piece of the paired peer's context, asked of the peer over its
// HTTP API: the peer's answer, or why there is none (no peer is paired, its
// pin is unusable, or it cannot be reached). Fails when the configuration
// cannot be read.
struct PeerContext {
  std::optional<Json> answer;
  std::string unavailable;  // when there is no answer
};
Result<PeerContext> bm_peer_context_snapshot(const std::string& kind,
                                             const std::optional<std::string>& path, int64_t lines);
