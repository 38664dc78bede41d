// Second-opinion tools that fail while something they started lives on: a
// background process that let go of the tool's output, so the tool's exit
// is seen at once. After the call (in process, and through the real MCP
// server) no zombie is left and nothing of the tool's process group
// survives. Time-outs are covered in second_opinion_test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "blackboard/second_opinion.h"
#include "mcp_client.h"
#include "test_support.h"

namespace child_process_test {
namespace {

using testing_support::McpServer;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// The tool's last words before it ends: start a long sleeper in the
// background with its output elsewhere, note both pids, then fail in the
// given way.
std::string tool_script(const std::string& ending) {
  return "#!/bin/sh\n"
         "sleep 60 </dev/null >/dev/null 2>&1 &\n"
         "echo $! > \"$HOME/background.pid\"\n"
         "echo $$ > \"$HOME/tool.pid\"\n" +
         ending;
}

pid_t read_pid(const std::string& path) {
  std::string text = read_file(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Processes whose parent is `parent`, and whether any of them is a zombie.
struct Children {
  int count = 0;
  int zombies = 0;
};

Children children_of(pid_t parent) {
  Children c;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != parent) continue;
    ++c.count;
    if (state == 'Z') ++c.zombies;
  }
  return c;
}

// True once no process is left in the group (orphans that came to this
// process as subreaper are reaped here while waiting). The background
// sleeper lives 60 seconds by itself, so the 30 seconds allowed here tell a
// killed group from one left to end on its own.
bool group_gone(pid_t group) {
  return testing_support::eventually(
      [&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return kill(-group, 0) != 0 && errno == ESRCH;
      },
      std::chrono::seconds(30));
}

struct Ending {
  const char* name;
  const char* script;
  const char* mode;
};

const Ending kEndings[] = {
    {"exit status 1", "echo 'half an answer'\nexit 1\n", "queued_on_blackboard"},
    {"no output", "exit 0\n", "queued_on_blackboard"},
    {"killed by a signal", "kill -9 $$\n", "queued_on_blackboard"},
    {"answered", "echo 'an answer'\n", "direct_cli"},
};

class ChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans come to this process, so their end can be seen and reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  void install(const Ending& ending) {
    std::remove((home_.home() + "/tool.pid").c_str());
    std::remove((home_.home() + "/background.pid").c_str());
    write_file(home_.home() + "/.local/bin/claude", tool_script(ending.script), 0755);
  }

  void expect_nothing_left(const Ending& ending) {
    pid_t tool = read_pid(home_.home() + "/tool.pid");
    pid_t background = read_pid(home_.home() + "/background.pid");
    ASSERT_GT(tool, 0);
    ASSERT_GT(background, 0);
    EXPECT_TRUE(group_gone(tool)) << ending.name
                                  << ": the tool's background process outlived the call";
    kill(background, SIGKILL);  // in case it did, so it does not linger
    group_gone(tool);
  }

  ScratchHome home_;
};

}  // namespace

TEST_F(ChildProcesses, NothingOfAFinishedToolSurvivesTheCall) {
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    install(ending);
    Json result = bm_op_second_opinion(std::string("claude"), std::string("q"), std::nullopt,
                                       std::chrono::seconds(20))
                      .value();
    EXPECT_EQ(result["mode"], ending.mode);
    // The tool itself was reaped before the call returned: not even a zombie.
    pid_t tool = read_pid(home_.home() + "/tool.pid");
    errno = 0;
    EXPECT_EQ(kill(tool, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    expect_nothing_left(ending);
  }
}

TEST_F(ChildProcesses, McpServerLeavesNoZombieAndNoGroup) {
  McpServer server;
  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    install(ending);
    auto reply = server.call("ask_second_opinion", Json{{"cli", "claude"}, {"question", "q"}});
    EXPECT_EQ(reply.result["mode"], ending.mode);
    Children left = children_of(server.child().pid());
    EXPECT_EQ(left.zombies, 0);
    EXPECT_EQ(left.count, 0) << "the server still has a child after the call";
    expect_nothing_left(ending);
  }
  EXPECT_EQ(server.finish(), 0);
}

namespace {

// The server under an address-space limit, as a user's service manager or
// shell may run it; sanitizer builds reserve more than any such limit.
std::vector<std::string> limited_server() {
#if BRINDLEMAR_SANITIZED
  return {testing_support::exe_path(), "--mcp-stdio"};
#else
  return {"/usr/bin/prlimit", "--as=" + std::to_string(512 << 20), testing_support::exe_path(),
          "--mcp-stdio"};
#endif
}

}  // namespace

TEST_F(ChildProcesses, EndlessToolDoesNotExhaustTheServer) {
  write_file(home_.home() + "/.local/bin/claude",
             "#!/bin/sh\necho $$ > \"$HOME/tool.pid\"\nexec cat /dev/zero\n", 0755);
  McpServer server(limited_server());
  auto reply = server.call("ask_second_opinion", Json{{"cli", "claude"}, {"question", "q"}});
  EXPECT_EQ(reply.result["mode"], "queued_on_blackboard");
  EXPECT_EQ(reply.result["handoff"]["to_agent"], "claude");
  // Still serving, and the tool is gone.
  auto listed = server.call("list_handoffs", Json::object());
  EXPECT_EQ(listed.result["handoffs"].size(), 1u);
  pid_t tool = read_pid(home_.home() + "/tool.pid");
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(group_gone(tool));
  EXPECT_EQ(server.finish(), 0);
}

TEST_F(ChildProcesses, McpServerEndsAndReapsDaemonsOfTheTool) {
  // Two daemons: one keeps the environment it inherited, one starts afresh
  // with an empty one; both leave the tool's session.
  write_file(home_.home() + "/.local/bin/claude",
             "#!/bin/sh\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
             "echo $! > \"$HOME/daemon.pid\"\n"
             "env -i /usr/bin/setsid /bin/sleep 301 </dev/null >/dev/null 2>&1 &\n"
             "echo $! > \"$HOME/bare.pid\"\necho answer\n",
             0755);
  McpServer server;
  auto reply = server.call("ask_second_opinion", Json{{"cli", "claude"}, {"question", "q"}});
  EXPECT_EQ(reply.result["mode"], "direct_cli");
  // The daemons came to the server (a child subreaper), which killed and
  // reaped them before answering: nothing is left, not even a zombie.
  Children left = children_of(server.child().pid());
  EXPECT_EQ(left.count, 0);
  EXPECT_EQ(left.zombies, 0);
  for (const char* file : {"/daemon.pid", "/bare.pid"}) {
    SCOPED_TRACE(file);
    pid_t daemon = read_pid(home_.home() + file);
    ASSERT_GT(daemon, 0);
    errno = 0;
    EXPECT_EQ(kill(daemon, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    kill(daemon, SIGKILL);
  }
  EXPECT_EQ(server.finish(), 0);
}

}  // namespace
}  // namespace child_process_test
