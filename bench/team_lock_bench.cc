// Team locks on a cluster of three nats-server processes on loopback, with
// machines made of their own data directories, all joined to one team and
// working in clones of one repository:
//
// - acquire and release of a team lock through a machine's MCP server (its
//   connection to the hub kept between calls), beside a machine-only lock
//   through the same server; and `brindlemar lock` as a whole process;
// - 50 machines, each with its MCP server, asking for one file at once,
//   100 rounds: how many hold it after each round (exactly one);
// - from a lock taken on one machine to the guard on another refusing an
//   edit of the file (the other machine's link keeps its copy), per lock;
// - the guard on a joined machine (its link running, the copy holding the
//   team's live locks) against one outside any team.
// Usage: team_lock_bench   Prints table rows (bench_table.h).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_table.h"
#include "cli_support.h"
#include "mcp_client.h"
#include "spawn_timing.h"
#include "store/json.h"
#include "team_support.h"
#include "test_support.h"

using bench_mcp::Clock;
using bench_mcp::ms_since;
using spawn_timing::Subject;
using testing_support::CliRun;
using testing_support::run_cli;
using testing_support::TempDir;

namespace {

// A machine: a home and data directory of its own.
struct Machine {
  std::string home;
  std::string data() const { return home + "/data"; }
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "HOME=" + home,
                                  "BRINDLEMAR_DATA_DIR=" + data(),
                                  "XDG_CONFIG_HOME=" + home + "/.config",
                                  "XDG_DATA_HOME=" + home + "/.local/share",
                                  BRINDLEMAR_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  CliRun run(const std::vector<std::string>& args, const std::string& input = "") const {
    return run_cli(command(args), input);
  }
};

bool git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "GIT_CONFIG_GLOBAL=/dev/null",
                                "GIT_CONFIG_NOSYSTEM=1", "/usr/bin/git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_cli(argv).status == 0;
}

std::string lock_args(const std::string& path, const std::string& agent) {
  return Json{{"path", path}, {"agent", agent}}.dump();
}

Json tool_result(const std::optional<std::string>& line) {
  if (!line) return Json();
  Json reply = Json::parse(*line, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return Json();
  const Json& content = reply["result"]["content"];
  if (!content.is_array() || content.empty()) return Json();
  return Json::parse(content[0].value("text", ""), nullptr, false);
}

bool ok(const Json& result) {
  return result.is_object() && result.value("ok", false);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::string edit_input(const std::string& path, const std::string& cwd) {
  return Json{{"session_id", "bench"},
              {"cwd", cwd},
              {"hook_event_name", "PreToolUse"},
              {"tool_name", "Edit"},
              {"tool_input", {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}}}}
      .dump();
}

}  // namespace

