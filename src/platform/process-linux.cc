#include "platform/process.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Owns the spawn attributes and file actions for one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for the child, up to the deadline when one is given. Returns true
// once reaped (status filled in).
bool reap(pid_t pid, int* status, const Clock::time_point* deadline) {
  for (;;) {
    pid_t r = waitpid(pid, status, deadline == nullptr ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already gone (ECHILD)
    if (deadline != nullptr) {
      if (Clock::now() >= *deadline) return false;
      usleep(10 * 1000);
    }
  }
}

// Ends the child's whole process group: a polite SIGTERM, then SIGKILL
// after a grace period; reaps the child in either case.
void end_group(pid_t pid, int* status) {
  kill(-pid, SIGTERM);
  Clock::time_point grace = Clock::now() + std::chrono::seconds(2);
  if (!reap(pid, status, &grace)) {
    kill(-pid, SIGKILL);
    reap(pid, status, nullptr);
  } else {
    // The leader is gone; stragglers in its group get no grace period.
    kill(-pid, SIGKILL);
  }
}

}  // namespace

bool bm_is_executable_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

ProcessOutcome bm_run_process(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
  ProcessOutcome outcome;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Own process group, so a timeout can end the tool and everything it
  // started; default signal dispositions, so an ignored SIGPIPE in this
  // process does not leak into the tool.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ) != 0) {
    return outcome;
  }
  outcome.started = true;
  write_end.reset();

  Clock::time_point deadline = Clock::now() + limit;
  char buf[65536];
  bool eof = false;
  while (!eof) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      outcome.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof = true;
    }
  }

  int status = 0;
  if (!eof || !reap(pid, &status, &deadline)) {
    outcome.timed_out = true;
    end_group(pid, &status);
    return outcome;
  }
  // The tool is done; whatever it left running in its group (a background
  // job that let go of the output) goes too, as after a time-out.
  kill(-pid, SIGKILL);
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_status = WEXITSTATUS(status);
  }
  return outcome;
}
