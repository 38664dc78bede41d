// The real desktop application under Xvfb, with a session bus of its own,
// a tray host (trayer) and scratch HOME/XDG folders. The menu is read and
// clicked through the menu the application exports over D-Bus; dialogs are
// typed into with xdotool; the clipboard is read back with xclip. No
// avahi-daemon is reachable here (the system bus address points nowhere),
// so the DNS-SD list stays empty.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/handoffs.h"
#include "blackboard/team_locks.h"
#include "desktop_support.h"
#include "store/documents.h"
#include "store/json.h"
#include "team/hub_settings.h"
#include "team_support.h"
#include "test_support.h"

namespace app_desktop_test {
namespace {

using namespace desktop_support;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// How long a step of the application may take: an instrumented build is
// several times slower, and a machine running the whole suite slower still.
constexpr std::chrono::seconds kWait = BRINDLEMAR_SANITIZED ? 180s : 60s;

const char* kSetPeer = "Set Peer Mac Hostname / Tailscale IP & Token...";

std::string headline(const MenuItem& root) {
  return root.children.empty() ? std::string() : root.children[0].label;
}

std::string bullet_headline(int cards, int locks) {
  return "Brindlemar: " + std::to_string(cards) + " Handoffs \xE2\x80\xA2 " +
         std::to_string(locks) + " Active Locks";
}

// The whole suite runs in a network namespace of its own, so the
// application's port 19460 cannot collide with a Brindlemar of the
// machine's own. Where none can be made, each application is handed a port
// the system has just given out (BRINDLEMAR_HTTP_PORT).
[[maybe_unused]] const bool kPrivateNetwork =
    (testing_support::register_private_network_environment(), true);

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing =
        first_missing_program({"Xvfb", "dbus-daemon", "trayer", "xdotool", "xclip", "import"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";
    home_ = std::make_unique<ScratchHome>();
    // The application's own icon, installed for this user as the package
    // installs it for all. Without it the icon would be whatever the
    // system holds at that moment: the package test of this suite installs
    // the same icon system-wide and removes it again, and an icon found
    // when the indicator is made but gone when it is drawn shows as a
    // missing image.
    std::string icons = home_->home() + "/.local/share/icons/hicolor/scalable/apps";
    std::filesystem::create_directories(icons);
    std::filesystem::copy_file(BRINDLEMAR_ICON_SVG, icons + "/brindlemar.svg");
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    session_ = std::make_unique<DesktopSession>(home_->home(), true);
    ASSERT_TRUE(session_->ok()) << session_->failure();
  }

  void TearDown() override {
    menu_.reset();
    app_.reset();
    session_.reset();
  }

  std::string runtime_dir() const { return home_->home() + "/run"; }
  std::string data(const std::string& name) const { return home_->data_dir() + "/" + name; }
  Json config() const { return bm_read_json_file("config.json", Json::object())->value; }

  std::vector<std::string> app_env() const {
    std::vector<std::string> env = session_->env();
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir());
    // No accessibility bus: it would be started on demand and slow the
    // first seconds of every run.
    env.push_back("NO_AT_BRIDGE=1");
    // No avahi-daemon: DNS-SD stays silent instead of reaching the network.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home_->home() + "/no-system-bus");
    env.push_back("BRINDLEMAR_HTTP_PORT=" + std::to_string(port_));
    return env;
  }

  // True once the application listens on its port; skips the test when
  // another process took that port first (possible only outside a network
  // namespace of the test's own).
  bool app_listens() {
    std::optional<bool> ours;
    bool someone = eventually(
        [&] { return (ours = testing_support::port_listener_is(app_->pid(), port_)).has_value(); },
        kWait);
    if (someone && !*ours) {
      skipped_ = "port " + std::to_string(port_) + " was taken by another process";
    }
    return someone && *ours;
  }

  void start_app() {
    app_ = std::make_unique<Process>(std::vector<std::string>{testing_support::exe_path()},
                                     app_env(), home_->home() + "/app.log");
    menu_ = std::make_unique<TrayMenu>(session_->bus_address(), app_->pid());
    // An instrumented build on a busy machine can take minutes to start.
    ASSERT_TRUE(menu_->wait_ready(180s)) << "no menu exported; the application "
                                         << (app_->running() ? "still runs" : "ended") << "; log:\n"
                                         << read_file(home_->home() + "/app.log");
    // The first refresh has replaced the launch headline.
    ASSERT_TRUE(menu_->wait_for(
        [](const MenuItem& root) { return headline(root).find(" Handoffs ") != std::string::npos; },
        kWait))
        << menu_->describe_last();
  }

