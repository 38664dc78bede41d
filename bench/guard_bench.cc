// The pre-edit guard as a host runs it: `brindlemar guard claude-code` with
// a hook input on standard input, a whole process from spawn to exit, with
// 200 cards and 500 locks stored. Beside /bin/true spawned the same way
// (the floor) and the same hook written as a small Node script reading the
// same locks.json (what a user would otherwise write). The programs are
// timed in turn, round after round, and the child's CPU time is reported
// beside the wall time, which a loaded machine stretches most. Then the
// same guard on a machine in a team (a copy of 500 team locks beside the
// 500 own ones, the project a git work tree) against the machine alone.
// Usage: guard_bench [node]   (node: the Node.js program; default: found on PATH)
// Prints table rows (bench_table.h).

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_table.h"
#include "blackboard/handoffs.h"
#include "blackboard/locks.h"
#include "blackboard/team_locks.h"
#include "spawn_timing.h"
#include "test_support.h"

using spawn_timing::find_node;
using spawn_timing::measure;
using spawn_timing::Run;
using spawn_timing::spawn_once;
using spawn_timing::Subject;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  ScratchHome home;
  for (int i = 0; i < 200; ++i) {
    (void)bm_op_post_handoff({{"title", "card " + std::to_string(i)},
                              {"summary", "a summary of the work so far"},
                              {"content", std::string(400, 'x')},
                              {"from_agent", "codex"}},
                             false);
  }
  std::string project = home.home() + "/project/src/";
  for (int i = 0; i < 500; ++i) {
    (void)bm_op_acquire_lock(project + "file" + std::to_string(i) + ".cc", std::string("codex"),
                             3600);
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

  Subject ours_allowed{{BRINDLEMAR_EXE, "guard", "claude-code"}, allowed, 0};
  Subject ours_refused{{BRINDLEMAR_EXE, "guard", "claude-code"}, refused, 2};
  Subject floor{{"/bin/true"}, allowed, 0};
  measure({&ours_allowed, &ours_refused, &floor}, 201);
  // The Node hook takes a hundred times longer: fewer rounds, with our
  // guard timed again beside it so that both see the same load.
  Subject node_allowed, node_refused, ours_allowed_n, ours_refused_n;
  node_allowed.failed = node_refused.failed = true;
  if (std::string node_exe = find_node(argc, argv); !node_exe.empty()) {
    std::string script = home.home() + "/hook.js";
    write_file(script, kNodeHook);
    node_allowed = Subject{{node_exe, script}, allowed, 0};
    node_refused = Subject{{node_exe, script}, refused, 2};
    ours_allowed_n = Subject{ours_allowed.argv, allowed, 0};
    ours_refused_n = Subject{ours_refused.argv, refused, 2};
    measure({&node_allowed, &ours_allowed_n, &node_refused, &ours_refused_n}, 51);
  }
  // An allowed edit, the guard's usual answer, within half again of the
  // floor; a refusal (which parses the locks) within 3 ms and three times.
  double f = floor.wall_median();
  double allowed_ms = ours_allowed.wall_median(), refused_ms = ours_refused.wall_median();
  bench_row("guard claude-code, edit allowed (vs /bin/true)", allowed_ms, "ms", f, "<= 1.5x",
            bench_met(allowed_ms > 0 && f > 0 && allowed_ms <= 1.5 * f));
  bench_row("guard claude-code, edit refused (vs /bin/true)", refused_ms, "ms", f, "<= 3 ms, <= 3x",
            bench_met(refused_ms > 0 && f > 0 && refused_ms <= 3 && refused_ms <= 3 * f));
  bench_row("guard claude-code, edit allowed, CPU time (vs /bin/true)", ours_allowed.cpu_median(),
            "ms", floor.cpu_median());
  bench_row("guard claude-code, edit refused, CPU time (vs /bin/true)", ours_refused.cpu_median(),
            "ms", floor.cpu_median());
  if (!node_allowed.failed) {
    bench_row("guard claude-code, edit allowed (vs Node hook)", ours_allowed_n.wall_median(), "ms",
              node_allowed.wall_median());
    bench_row("guard claude-code, edit refused (vs Node hook)", ours_refused_n.wall_median(), "ms",
              node_refused.wall_median());
  } else {
    bench_row("guard claude-code, edit allowed (vs Node hook)", ours_allowed.wall_median(), "ms");
    bench_row("guard claude-code, edit refused (vs Node hook)", ours_refused.wall_median(), "ms");
  }

  // A machine in a team: its own data directory with the same locks and a
  // copy of 500 team locks held on another machine; the project is a git
  // work tree with an origin. Both machines are run through env(1), so
  // that the two differ only in the data directory.
  write_file(home.home() + "/project/.git/config",
             "[remote \"origin\"]\n\turl = git@git.example.com:org/app.git\n");
  std::string joined_dir = home.home() + "/joined-data";
  std::filesystem::create_directories(joined_dir);
  std::filesystem::copy_file(home.data_dir() + "/locks.json", joined_dir + "/locks.json");
  {
    testing_support::ScopedEnv dir("BRINDLEMAR_DATA_DIR", joined_dir);
    Json team = Json::array();
    for (int i = 0; i < 500; ++i) {
      TeamLock lock;
      lock.key = {"git.example.com/org/app", "src/team" + std::to_string(i) + ".cc"};
      lock.path = "/elsewhere/app/" + lock.key.path;
      lock.agent = "gemini";
      lock.mac_name = "other-box";
      lock.acquired_at = "2026-03-01T14:05:09Z";
      lock.expires_at = bm_unix_now() + 3600;
      lock.machine = "m-other";
      team.push_back(bm_team_lock_json(lock));
    }
    (void)bm_write_team_locks("m-here", team);
  }
  std::string team_refused = input("team-refused.json", project + "team250.cc");
  auto via_env = [&](const std::string& dir) {
    return std::vector<std::string>{"/usr/bin/env", "BRINDLEMAR_DATA_DIR=" + dir, BRINDLEMAR_EXE,
                                    "guard", "claude-code"};
  };
  Subject alone_allowed{via_env(home.data_dir()), allowed, 0};
  Subject joined_allowed{via_env(joined_dir), allowed, 0};
  Subject joined_refused{via_env(joined_dir), team_refused, 2};
  measure({&alone_allowed, &joined_allowed, &joined_refused}, 201);
  double alone_ms = alone_allowed.wall_median(), joined_ms = joined_allowed.wall_median();
  bench_row("guard claude-code in a team, edit allowed (vs no team)", joined_ms, "ms", alone_ms,
            "<= 1.1x", bench_met(joined_ms > 0 && alone_ms > 0 && joined_ms <= 1.1 * alone_ms));
  bench_row("guard claude-code in a team, edit refused by a team lock (vs no team, allowed)",
            joined_refused.wall_median(), "ms", alone_ms);
  return 0;
}
