// Team locks on a real hub: machines with their own data directories and
// host names, with clones of one repository at different paths and remote
// spellings, taking one file's lock through the command line, the MCP
// server and the edit guard; a race of many machines on a cluster; a hub
// that stops; a session's end; files outside any repository.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "blackboard/sessions.h"
#include "mcp_client.h"
#include "team/hub_client.h"
#include "team/lock_bucket.h"
#include "team_support.h"

namespace team_locks_hub_test {
namespace {

using namespace std::chrono_literals;
using team_support::ClusterHub;
using team_support::OneHub;
using team_support::TeamMachine;
using testing_support::CliRun;
using testing_support::eventually;
using testing_support::McpServer;
using testing_support::run_cli;
using testing_support::TempDir;
using testing_support::ToolReply;

// Servers, links and MCP servers in a network namespace of their own.
[[maybe_unused]] const bool kPrivateNetwork =
    (testing_support::register_private_network_environment(), true);

#define SKIP_UNLESS_READY(hub) \
  if (!(hub).ready()) GTEST_SKIP() << "nats-server with JetStream could not be started here"

#define SKIP_WITHOUT_GIT() \
  if (access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "git is not installed"

const std::string kRepo = "git.example.com/org/app";

CliRun git(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "GIT_CONFIG_GLOBAL=/dev/null",
                                "GIT_CONFIG_NOSYSTEM=1", "/usr/bin/git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_cli(argv);
}

// A repository cloned into each path given, with its origin spelled as
// given: the remote every clone names is one repository, wherever it is.
void clone_repository(const std::string& scratch,
                      const std::vector<std::pair<std::string, std::string>>& clones) {
  const std::string origin = scratch + "/origin.git";
  ASSERT_EQ(git({"init", "-q", "--bare", origin}).status, 0);
  for (const auto& [path, remote] : clones) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CliRun cloned = git({"clone", "-q", origin, path});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    ASSERT_EQ(git({"-C", path, "remote", "set-url", "origin", remote}).status, 0);
    std::filesystem::create_directories(path + "/src");
  }
}

// Joins the machine to the team; its id on the hub.
std::string join(const TeamMachine& m, const std::string& urls) {
  CliRun r = m.run({"hub", "join", urls, "--team", "Core Team"});
  EXPECT_EQ(r.status, 0) << m.name() << ": " << r.err;
  std::smatch id;
  if (!std::regex_search(r.out, id, std::regex("as machine .* \\(([0-9a-f]+)\\)"))) return "";
  return id[1];
}

bool hub_connected(const TeamMachine& m) {
  return m.hub_status().value("connected", false);
}

// An answer printed as a JSON object; an empty object for anything else.
Json parsed(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_object() || value.is_array() ? value : Json::object();
}

// `lock PATH --agent AGENT --json` on the machine: its exit status and
// answer.
struct Answer {
  int status = -1;
  Json json;
  std::string err;
};

Answer lock_on(const TeamMachine& m, const std::string& path, const std::string& agent,
               const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"lock", path, "--agent", agent, "--json"};
  args.insert(args.end(), more.begin(), more.end());
  CliRun r = m.run(args);
  return {r.status, parsed(r.out), r.err};
}

Answer release_on(const TeamMachine& m, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"release"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  CliRun r = m.run(argv);
  return {r.status, parsed(r.out), r.err};
}

// Each host's hook input for an edit of path.
Json claude_edit(const std::string& path, const std::string& cwd,
                 const std::string& session = "s-claude") {
  return {{"session_id", session},
          {"cwd", cwd},
          {"hook_event_name", "PreToolUse"},
          {"tool_name", "Edit"},
          {"tool_input", {{"file_path", path}, {"old_string", "a"}, {"new_string", "b"}}}};
}

Json gemini_edit(const std::string& path, const std::string& cwd) {
  return {{"session_id", "s-gemini"},
          {"cwd", cwd},
          {"hook_event_name", "BeforeTool"},
          {"tool_name", "write_file"},
          {"tool_input", {{"file_path", path}, {"content", "x"}}}};
}

Json codex_edit(const std::string& repo_path, const std::string& cwd) {
  return {{"session_id", "s-codex"},
          {"cwd", cwd},
          {"hook_event_name", "PreToolUse"},
          {"tool_name", "apply_patch"},
          {"tool_input",
           {{"command",
             "*** Begin Patch\n*** Update File: " + repo_path + "\n@@\n-a\n+b\n*** End Patch\n"}}}};
}

CliRun guard(const TeamMachine& m, const std::string& host, const Json& input) {
  return m.run({"guard", host}, input.dump());
}

// The guard's refusal of a team lock, as it names the holder.
std::string refusal(const std::string& repo_path, const std::string& agent,
                    const std::string& machine_name) {
  std::string on = team_support::machine_names_available() ? " on " + machine_name : " on ";
  return repo_path + " of " + kRepo + " is locked for the team by " + agent + on;
}

// One MCP server of a machine, initialised.
std::unique_ptr<McpServer> mcp_of(const TeamMachine& m) {
  auto server = std::make_unique<McpServer>(m.command({"--mcp-stdio"}));
  server->initialize();
  return server;
}

TEST(TeamLocksHub, OneLockForThreeClonesThroughTheCommandLineTheMcpServerAndTheGuard) {
  SKIP_WITHOUT_GIT();
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TempDir scratch;
  TeamMachine lap("lap"), desk("desk"), cloud("cloud");
  const std::string a = lap.home() + "/work/app";
  const std::string b = desk.home() + "/code/app-copy";
  const std::string c = cloud.home() + "/srv/checkouts/app";
  clone_repository(scratch.path(), {{a, "git@Git.Example.com:org/app.git"},
                                    {b, "https://u:t@git.example.com/org/app/"},
                                    {c, "ssh://git@git.example.com:22/org/app.git"}});
  const std::string lap_id = join(lap, hub.url());
  join(desk, hub.url());
  join(cloud, hub.url());
  for (TeamMachine* m : {&lap, &desk, &cloud}) m->start_link();
  for (TeamMachine* m : {&lap, &desk, &cloud}) {
    ASSERT_TRUE(eventually([&] { return hub_connected(*m); }, 30s)) << m->link_log();
  }

  // Taken on lap: the team's record, which names the machine.
  Answer taken = lock_on(lap, a + "/src/main.c", "codex");
  ASSERT_EQ(taken.status, 0) << taken.err;
  const Json record = taken.json["lock"];
  EXPECT_EQ(record.value("repo", ""), kRepo);
  EXPECT_EQ(record.value("repo_path", ""), "src/main.c");
  EXPECT_EQ(record.value("machine", ""), lap_id);
  EXPECT_EQ(record.value("path", ""), a + "/src/main.c");
  // Not in locks.json, listed once, as the team's.
  Json listed = parsed(lap.run({"locks", "--json"}).out);
  ASSERT_EQ(listed.value("count", 0), 1) << listed.dump();
  EXPECT_EQ(listed["locks"][0].value("repo_path", ""), "src/main.c");
  Json own = parsed(testing_support::read_file(lap.data_dir() + "/locks.json"));
  EXPECT_TRUE(own.empty()) << own.dump();

  // Refused on desk from the command line: the holder and its machine.
  Answer refused = lock_on(desk, b + "/src/main.c", "claude-code");
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(refused.json.value("conflict", false), true);
  EXPECT_EQ(refused.json.value("held_by", ""), "codex");
  EXPECT_GT(refused.json.value("expires_in_seconds", 0), 0);
  EXPECT_EQ(refused.json["lock"].value("machine", ""), lap_id);
  EXPECT_EQ(refused.json["lock"].value("acquired_at", ""), record.value("acquired_at", "?"));
  // The same agent's name on another machine is another holder.
  EXPECT_EQ(lock_on(desk, b + "/src/main.c", "codex").status, 3);

  // Refused on cloud through its MCP server.
  std::unique_ptr<McpServer> cloud_mcp = mcp_of(cloud);
  ToolReply tool =
      cloud_mcp->call("acquire_file_lock", {{"path", c + "/src/main.c"}, {"agent", "claude-code"}});
  EXPECT_TRUE(tool.is_error) << tool.text;
  EXPECT_EQ(tool.result.value("held_by", ""), "codex");
  EXPECT_EQ(tool.result["lock"].value("mac_name", ""), record.value("mac_name", "?"));

  // The guard on every other machine refuses every host's edit, from the
  // copy its link keeps; on lap, codex's own edits pass and others' do not.
  const std::string why = refusal("src/main.c", "codex", "lap");
  struct GuardCase {
    const TeamMachine* m;
    std::string host;
    Json input;
    bool refused;
  };
  const GuardCase cases[] = {
      {&desk, "claude-code", claude_edit(b + "/src/main.c", b), true},
      {&desk, "gemini", gemini_edit(b + "/src/main.c", b), true},
      {&desk, "codex", codex_edit("src/main.c", b), true},
      {&cloud, "claude-code", claude_edit(c + "/src/main.c", c), true},
      {&cloud, "codex", codex_edit("src/main.c", c), true},
      {&lap, "codex", codex_edit("src/main.c", a), false},
      {&lap, "gemini", gemini_edit(a + "/src/main.c", a), true},
      {&desk, "claude-code", claude_edit(b + "/src/other.c", b), false},
  };
  for (const GuardCase& g : cases) {
    SCOPED_TRACE(g.m->name() + " " + g.host);
    if (!g.refused) {
      CliRun r = guard(*g.m, g.host, g.input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    CliRun r;
    EXPECT_TRUE(eventually(
        [&] {
          r = guard(*g.m, g.host, g.input);
          return r.status == 2;
        },
        30s))
        << r.err << g.m->link_log();
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
  }

  // Renewed by its holder: acquired_at kept, the lease moved.
  Answer renewed = lock_on(lap, a + "/src/main.c", "codex", {"--ttl", "900"});
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.json.value("renewed", false), true);
  EXPECT_EQ(renewed.json["lock"].value("acquired_at", ""), record.value("acquired_at", "?"));
  EXPECT_GT(renewed.json["lock"].value("expires_at", 0), record.value("expires_at", 0));

  // Nobody but its holder on lap releases it: not the same name on desk,
  // not cloud's release without an agent.
  Answer not_desks = release_on(desk, {b + "/src/main.c", "--agent", "codex"});
  EXPECT_EQ(not_desks.status, 3) << not_desks.err;
  EXPECT_EQ(not_desks.json.value("released", true), false);
  ToolReply anyones = cloud_mcp->call("release_file_lock", {{"path", c + "/src/main.c"}});
  EXPECT_EQ(anyones.result.value("released", true), false) << anyones.text;
  EXPECT_EQ(lock_on(cloud, c + "/src/main.c", "gemini").status, 3);

  // Released by its holder: desk takes it, and now lap's codex is refused.
  Answer released = release_on(lap, {a + "/src/main.c", "--agent", "codex"});
  ASSERT_EQ(released.status, 0) << released.err;
  EXPECT_EQ(released.json.value("released", false), true);
  Answer desks = lock_on(desk, b + "/src/main.c", "claude-code");
  ASSERT_EQ(desks.status, 0) << desks.err;
  EXPECT_FALSE(desks.json.contains("renewed"));
  EXPECT_TRUE(eventually(
      [&] { return guard(lap, "codex", codex_edit("src/main.c", a)).status == 2; }, 30s));
  EXPECT_EQ(guard(desk, "claude-code", claude_edit(b + "/src/main.c", b)).status, 0);

  // A lease that runs out frees the file for the team; the holder whose
  // lease ran out cannot release the next holder's lock.
  ASSERT_EQ(release_on(desk, {b + "/src/main.c", "--agent", "claude-code"}).status, 0);
  ASSERT_EQ(lock_on(lap, a + "/src/main.c", "codex", {"--ttl", "1"}).status, 0);
  Answer after;
  ASSERT_TRUE(eventually(
      [&] {
        after = lock_on(desk, b + "/src/main.c", "claude-code");
        return after.status == 0;
      },
      30s))
      << after.err;
  EXPECT_FALSE(after.json.contains("renewed"));
  Answer late = release_on(lap, {a + "/src/main.c", "--agent", "codex"});
  EXPECT_EQ(late.json.value("released", true), false) << late.err;
  Answer still = lock_on(cloud, c + "/src/main.c", "codex");
  EXPECT_EQ(still.status, 3);
  EXPECT_EQ(still.json.value("held_by", ""), "claude-code");

  // A link that stops releases nothing: desk's lock holds for the team.
  EXPECT_EQ(desk.stop_link(), 0);
  EXPECT_EQ(lock_on(lap, a + "/src/main.c", "codex").status, 3);
  EXPECT_EQ(guard(cloud, "codex", codex_edit("src/main.c", c)).status, 2);
}

// Every machine's `lock` starts at once (each waits for a file to appear).
std::vector<Answer> race(const std::vector<std::unique_ptr<TeamMachine>>& machines,
                         const std::string& path, const std::string& go) {
  std::vector<std::unique_ptr<testing_support::Child>> children;
  for (size_t i = 0; i < machines.size(); ++i) {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "while [ ! -e \"$0\" ]; do sleep 0.005; done; exec \"$@\"", go};
    std::vector<std::string> command =
        machines[i]->command({"lock", path, "--agent", "racer", "--json"});
    argv.insert(argv.end(), command.begin(), command.end());
    testing_support::ChildOptions options;
    options.stdin_pipe = false;
    options.stdout_path = machines[i]->home() + "/race.out";
    options.stderr_path = machines[i]->home() + "/race.err";
    children.push_back(std::make_unique<testing_support::Child>(argv, options));
  }
  testing_support::write_file(go, "");
  std::vector<Answer> answers;
  for (size_t i = 0; i < children.size(); ++i) {
    int status = children[i]->wait(60s);
    answers.push_back({status,
                       parsed(testing_support::read_file(machines[i]->home() + "/race.out")),
                       testing_support::read_file(machines[i]->home() + "/race.err")});
  }
  std::filesystem::remove(go);
  return answers;
}

TEST(TeamLocksHub, OfTwentyMachinesRacingOnAClusterExactlyOneTakesTheFile) {
  SKIP_WITHOUT_GIT();
  ClusterHub cluster;
  SKIP_UNLESS_READY(cluster);
  TempDir scratch;
  const std::string work = scratch.path() + "/work/app";
  clone_repository(scratch.path(), {{work, "git@git.example.com:org/app.git"}});
  const std::string file = work + "/src/contended.c";
  std::vector<std::unique_ptr<TeamMachine>> machines;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    machines.push_back(std::make_unique<TeamMachine>("racer-" + std::to_string(i)));
    ids.push_back(join(*machines.back(), cluster.urls()));
    ASSERT_FALSE(ids.back().empty());
  }

