#include "platform/process.h"

#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"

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

// "NAME=1" for this run: a variable name of its own, so a run started by a
// descendant of another run keeps the outer run's marker as well.
std::string run_marker() {
  static std::atomic<unsigned long> counter{0};
  return "BRINDLEMAR_RUN_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "=1";
}

// True when the process's environment holds the marker as one whole entry.
bool carries_marker(const char* pid, const std::string& marker) {
  UniqueFd fd(open((std::string("/proc/") + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;  // gone, another user's, or no access
  std::string env;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      env.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  size_t at = 0;
  while ((at = env.find(marker, at)) != std::string::npos) {
    bool starts = at == 0 || env[at - 1] == '\0';
    bool ends = at + marker.size() == env.size() || env[at + marker.size()] == '\0';
    if (starts && ends) return true;
    at += marker.size();
  }
  return false;
}

// Live processes (zombies have no environment left) that carry the marker.
std::vector<pid_t> marked_processes(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    if (carries_marker(name, marker)) found.push_back(static_cast<pid_t>(std::atol(name)));
  }
  closedir(dir);
  return found;
}

// Kills every process that still carries the run's marker, wherever it now
// lives, and reaps those that came to this process as subreaper. Repeats
// until none is left: a killed process's own children are orphaned only
// once it is gone.
void end_marked(const std::string& marker) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> killed;
  for (;;) {
    std::vector<pid_t> found = marked_processes(marker);
    for (pid_t pid : found) {
      kill(pid, SIGKILL);
      if (std::find(killed.begin(), killed.end(), pid) == killed.end()) killed.push_back(pid);
    }
    // Reap what is ours; ECHILD means another parent (or init) reaps it.
    killed.erase(std::remove_if(killed.begin(), killed.end(),
                                [](pid_t pid) {
                                  pid_t r = waitpid(pid, nullptr, WNOHANG);
                                  return r == pid || (r < 0 && errno == ECHILD);
                                }),
                 killed.end());
    if ((found.empty() && killed.empty()) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!killed.empty()) {
    bm_log(LogLevel::warn, "{} descendant process(es) of a helper could not be reaped",
           killed.size());
  }
}

// Helpers this process is running, each registered from its spawn until
// bm_run_process returns; every other child of an adopting process is an
// orphan of one of them.
std::mutex g_helpers_mutex;
std::set<pid_t> g_helpers;
std::atomic<bool> g_adopting{false};

struct HelperRegistration {
  pid_t pid = -1;
  ~HelperRegistration() {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lock(g_helpers_mutex);
    g_helpers.erase(pid);
  }
};

bool is_helper(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_helpers_mutex);
  return g_helpers.count(pid) != 0;
}

// This process's children, zombies included, from /proc/PID/stat.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    UniqueFd fd(open((std::string("/proc/") + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');  // the name may hold spaces and brackets
    char state = 0;
    long ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self) found.push_back(static_cast<pid_t>(std::atol(name)));
  }
  closedir(dir);
  return found;
}

