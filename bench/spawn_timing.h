#pragma once
// Timing a program as an agent host runs a hook: spawned with its input on
// standard input and its output discarded, a whole process from spawn to
// exit, several programs in turn round after round.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "bench_table.h"

extern char** environ;

namespace spawn_timing {

using Clock = std::chrono::steady_clock;

struct Run {
  double wall_ms = -1;  // spawn to exit
  double cpu_ms = -1;   // the child's user and system time
};

// One run with standard input from a file and output to /dev/null; a wall
// time of -1 when the program did not exit with `expect`.
inline Run spawn_once(const std::vector<std::string>& argv, const std::string& input_file,
                      int expect) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Clock::time_point start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expect) return run;
  run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  return run;
}

// A program to time: its command line, input and expected exit status.
struct Subject {
  Subject() = default;
  Subject(std::vector<std::string> a, std::string in, int status)
      : argv(std::move(a)), input(std::move(in)), expect(status) {}
  std::vector<std::string> argv;
  std::string input;
  int expect = 0;
  std::vector<double> wall, cpu;
  bool failed = false;
  double wall_median() const { return failed ? -1 : bench_median(wall); }
  double cpu_median() const { return failed ? -1 : bench_median(cpu); }
};

// Runs the subjects in turn, round after round, so that each sees the same
// share of whatever else the machine is doing.
inline void measure(std::vector<Subject*> subjects, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    for (Subject* s : subjects) {
      if (s->failed) continue;
      Run run = spawn_once(s->argv, s->input, s->expect);
      if (run.wall_ms < 0) {
        s->failed = true;
        continue;
      }
      s->wall.push_back(run.wall_ms);
      s->cpu.push_back(run.cpu_ms);
    }
  }
}

// The Node.js program: the first argument when given, else the usual place.
inline std::string find_node(int argc, char** argv) {
  if (argc > 1) return argv[1];
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace spawn_timing