  // The team's bucket exists before the race, as it does once any link
  // ran: a bucket just made on a cluster answers only once its servers
  // chose a leader, which may take longer than a lock waits.
  Answer first;
  ASSERT_TRUE(eventually(
      [&] {
        first = lock_on(*machines[0], work + "/src/first.c", "racer");
        return first.status == 0;
      },
      60s))
      << first.err;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Answer> answers = race(machines, file, scratch.path() + "/go");
    size_t winner = answers.size();
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i].status == 0) {
        EXPECT_EQ(winner, answers.size()) << "a second winner: " << machines[i]->name();
        winner = i;
      }
    }
    ASSERT_LT(winner, answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      if (i == winner) continue;
      // Every other machine was refused, naming the winner's machine.
      EXPECT_EQ(answers[i].status, 3) << answers[i].err;
      EXPECT_EQ(answers[i].json["lock"].value("machine", ""), ids[winner]) << answers[i].err;
    }
    ASSERT_EQ(release_on(*machines[winner], {file, "--agent", "racer"}).status, 0);
  }

  // The same machines' MCP servers, connected already, asking at the same
  // instant, round after round: a file just released (or taken) by one
  // goes to exactly one of the others.
  std::vector<std::unique_ptr<McpServer>> servers;
  for (const auto& m : machines) servers.push_back(mcp_of(*m));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("MCP round " + std::to_string(round));
    for (auto& server : servers) {
      server->child().write(testing_support::tool_call_line(100 + round, "acquire_file_lock",
                                                            {{"path", file}, {"agent", "racer"}}));
    }
    std::vector<size_t> winners;
    for (size_t i = 0; i < servers.size(); ++i) {
      std::optional<Json> reply = servers[i]->read_line_reply();
      ASSERT_TRUE(reply && reply->is_object()) << machines[i]->name();
      Json result = parsed((*reply)["result"]["content"][0].value("text", ""));
      if (result.value("ok", false)) winners.push_back(i);
    }
    ASSERT_EQ(winners.size(), 1u);
    ToolReply released =
        servers[winners[0]]->call("release_file_lock", {{"path", file}, {"agent", "racer"}});
    ASSERT_EQ(released.result.value("released", false), true) << released.text;
  }
  for (auto& server : servers) EXPECT_EQ(server->finish(), 0);

  // Sixteen changes of the file: its older generations were cleared away,
  // the newest (the last release) stays.
  {
    HubSettings settings;
    settings.urls = {cluster.server(1).url()};
    Result<std::unique_ptr<HubConnection>> hub = HubConnection::connect(settings, "check", false);
    ASSERT_TRUE(hub) << hub.message();
    Result<std::unique_ptr<KvBucket>> bucket =
        KvBucket::open(**hub, bm_team_locks_bucket("Core Team"), 0);
    ASSERT_TRUE(bucket) << bucket.message();
    const std::string name = bm_team_lock_file_key({kRepo, "src/contended.c"});
    Result<std::optional<KvRecord>> newest = (*bucket)->last_of(name + ".*");
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->key, name + ".16");
    EXPECT_EQ(parsed((*newest)->value).value("expires_at", -1), 0);
    for (int gone : {1, 7, 15}) {
      Result<std::optional<KvRecord>> old = (*bucket)->get(name + "." + std::to_string(gone));
      ASSERT_TRUE(old);
      EXPECT_FALSE(*old) << gone;
    }
  }

  // A cluster server gone: the team's locks go on with the other two.
  cluster.server(0).stop(SIGKILL);
  Answer taken;
  EXPECT_TRUE(eventually(
      [&] {
        taken = lock_on(*machines[0], file, "racer");
        return taken.status == 0;
      },
      60s))
      << taken.err;
  EXPECT_EQ(lock_on(*machines[1], file, "racer").status, 3);
}

