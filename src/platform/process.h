#pragma once
// Running a helper program and collecting what it prints.
//
// The child is started with posix_spawn and an argument vector (never a
// shell), in a process group of its own, with standard input and standard
// error on /dev/null and standard output on a pipe that is read to its end.
// When the time limit passes first, the whole group gets SIGTERM, then
// SIGKILL if it lingers; the child is always reaped before the call returns,
// so no zombie and no orphaned group is left behind.

#include <chrono>
#include <string>
#include <vector>

struct ProcessOutcome {
  bool started = false;    // posix_spawn succeeded
  bool timed_out = false;  // the limit passed before output closed and the child exited
  bool exited = false;     // ended by exit(), not a signal
  int exit_status = -1;    // valid when exited
  std::string output;      // everything read from standard output
};

ProcessOutcome bm_run_process(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit);

// True when path names a regular file the current user may execute.
bool bm_is_executable_file(const std::string& path);
