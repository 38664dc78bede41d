#pragma once
// What a command run by a person needs from its process: whether standard
// output is a terminal, the whole of standard input, the working directory.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

// True when standard output is a terminal (not a pipe or a file).
bool bm_platform_stdout_is_terminal();

// Everything on standard input until its end, or the read error.
Result<std::string> bm_platform_read_stdin();

// Standard input read within bounds of size and time.
struct BoundedInput {
  enum class End {
    whole,      // standard input ended
    too_large,  // more than the limit arrived; the rest is left unread
    silent,     // nothing arrived for the quiet bound
    too_slow,   // it did not end within the total bound
  };
  End end = End::whole;
  std::string text;  // everything read (at most limit bytes)
};
// Reads standard input until its end, until more than `limit` bytes
// arrived, until nothing arrived for `quiet`, or until `total` has passed
// since the call; an error (code: errno) when a read fails.
Result<BoundedInput> bm_platform_read_stdin_within(size_t limit, std::chrono::milliseconds quiet,
                                                   std::chrono::milliseconds total);

// The current working directory, or why it cannot be found.
Result<std::string> bm_platform_current_dir();
