#pragma once
// What a command run by a person needs from its process: whether standard
// output is a terminal, the whole of standard input, the working directory.

#include <cstddef>
#include <optional>
#include <string>

// True when standard output is a terminal (not a pipe or a file).
bool bm_platform_stdout_is_terminal();

// Everything on standard input until its end; nullopt on a read error.
std::optional<std::string> bm_platform_read_stdin();

// Standard input read up to a limit: its whole text, or why not.
struct BoundedInput {
  enum class Status { ok, too_large, failed };
  Status status = Status::ok;
  int error = 0;     // errno of a failed read
  std::string text;  // everything read (at most limit bytes when too large)
};
// Reads standard input until its end, or until more than `limit` bytes
// arrived (too_large: the rest is left unread), or a read error.
BoundedInput bm_platform_read_stdin_at_most(size_t limit);

// The current working directory, or empty when it cannot be found.
std::string bm_platform_current_dir();