  std::string xdotool_path() const { return find_program("xdotool"); }

  std::string clipboard() const {
    return session_->x_run({find_program("xclip"), "-selection", "clipboard", "-o"});
  }

  bool clipboard_becomes(const std::string& expected) {
    return eventually([&] { return clipboard() == expected; }, kWait);
  }

  // The visible dialog window, or "" when none shows within the timeout.
  std::string dialog_window(std::chrono::milliseconds timeout = kWait) {
    std::string id;
    eventually(
        [&] {
          std::string out = session_->x_run(
              {xdotool_path(), "search", "--onlyvisible", "--name", "^Brindlemar$"});
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        timeout);
    return id;
  }

  bool no_dialog_within(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          return session_
              ->x_run({xdotool_path(), "search", "--onlyvisible", "--name", "^Brindlemar$"})
              .empty();
        },
        timeout);
  }

  void focus(const std::string& window) {
    session_->x_run({xdotool_path(), "windowfocus", "--sync", window});
  }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> argv{xdotool_path(), "key", "--clearmodifiers", "--delay", "30"};
    argv.insert(argv.end(), names.begin(), names.end());
    session_->x_run(argv);
  }
  void type(const std::string& text) {
    session_->x_run({xdotool_path(), "type", "--delay", "30", text});
  }

  std::string screenshot(const std::string& name) {
    std::string path = home_->home() + "/" + name;
    session_->x_run({find_program("import"), "-window", "root", path});
    // Keep a copy next to the test binary for a person to look at.
    std::error_code ec;
    std::filesystem::copy_file(path, name, std::filesystem::copy_options::overwrite_existing, ec);
    return path;
  }

  // Where the tray host shows on the screen; not found() until it has
  // grown a slot for an icon.
  struct TrayArea {
    int x = 0, y = 0, w = 0, h = 0;
    bool found() const { return w >= 16 && h > 0; }
    std::string geometry() const {
      return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
             std::to_string(y);
    }
  };
  TrayArea tray_area() const {
    TrayArea area;
    std::string tray =
        session_->x_run({xdotool_path(), "search", "--onlyvisible", "--class", "trayer"});
    tray = tray.substr(0, tray.find('\n'));
    if (tray.empty()) return area;
    std::string geometry = session_->x_run({xdotool_path(), "getwindowgeometry", "--shell", tray});
    if (std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &area.x,
                    &area.y, &area.w, &area.h) != 4) {
      return TrayArea();
    }
    return area;
  }

  // Statistic of an image region through ImageMagick's fx, in 0..1.
  double region_stat(const std::string& png, const std::string& geometry, const char* stat) {
    std::string out =
        capture({find_program("convert"), png, "-crop", geometry, "+repage", "-colorspace", "Gray",
                 "-format", std::string("%[fx:") + stat + "]", "info:"},
                {});
    return out.empty() ? -1 : std::stod(out);
  }

  uint16_t port_ =
      testing_support::in_private_network() ? 19460 : testing_support::candidate_port();
  std::string skipped_;  // why the test cannot check its port
  std::unique_ptr<ScratchHome> home_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<Process> app_;
  std::unique_ptr<TrayMenu> menu_;
};

