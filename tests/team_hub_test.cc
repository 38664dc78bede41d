// The team hub with real nats-server processes on loopback: machines made
// of their own data directories and host names, each running `hub link`,
// sharing cards through one server or a cluster of three; the outbox across
// a stopped hub and a restarted link; joins that must store nothing; the
// password kept in its one document; the file-tail fence; the inbox.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "blackboard/context.h"
#include "http_support.h"
#include "team_support.h"

namespace team_hub_test {
namespace {

using namespace std::chrono_literals;
using team_support::ClusterHub;
using team_support::OneHub;
using team_support::TeamMachine;
using testing_support::CliRun;
using testing_support::eventually;

// Every test in a network namespace of its own with only loopback up: the
// servers, links and the headless server listen there. Where none can be
// made, the servers still listen on loopback ports the system gave out,
// and the headless server is handed one (BRINDLEMAR_HTTP_PORT).
[[maybe_unused]] const bool kPrivateNetwork =
    (testing_support::register_private_network_environment(), true);

// The ids of the team cards a machine holds from `poster` (by title), in
// the order they were stored (oldest first).
std::vector<std::string> titles_from(const TeamMachine& m, const std::string& prefix) {
  std::vector<std::string> titles;
  for (const Json& card : m.team_cards()) {
    std::string title = card.value("title", "");
    if (title.rfind(prefix, 0) == 0) titles.insert(titles.begin(), title);
  }
  return titles;
}

bool holds_title(const TeamMachine& m, const std::string& title) {
  for (const Json& card : m.team_cards()) {
    if (card.value("title", "") == title) return true;
  }
  return false;
}

std::string join(const TeamMachine& m, const std::string& urls,
                 const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"hub", "join", urls, "--team", "Core Team"};
  args.insert(args.end(), more.begin(), more.end());
  CliRun r = m.run(args);
  EXPECT_EQ(r.status, 0) << m.name() << ": " << r.err;
  return r.out;
}

std::vector<std::string> expected_titles(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

bool hub_connected(const TeamMachine& m) {
  Json status = m.hub_status();
  return status.value("connected", false);
}

// Joins each machine to the hub and starts its link; whether every link
// then reaches the hub.
bool joined_and_linked(const std::string& url, const std::vector<TeamMachine*>& machines) {
  for (TeamMachine* m : machines) {
    join(*m, url);
    m->start_link();
  }
  return eventually(
      [&] {
        for (TeamMachine* m : machines) {
          if (!hub_connected(*m)) return false;
        }
        return true;
      },
      30s);
}

#define SKIP_UNLESS_READY(hub) \
  if (!(hub).ready()) GTEST_SKIP() << "nats-server with JetStream could not be started here"

TEST(TeamHub, CardsReachEveryOtherMachineOnceAndSameNamedMachinesStayTwo) {
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  // Two machines share a name: the hub tells them apart by their keys.
  TeamMachine lap("lap"), desk1("desk"), desk2("desk");
  for (TeamMachine* m : {&lap, &desk1, &desk2}) {
    std::string out = join(*m, hub.url());
    EXPECT_NE(out.find("joined team Core Team"), std::string::npos) << out;
    m->start_link();
  }
  for (TeamMachine* m : {&lap, &desk1, &desk2}) {
    ASSERT_TRUE(eventually([&] { return hub_connected(*m); }, 30s)) << m->link_log();
  }
  // Each machine numbers its cards from HO-1001: three cards with one id.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(lap.post("from lap", {"--summary", "the build is green"}), "HO-1001");
  ASSERT_TRUE(eventually([&] { return holds_title(desk1, "from lap"); }, 30s)) << desk1.link_log();
  std::printf("a card reached another machine's list in %.0f ms (polled every 20 ms)\n",
              testing_support::seconds_since(start) * 1000);
  ASSERT_EQ(desk1.post("from desk one"), "HO-1001");
  ASSERT_EQ(desk2.post("from desk two"), "HO-1001");

  ASSERT_TRUE(eventually(
      [&] {
        return holds_title(lap, "from desk one") && holds_title(lap, "from desk two") &&
               holds_title(desk2, "from lap") && holds_title(desk2, "from desk one") &&
               holds_title(desk1, "from desk two");
      },
      30s))
      << lap.link_log();

  // On lap: its own card, untouched, and one card of each desk, told apart
  // by the machine that posted it.
  Json cards = lap.cards();
  ASSERT_EQ(cards.size(), 3u) << cards.dump(2);
  std::set<std::string> machines;
  size_t own = 0;
  for (const Json& card : cards) {
    EXPECT_EQ(card.value("id", ""), "HO-1001");
    if (card.contains("team_machine")) {
      machines.insert(card["team_machine"].get<std::string>());
      EXPECT_EQ(card.value("team", ""), "Core Team");
      if (team_support::machine_names_available()) {
        EXPECT_EQ(card.value("mac_name", ""), "desk");
      }
    } else {
      ++own;
      EXPECT_EQ(card.value("title", ""), "from lap");
    }
  }
  EXPECT_EQ(own, 1u);
  EXPECT_EQ(machines.size(), 2u);
  // The listing every tool uses shows all three, and fetching by id gives
  // this machine's own card.
  CliRun listed = lap.run({"cards", "--json"});
  EXPECT_EQ(Json::parse(listed.out, nullptr, false)["handoffs"].size(), 3u) << listed.out;
  CliRun shown = lap.run({"show", "HO-1001", "--json"});
  EXPECT_NE(shown.out.find("from lap"), std::string::npos) << shown.out;

  // The status names the team and every machine seen.
  EXPECT_TRUE(eventually([&] { return lap.hub_status()["machines"].size() == 3; }, 30s))
      << lap.hub_status().dump(2);
  Json status = lap.hub_status();
  EXPECT_EQ(status.value("team", ""), "Core Team");
  EXPECT_EQ(status.value("outbox", -1), 0);
  EXPECT_TRUE(status.value("running", false));
  CliRun line = lap.run({"status"});
  EXPECT_NE(line.out.find("hub\tteam Core Team"), std::string::npos) << line.out;

  // A second link for a data directory is refused, naming the first.
  CliRun second = lap.run({"hub", "link"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("a link already runs for this data directory (process"),
            std::string::npos)
      << second.err;

  // Restarted links do not store a card twice.
  for (TeamMachine* m : {&lap, &desk1, &desk2}) {
    EXPECT_EQ(m->stop_link(), 0) << m->link_log();
    m->start_link();
  }
  ASSERT_EQ(desk1.post("after the restart"), "HO-1002");
  ASSERT_TRUE(eventually(
      [&] {
        return holds_title(lap, "after the restart") && holds_title(desk2, "after the restart");
      },
      30s));
  EXPECT_EQ(lap.cards().size(), 4u) << lap.cards().dump(2);
  EXPECT_EQ(desk2.team_cards().size(), 3u) << desk2.cards().dump(2);
}

TEST(TeamHub, TheOutboxWaitsThroughAStoppedHubAndARestartedLink) {
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TeamMachine poster("poster"), reader("reader");
  ASSERT_TRUE(joined_and_linked(hub.url(), {&poster, &reader}));

  hub.server().stop(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !hub_connected(poster); }, 30s));
  for (int i = 1; i <= 12; ++i) ASSERT_NE(poster.post("card " + std::to_string(i)), "");
  EXPECT_EQ(poster.hub_status().value("outbox", -1), 12);
  // No link at all for a while: posts still wait in the outbox.
  EXPECT_EQ(poster.stop_link(), 0) << poster.link_log();
  for (int i = 13; i <= 15; ++i) ASSERT_NE(poster.post("card " + std::to_string(i)), "");
  EXPECT_EQ(poster.hub_status().value("outbox", -1), 15);
  poster.start_link();

  ASSERT_TRUE(hub.server().start());
  ASSERT_TRUE(eventually([&] { return titles_from(reader, "card ").size() >= 15; }, 60s))
      << poster.link_log() << reader.link_log();
  EXPECT_EQ(titles_from(reader, "card "), expected_titles("card ", 15));
  EXPECT_TRUE(eventually([&] { return poster.hub_status().value("outbox", -1) == 0; }, 30s));
  // Nothing came twice while the links caught up.
  ASSERT_NE(poster.post("card 16"), "");
  ASSERT_TRUE(eventually([&] { return holds_title(reader, "card 16"); }, 30s));
  EXPECT_EQ(titles_from(reader, "card "), expected_titles("card ", 16));
}

TEST(TeamHub, ACardLargerThanTheHubTakesHoldsBackNoOther) {
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TeamMachine poster("poster"), reader("reader");
  ASSERT_TRUE(joined_and_linked(hub.url(), {&poster, &reader}));
  // Over the server's max_payload (1 MiB by default), posted over MCP (an
  // argument of the command line cannot hold it).
  testing_support::Child mcp(poster.command({"--mcp-stdio"}));
  auto call = [&](int id, const Json& arguments) {
    Json request{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"method", "tools/call"},
                 {"params", {{"name", "post_handoff"}, {"arguments", arguments}}}};
    mcp.write(request.dump() + "\n");
    return mcp.read_line(30s).value_or("");
  };
  mcp.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            "\n");
  ASSERT_TRUE(mcp.read_line(30s));
  std::string answer =
      call(2, {{"title", "too large"}, {"content", std::string(1200 * 1024, 'x')}});
  EXPECT_NE(answer.find("too large"), std::string::npos) << answer.substr(0, 300);
  ASSERT_NE(poster.post("after it"), "");
  ASSERT_TRUE(eventually([&] { return holds_title(reader, "after it"); }, 30s))
      << poster.link_log();
  EXPECT_FALSE(holds_title(reader, "too large"));
  // It left the outbox and stays in the poster's own list; the status says why.
  EXPECT_TRUE(eventually([&] { return poster.hub_status().value("outbox", -1) == 0; }, 30s));
  bool own = false;
  for (const Json& card : poster.cards()) own = own || card.value("title", "") == "too large";
  EXPECT_TRUE(own);
  EXPECT_NE(poster.hub_status().value("last_error", "").find("stays on this machine only"),
            std::string::npos)
      << poster.hub_status().dump(2);
}

