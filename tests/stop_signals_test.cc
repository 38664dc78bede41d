// SIGTERM and SIGINT end the headless server, the tray application and the
// self-test in every state they can be in: idle, with event streams open,
// out of descriptors under a flood of strangers, with an answer waiting on
// the state lock another process holds, and with a mirrored post waiting
// on a peer that takes the connection and never answers. Each program must
// exit with status 0; how long it took is printed (the design's goal is
// two seconds), never asserted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "desktop_support.h"
#include "http_support.h"
#include "test_support.h"

namespace stop_signals_test {
namespace {

using desktop_support::DesktopSession;
using desktop_support::first_missing_program;
using http_support::Connection;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;
using namespace std::chrono_literals;

[[maybe_unused]] const bool kPrivateNetwork =
    (testing_support::register_private_network_environment(), true);

constexpr uint16_t kPort = http_support::kServerPort;

// Whatever keeps a program in its state until it has ended.
struct Held {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<int> sockets;
  UniqueFd lock;
  std::unique_ptr<testing_support::ListeningSocket> silent_peer;
  ~Held() {
    for (int fd : sockets) ::close(fd);
  }
};

// The program to stop: its process, log and data directory.
struct Program {
  std::unique_ptr<testing_support::Child> process;
  std::string log_path;
  std::string data_dir;
  pid_t pid() const { return process->pid(); }
};

struct State {
  const char* name;
  // Before the start: a configuration of its own (empty: the program
  // makes one).
  std::string config;
  // Puts the running program in the state; false when it could not.
  std::function<bool(Program&, Held&)> enter;
};

std::string local_post() {
  return http_support::request_text("POST", "/api/local-post", {"Host: 127.0.0.1"},
                                    std::string(R"({"title":"while stopping"})"));
}

std::vector<State> states() {
  return {
      {"idle", "", [](Program&, Held&) { return true; }},
      {"event streams open", "",
       [](Program&, Held& held) {
         for (int i = 0; i < 3; ++i) {
           auto conn = std::make_unique<Connection>("127.0.0.1");
           conn->send(http_support::request_text("GET", "/api/events", {"Host: 127.0.0.1"}));
           std::string got;
           char buf[4096];
           while (got.find("retry:") == std::string::npos) {
             pollfd p{conn->fd(), POLLIN, 0};
             if (poll(&p, 1, 60000) <= 0) return false;
             ssize_t n = recv(conn->fd(), buf, sizeof buf, 0);
             if (n <= 0) return false;
             got.append(buf, static_cast<size_t>(n));
           }
           held.connections.push_back(std::move(conn));
         }
         return true;
       }},
      {"out of descriptors", "",
       [](Program& program, Held& held) {
         // The limit lowered under the running program to a little more
         // than it holds, then strangers beyond it.
         long open = testing_support::process_descriptors(program.pid());
         std::string limit = std::to_string(open + 8);
         int status = -1;
         testing_support::capture({"/usr/bin/prlimit", "--pid", std::to_string(program.pid()),
                                   "--nofile=" + limit + ":" + limit},
                                  {}, &status);
         if (status != 0) return false;
         for (int i = 0; i < 200; ++i) {
           int fd = http_support::connect_nonblocking("127.0.0.2", kPort);
           if (fd >= 0) held.sockets.push_back(fd);
         }
         return eventually(
             [&] {
               return read_file(program.log_path).find("cannot accept connections") !=
                      std::string::npos;
             },
             60s);
       }},
      {"an answer waiting on the state lock", "",
       [](Program& program, Held& held) {
         held.lock = UniqueFd(::open((program.data_dir + "/state.lock").c_str(),
                                     O_RDWR | O_CREAT | O_CLOEXEC, 0600));
         if (held.lock.get() < 0 || flock(held.lock.get(), LOCK_EX) != 0) return false;
         auto conn = std::make_unique<Connection>("127.0.0.1");
         conn->send(local_post());
         held.connections.push_back(std::move(conn));
         return true;
       }},
      {"a mirrored post waiting on a silent peer", "peer",
       [](Program& program, Held& held) {
         (void)program;
         auto conn = std::make_unique<Connection>("127.0.0.1");
         conn->send(local_post());
         held.connections.push_back(std::move(conn));
         // The peer's socket has its connection waiting: the post is stored
         // and its mirror waits for an answer that never comes.
         pollfd p{held.silent_peer->fd(), POLLIN, 0};
         return poll(&p, 1, 60000) == 1;
       }},
  };
}

class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::in_private_network()) {
      GTEST_SKIP() << "needs a network namespace of its own for port 19460: "
                   << testing_support::private_network_failure();
    }
  }

  // Starts the program for one state, puts it there, sends the signal and
  // expects its exit; says how long it took.
  // `left_out` names a state the role is not put in.
  void stop_in_every_state(const std::string& role,
                           const std::function<std::unique_ptr<testing_support::Child>(
                               const ScratchHome&, const std::string& log)>& start,
                           const std::string& left_out = "") {
    for (const State& state : states()) {
      if (state.name == left_out) continue;
      for (int sig : {SIGTERM, SIGINT}) {
        std::string name = role + ", " + state.name + ", signal " + std::to_string(sig);
        SCOPED_TRACE(name);
        ScratchHome home;
        Held held;
        if (!state.config.empty()) {
          held.silent_peer = std::make_unique<testing_support::ListeningSocket>();
          mkdir(home.data_dir().c_str(), 0700);
          write_file(home.data_dir() + "/config.json",
                     R"({"pairingToken": "0123456789ABCDEF01234567", "nextSeq": 1000,)"
                     R"( "peerHost": ")" +
                         held.silent_peer->host() + R"(", "peerToken": "PEERTOKEN-0123456789AB"})",
                     0600);
        }
        Program program;
        program.log_path = home.home() + "/program.log";
        program.data_dir = home.data_dir();
        program.process = start(home, program.log_path);
        bool listening = false;
        eventually(
            [&] {
              listening = testing_support::port_listener_is(program.pid(), kPort).value_or(false);
              return listening || !program.process->running();
            },
            180s);
        ASSERT_TRUE(listening) << (program.process->running() ? "not listening" : "ended")
                               << "; its log:\n"
                               << read_file(program.log_path);
        ASSERT_TRUE(state.enter(program, held)) << read_file(program.log_path);
        auto sent = std::chrono::steady_clock::now();
        kill(program.pid(), sig);
        int status = program.process->wait(60s);
        double took = testing_support::seconds_since(sent);
        EXPECT_EQ(status, 0) << (program.process->running() ? "still running" : "ended") << "\n"
                             << read_file(program.log_path);
        std::printf("  %s: ended %.2f s after the signal\n", name.c_str(), took);
      }
    }
  }
};

