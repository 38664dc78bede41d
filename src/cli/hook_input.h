#pragma once
// Reading the JSON an agent host hands a hook on standard input. The hosts
// write it at once and close the pipe; a hook must never hang all the same,
// so the wait is bounded: the read gives up when nothing arrives for
// kHookInputQuiet, or when the input has not ended within kHookInputTotal
// (both below the 10 s the hooks are installed with, so that the hook
// fails open itself rather than being killed by its host).

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

inline constexpr std::chrono::seconds kHookInputQuiet{5};
inline constexpr std::chrono::seconds kHookInputTotal{8};

// The whole hook input, or why there is none: larger than `limit` bytes,
// silent for kHookInputQuiet, not ended within kHookInputTotal, or a read
// that failed (code: errno). The message is the reason alone ("the hook
// input is larger than 1 MiB"), for the hook's own fail-open line.
Result<std::string> bm_cli_read_hook_input(size_t limit);