TEST(TeamHub, AClusterServerKilledWhilePostingCostsNothing) {
  ClusterHub cluster;
  SKIP_UNLESS_READY(cluster);
  TeamMachine poster("poster"), reader("reader");
  std::string out = join(poster, cluster.urls());
  EXPECT_NE(out.find("3 replicas"), std::string::npos) << out;
  join(reader, cluster.urls());
  poster.start_link();
  reader.start_link();
  ASSERT_TRUE(eventually([&] { return hub_connected(poster) && hub_connected(reader); }, 30s));
  for (int i = 1; i <= 10; ++i) ASSERT_NE(poster.post("card " + std::to_string(i)), "");
  ASSERT_TRUE(eventually([&] { return titles_from(reader, "card ").size() >= 3; }, 30s));
  cluster.server(0).stop(SIGKILL);
  for (int i = 11; i <= 20; ++i) ASSERT_NE(poster.post("card " + std::to_string(i)), "");
  ASSERT_TRUE(eventually([&] { return titles_from(reader, "card ").size() >= 20; }, 90s))
      << poster.link_log() << reader.link_log();
  EXPECT_EQ(titles_from(reader, "card "), expected_titles("card ", 20));
  EXPECT_TRUE(eventually([&] { return poster.hub_status().value("outbox", -1) == 0; }, 30s));
}