TEST_F(StopSignals, TheHeadlessServerEndsInEveryState) {
  stop_in_every_state("headless", [](const ScratchHome&, const std::string& log) {
    testing_support::ChildOptions options;
    options.stderr_path = log;
    return std::make_unique<testing_support::Child>(
        std::vector<std::string>{testing_support::exe_path()}, options);
  });
}

TEST_F(StopSignals, TheTrayEndsInEveryState) {
  std::string missing = first_missing_program({"Xvfb", "dbus-daemon", "xdotool"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
  testing_support::TempDir session_dir;
  DesktopSession session(session_dir.path(), false);
  ASSERT_TRUE(session.ok()) << session.failure();
  // A client of the test's own stays connected all along, so that the X
  // server never resets between one application and the next: a reset
  // while another test's X server removes the socket file that all of
  // them share (/tmp/.X11-unix) can leave the next client waiting forever.
  desktop_support::Process keeper({desktop_support::find_program("xdotool"), "sleep", "86400"},
                                  session.env(), session_dir.file("keeper.log"));
  ASSERT_TRUE(eventually(
      [&] { return testing_support::process_descriptors(keeper.pid(), "socket:") > 0; }, 60s));
  // Not out of descriptors: with the limit lowered under it, GLib's own
  // next wake-up pipe (any new main context) cannot be made, and GLib ends
  // the process there (seen under both sanitizers). The tray's port is the
  // same engine as the headless server's, which is put in that state.
  stop_in_every_state(
      "tray",
      [&](const ScratchHome& home, const std::string& log) {
        std::string runtime = home.home() + "/run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::vector<std::string> env = session.env();
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.push_back("NO_AT_BRIDGE=1");
        // No avahi-daemon: DNS-SD stays silent instead of reaching the network.
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home.home() + "/no-system-bus");
        return std::make_unique<desktop_support::Process>(
            std::vector<std::string>{testing_support::exe_path()}, env, log);
      },
      "out of descriptors");
}

// The self-test has no port to flood and no peer to wait on; while it
// waits for the state lock that another process holds, either signal ends
// it at once (it handles neither, so the system's default ends it).
TEST_F(StopSignals, TheSelfTestEndsWhileItWaitsForTheStateLock) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ScratchHome home;
    mkdir(home.data_dir().c_str(), 0700);
    UniqueFd lock(
        ::open((home.data_dir() + "/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
    testing_support::Child selftest({testing_support::exe_path(), "--test-http-loopback"});
    // /proc/locks lists a waiter for a lock as "-> FLOCK ... <pid> ...".
    std::string waiting = " " + std::to_string(selftest.pid()) + " ";
    ASSERT_TRUE(eventually(
        [&] {
          std::string locks = read_file("/proc/locks");
          for (size_t at = locks.find("->"); at != std::string::npos;
               at = locks.find("->", at + 1)) {
            if (locks.substr(at, locks.find('\n', at) - at).find(waiting) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        60s));
    auto sent = std::chrono::steady_clock::now();
    kill(selftest.pid(), sig);
    EXPECT_TRUE(eventually([&] { return !selftest.running(); }, 60s));
    std::printf("  self-test, waiting for the state lock, signal %d: ended %.2f s after it\n", sig,
                testing_support::seconds_since(sent));
  }
}

}  // namespace
}  // namespace stop_signals_test
