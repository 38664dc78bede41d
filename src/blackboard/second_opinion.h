#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/json.h"

inline constexpr std::chrono::seconds kSecondOpinionLimit{45};
// Output kept from a tool; a tool that prints more is ended and the question
// queued as a card, as for any other failure of the direct path.
inline constexpr size_t kSecondOpinionMaxOutput = 1 << 20;

// Full path of an executable `name` in the first AI-tool folder that holds
// one, or nullopt. PATH is not consulted.
std::optional<std::string> bm_find_cli_binary(const std::string& name);

// Asks claude, codex or gemini once, non-interactively; when the tool is
// missing, fails, prints nothing or exceeds the limit, posts the question as
// a review card addressed to it instead: {ok: true, mode, cli, ...}. Fails
// only when that card cannot be stored.
Result<Json> bm_op_second_opinion(const std::optional<std::string>& cli,
                                  const std::optional<std::string>& question,
                                  const std::optional<std::string>& snippet,
                                  std::chrono::milliseconds limit = kSecondOpinionLimit);