TEST(TeamHub, TheHeadlessServerRunsTheLinkWhileJoined) {
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TeamMachine server("server"), laptop("laptop");
  join(server, hub.url());
  join(laptop, hub.url());
  const uint16_t port = server.start_server_on_a_free_port();
  ASSERT_NE(port, 0) << server.link_log();
  laptop.start_link();
  ASSERT_TRUE(eventually([&] { return hub_connected(server) && hub_connected(laptop); }, 30s))
      << server.link_log();
  ASSERT_NE(laptop.post("to the server"), "");
  ASSERT_NE(server.post("from the server"), "");
  EXPECT_TRUE(eventually([&] { return holds_title(server, "to the server"); }, 30s));
  EXPECT_TRUE(eventually([&] { return holds_title(laptop, "from the server"); }, 30s));
  // The dashboard names the team and lists the laptop's card.
  std::string page;
  EXPECT_TRUE(eventually(
      [&] {
        page = http_support::round_trip(http_support::request_text("GET", "/"), "127.0.0.1", port)
                   .body;
        return page.find("<h2>Team Hub: Core Team</h2>") != std::string::npos &&
               page.find("<strong>Hub reached</strong>") != std::string::npos &&
               page.find("to the server") != std::string::npos;
      },
      30s))
      << page.substr(0, 2000);
  // SIGTERM ends the server and its link.
  EXPECT_EQ(server.stop_link(), 0) << server.link_log();
  EXPECT_FALSE(server.hub_status().value("running", true));
}

