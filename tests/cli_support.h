#pragma once
// Running a command to completion with its standard output and standard
// error kept apart, as the command-line tests need both.

#include <string>
#include <vector>

namespace testing_support {

struct CliRun {
  int status = -1;  // exit status; -1 when killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, the given standard input, in cwd (the
// current folder when empty). The environment is this process's own.
CliRun run_cli(const std::vector<std::string>& argv, const std::string& input = "",
               const std::string& cwd = "");

}  // namespace testing_support