// In an adopting process, after each helper: kills and reaps every child
// that is not a running helper, that is every orphan a helper left behind,
// whether or not it kept the run's marker; waits for those still dying.
void end_adopted() {
  if (!g_adopting) return;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<pid_t> left;
    for (pid_t pid : own_children()) {
      if (is_helper(pid)) continue;
      kill(pid, SIGKILL);
      if (waitpid(pid, nullptr, WNOHANG) != pid) left.push_back(pid);
    }
    if (left.empty()) return;
    if (Clock::now() >= deadline) {
      bm_log(LogLevel::warn, "{} orphaned helper process(es) could not be reaped", left.size());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string base_name(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

void bm_platform_adopt_orphans() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
    g_adopting = true;
  } else {
    bm_log(LogLevel::warn, "cannot adopt orphaned helper processes: errno {}", errno);
  }
}

bool bm_is_executable_file(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

ProcessOutcome bm_run_process(const std::string& program, const std::vector<std::string>& args,
                              const ProcessLimits& limits) {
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

  std::string marker;
  std::vector<char*> envp;
  if (limits.end_descendants) {
    marker = run_marker();
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  HelperRegistration registration;
  {
    // Registered before any sweep of another thread can see the new child.
    std::lock_guard<std::mutex> lock(g_helpers_mutex);
    if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                    limits.end_descendants ? envp.data() : environ) != 0) {
      return outcome;
    }
    g_helpers.insert(pid);
    registration.pid = pid;
  }
  outcome.started = true;
  write_end.reset();

  Clock::time_point deadline = Clock::now() + limits.time;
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
      size_t room = limits.max_output - outcome.output.size();
      if (static_cast<size_t>(n) > room) {
        outcome.output.append(buf, room);
        outcome.overflowed = true;
        break;
      }
      outcome.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof = true;
    }
  }

  int status = 0;
  if (outcome.overflowed || !eof || !reap(pid, &status, &deadline)) {
    outcome.timed_out = !outcome.overflowed;
    end_group(pid, &status);
    if (outcome.overflowed) {
      bm_log(LogLevel::warn, "helper {} ended: its output passed {} bytes", base_name(program),
             limits.max_output);
    } else {
      bm_log(LogLevel::warn, "helper {} ended: no result within {} ms", base_name(program),
             limits.time.count());
    }
    if (limits.end_descendants) end_marked(marker);
    end_adopted();
    return outcome;
  }
  // The tool is done; whatever it left running in its group (a background
  // job that let go of the output) goes too, as after a time-out.
  kill(-pid, SIGKILL);
  if (limits.end_descendants) end_marked(marker);
  end_adopted();
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exit_status = WEXITSTATUS(status);
  }
  return outcome;
}

void bm_platform_ignore_sigpipe() {
  signal(SIGPIPE, SIG_IGN);
}

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void bm_platform_block_stop_signals() {
  sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int bm_platform_wait_stop_signal() {
  sigset_t set = stop_signal_set();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  return number;
}

void bm_platform_exit_now(int status) {
  std::fflush(stdout);
  _exit(status);
}

ExitDeadline::ExitDeadline(std::chrono::milliseconds limit, int status) {
  try {
    thread_ = std::thread([this, limit, status] {
      std::unique_lock lock(mu_);
      if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
      bm_log(LogLevel::warn, "still ending after {} ms: the process ends now", limit.count());
      bm_platform_exit_now(status);
    });
  } catch (const std::system_error& e) {
    bm_log(LogLevel::warn, "the end of the process is not bounded: {}", e.what());
  }
}

ExitDeadline::~ExitDeadline() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

// The write end of the watch's pipe, for the signal handler.
std::atomic<int> g_stop_signal_pipe{-1};

void note_stop_signal(int number) {
  int saved = errno;
  int fd = g_stop_signal_pipe.load();
  unsigned char byte = static_cast<unsigned char>(number);
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignalWatch::StopSignalWatch(std::function<void(int signal)> on_signal)
    : on_signal_(std::move(on_signal)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    bm_log(LogLevel::warn, "stop signals cannot be watched: {}", std::strerror(errno));
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  try {
    thread_ = std::thread([this] {
      unsigned char byte = 0;
      for (;;) {
        ssize_t n = read(pipe_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == 0) return;  // the watch ends
        on_signal_(byte);
      }
    });
  } catch (const std::system_error& e) {
    bm_log(LogLevel::warn, "stop signals cannot be watched: {}", e.what());
    return;
  }
  g_stop_signal_pipe = pipe_[1];
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

StopSignalWatch::~StopSignalWatch() {
  if (thread_.joinable()) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    g_stop_signal_pipe = -1;
    unsigned char end = 0;
    (void)!write(pipe_[1], &end, 1);
    thread_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) close(fd);
  }
}