TEST_F(DesktopAppTest, TrayIconAppearsAndTheMenuShowsTheBlackboard) {
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "Task " + std::to_string(i)},
                                        {"from_agent", "claude-code"},
                                        {"to_agent", "codex"}},
                                   false));
  }
  int64_t now = bm_unix_now();
  Json locks = Json::array();
  locks.push_back(Json{{"path", "/p/live"}, {"agent", "codex"}, {"expires_at", now + 900}});
  locks.push_back(Json{{"path", "/p/old"}, {"agent", "codex"}, {"expires_at", now - 10}});
  (void)bm_write_json_file("locks.json", locks);

  start_app();
  ASSERT_TRUE(menu_->wait_for(
      [](const MenuItem& root) { return headline(root) == bullet_headline(12, 1); }, kWait))
      << menu_->describe_last();
  MenuItem root = *menu_->last();
  EXPECT_FALSE(root.children[0].enabled);
  EXPECT_EQ(
      root.child_labels(),
      (std::vector<std::string>{
          bullet_headline(12, 1), "-", "Open Live Multi-LLM Blackboard (localhost:19460)",
          "Recent Agent Handoffs", "-", "1-Click Copy MCP Setup (Claude / Gemini / Codex / Cursor)",
          "Pair Second Mac (Bonjour / Tailscale)", "Release All Advisory File Locks", "-",
          "Launch Brindlemar at Login", "About Brindlemar", "-", "Quit Brindlemar"}));
  std::vector<std::string> recent;
  for (int n = 12; n > 4; --n) {
    recent.push_back("HO-" + std::to_string(1000 + n) + " [claude-code -> codex] Task " +
                     std::to_string(n));
  }
  EXPECT_EQ(root.find("Recent Agent Handoffs")->child_labels(), recent);
  // Nothing paired and nothing found: just the two fixed rows.
  EXPECT_EQ(root.find("Pair Second Mac (Bonjour / Tailscale)")->child_labels(),
            (std::vector<std::string>{"Copy My Pairing Token", kSetPeer}));
  EXPECT_EQ(root.find("Launch Brindlemar at Login")->toggle_state, 0);
  // The expired lock left locks.json at the first refresh.
  Json stored = bm_read_json_file("locks.json", Json())->value;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["path"], "/p/live");

  // The icon is in the tray: the tray host grew a slot with dark icon pixels
  // on its light background. The slot can show before the icon is painted
  // in it, so the screenshot is taken again until it is.
  TrayArea tray;
  double darkest = -1;
  ASSERT_TRUE(eventually(
      [&] {
        if (!(tray = tray_area()).found()) return false;
        darkest = region_stat(screenshot("app_desktop_tray.png"), tray.geometry(), "minima");
        return darkest >= 0 && darkest < 0.5;
      },
      kWait))
      << "no icon drawn in " << tray.geometry() << " (darkest " << darkest << ")";

  // Clicking the icon pops the menu up as a real window below it. An icon
  // that is drawn may not take clicks yet, and a click on the icon while
  // its menu shows closes the menu; so the click is made again only once
  // the menu has had a while to open, a longer while each time.
  auto menu_open = [&] {
    std::string open = screenshot("app_desktop_menu.png");
    // The root window is black; the open menu is light.
    return region_stat(open,
                       "200x150+" + std::to_string(std::max(0, tray.x - 220)) + "+" +
                           std::to_string(tray.y + tray.h + 10),
                       "mean") > 0.5;
  };
  int clicks = 0;
  std::chrono::milliseconds patience = 2s;
  EXPECT_TRUE(eventually(
      [&] {
        if (menu_open()) return true;
        if ((tray = tray_area()).found()) {
          session_->x_run({xdotool_path(), "mousemove", std::to_string(tray.x + tray.w / 2),
                           std::to_string(tray.y + tray.h / 2), "click", "1"});
          ++clicks;
        }
        bool opened = eventually(menu_open, patience);
        patience = std::min<std::chrono::milliseconds>(patience * 2, 30s);
        return opened;
      },
      kWait))
      << "no menu after " << clicks << " clicks";
  std::printf("  the menu opened after %d click(s)\n", clicks);
  keys({"Escape"});
}

TEST_F(DesktopAppTest, ReleaseAllAdvisoryFileLocksEmptiesLocksJson) {
  int64_t now = bm_unix_now();
  (void)bm_write_json_file(
      "locks.json", Json::array({Json{{"path", "/a"}, {"agent", "x"}, {"expires_at", now + 900}},
                                 Json{{"path", "/b"}, {"agent", "y"}, {"expires_at", now + 900}}}));
  start_app();
  ASSERT_TRUE(menu_->wait_for(
      [](const MenuItem& root) { return headline(root) == bullet_headline(0, 2); }, kWait))
      << menu_->describe_last();

  ASSERT_TRUE(menu_->click("Release All Advisory File Locks"));
  EXPECT_TRUE(eventually(
      [&] {
        auto parsed = bm_parse_json_container(read_file(data("locks.json")));
        return parsed && *parsed == Json::array();
      },
      kWait))
      << read_file(data("locks.json"));
  // The headline follows.
  EXPECT_TRUE(menu_->wait_for(
      [](const MenuItem& root) { return headline(root) == bullet_headline(0, 0); }, kWait))
      << menu_->describe_last();

  // Without a locks.json the command creates it, holding an empty array.
  std::filesystem::remove(data("locks.json"));
  ASSERT_TRUE(menu_->click("Release All Advisory File Locks"));
  EXPECT_TRUE(eventually(
      [&] {
        auto parsed = bm_parse_json_container(read_file(data("locks.json")));
        return parsed && *parsed == Json::array();
      },
      kWait));
}

