#pragma once
// The MCP client of the benchmarks: a server as a child process on pipes,
// as an agent host runs it, one JSON line per message.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_table.h"

extern char** environ;

namespace bench_mcp {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline std::string message(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":)" + params + "}\n";
}

inline const std::string kInitialize = message(
    1, "initialize",
    R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
inline const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                        "\n";

inline std::string call(int id, const std::string& tool, const std::string& args) {
  return message(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
}

// A field of /proc/<pid>/status in KiB ("VmHWM:" the peak resident size,
// "VmRSS:" the current one), or -1.
inline long proc_status_kib(pid_t pid, const char* field = "VmHWM:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == field) {
      in >> value;
      break;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return value;
}

// A child process on pipes, as an agent host runs a server: standard
// input and output are pipes, standard error goes to /dev/null (a server
// may greet there). The same client drives every program measured.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() {
    close_stdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) close(out_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return;  // the floor exits without reading
      done += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // One line of output, or nullopt after 20 seconds or at its end.
  std::optional<std::string> read_line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      char chunk[65536];
      ssize_t n = poll(&p, 1, 20000) > 0 ? read(out_, chunk, sizeof chunk) : 0;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Blocks until the process has ended.
  void wait() {
    if (pid_ <= 0) return;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Median round trip of `request(id)` on a running server.
template <typename F>
double median_round_trip(Proc& server, int runs, int& id, F request) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto begin = Clock::now();
    server.write(request(id++));
    if (!server.read_line()) return -1;
    ms.push_back(ms_since(begin));
  }
  return bench_median(ms);
}

struct Server {
  std::unique_ptr<Proc> child;
  int id = 10;
  explicit Server(const std::vector<std::string>& argv) : child(std::make_unique<Proc>(argv)) {
    child->write(kInitialize);
    child->read_line();
    child->write(kInitialized);
  }
  ~Server() {
    child->close_stdin();
    child->wait();
  }
};

}  // namespace bench_mcp
