// What the dashboard shows of the team hub, from a real headless server
// whose link talks to a real nats-server: the page and its live stream
// while the hub is reached, after it stopped (with a card waiting for it)
// and once it is back; the hub's password in neither. The network
// namespace of the team tests (team_hub_test.cc) holds the servers.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "http_support.h"
#include "team_support.h"

namespace team_show_test {
namespace {

using namespace std::chrono_literals;
using team_support::OneHub;
using team_support::TeamMachine;
using testing_support::CliRun;
using testing_support::eventually;

const char* kPassword = "c0rrect-h0rse-team-pw";

// The events of one stream as they arrive.
class EventStream {
 public:
  explicit EventStream(uint16_t port) : conn_("127.0.0.1", port) {
    conn_.send(http_support::request_text("GET", "/api/events", {"Host: 127.0.0.1"}));
  }
  // Reads what has come; the whole stream so far.
  const std::string& read() {
    char buf[4096];
    for (;;) {
      pollfd p{conn_.fd(), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      ssize_t n = recv(conn_.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes_.append(buf, static_cast<size_t>(n));
    }
    return bytes_;
  }
  // The data of the "team" events received, in order.
  std::vector<Json> team_events() {
    std::vector<Json> out;
    const std::string& all = read();
    const std::string head = "event: team\ndata: ";
    for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
      size_t from = at + head.size(), end = all.find("\n\n", from);
      if (end == std::string::npos) break;
      out.push_back(Json::parse(all.substr(from, end - from), nullptr, false));
    }
    return out;
  }

 private:
  http_support::Connection conn_;
  std::string bytes_;
};

TEST(TeamOnTheDashboard, ReachedThenNotReachedWithACardWaitingThenReachedAgain) {
  OneHub hub(std::string("authorization { user: team, password: \"") + kPassword + "\" }");
  if (!hub.ready()) GTEST_SKIP() << "nats-server with JetStream could not be started here";
  ASSERT_TRUE(team_support::wait_for_jetstream({hub.url()}, "team", kPassword));
  TeamMachine desk("desk"), lap("lap");
  for (TeamMachine* m : {&desk, &lap}) {
    std::filesystem::create_directories(m->home() + "/team");
    testing_support::write_file(m->home() + "/team/pw", std::string(kPassword) + "\n", 0600);
    CliRun joined = m->run({"hub", "join", hub.url(), "--team", "Core <Team>", "--user", "team",
                            "--password-file", m->home() + "/team/pw"});
    ASSERT_EQ(joined.status, 0) << joined.err;
  }
  const uint16_t port = desk.start_server_on_a_free_port();
  ASSERT_NE(port, 0) << desk.link_log();
  lap.start_link();

  std::string seen;     // every page and stream byte, for the password check
  std::string refused;  // why the last page could not be had, if it could not
  auto page = [&] {
    try {
      http_support::Reply reply = http_support::round_trip(
          http_support::request_text("GET", "/", {"Host: 127.0.0.1"}), "127.0.0.1", port);
      seen += reply.body;
      return reply.body;
    } catch (const std::runtime_error& e) {
      refused = e.what();
      return std::string();
    }
  };
  auto page_shows = [&](const std::vector<std::string>& texts) {
    return eventually(
        [&] {
          std::string body = page();
          for (const std::string& text : texts) {
            if (body.find(text) == std::string::npos) return false;
          }
          return true;
        },
        30s);
  };
  ASSERT_TRUE(
      page_shows({"<h2>Team Hub: Core &lt;Team&gt;</h2>", "<strong>Hub reached</strong>",
                  "<strong>desk</strong> last seen 20", "<strong>lap</strong> last seen 20"}))
      << page() << refused << desk.link_log();
  EXPECT_EQ(page().find("wait for the hub"), std::string::npos);

  // An agent session that starts on the laptop is listed on the desk's
  // page with its folder, machine, host and state.
  Json start{{"session_id", "5e55101a-0001"},
             {"cwd", lap.home()},
             {"hook_event_name", "SessionStart"},
             {"source", "startup"}};
  ASSERT_EQ(lap.run({"inbox", "claude-code"}, start.dump()).status, 0);
  EXPECT_TRUE(
      page_shows({"Team Agent Sessions (1)</h3>", "<strong>claude-code@5e5510</strong> in " +
                                                      lap.home() + " on lap (claude-code, "}))
      << page();

  EventStream stream(port);
  ASSERT_TRUE(eventually([&] { return stream.read().find("retry:") != std::string::npos; }, 30s));

  // The hub stops: the page and the stream say so, and a card posted now
  // waits for it.
  hub.server().stop(SIGTERM);
  ASSERT_TRUE(page_shows({"<strong>Hub not reached</strong>"})) << page();
  ASSERT_NE(desk.post("while the hub is away"), "");
  EXPECT_TRUE(page_shows(
      {"<strong>Hub not reached</strong>", "<strong>1</strong> card waits for the hub</div>"}))
      << page();
  auto last_team_event = [&]() -> Json {
    std::vector<Json> events = stream.team_events();
    return events.empty() ? Json() : events.back();
  };
  EXPECT_TRUE(eventually(
      [&] {
        Json d = last_team_event();
        return d.is_object() && d.value("reached", true) == false && d.value("outbox", 0) == 1;
      },
      30s))
      << stream.read();
  Json away = last_team_event();
  EXPECT_EQ(away.value("joined", false), true);
  EXPECT_EQ(away.value("team", ""), "Core <Team>");
  EXPECT_EQ(away["machines"].size(), 2u) << away.dump();

  // Back: reached again, the card sent.
  ASSERT_TRUE(hub.server().start());
  EXPECT_TRUE(eventually(
      [&] {
        Json d = last_team_event();
        return d.is_object() && d.value("reached", false) == true && d.value("outbox", -1) == 0;
      },
      60s))
      << stream.read() << desk.link_log();
  EXPECT_TRUE(page_shows({"<strong>Hub reached</strong>"})) << page();
  EXPECT_EQ(page().find("wait for the hub"), std::string::npos);

  seen += stream.read();
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
  EXPECT_NE(seen.find("event: team\n"), std::string::npos);
  EXPECT_EQ(desk.stop_link(), 0) << desk.link_log();
}

}  // namespace
}  // namespace team_show_test