TEST_F(DesktopAppTest, TheTeamsLocksHaveASubmenuWhileThereAreAny) {
  int64_t now = bm_unix_now();
  (void)bm_write_json_file(
      "locks.json", Json::array({Json{{"path", "/a"}, {"agent", "x"}, {"expires_at", now + 900}}}));
  TeamLock lock;
  lock.key = {"git.example.com/org/app", "src/a.c"};
  lock.path = "/elsewhere/app/src/a.c";
  lock.agent = "codex";
  lock.mac_name = "box-b";
  lock.acquired_at = "2026-03-01T14:05:09Z";
  lock.expires_at = now + 900;
  lock.machine = "m-b";
  ASSERT_TRUE(bm_write_team_locks("m-a", Json::array({bm_team_lock_json(lock)})));
  const std::string team_copy = read_file(data("team_locks.json"));
  start_app();
  auto team_row = [](const MenuItem& root) { return root.find("Team File Locks (1)"); };
  ASSERT_TRUE(
      menu_->wait_for([&](const MenuItem& root) { return team_row(root) != nullptr; }, kWait))
      << menu_->describe_last();
  MenuItem root = *menu_->last();
  EXPECT_EQ(headline(root), bullet_headline(0, 1));
  std::vector<std::string> labels = root.child_labels();
  auto at = std::find(labels.begin(), labels.end(), "Team File Locks (1)");
  ASSERT_NE(at, labels.end());
  ASSERT_NE(at + 1, labels.end());
  EXPECT_EQ(*(at + 1), "Release All Advisory File Locks");
  EXPECT_EQ(
      team_row(root)->child_labels(),
      std::vector<std::string>{"git.example.com/org/app:src/a.c \xE2\x80\x94 codex on box-b"});

  // "Release All" frees this machine's locks; the team's copy is the
  // link's.
  ASSERT_TRUE(menu_->click("Release All Advisory File Locks"));
  EXPECT_TRUE(menu_->wait_for(
      [](const MenuItem& root) { return headline(root) == bullet_headline(0, 0); }, kWait))
      << menu_->describe_last();
  EXPECT_EQ(read_file(data("team_locks.json")), team_copy);
  EXPECT_NE(team_row(*menu_->last()), nullptr);

  // When the team holds no more locks, the submenu goes.
  ASSERT_TRUE(bm_write_team_locks("m-a", Json::array()));
  EXPECT_TRUE(menu_->wait_for(
      [&](const MenuItem& root) {
        std::vector<std::string> now_labels = root.child_labels();
        return team_row(root) == nullptr &&
               std::find(now_labels.begin(), now_labels.end(), "Release All Advisory File Locks") !=
                   now_labels.end();
      },
      kWait))
      << menu_->describe_last();
}

// The application runs the team hub's link while joined; its row under
// the first line follows the real hub, and goes when the machine leaves.
TEST_F(DesktopAppTest, TheTeamRowFollowsTheHubWhileJoined) {
  team_support::OneHub hub;
  if (!hub.ready()) GTEST_SKIP() << "nats-server with JetStream could not be started here";
  HubSettings settings;
  settings.urls = {hub.url()};
  settings.team = "Core Team";
  ASSERT_TRUE(bm_hub_settings_write(settings));
  start_app();
  auto second_row = [](const std::string& label) {
    return [label](const MenuItem& root) {
      return root.children.size() > 1 && root.children[1].label == label &&
             !root.children[1].enabled;
    };
  };
  EXPECT_TRUE(menu_->wait_for(second_row("Team: Core Team \xE2\x80\x94 Hub Reached"), kWait))
      << menu_->describe_last() << read_file(home_->home() + "/app.log");
  EXPECT_EQ(headline(*menu_->last()), bullet_headline(0, 0));

  hub.server().stop(SIGTERM);
  EXPECT_TRUE(menu_->wait_for(second_row("Team: Core Team \xE2\x80\x94 Hub Not Reached"), kWait))
      << menu_->describe_last();

  ASSERT_TRUE(bm_hub_settings_remove());
  EXPECT_TRUE(menu_->wait_for(
      [](const MenuItem& root) {
        for (const MenuItem& row : root.children) {
          if (row.label.rfind("Team: ", 0) == 0) return false;
        }
        return root.children.size() > 1 && root.children[1].separator;
      },
      kWait))
      << menu_->describe_last();
}

