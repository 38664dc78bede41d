#pragma once
// What a command run by a person needs from its process: whether standard
// output is a terminal, the whole of standard input, the working directory.

#include <optional>
#include <string>

// True when standard output is a terminal (not a pipe or a file).
bool bm_platform_stdout_is_terminal();

// Everything on standard input until its end; nullopt on a read error.
std::optional<std::string> bm_platform_read_stdin();

// The current working directory, or empty when it cannot be found.
std::string bm_platform_current_dir();
