// The dashboard in a real headless Chromium against the real headless
// server: load, fill in and submit the form, see the new card; see cards,
// locks and sessions from other processes arrive without a reload; see the
// team hub's box follow a real hub.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "cdp_browser.h"
#include "http_support.h"
#include "store/documents.h"
#include "store/json.h"
#include "team/hub_settings.h"
#include "team_support.h"
#include "test_support.h"

namespace http_browser_test {
namespace {

using namespace std::chrono_literals;
using http_support::HeadlessServer;
using testing_support::eventually;
using testing_support::exe_path;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

class DashboardInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(cdp::kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    prepare_data();
    try {
      server_ = std::make_unique<HeadlessServer>();
    } catch (const http_support::CannotIsolate& e) {
      GTEST_SKIP() << e.what();
    }
    // The page's "rebind.test" name resolves to 127.0.0.1, as a
    // DNS-rebinding attacker's name would.
    browser_ = std::make_unique<cdp::Browser>(
        home_.home() + "/chromium-profile",
        std::vector<std::string>{"--host-resolver-rules=MAP rebind.test 127.0.0.1"});
  }
  // Documents the server finds when it starts.
  virtual void prepare_data() {}
  void TearDown() override {
    browser_.reset();
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }

  ScratchHome home_;
  // Nothing reaches the user's session bus.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.home() + "/no-such-bus"};
  std::unique_ptr<HeadlessServer> server_;
  std::unique_ptr<cdp::Browser> browser_;
};

// A full list of 30 older cards.
class FullDashboardInBrowser : public DashboardInBrowser {
 protected:
  void prepare_data() override {
    Json cards = Json::array();
    for (int n = 30; n >= 1; --n) {
      cards.push_back(Json{{"id", "HO-" + std::to_string(n)},
                           {"created_at", "2026-01-01T00:00:" + std::string(n < 10 ? "0" : "") +
                                              std::to_string(n) + "Z"},
                           {"mac_name", "old-box"},
                           {"from_agent", "claude"},
                           {"to_agent", "all"},
                           {"title", "Old card " + std::to_string(n)},
                           {"summary", "s"},
                           {"files", Json::array()},
                           {"content", ""}});
    }
    ASSERT_TRUE(bm_write_json_file("handoffs.json", cards));
  }
};

// A machine in a team whose hub (a real nats-server) runs when the server
// starts.
class TeamDashboardInBrowser : public DashboardInBrowser {
 protected:
  void prepare_data() override {
    hub_ = std::make_unique<team_support::OneHub>();
    if (!hub_->ready()) return;
    HubSettings settings;
    settings.urls = {hub_->url()};
    settings.team = "Core <Team>";
    ASSERT_TRUE(bm_hub_settings_write(settings));
  }
  std::unique_ptr<team_support::OneHub> hub_;
};

// Runs the executable with the test's scratch environment; its exit status.
int run(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{exe_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = -1;
  (void)run_capture(argv, input, &status);
  return status;
}

}  // namespace

TEST_F(DashboardInBrowser, FormWithDefaultsPostsACardAndReloads) {
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://127.0.0.1:" + std::to_string(http_support::server_port()) + "/"));
  EXPECT_EQ(page.eval("document.title"), "Brindlemar v1.0.0 | Local Multi-LLM Blackboard");
  EXPECT_EQ(page.eval("document.querySelectorAll('h2')[2].textContent"),
            "Shared Handoff Stream (0)");
  EXPECT_EQ(page.eval("document.getElementById('f-from').value"), "human");
  EXPECT_EQ(page.eval("document.getElementById('f-to').value"), "all");

  // The required fields stop an empty submission in the browser.
  ASSERT_TRUE(page.click("button.btn"));
  EXPECT_EQ(page.eval("new Promise(r => setTimeout(() => r(document.querySelectorAll("
                      "'.card').length), 500))"),
            0);

  page.eval("document.getElementById('f-title').focus()");
  page.type("Review <the> parser");
  page.eval("document.getElementById('f-sum').focus()");
  page.type("Please check the chunked reads");
  page.eval("document.getElementById('f-body').focus()");
  page.type("line one\nline two");
  page.forget_events();
  ASSERT_TRUE(page.click("button.btn"));
  ASSERT_TRUE(page.wait_for_load());  // the page reloaded itself

  EXPECT_EQ(page.eval("document.querySelectorAll('h2')[2].textContent"),
            "Shared Handoff Stream (1)");
  EXPECT_EQ(page.eval("document.querySelector('.card h3').textContent"), "Review <the> parser");
  EXPECT_EQ(page.eval("document.querySelector('.card .sum').textContent"),
            "Please check the chunked reads");
  EXPECT_EQ(page.eval("document.querySelector('.card .body-txt').textContent"),
            "line one\nline two");
  std::string meta = page.eval("document.querySelector('.card-meta').textContent");
  EXPECT_NE(meta.find("HO-1001 \xE2\x80\xA2 human \xE2\x86\x92 all"), std::string::npos) << meta;

  Json cards = bm_parse_json_container(read_file(home_.data_dir() + "/handoffs.json")).value();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["from_agent"], "human");
  EXPECT_EQ(cards[0]["to_agent"], "all");
  EXPECT_EQ(cards[0]["content"], "line one\nline two");
}

