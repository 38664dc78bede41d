#pragma once
// Running a helper program and collecting what it prints.
//
// The child is started with posix_spawn and an argument vector (never a
// shell), in a process group of its own, with standard input and standard
// error on /dev/null and standard output on a pipe that is read to its end.
// When the time limit passes first, the whole group gets SIGTERM, then
// SIGKILL if it lingers; the child is always reaped before the call returns,
// so no zombie and no orphaned group is left behind. Output past a bound
// ends the child the same way. A child ended for time or size is logged
// (program name only, never its arguments or output).
//
// Descendants that left the group (setsid, setpgid) escape a group signal.
// With end_descendants, the child's environment carries a marker of this
// run that its descendants inherit; when the child is done, every process
// still carrying the marker is killed, wherever it lives. In a process that
// adopts orphans (bm_platform_adopt_orphans), every orphan a helper left
// behind has come to it and is killed and reaped after each helper,
// marker or not.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProcessLimits {
  std::chrono::milliseconds time{0};
  size_t max_output = std::numeric_limits<size_t>::max();
  bool end_descendants = false;
};

struct ProcessOutcome {
  bool started = false;     // posix_spawn succeeded
  bool timed_out = false;   // the limit passed before output closed and the child exited
  bool overflowed = false;  // the output passed max_output; the child was ended
  bool exited = false;      // ended by exit(), not a signal
  int exit_status = -1;     // valid when exited
  std::string output;       // what was read from standard output, at most max_output bytes
};

ProcessOutcome bm_run_process(const std::string& program, const std::vector<std::string>& args,
                              const ProcessLimits& limits);

inline ProcessOutcome bm_run_process(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  return bm_run_process(program, args, ProcessLimits{limit});
}

// Makes this process a child subreaper: descendants of its helpers that
// are orphaned come to it instead of to init, and bm_run_process with
// end_descendants kills and reaps them. Only for a process whose children
// are all started through bm_run_process (the MCP server): any other child
// would count as an orphan.
void bm_platform_adopt_orphans();

// True when path names a regular file the current user may execute.
bool bm_is_executable_file(const std::string& path);

// A write to a pipe or socket whose reader is gone fails with EPIPE
// instead of ending the process.
void bm_platform_ignore_sigpipe();

// Blocks SIGINT and SIGTERM in the calling thread and the threads it
// starts afterwards, so that bm_platform_wait_stop_signal takes them.
void bm_platform_block_stop_signals();

// Waits until SIGINT or SIGTERM arrives (blocked beforehand); returns it.
int bm_platform_wait_stop_signal();

// Ends the process at once with `status`: standard output is flushed, and
// nothing else runs (no destructor, no exit handler, no join of a thread
// that may never come back).
[[noreturn]] void bm_platform_exit_now(int status);

// A bound on the end of a program: unless it is destroyed within `limit`,
// a thread of its own logs that the end took too long and ends the process
// with `status` (bm_platform_exit_now). Destroyed in time, it is joined and
// nothing happens.
class ExitDeadline {
 public:
  ExitDeadline(std::chrono::milliseconds limit, int status);
  ~ExitDeadline();
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// SIGINT and SIGTERM handed to a callback on a thread of the watch's own,
// for a program whose main thread may be held up (the tray's main loop
// waiting on the state lock): the callback runs whatever that thread does.
// While the watch lives the signals no longer end the process by
// themselves; programs started meanwhile get the default dispositions back
// (exec resets every caught signal). One watch per process at a time.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void(int signal)> on_signal);
  // Gives the signals their default dispositions back and joins.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::function<void(int)> on_signal_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};
