// The inbox hook as a host runs it after every tool call: `brindlemar
// inbox claude-code` with a PostToolUse input on standard input, 200 cards
// stored and nothing new for the session, a whole process from spawn to
// exit. Beside /bin/true spawned the same way (the floor) and the same hook
// written as a small Node script reading the same two documents. Then the
// wake: how long after a post `inbox claude-code --wait` exits with the card.
// Usage: inbox_bench [node]   (node: the Node.js program; default: found on PATH)
// Prints table rows (bench_table.h).

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "bench_table.h"
#include "blackboard/sessions.h"
#include "spawn_timing.h"
#include "store/data_dir.h"
#include "store/doc_version.h"
#include "store/documents.h"
#include "test_support.h"

using spawn_timing::Clock;
using spawn_timing::find_node;
using spawn_timing::measure;
using spawn_timing::Run;
using spawn_timing::spawn_once;
using spawn_timing::Subject;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// The reference hook: read the input, the sessions and the cards, and say
// nothing when no card for the session is unshown.
const char* kNodeHook = R"JS(
const fs = require('fs');
const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const dir = process.env.BRINDLEMAR_DATA_DIR;
const read = (name, empty) => { try { return JSON.parse(fs.readFileSync(dir + '/' + name, 'utf8')); } catch (e) { return empty; } };
const sessions = read('sessions.json', {sessions: []}).sessions || [];
const me = sessions.find(s => s.session_id === input.session_id && s.host === 'claude-code');
if (!me) process.exit(0);
const shown = new Set(me.shown || []);
const fresh = read('handoffs.json', []).filter(c => {
  const to = (c.to_agent || 'all').toLowerCase();
  return c.created_at >= me.first_contact && !shown.has(c.id + '|' + c.mac_name) &&
         c.from_agent !== me.handle && (to === 'all' || to === 'claude-code' || to === me.handle);
});
if (fresh.length) process.stdout.write(JSON.stringify({hookSpecificOutput: {
  hookEventName: input.hook_event_name, additionalContext: fresh.map(c => c.id).join('\n')}}));
)JS";

// Runs argv with input to its end; its exit status.
int run(const std::vector<std::string>& argv, const std::string& input_file) {
  Run r = spawn_once(argv, input_file, 0);
  return r.wall_ms < 0 ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  ScratchHome home;
  // 200 cards posted an hour ago, all to everyone: none is new to a session
  // that starts now.
  Json cards = Json::array();
  int64_t hour_ago = static_cast<int64_t>(std::time(nullptr)) - 3600;
  for (int i = 0; i < 200; ++i) {
    cards.push_back({{"id", "HO-" + std::to_string(1200 - i)},
                     {"title", "card " + std::to_string(i)},
                     {"from_agent", "codex"},
                     {"to_agent", "all"},
                     {"summary", "a summary of the work so far"},
                     {"content", std::string(400, 'x')},
                     {"mac_name", "bench-box"},
                     {"files", Json::array()},
                     {"created_at", bm_iso8601(hour_ago + i)}});
  }
  if (!bm_write_json_file("handoffs.json", cards)) return 1;
  // Left to settle, as the card list is after most tool calls: until it has
  // been unchanged for more than a second the inbox reads it on every turn.
  for (;;) {
    Result<DocVersion> version = bm_doc_version(bm_data_path("handoffs.json"));
    if (!version || bm_doc_version_settled(*version, std::time(nullptr))) break;
    usleep(100 * 1000);
  }
  auto input = [&](const std::string& name, const std::string& event) {
    std::string file = home.home() + "/" + name;
    write_file(file, R"({"session_id":"5e551011-aaaa","transcript_path":"/tmp/t.jsonl","cwd":")" +
                         home.home() + R"(","permission_mode":"default","hook_event_name":")" +
                         event +
                         R"(","tool_name":"Bash","tool_input":{"command":"ls"},)"
                         R"("tool_response":{"stdout":""},"tool_use_id":"t1"})");
    return file;
  };
  std::string start = input("start.json", "SessionStart");
  std::string tool = input("tool.json", "PostToolUse");
  std::vector<std::string> ours_argv{BRINDLEMAR_EXE, "inbox", "claude-code"};
  if (run(ours_argv, start) != 0 || run(ours_argv, tool) != 0) return 1;

  Subject ours{ours_argv, tool, 0};
  Subject floor{{"/bin/true"}, tool, 0};
  measure({&ours, &floor}, 201);
  Subject node, ours_n;
  node.failed = true;
  if (std::string node_exe = find_node(argc, argv); !node_exe.empty()) {
    std::string script = home.home() + "/hook.js";
    write_file(script, kNodeHook);
    node = Subject{{node_exe, script}, tool, 0};
    ours_n = Subject{ours_argv, tool, 0};
    measure({&node, &ours_n}, 51);
  }
  double f = floor.wall_median();
  double o = ours.wall_median();
  bench_row("inbox claude-code after a tool, nothing new (vs /bin/true)", o, "ms", f, "<= 1.5x",
            bench_met(o > 0 && f > 0 && o <= 1.5 * f));
  bench_row("inbox claude-code after a tool, CPU time (vs /bin/true)", ours.cpu_median(), "ms",
            floor.cpu_median());
  if (!node.failed) {
    bench_row("inbox claude-code after a tool (vs Node hook)", ours_n.wall_median(), "ms",
              node.wall_median());
  }

  // The wake: from a post to the exit of the waiting hook, a few times.
  std::vector<double> wake_ms;
  auto waiter_now = [&] {
    Json doc =
        bm_parse_json_container(testing_support::read_file(home.data_dir() + "/sessions.json"))
            .value_or(Json::object());
    for (const Session& s : bm_sessions_from_json(doc).sessions) return s.waiter;
    return std::string();
  };
  for (int i = 0; i < 5; ++i) {
    std::string before = waiter_now();
    testing_support::ChildOptions options;
    options.stderr_path = "/dev/null";
    testing_support::Child wake({BRINDLEMAR_EXE, "inbox", "claude-code", "--wait", "60"}, options);
    wake.write(testing_support::read_file(tool));
    wake.close_stdin();
    // Waiting once it has made itself the session's waiter.
    testing_support::eventually(
        [&] {
          std::string w = waiter_now();
          return !w.empty() && w != before;
        },
        std::chrono::seconds(30));
    Clock::time_point posted = Clock::now();
    std::string card_file = home.home() + "/none";
    write_file(card_file, "");
    run({BRINDLEMAR_EXE, "post", "wake " + std::to_string(i), "--to", "claude-code"}, card_file);
    if (wake.wait(std::chrono::seconds(30)) != 2) break;
    wake_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
  }
  double w = wake_ms.size() == 5 ? bench_median(wake_ms) : -1;
  bench_row("inbox --wait, post to wake (incl. the post)", w, "ms", -1, "<= 1000 ms",
            bench_met(w > 0 && w <= 1000));
  return 0;
}