TEST(TeamLocksHub, AStoppedHubRefusesTeamFilesWithTheReasonAndLeavesOtherFilesAlone) {
  SKIP_WITHOUT_GIT();
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TempDir scratch;
  TeamMachine lap("lap");
  const std::string work = lap.home() + "/work/app";
  clone_repository(scratch.path(), {{work, "https://git.example.com/org/app.git"}});
  std::filesystem::create_directories(lap.home() + "/notes");
  const std::string plain = lap.home() + "/notes/todo.txt";
  join(lap, hub.url());
  // The MCP server keeps its connection between calls.
  std::unique_ptr<McpServer> mcp = mcp_of(lap);
  ToolReply first =
      mcp->call("acquire_file_lock", {{"path", work + "/src/a.c"}, {"agent", "claude-code"}});
  ASSERT_FALSE(first.is_error) << first.text;

  hub.server().stop(SIGTERM);
  const char* reason = "the team hub cannot be reached";
  const char* unseen = "would not be seen by the team";
  ToolReply refused =
      mcp->call("acquire_file_lock", {{"path", work + "/src/b.c"}, {"agent", "claude-code"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.result.value("ok", true), false);
  std::string error = refused.result.value("error", "");
  EXPECT_NE(error.find(reason), std::string::npos) << error;
  EXPECT_NE(error.find(unseen), std::string::npos) << error;
  Answer cli = lock_on(lap, work + "/src/b.c", "codex");
  EXPECT_EQ(cli.status, 1);
  EXPECT_NE(cli.json.value("error", "").find(unseen), std::string::npos) << cli.json.dump();
  EXPECT_NE(cli.err.find(reason), std::string::npos) << cli.err;
  // Nothing was taken anywhere for it.
  EXPECT_EQ(testing_support::read_file(lap.data_dir() + "/locks.json").find("b.c"),
            std::string::npos);
  Answer undone = release_on(lap, {work + "/src/a.c", "--agent", "claude-code"});
  EXPECT_EQ(undone.json.value("ok", true), false);
  EXPECT_NE(undone.json.value("error", "").find(reason), std::string::npos) << undone.err;

  // A file outside any repository locks on this machine as ever.
  ToolReply mine = mcp->call("acquire_file_lock", {{"path", plain}, {"agent", "claude-code"}});
  EXPECT_FALSE(mine.is_error) << mine.text;
  EXPECT_FALSE(mine.result["lock"].contains("repo"));
  EXPECT_EQ(lock_on(lap, plain, "codex").status, 3);
  Json own = parsed(testing_support::read_file(lap.data_dir() + "/locks.json"));
  ASSERT_EQ(own.size(), 1u) << own.dump();
  EXPECT_EQ(own[0].value("path", ""), plain);

  // The hub back: the same MCP server takes team locks again.
  ASSERT_TRUE(hub.server().start());
  ToolReply again;
  EXPECT_TRUE(eventually(
      [&] {
        again =
            mcp->call("acquire_file_lock", {{"path", work + "/src/b.c"}, {"agent", "claude-code"}});
        return !again.is_error;
      },
      30s))
      << again.text;
  EXPECT_EQ(again.result["lock"].value("repo_path", ""), "src/b.c");
  EXPECT_EQ(mcp->finish(), 0);
}

Json session_event(const std::string& session, const std::string& event, const std::string& cwd) {
  return {{"session_id", session}, {"cwd", cwd}, {"hook_event_name", event}};
}

TEST(TeamLocksHub, ASessionsEndReleasesItsOwnTeamLocksOnly) {
  SKIP_WITHOUT_GIT();
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TempDir scratch;
  TeamMachine lap("lap"), desk("desk");
  const std::string a = lap.home() + "/work/app", b = desk.home() + "/app";
  clone_repository(scratch.path(),
                   {{a, "git@git.example.com:org/app"}, {b, "https://git.example.com/org/app"}});
  join(lap, hub.url());
  join(desk, hub.url());
  desk.start_link();
  ASSERT_TRUE(eventually([&] { return hub_connected(desk); }, 30s)) << desk.link_log();

  // Two sessions of one host on lap, each taking team locks by its handle.
  const std::string one = bm_session_handle("claude-code", "aaaa1111", {});
  const std::string two = bm_session_handle("claude-code", "bbbb2222", {});
  for (const char* id : {"aaaa1111", "bbbb2222"}) {
    ASSERT_EQ(lap.run({"inbox", "claude-code"}, session_event(id, "SessionStart", a).dump()).status,
              0);
  }
  Answer first = lock_on(lap, a + "/src/one.c", one);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.json["lock"].value("session", ""), one);
  ASSERT_EQ(lock_on(lap, a + "/src/also-one.c", one).status, 0);
  ASSERT_EQ(lock_on(lap, a + "/src/two.c", two).status, 0);
  // The session's own team lock lets its edits through; the other's not.
  EXPECT_EQ(guard(lap, "claude-code", claude_edit(a + "/src/one.c", a, "aaaa1111")).status, 0);
  EXPECT_EQ(guard(lap, "claude-code", claude_edit(a + "/src/one.c", a, "bbbb2222")).status, 2);

  CliRun ended =
      lap.run({"inbox", "claude-code"}, session_event("aaaa1111", "SessionEnd", a).dump());
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(lock_on(desk, b + "/src/one.c", "gemini").status, 0);
  EXPECT_EQ(lock_on(desk, b + "/src/also-one.c", "gemini").status, 0);
  Answer kept = lock_on(desk, b + "/src/two.c", "gemini");
  EXPECT_EQ(kept.status, 3);
  EXPECT_EQ(kept.json.value("held_by", ""), two);

  // Release all on lap frees lap's team locks, never desk's.
  Answer all = release_on(lap, {"--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.json.value("released_count", 0), 1);
  EXPECT_EQ(lock_on(desk, b + "/src/two.c", "gemini").status, 0);
  EXPECT_EQ(lock_on(lap, a + "/src/one.c", "codex").status, 3);

  // A machine that leaves the team no longer holds its copy of the team's
  // locks: its guard no longer refuses what the team holds.
  ASSERT_TRUE(std::filesystem::exists(lap.data_dir() + "/team_locks.json"));
  ASSERT_EQ(lap.run({"hub", "leave"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(lap.data_dir() + "/team_locks.json"));
  EXPECT_EQ(guard(lap, "claude-code", claude_edit(a + "/src/one.c", a, "bbbb2222")).status, 0);
}

}  // namespace
}  // namespace team_locks_hub_test