TEST(TeamHub, ARunningLinkFollowsANewJoin) {
  OneHub first, second;
  SKIP_UNLESS_READY(first);
  SKIP_UNLESS_READY(second);
  TeamMachine mover("mover"), stayer("stayer");
  join(mover, first.url());
  join(stayer, second.url());
  mover.start_link();
  stayer.start_link();
  ASSERT_TRUE(eventually([&] { return hub_connected(mover) && hub_connected(stayer); }, 30s));
  join(mover, second.url());
  EXPECT_TRUE(eventually(
      [&] {
        Json status = mover.hub_status();
        return status.value("connected", false) && status["urls"] == Json::array({second.url()});
      },
      30s))
      << mover.link_log();
  ASSERT_NE(mover.post("after moving"), "");
  EXPECT_TRUE(eventually([&] { return holds_title(stayer, "after moving"); }, 30s))
      << mover.link_log();
  EXPECT_NE(mover.link_log().find("settings changed"), std::string::npos) << mover.link_log();
}

const char* kPassword = "tr0ub4dor-team-pw";

std::string auth_config() {
  return std::string("authorization { user: team, password: \"") + kPassword + "\" }";
}

TEST(TeamHub, AFailedOrRefusedJoinStoresNothing) {
  OneHub hub(auth_config());
  SKIP_UNLESS_READY(hub);
  ASSERT_TRUE(team_support::wait_for_jetstream({hub.url()}, "team", kPassword));
  TeamMachine m("m");
  std::filesystem::create_directories(m.home());
  testing_support::write_file(m.home() + "/wrong.txt", "not-the-password\n", 0600);
  testing_support::write_file(m.home() + "/right.txt", std::string(kPassword) + "\n", 0600);
  testing_support::ClosedPort closed;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"wrong password",
       {hub.url(), "--user", "team", "--password-file", m.home() + "/wrong.txt"},
       1,
       "uthorization"},
      {"no credentials", {hub.url()}, 1, "uthorization"},
      {"nothing listens", {"nats://" + closed.host()}, 1, "cannot be reached"},
      {"a plain URL to another machine", {"nats://10.20.30.40:4222"}, 3, "not encrypted"},
      {"one plain remote URL among loopback ones",
       {hub.url() + ",nats://build.example:4222"},
       3,
       "not encrypted"},
      {"not a hub URL", {"http://127.0.0.1:4222"}, 2, "is not nats://"},
      {"both kinds of credentials",
       {hub.url(), "--creds", m.home() + "/x.creds", "--user", "team", "--password-file",
        m.home() + "/right.txt"},
       2,
       "not given together"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"hub", "join"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = m.run(args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.what << ": " << r.out;
    EXPECT_FALSE(std::filesystem::exists(m.data_dir() + "/hub.json")) << c.what;
  }
  // Not joined: a post waits for no hub, and the status says so.
  ASSERT_NE(m.post("local only"), "");
  EXPECT_FALSE(std::filesystem::exists(m.data_dir() + "/hub-outbox.json"));
  EXPECT_FALSE(m.hub_status().value("joined", true));
  CliRun link = m.run({"hub", "link"});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("has not joined"), std::string::npos) << link.err;
}