TEST_F(DesktopAppTest, LaunchAtLoginCreatesAndRemovesTheAutostartEntry) {
  std::string entry = home_->home() + "/.config/autostart/com.tarnwick.brindlemar.desktop";
  write_file(entry, "[Desktop Entry]\nType=Application\nExec=true\n");  // made by hand
  start_app();
  auto check = [](int state) {
    return [state](const MenuItem& root) {
      const MenuItem* row = root.find("Launch Brindlemar at Login");
      return row != nullptr && row->toggle_state == state;
    };
  };
  ASSERT_TRUE(menu_->wait_for(check(1), kWait)) << menu_->describe_last();

  ASSERT_TRUE(menu_->click("Launch Brindlemar at Login"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }, kWait));
  EXPECT_TRUE(menu_->wait_for(check(0), kWait)) << menu_->describe_last();

  ASSERT_TRUE(menu_->click("Launch Brindlemar at Login"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(entry); }, kWait));
  EXPECT_TRUE(menu_->wait_for(check(1), kWait)) << menu_->describe_last();
  std::string exe = std::filesystem::canonical(testing_support::exe_path()).string();
  EXPECT_NE(read_file(entry).find("\nExec=\"" + exe + "\"\n"), std::string::npos)
      << read_file(entry);

  // Twice more: no file left behind, check mark off.
  ASSERT_TRUE(menu_->click("Launch Brindlemar at Login"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }, kWait));
  EXPECT_TRUE(menu_->wait_for(check(0), kWait)) << menu_->describe_last();
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(entry).parent_path()));
}

TEST_F(DesktopAppTest, CopyCommandsLeaveTheirTextOnTheClipboard) {
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "Review"},
                                      {"from_agent", "gemini"},
                                      {"to_agent", "all"},
                                      {"summary", "Look at it"},
                                      {"content", "diff --git a/x b/x"}},
                                 false));
  start_app();
  // The token generated at this first launch, never an empty one.
  std::string token = config().value("pairingToken", "");
  ASSERT_EQ(token.size(), 24u);
  std::string exe = std::filesystem::canonical(testing_support::exe_path()).string();
  struct Case {
    std::string row;
    std::string text;
  };
  const Case cases[] = {
      {"Copy My Pairing Token", token},
      {"Copy Claude Code CLI Setup Command", bm_snippet_claude_command(exe)},
      {"Copy Cursor / Antigravity / Claude Desktop JSON", bm_snippet_mcp_servers_json(exe)},
      {"Copy OpenAI Codex config.toml Block", bm_snippet_codex_toml(exe)},
      {"HO-1001 [gemini -> all] Review",
       "[HO-1001] Review (gemini -> all)\nSummary: Look at it\n\ndiff --git a/x b/x"},
      {"Copy My Pairing Token", token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ASSERT_TRUE(menu_->click(c.row));
    EXPECT_TRUE(clipboard_becomes(c.text)) << "clipboard holds: " << clipboard();
  }
}

TEST_F(DesktopAppTest, PairingDialogSaveStoresTrimmedValues) {
  start_app();
  ASSERT_TRUE(menu_->click(kSetPeer));
  std::string dialog = dialog_window();
  ASSERT_FALSE(dialog.empty()) << "no pairing dialog";
  screenshot("app_desktop_pairing.png");
  focus(dialog);
  keys({"ctrl+a"});
  type("   hostb.local:19460  ");
  keys({"Tab", "ctrl+a"});
  type("  ABCDEF0123456789ABCDEF01 ");
  // Nothing answers at hostb.local, so its key cannot be pinned: stored
  // only with plain HTTP chosen (the box below the token, off at first).
  keys({"Tab", "space", "shift+Tab"});
  keys({"Return"});  // "Save Pairing" is the default button
  ASSERT_TRUE(eventually(
      [&] {
        Json c = config();
        return c.value("peerHost", "") == "hostb.local:19460" &&
               c.value("peerToken", "") == "ABCDEF0123456789ABCDEF01";
      },
      kWait))
      << read_file(data("config.json"));
  EXPECT_TRUE(no_dialog_within(kWait));
  EXPECT_TRUE(menu_->wait_for(
      [](const MenuItem& root) {
        const MenuItem* peers = root.find("Pair Second Mac (Bonjour / Tailscale)");
        return peers != nullptr && !peers->children.empty() &&
               peers->children[0].label == "Paired Peer: hostb.local:19460" &&
               !peers->children[0].enabled;
      },
      kWait))
      << menu_->describe_last();

  // Opened again, the fields hold the stored values: copy each to the
  // clipboard from inside the dialog.
  ASSERT_TRUE(menu_->click(kSetPeer));
  dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  focus(dialog);
  keys({"ctrl+a", "ctrl+c"});
  EXPECT_TRUE(clipboard_becomes("hostb.local:19460")) << clipboard();
  keys({"Tab", "ctrl+a", "ctrl+c"});
  EXPECT_TRUE(clipboard_becomes("ABCDEF0123456789ABCDEF01")) << clipboard();
  keys({"Escape"});
  EXPECT_TRUE(no_dialog_within(kWait));
}

