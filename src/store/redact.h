#pragma once

#include <string>
#include <string_view>

// Replaces every substring that looks like an API key, access token or
// bearer credential with "[REDACTED_SECRET]". Seven rules, applied one after
// another on the running result (an earlier rule can take a secret before a
// later one sees it). Linear time in the text's length; thread-safe.
std::string bm_redact_secrets(std::string_view text);

inline constexpr const char* kRedactedMarker = "[REDACTED_SECRET]";