TEST(TeamHub, ThePasswordStaysInItsDocumentAndTheFenceRefusesTheCredentials) {
  OneHub hub(auth_config());
  SKIP_UNLESS_READY(hub);
  ASSERT_TRUE(team_support::wait_for_jetstream({hub.url()}, "team", kPassword));
  TeamMachine a("alpha"), b("beta");
  std::string all_output;
  for (TeamMachine* m : {&a, &b}) {
    std::filesystem::create_directories(m->home() + "/team");
    testing_support::write_file(m->home() + "/team/pw.txt", std::string(kPassword) + "\n", 0600);
    CliRun r = m->run({"hub", "join", hub.url(), "--team", "Core Team", "--user", "team",
                       "--password-file", m->home() + "/team/pw.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    all_output += r.out + r.err;
    m->start_link();
  }
  ASSERT_TRUE(eventually([&] { return hub_connected(a) && hub_connected(b); }, 30s));
  ASSERT_NE(a.post("with a password"), "");
  ASSERT_TRUE(eventually([&] { return holds_title(b, "with a password"); }, 30s));
  for (TeamMachine* m : {&a, &b}) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"hub", "status"},
                                               {"hub", "status", "--json"},
                                               {"status", "--json"},
                                               {"status"},
                                               {"cards", "--json"}}) {
      CliRun r = m->run(args);
      all_output += r.out + r.err;
    }
    m->stop_link();
    all_output += m->link_log();
  }
  EXPECT_EQ(all_output.find(kPassword), std::string::npos);
  EXPECT_NE(all_output.find("Core Team"), std::string::npos);

  // Only the settings document holds it, and only its owner may read it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(a.data_dir())) {
    if (!entry.is_regular_file()) continue;
    std::string path = entry.path().string();
    bool holds = testing_support::read_file(path).find(kPassword) != std::string::npos;
    EXPECT_EQ(holds, entry.path().filename() == "hub.json") << path;
    EXPECT_EQ(testing_support::mode_of(path) & 077, 0) << path;
  }

  // The file tail refuses the settings document, the password file (by its
  // name and by another name) and any NATS credential file.
  testing_support::ScopedEnv home("HOME", a.home());
  testing_support::ScopedEnv data("BRINDLEMAR_DATA_DIR", a.data_dir());
  testing_support::write_file(a.home() + "/team/ops.creds", "-----BEGIN NATS USER JWT-----\n");
  testing_support::write_file(a.home() + "/team/notes.txt", "an ordinary file\n");
  std::filesystem::create_hard_link(a.home() + "/team/pw.txt", a.home() + "/team/other-name");
  auto tail = [](const std::string& path) {
    Result<Json> answer = bm_local_context_snapshot(std::string("file_tail"), path, 10);
    return answer ? answer->dump() : answer.message();
  };
  for (const std::string& path : {a.data_dir() + "/hub.json", a.home() + "/team/pw.txt",
                                  a.home() + "/team/other-name", a.home() + "/team/ops.creds"}) {
    std::string answer = tail(path);
    EXPECT_NE(answer.find("Blocked"), std::string::npos) << path << ": " << answer;
    EXPECT_EQ(answer.find(kPassword), std::string::npos) << path;
  }
  EXPECT_NE(tail(a.home() + "/team/notes.txt").find("an ordinary file"), std::string::npos);

  // Leaving forgets the settings and the password; the cards stay.
  CliRun left = b.run({"hub", "leave"});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_FALSE(std::filesystem::exists(b.data_dir() + "/hub.json"));
  EXPECT_TRUE(holds_title(b, "with a password"));
  EXPECT_FALSE(b.hub_status().value("joined", true));
}

// Runs a shell command line (openssl) to completion; true when it succeeded.
bool sh(const std::string& line) {
  return testing_support::run_cli({"/bin/sh", "-c", line}).status == 0;
}

TEST(TeamHub, TlsWithACaPinsTheHubsAuthority) {
  testing_support::TempDir pki;
  const std::string d = pki.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  ASSERT_TRUE(sh("cd " + d + " && openssl req -x509" + ec +
                 "-keyout ca.key -out ca.pem -days 2 -subj /CN=team-ca 2>/dev/null"));
  ASSERT_TRUE(sh("cd " + d + " && openssl req -x509" + ec +
                 "-keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null"));
  ASSERT_TRUE(sh("cd " + d + " && openssl req" + ec +
                 "-keyout hub.key -out hub.csr -subj /CN=hub 2>/dev/null && "
                 "printf 'subjectAltName=IP:127.0.0.1\n' > san.ext && "
                 "openssl x509 -req -in hub.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-out hub.pem -days 2 -extfile san.ext 2>/dev/null"));
  OneHub hub("tls { cert_file: \"" + d + "/hub.pem\", key_file: \"" + d + "/hub.key\" }");
  SKIP_UNLESS_READY(hub);
  const std::string url = "tls://127.0.0.1:" + std::to_string(hub.server().port());
  ASSERT_TRUE(team_support::wait_for_jetstream({url}, "", "", d + "/ca.pem"));

  TeamMachine a("alpha"), b("beta");
  // Another authority: refused in one line, nothing stored.
  CliRun wrong = a.run({"hub", "join", url, "--ca", d + "/other.pem"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("SSL"), std::string::npos) << wrong.err;
  EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 1) << wrong.err;
  EXPECT_FALSE(std::filesystem::exists(a.data_dir() + "/hub.json"));
  // The hub's own authority: joined, and cards travel.
  for (TeamMachine* m : {&a, &b}) {
    join(*m, url, {"--ca", d + "/ca.pem"});
    m->start_link();
  }
  ASSERT_TRUE(eventually([&] { return hub_connected(a) && hub_connected(b); }, 30s));
  ASSERT_NE(a.post("over tls"), "");
  EXPECT_TRUE(eventually([&] { return holds_title(b, "over tls"); }, 30s)) << b.link_log();
}