int main() {
  if (access("/usr/bin/git", X_OK) != 0) {
    std::fprintf(stderr, "team_lock_bench: git is not installed\n");
    return 1;
  }
  team_support::ClusterHub cluster;
  if (!cluster.ready()) {
    std::fprintf(stderr, "team_lock_bench: a cluster of nats-server could not be started\n");
    return 1;
  }
  TempDir scratch;
  const std::string origin = scratch.path() + "/origin.git";
  git({"init", "-q", "--bare", origin});
  auto make_machine = [&](const std::string& name, const std::string& remote) {
    Machine m{scratch.path() + "/" + name};
    std::filesystem::create_directories(m.home);
    const std::string work = m.home + "/work/app";
    git({"clone", "-q", origin, work});
    git({"-C", work, "remote", "set-url", "origin", remote});
    std::filesystem::create_directories(work + "/src");
    return m;
  };
  auto join = [&](const Machine& m) {
    return m.run({"hub", "join", cluster.urls(), "--team", "bench"}).status == 0;
  };

  // Two machines for the timings, and an unjoined third for the guard.
  Machine lap = make_machine("lap", "git@git.example.com:org/app.git");
  Machine desk = make_machine("desk", "https://git.example.com/org/app");
  Machine alone = make_machine("alone", "https://git.example.com/org/app");
  if (!join(lap) || !join(desk)) {
    std::fprintf(stderr, "team_lock_bench: the machines could not join the team\n");
    return 1;
  }
  const std::string lap_work = lap.home + "/work/app", desk_work = desk.home + "/work/app";
  testing_support::ChildOptions quiet;
  quiet.stdin_pipe = false;
  quiet.stdout_path = "/dev/null";
  quiet.stderr_path = "&1";
  quiet.stop_signal = SIGTERM;
  testing_support::Child desk_link(desk.command({"hub", "link"}), quiet);

  // Acquire and release through lap's MCP server, team and machine-only.
  std::filesystem::create_directories(lap.home + "/notes");
  bench_mcp::Server server(lap.command({"--mcp-stdio"}));
  std::vector<double> acquire_team, release_team, acquire_local, release_local;
  bool all_ok = true;
  for (int i = 0; i < 201; ++i) {
    std::string team_file = lap_work + "/src/timed" + std::to_string(i) + ".c";
    std::string local_file = lap.home + "/notes/timed" + std::to_string(i) + ".txt";
    for (auto [file, acquire, release] : {std::tuple{team_file, &acquire_team, &release_team},
                                          std::tuple{local_file, &acquire_local, &release_local}}) {
      auto start = Clock::now();
      server.child->write(bench_mcp::call(server.id++, "acquire_file_lock", lock_args(file, "me")));
      all_ok = ok(tool_result(server.child->read_line())) && all_ok;
      acquire->push_back(ms_since(start));
      start = Clock::now();
      server.child->write(bench_mcp::call(server.id++, "release_file_lock", lock_args(file, "me")));
      all_ok = ok(tool_result(server.child->read_line())) && all_ok;
      release->push_back(ms_since(start));
    }
  }
  // The first call connects (and may wait for the bucket the link is
  // making): the medians are of the kept connection.
  double team_acquire_ms = bench_median(acquire_team), team_release_ms = bench_median(release_team);
  bench_row("team lock acquire over MCP, median (vs machine-only lock)", team_acquire_ms, "ms",
            bench_median(acquire_local), "<= 5 ms", bench_met(all_ok && team_acquire_ms <= 5));
  bench_row("team lock release over MCP, median (vs machine-only lock)", team_release_ms, "ms",
            bench_median(release_local), "<= 5 ms", bench_met(all_ok && team_release_ms <= 5));
  {
    // A new MCP server's first team lock: it connects to the hub first.
    bench_mcp::Server fresh(lap.command({"--mcp-stdio"}));
    auto start = Clock::now();
    fresh.child->write(bench_mcp::call(fresh.id++, "acquire_file_lock",
                                       lock_args(lap_work + "/src/fresh.c", "me")));
    bool taken = ok(tool_result(fresh.child->read_line()));
    bench_row("first team lock of a new MCP server (connects first)", taken ? ms_since(start) : -1,
              "ms");
  }

  // `brindlemar lock` as a whole process: connect, compare-and-set, exit.
  {
    auto input = scratch.path() + "/empty";
    testing_support::write_file(input, "");
    Subject team_cli{lap.command({"lock", lap_work + "/src/cli.c", "--agent", "me"}), input, 0};
    Subject local_cli{lap.command({"lock", lap.home + "/notes/cli.txt", "--agent", "me"}), input,
                      0};
    spawn_timing::measure({&team_cli, &local_cli}, 51);
    bench_row("brindlemar lock on a team file, whole process (vs machine-only file)",
              team_cli.wall_median(), "ms", local_cli.wall_median());
  }

  // 50 machines with their MCP servers, all asking for one file at once.
  std::vector<Machine> racers;
  std::vector<std::unique_ptr<bench_mcp::Server>> servers;
  for (int i = 0; i < 50; ++i) {
    racers.push_back(make_machine("racer" + std::to_string(i), "git@git.example.com:org/app.git"));
    if (!join(racers.back())) {
      std::fprintf(stderr, "team_lock_bench: racer %d could not join\n", i);
      return 1;
    }
    servers.push_back(std::make_unique<bench_mcp::Server>(racers.back().command({"--mcp-stdio"})));
  }
  int rounds_with_one = 0;
  const int kRounds = 100;
  std::vector<double> round_ms;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (size_t i = 0; i < servers.size(); ++i) {
      std::string file = racers[i].home + "/work/app/src/contended.c";
      servers[i]->child->write(
          bench_mcp::call(servers[i]->id++, "acquire_file_lock", lock_args(file, "racer")));
    }
    int holders = 0;
    size_t winner = servers.size();
    std::vector<Json> results;
    for (size_t i = 0; i < servers.size(); ++i) {
      results.push_back(tool_result(servers[i]->child->read_line()));
      if (ok(results.back())) {
        ++holders;
        winner = i;
      }
    }
    if (holders != 1) {
      std::fprintf(stderr, "round %d: %d holders\n", round, holders);
      for (const Json& r : results) {
        if (!r.is_object() || !r.value("conflict", false))
          std::fprintf(stderr, "  %s\n", r.dump().c_str());
      }
    }
    round_ms.push_back(ms_since(start));
    if (holders == 1) ++rounds_with_one;
    if (winner < servers.size()) {
      std::string file = racers[winner].home + "/work/app/src/contended.c";
      servers[winner]->child->write(
          bench_mcp::call(servers[winner]->id++, "release_file_lock", lock_args(file, "racer")));
      servers[winner]->child->read_line();
    }
  }
  bench_row("50 machines racing for one file: rounds with exactly one holder", rounds_with_one,
            "of 100", -1, "100", bench_met(rounds_with_one == kRounds));
  bench_row("50 machines racing for one file: one round, median", bench_median(round_ms), "ms");
  servers.clear();

  // From a lock taken on lap to the guard on desk refusing the edit.
  std::vector<double> seen_ms;
  bool refused_all = true;
  for (int i = 0; i < 200; ++i) {
    std::string repo_path = "src/seen" + std::to_string(i) + ".c";
    std::string input = scratch.path() + "/seen.json";
    testing_support::write_file(input, edit_input(desk_work + "/" + repo_path, desk_work));
    server.child->write(bench_mcp::call(server.id++, "acquire_file_lock",
                                        lock_args(lap_work + "/" + repo_path, "codex")));
    bool taken = ok(tool_result(server.child->read_line()));
    auto start = Clock::now();
    bool refused = false;
    while (taken && !refused && ms_since(start) < 10000) {
      spawn_timing::Run run =
          spawn_timing::spawn_once(desk.command({"guard", "claude-code"}), input, 2);
      refused = run.wall_ms >= 0;
    }
    refused_all = refused_all && refused;
    if (refused) seen_ms.push_back(ms_since(start));
  }
  double p99 = percentile(seen_ms, 0.99);
  bench_row("lock on one machine to the guard refusing on another, 99th percentile", p99, "ms", -1,
            "<= 1000 ms", bench_met(refused_all && p99 >= 0 && p99 <= 1000));
  bench_row("lock on one machine to the guard refusing on another, median", bench_median(seen_ms),
            "ms");

  // The guard allowing an edit of a team file: desk (joined, its link
  // running, 200 live team locks in its copy) against a machine in no team.
  {
    std::string joined_in = scratch.path() + "/joined.json";
    std::string alone_in = scratch.path() + "/alone.json";
    testing_support::write_file(joined_in, edit_input(desk_work + "/src/free.c", desk_work));
    testing_support::write_file(alone_in,
                                edit_input(alone.home + "/work/app/src/free.c", alone.home));
    Subject joined{desk.command({"guard", "claude-code"}), joined_in, 0};
    Subject unjoined{alone.command({"guard", "claude-code"}), alone_in, 0};
    spawn_timing::measure({&joined, &unjoined}, 201);
    double j = joined.wall_median(), u = unjoined.wall_median();
    bench_row("guard on a joined machine, edit allowed (vs a machine in no team)", j, "ms", u,
              "<= 1.1x", bench_met(j > 0 && u > 0 && j <= 1.1 * u));
  }
  return 0;
}
