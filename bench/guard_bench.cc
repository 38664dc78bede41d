// The pre-edit guard as a host runs it: `brindlemar guard claude-code` with
// a hook input on standard input, a whole process from spawn to exit, with
// 200 cards and 500 locks stored. Beside /bin/true spawned the same way
// (the floor) and the same hook written as a small Node script reading the
// same locks.json (what a user would otherwise write).
// Usage: guard_bench [node]   (node: the Node.js program; default: found on PATH)
// Prints table rows (bench_table.h).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_table.h"
#include "blackboard/handoffs.h"
#include "blackboard/locks.h"
#include "test_support.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// Milliseconds from spawn to exit, standard input from a file, output to
// /dev/null; -1 when the program did not exit with `expect`.
double spawn_ms(const std::vector<std::string>& argv, const std::string& input_file, int expect) {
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
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == expect ? ms : -1;
}

double median_ms(const std::vector<std::string>& argv, const std::string& input_file, int expect,
                 int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = spawn_ms(argv, input_file, expect);
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  return bench_median(times);
}

// The reference hook: read the input, read locks.json, refuse a live lock
// of another agent.
const char* kNodeHook = R"JS(
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const path = (input.tool_input || {}).file_path;
const dir = process.env.BRINDLEMAR_DATA_DIR;
let locks = [];
try { locks = JSON.parse(fs.readFileSync(dir + '/locks.json', 'utf8')); } catch (e) {}
const now = Math.floor(Date.now() / 1000);
for (const l of locks) {
  if (l.path === path && l.expires_at > now && l.agent !== 'claude-code') {
    process.stderr.write(`${path} is locked by ${l.agent} on ${l.mac_name}\n`);
    process.exit(2);
  }
}
)JS";

std::string find_node(int argc, char** argv) {
  if (argc > 1) return argv[1];
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ScratchHome home;
  for (int i = 0; i < 200; ++i) {
    bm_op_post_handoff({{"title", "card " + std::to_string(i)},
                        {"summary", "a summary of the work so far"},
                        {"content", std::string(400, 'x')},
                        {"from_agent", "codex"}},
                       false);
  }
  std::string project = home.home() + "/project/src/";
  for (int i = 0; i < 500; ++i) {
    bm_op_acquire_lock(project + "file" + std::to_string(i) + ".cc", std::string("codex"), 3600);
  }
  auto input = [&](const std::string& name, const std::string& path) {
    std::string file = home.home() + "/" + name;
    write_file(file, R"({"session_id":"s","transcript_path":"/tmp/t.jsonl","cwd":")" + home.home() +
                         R"(/project","permission_mode":"default","hook_event_name":"PreToolUse",)"
                         R"("tool_name":"Edit","tool_input":{"file_path":")" +
                         path + R"(","old_string":"a","new_string":"b"},"tool_use_id":"t1"})");
    return file;
  };
  std::string allowed = input("allowed.json", project + "free.cc");
  std::string refused = input("refused.json", project + "file250.cc");
  const int runs = 201;

  std::vector<std::string> guard = {BRINDLEMAR_EXE, "guard", "claude-code"};
  double ours_allowed = median_ms(guard, allowed, 0, runs);
  double ours_refused = median_ms(guard, refused, 2, runs);
  double floor = median_ms({"/bin/true"}, allowed, 0, runs);
  double node = -1, node_refused = -1;
  if (std::string node_exe = find_node(argc, argv); !node_exe.empty()) {
    std::string script = home.home() + "/hook.js";
    write_file(script, kNodeHook);
    node = median_ms({node_exe, script}, allowed, 0, 51);
    node_refused = median_ms({node_exe, script}, refused, 2, 51);
  }
  bench_row("guard claude-code, edit allowed (vs /bin/true)", ours_allowed, "ms", floor,
            "<= 3 ms, <= 3x",
            bench_met(ours_allowed > 0 && ours_allowed <= 3 && ours_allowed <= 3 * floor));
  bench_row("guard claude-code, edit refused (vs /bin/true)", ours_refused, "ms", floor,
            "<= 3 ms, <= 3x",
            bench_met(ours_refused > 0 && ours_refused <= 3 && ours_refused <= 3 * floor));
  bench_row("guard claude-code, edit allowed (vs Node hook)", ours_allowed, "ms", node);
  bench_row("guard claude-code, edit refused (vs Node hook)", ours_refused, "ms", node_refused);
  return 0;
}