// A host's hook input for one session.
Json claude_input(const std::string& session, const std::string& event, const std::string& cwd) {
  Json in{{"session_id", session},
          {"transcript_path", "/tmp/" + session + ".jsonl"},
          {"cwd", cwd},
          {"hook_event_name", event}};
  if (event == "SessionStart") in["source"] = "startup";
  if (event == "UserPromptSubmit") in["prompt"] = "go on";
  return in;
}

std::string context_of(const CliRun& run) {
  Json answer = Json::parse(run.out, nullptr, false);
  if (!answer.is_object()) return "";
  return answer["hookSpecificOutput"].value("additionalContext", "");
}

TEST(TeamHub, TheInboxDeliversAHubCardOnceToTheRightSessionOfAnotherMachine) {
  OneHub hub;
  SKIP_UNLESS_READY(hub);
  TeamMachine sender("sender"), receiver("receiver");
  ASSERT_TRUE(joined_and_linked(hub.url(), {&sender, &receiver}));
  const std::string work = receiver.home();
  std::string intro = context_of(receiver.run(
      {"inbox", "claude-code"}, claude_input("aaaa1111", "SessionStart", work).dump()));
  const std::string key = "this session's handle is ";
  ASSERT_NE(intro.find(key), std::string::npos) << intro;
  size_t at = intro.find(key) + key.size();
  std::string handle = intro.substr(at, intro.find(".\n", at) - at);
  ASSERT_FALSE(context_of(receiver.run({"inbox", "claude-code"},
                                       claude_input("bbbb2222", "SessionStart", work).dump()))
                   .empty());

  ASSERT_EQ(sender.post("for one session",
                        {"--to", handle, "--from", "codex@beef01", "--summary", "please review"}),
            "HO-1001");
  ASSERT_TRUE(eventually([&] { return holds_title(receiver, "for one session"); }, 30s));

  std::string first = context_of(receiver.run(
      {"inbox", "claude-code"}, claude_input("aaaa1111", "UserPromptSubmit", work).dump()));
  EXPECT_NE(first.find("HO-1001: a note from agent \"codex@beef01\""), std::string::npos) << first;
  std::string where = team_support::machine_names_available()
                          ? "on machine \"sender\" of the team \"Core Team\""
                          : "of the team \"Core Team\"";
  EXPECT_NE(first.find(where), std::string::npos) << first;
  EXPECT_NE(first.find("please review"), std::string::npos) << first;
  // Once: not again to that session, never to the other.
  EXPECT_EQ(context_of(receiver.run({"inbox", "claude-code"},
                                    claude_input("aaaa1111", "UserPromptSubmit", work).dump())),
            "");
  EXPECT_EQ(context_of(receiver.run({"inbox", "claude-code"},
                                    claude_input("bbbb2222", "UserPromptSubmit", work).dump())),
            "");

  // The sender lists the receiver's live sessions with the team's; one
  // that ends leaves the list.
  auto team_handles = [&](const TeamMachine& m) {
    std::map<std::string, std::string> handles;  // handle -> machine
    Json list = Json::parse(m.run({"sessions", "--team", "--json"}).out, nullptr, false);
    for (const Json& s : list.value("sessions", Json::array())) {
      handles[s.value("handle", "")] = s.value("machine", "");
    }
    return handles;
  };
  ASSERT_TRUE(eventually([&] { return team_handles(sender).size() == 2; }, 30s))
      << sender.run({"sessions", "--team", "--json"}).out << sender.link_log();
  if (team_support::machine_names_available()) {
    EXPECT_EQ(team_handles(sender)[handle], "receiver");
  }
  EXPECT_TRUE(team_handles(sender).count(handle));
  receiver.run({"inbox", "claude-code"}, claude_input("aaaa1111", "SessionEnd", work).dump());
  EXPECT_TRUE(eventually(
      [&] {
        std::map<std::string, std::string> handles = team_handles(sender);
        return handles.size() == 1 && !handles.count(handle);
      },
      30s))
      << sender.run({"sessions", "--team", "--json"}).out;
}

}  // namespace
}  // namespace team_hub_test
