#pragma once
// The real executable serving headless for a benchmark: a scratch home,
// a free loopback port, its Pairing Token.

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/json.h"
#include "test_support.h"

namespace bench_server {

// The scratch environment of a home: its data directory, no display.
inline std::vector<std::string> env_for(const std::string& home) {
  return {"HOME=" + home,
          "BRINDLEMAR_DATA_DIR=" + home + "/data",
          "XDG_CONFIG_HOME=" + home + "/.config",
          "XDG_DATA_HOME=" + home + "/.local/share",
          "DISPLAY=",
          "WAYLAND_DISPLAY="};
}

struct HeadlessServer {
  testing_support::TempDir home;
  uint16_t port = 0;
  std::unique_ptr<testing_support::Child> child;
  std::string token;
};

// Starts it on a free loopback port (a few ports are tried), with the
// extra environment ("NAME=value"); false when none serves. Its standard
// error goes to server.log in its home.
inline bool start(HeadlessServer& server, const std::vector<std::string>& extra_env = {}) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 5; ++attempt) {
    server.port = testing_support::candidate_port();
    testing_support::ChildOptions options;
    options.extra_env = env_for(server.home.path());
    options.extra_env.push_back("BRINDLEMAR_HTTP_PORT=" + std::to_string(server.port));
    options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
    options.stdin_pipe = false;
    options.stdout_path = server.home.file("server.log");
    options.stderr_path = "&1";
    options.stop_signal = SIGTERM;
    server.child = std::make_unique<testing_support::Child>(
        std::vector<std::string>{testing_support::exe_path()}, options);
    pid_t pid = server.child->pid();
    if (testing_support::eventually(
            [&] { return testing_support::port_listener_is(pid, server.port) == true; }, 20s)) {
      std::optional<Json> config = bm_parse_json_container(
          testing_support::read_file(server.home.path() + "/data/config.json"));
      if (config) server.token = bm_json_string(*config, "pairingToken").value_or("");
      return !server.token.empty();
    }
    server.child.reset();
  }
  return false;
}

}  // namespace bench_server