TEST_F(DashboardInBrowser, RebindingNameGetsNeitherPageNorApi) {
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://rebind.test:" + std::to_string(http_support::server_port()) + "/"));
  EXPECT_EQ(page.eval("document.body.textContent"),
            "Local dashboard is restricted to localhost; use authenticated /api/* endpoints "
            "with your Pairing Token.");
  // Same-origin for the page, but the server sees a foreign Host name.
  EXPECT_EQ(page.eval("fetch('/api/ping').then(r => r.status)"), 401);
  EXPECT_EQ(page.eval("fetch('/api/local-post', {method: 'POST', body: '{}'}).then(r => "
                      "r.status)"),
            401);
  EXPECT_EQ(page.eval("fetch('/api/context').then(r => r.status)"), 401);
}

TEST_F(FullDashboardInBrowser, ChangesFromOtherProcessesAppearWithoutAReload) {
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://127.0.0.1:" + std::to_string(http_support::server_port()) + "/"));
  ASSERT_EQ(page.eval("document.querySelectorAll('.card').length"), 30);
  // A reload or a navigation would lose this mark. The observer notes each
  // card as it is put in, with its classes then.
  page.eval(
      "window.loadMark = 'first load'; window.added = [];"
      "new MutationObserver(records => records.forEach(r => r.addedNodes.forEach(n => {"
      "  if (n.classList && n.classList.contains('card'))"
      "    window.added.push({title: n.querySelector('h3').textContent,"
      "                       isNew: n.classList.contains('new')});"
      "}))).observe(document.querySelector('.wrap'), {childList: true}); true");
  // 0: connecting, 1: open, 2: refused.
  ASSERT_TRUE(eventually([&] { return page.eval("window.liveEvents.readyState") != 0; }, 60s));
  ASSERT_EQ(page.eval("window.liveEvents.readyState"), 1) << "the event stream was refused";

  ASSERT_EQ(run({"post", "Ship the <live> board", "--summary", "posted from the terminal", "--from",
                 "codex", "--file", "src/a.cc"}),
            0);
  ASSERT_TRUE(eventually([&] { return page.eval("window.added.length") != 0; }, 60s))
      << "the card did not appear";
  EXPECT_EQ(page.eval("window.added"),
            Json::array({{{"title", "Ship the <live> board"}, {"isNew", true}}}));
  // At the top, rendered as the server renders a card; the list keeps 30.
  EXPECT_EQ(page.eval("document.querySelector('.card h3').textContent"), "Ship the <live> board");
  EXPECT_EQ(page.eval("document.querySelector('.card .sum').textContent"),
            "posted from the terminal");
  EXPECT_EQ(page.eval("document.querySelector('.card .files').textContent"), "Files: src/a.cc");
  std::string meta = page.eval("document.querySelector('.card-meta').textContent");
  EXPECT_EQ(meta.rfind("HO-1001 \xE2\x80\xA2 codex \xE2\x86\x92 all \xE2\x80\xA2 Mac: ", 0), 0u)
      << meta;
  EXPECT_EQ(page.eval("document.querySelectorAll('.card').length"), 30);
  EXPECT_EQ(page.eval("document.querySelectorAll('h2')[2].textContent"),
            "Shared Handoff Stream (30)");
  std::string titles = "[...document.querySelectorAll('.card h3')].map(h => h.textContent)";
  EXPECT_EQ(page.eval(titles + ".includes('Old card 1')"), false);
  EXPECT_EQ(page.eval(titles + ".includes('Old card 2')"), true);

  // The locks box follows locks taken and released from the terminal.
  std::string locks_box = "document.querySelectorAll('.box')[1].textContent";
  std::string path = home_.home() + "/src/parser.cc";
  ASSERT_EQ(run({"lock", path, "--agent", "codex"}), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return page.eval(locks_box).get<std::string>().find(path + " locked by codex (") !=
               std::string::npos;
      },
      60s))
      << page.eval(locks_box);
  ASSERT_EQ(run({"release", path, "--agent", "codex"}), 0);
  ASSERT_TRUE(eventually(
      [&] {
        std::string box = page.eval(locks_box);
        return box.find("No active advisory file locks.") != std::string::npos &&
               box.find("locked by") == std::string::npos;
      },
      60s))
      << page.eval(locks_box);

  // An agent session that starts gets the live sessions box.
  Json start{{"session_id", "5e55101a-0001"},
             {"cwd", home_.home()},
             {"hook_event_name", "SessionStart"},
             {"source", "startup"}};
  ASSERT_EQ(run({"inbox", "claude-code"}, start.dump()), 0);
  ASSERT_TRUE(eventually(
      [&] { return page.eval("!!document.getElementById('live-sessions')") == true; }, 60s));
  EXPECT_EQ(page.eval("document.getElementById('live-sessions').textContent"),
            "Live Agent Sessions (1)claude-code@5e5510 in " + home_.home());

  EXPECT_EQ(page.eval("window.loadMark"), "first load");
}