TEST_F(DesktopAppTest, PairingDialogCancelLeavesConfigByteForByte) {
  (void)bm_write_json_file("config.json", Json{{"pairingToken", "0123456789ABCDEF01234567"},
                                               {"nextSeq", 1001},
                                               {"peerHost", "old.local:19460"},
                                               {"peerToken", "OLDTOKEN"}});
  start_app();
  std::string before = read_file(data("config.json"));
  ASSERT_TRUE(menu_->click(kSetPeer));
  std::string dialog = dialog_window();
  ASSERT_FALSE(dialog.empty());
  focus(dialog);
  keys({"ctrl+a"});
  type("somewhere.else");
  keys({"Tab", "ctrl+a"});
  type("NEWTOKEN");
  keys({"Tab", "Tab", "space"});  // past the plain HTTP choice, the focus is on "Cancel"
  EXPECT_TRUE(no_dialog_within(kWait));
  // A command given after the dialog closed has been carried out, so a save
  // from the dialog would have happened by now.
  ASSERT_TRUE(menu_->click("Copy My Pairing Token"));
  EXPECT_TRUE(clipboard_becomes("0123456789ABCDEF01234567")) << clipboard();
  EXPECT_EQ(read_file(data("config.json")), before);
}

TEST_F(DesktopAppTest, OpenDashboardStartsTheDefaultBrowser) {
  // A stand-in browser registered as the http handler of this scratch
  // desktop: it writes the address it was given.
  std::string opened = home_->home() + "/opened.txt";
  std::string browser = home_->home() + "/bin/fake-browser";
  write_file(browser, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n", 0755);
  write_file(home_->home() + "/.local/share/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" + browser +
                 " %u\nMimeType=x-scheme-handler/http;\n");
  write_file(home_->home() + "/.config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n");
  start_app();
  ASSERT_TRUE(menu_->click("Open Live Multi-LLM Blackboard (localhost:19460)"));
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(eventually([&] { return read_file(opened) == url; }, kWait)) << read_file(opened);
}

TEST_F(DesktopAppTest, QuitRowAndSignalsEndTheApplication) {
  start_app();
  bool listening = app_listens();
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_TRUE(listening);
  // About box open, then "Quit Brindlemar": the application still ends.
  ASSERT_TRUE(menu_->click("About Brindlemar"));
  EXPECT_FALSE(dialog_window().empty());
  ASSERT_TRUE(menu_->click("Quit Brindlemar"));
  EXPECT_TRUE(eventually([&] { return !app_->running(); }, kWait));
  EXPECT_EQ(app_->stop(SIGTERM, kWait), 0);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start_app();
    EXPECT_EQ(app_->stop(sig, kWait), 0);
  }
}

TEST_F(DesktopAppTest, FallsBackToHeadlessWhenTheDisplayCannotBeOpened) {
  std::vector<std::string> env = app_env();
  env[0] = "DISPLAY=:4242";  // no X server there
  app_ = std::make_unique<Process>(std::vector<std::string>{testing_support::exe_path()}, env,
                                   home_->home() + "/app.log");
  bool listening = app_listens();
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_TRUE(listening) << read_file(home_->home() + "/app.log");
  EXPECT_TRUE(app_->running());
  EXPECT_EQ(config().value("pairingToken", "").size(), 24u);
  EXPECT_EQ(app_->stop(SIGTERM, kWait), 0);
}

}  // namespace

}  // namespace
}  // namespace app_desktop_test
