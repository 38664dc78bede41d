#pragma once
// Shared fixtures for the test suites, the benchmarks and their tools:
// scratch folders, environment overrides, one child-process wrapper, one
// way to wait for a condition, loopback sockets held for a test, and a
// private network for the tests that listen.

// 1 in a build under AddressSanitizer or ThreadSanitizer, whose processes
// start slower and reserve far more address space (g++ defines
// __SANITIZE_*__; clang answers __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRINDLEMAR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRINDLEMAR_SANITIZED 1
#endif
#endif
#ifndef BRINDLEMAR_SANITIZED
#define BRINDLEMAR_SANITIZED 0
#endif

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The built executable under test.
inline const char* exe_path() {
  return BRINDLEMAR_EXE;
}

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime
// of the object, then restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A scratch user environment: data directory, HOME and the XDG folders all
// inside one TempDir, so nothing touches the real user's files.
class ScratchHome {
 public:
  ScratchHome();
  const std::string& home() const { return dir_.path(); }
  std::string data_dir() const { return dir_.path() + "/data"; }

 private:
  TempDir dir_;
  ScopedEnv home_, data_, xdg_data_, xdg_config_, display_, wayland_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
// The copies of a damaged document kept in home's data directory
// ("<doc>.unreadable-…"): file name -> bytes.
std::map<std::string, std::string> kept_copies(const ScratchHome& home, const std::string& doc);
// The permission bits of path, or -1 when it cannot be stat'ed.
int mode_of(const std::string& path);

// Polls pred every 20 ms until it holds (true) or the timeout passes
// (false). The one way tests wait: for a condition, with a generous
// deadline, never for a fixed time.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Seconds since start, for figures a test prints (never for assertions).
double seconds_since(Clock::time_point start);

// How a Child is started. By default its standard input and output are
// pipes to this process and its standard error is inherited.
struct ChildOptions {
  // "NAME=value" entries added to this process's environment, replacing
  // variables of the same name.
  std::vector<std::string> extra_env;
  bool stdin_pipe = true;   // false: /dev/null
  std::string stdout_path;  // "": a pipe to this process; else a file
  std::string stderr_path;  // "": inherited; "&1": with standard output; else a file
  int stop_signal = 9;      // sent on destruction (SIGTERM, then SIGKILL after 5 s, if not 9)
};

// A child process, reaped on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  Child(const std::vector<std::string>& argv, const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool write(const std::string& data);
  void close_stdin();
  // Reads until a line feed (returned without it) or timeout/EOF (nullopt).
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Reads exactly n bytes, or nullopt on timeout/EOF.
  std::optional<std::string> read_bytes(size_t n, std::chrono::milliseconds timeout);
  // Everything until EOF (or timeout).
  std::string read_all(std::chrono::milliseconds timeout);
  // Waits for exit; returns the exit status, or -1 on timeout/signal.
  int wait(std::chrono::milliseconds timeout);
  // False once the process has ended (it is then reaped).
  bool running();
  // Sends sig and waits for the exit: the exit status, or -1 when it did
  // not end in time (or died from a signal). After the end, the status.
  int stop(int sig, std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = -1;
  int stop_signal_ = 9;
};

// Runs the executable to completion with the given stdin; returns stdout.
std::string run_capture(const std::vector<std::string>& argv, const std::string& input,
                        int* exit_status = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs argv to completion with standard input on /dev/null and the extra
// environment (as in ChildOptions); returns its standard output.
std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    int* status = nullptr, std::chrono::milliseconds timeout = 30s);

// A TCP socket listening on address:port (port 0: one the system picks),
// held until destruction, so no other test can take the port meanwhile
// (address reuse is on: connections in TIME_WAIT do not stop it).
// Throws std::runtime_error when it cannot listen.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int accept_one();  // blocking; the accepted socket (close it), or -1

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port on which nothing listens or will: bound and held, never
// listened on, so connections to it are refused for as long as it lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Moves the calling process into a network namespace of its own with only
// the loopback interface up (as root directly; otherwise inside a user
// namespace that maps this user to itself), so fixed ports cannot collide
// with anything else on the machine, such as the user's own Brindlemar.
// Threads and processes started later share it. Call from the main thread
// before any other thread starts. False when the system permits neither.
bool enter_private_network();
bool in_private_network();
// Why enter_private_network() failed ("" when it did not).
std::string private_network_failure();

// A gtest environment that enters the private network before any test.
void register_private_network_environment();

// Who listens on TCP port (IPv4, this network namespace): nullopt when
// nobody does; true when a socket of pid does; false when only others.
std::optional<bool> port_listener_is(pid_t pid, uint16_t port);

// A field of /proc/<pid>/status in KiB ("VmHWM:", "VmRSS:") or a count
// ("Threads:"); -1 when absent.
long process_status_field(pid_t pid, const std::string& key);
// The descriptors process pid has open whose target starts with `kind`
// ("socket:", "/dev/null"; "" counts all); -1 when they cannot be listed.
long process_descriptors(pid_t pid, const std::string& kind = "");
// The processor time process pid has used so far, user and system, in
// clock ticks (-1 when unknown).
long process_cpu_ticks(pid_t pid);

// The TCP connections (sockets other than listening ones, in any state)
// that process pid holds on its local port.
long process_connections(pid_t pid, uint16_t port);

// A port nothing listens on right now, picked by the system, for handing
// to a program that binds it itself. Another process may take it before
// that program does, so callers check with port_listener_is and try again.
uint16_t candidate_port();

}  // namespace testing_support
