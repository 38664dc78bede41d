#pragma once
// What a command run by a person needs from its process: whether standard
// output is a terminal, the whole of standard input, the working directory.

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

// True when standard output is a terminal (not a pipe or a file).
bool bm_platform_stdout_is_terminal();

// Everything on standard input until its end, or the read error.
Result<std::string> bm_platform_read_stdin();

// Standard input read up to a limit.
struct BoundedInput {
  bool too_large = false;  // more than the limit arrived; the rest is left unread
  std::string text;        // everything read (at most limit bytes when too large)
};
// Reads standard input until its end, or until more than `limit` bytes
// arrived; an error (code: errno) when a read fails.
Result<BoundedInput> bm_platform_read_stdin_at_most(size_t limit);

// The current working directory, or why it cannot be found.
Result<std::string> bm_platform_current_dir();
