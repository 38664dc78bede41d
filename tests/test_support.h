#pragma once
// Shared fixtures for the test suites: scratch folders, environment
// overrides and a child process driven through pipes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The built executable under test.
inline const char* exe_path() { return BRINDLEMAR_EXE; }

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

// A child process with its standard input and output on pipes (standard
// error is inherited). The environment is this process's own at start.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills and reaps if still running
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

 private:
  bool fill(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  bool reaped_ = false;
};

// Runs the executable to completion with the given stdin; returns stdout.
std::string run_capture(const std::vector<std::string>& argv, const std::string& input,
                        int* exit_status = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testing_support