// The team's box as the script redraws it is the box the server renders
// for the same state: reached, not reached once the hub stopped, with the
// card that waits for it; and it goes when the machine leaves the team.
TEST_F(TeamDashboardInBrowser, TheTeamBoxFollowsTheHubWithoutAReload) {
  if (!hub_->ready()) GTEST_SKIP() << "nats-server with JetStream could not be started here";
  cdp::Page page(*browser_);
  ASSERT_TRUE(
      page.navigate("http://127.0.0.1:" + std::to_string(http_support::server_port()) + "/"));
  page.eval("window.loadMark = 'first load'; true");
  ASSERT_TRUE(eventually([&] { return page.eval("window.liveEvents.readyState") != 0; }, 60s));
  ASSERT_EQ(page.eval("window.liveEvents.readyState"), 1) << "the event stream was refused";

  const std::string shown = "(document.getElementById('team-hub') || {outerHTML: ''}).outerHTML";
  const std::string rendered =
      "fetch('/').then(r => r.text()).then(t => (new DOMParser().parseFromString(t, "
      "'text/html').getElementById('team-hub') || {outerHTML: ''}).outerHTML)";
  // Shows `text`, exactly as a fresh page would.
  auto shows = [&](const std::string& text) {
    return eventually(
        [&] {
          std::string live = page.eval(shown).get<std::string>();
          return live.find(text) != std::string::npos &&
                 live == page.eval(rendered).get<std::string>();
        },
        60s);
  };
  ASSERT_TRUE(shows("Team Hub: Core &lt;Team&gt;</h2>")) << page.eval(shown);
  EXPECT_TRUE(shows("<strong>Hub reached</strong>")) << page.eval(shown);

  // Another machine of the team, with an agent session.
  team_support::TeamMachine lap("lap");
  ASSERT_EQ(lap.run({"hub", "join", hub_->url(), "--team", "Core <Team>"}).status, 0);
  lap.start_link();
  Json start{{"session_id", "5e55101a-0002"},
             {"cwd", lap.home() + "/<app>"},
             {"hook_event_name", "SessionStart"},
             {"source", "startup"}};
  ASSERT_EQ(lap.run({"inbox", "codex"}, start.dump()).status, 0);
  EXPECT_TRUE(shows("<strong>lap</strong> last seen ")) << page.eval(shown);
  EXPECT_TRUE(shows("Team Agent Sessions (1)</h3>")) << page.eval(shown) << lap.link_log();
  EXPECT_EQ(lap.stop_link(), 0) << lap.link_log();

  hub_->server().stop(SIGTERM);
  EXPECT_TRUE(shows("<strong>Hub not reached</strong>")) << page.eval(shown);
  ASSERT_EQ(run({"post", "while the hub is away"}), 0);
  EXPECT_TRUE(shows("<strong>1</strong> card waits for the hub</div>")) << page.eval(shown);
  // In the box's place: after the locks, before the card stream.
  EXPECT_EQ(page.eval("document.getElementById('team-hub').previousElementSibling."
                      "querySelector('h2').textContent"),
            "Active Cross-Agent File Locks");

  ASSERT_EQ(run({"hub", "leave"}), 0);
  EXPECT_TRUE(eventually([&] { return page.eval(shown) == Json(""); }, 60s)) << page.eval(shown);
  EXPECT_EQ(page.eval("window.loadMark"), "first load");
}

}  // namespace
}  // namespace http_browser_test
