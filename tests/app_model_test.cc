// The desktop application's logic without a display: the menu as data, the
// pairing store, the copy texts, the launch-at-login entry and DNS-SD names.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "app/commands.h"
#include "app/dnssd.h"
#include "app/menu_model.h"
#include "app/pairing.h"
#include "app/pairing_worker.h"
#include "base/clock.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/handoffs.h"
#include "blackboard/team_locks.h"
#include "http_support.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "test_support.h"
#include "tiny_http.h"

namespace app_model_test {
namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;
using namespace std::chrono_literals;

namespace {

// The tests that listen (and the addresses the pairing tries) stay inside
// a network of this suite's own.
[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

std::vector<std::string> titles(const std::vector<MenuRow>& rows) {
  std::vector<std::string> out;
  for (const MenuRow& row : rows) out.push_back(row.separator ? "-" : row.title);
  return out;
}

void post_card(int n) {
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "Card " + std::to_string(n)},
                                      {"from_agent", "claude-code"},
                                      {"to_agent", "gemini"},
                                      {"summary", "s"}},
                                 false));
}

Json lock_record(const std::string& path, int64_t expires_at) {
  return Json{{"path", path},
              {"agent", "codex"},
              {"mac_name", "Other"},
              {"acquired_at", "2020-01-01T00:00:00Z"},
              {"expires_at", expires_at}};
}

DiscoveredService service(const std::string& name, bool own = false) {
  DiscoveredService s;
  s.name = name;
  s.own = own;
  return s;
}

}  // namespace

TEST(MenuModel, FixedMenuRowsInOrder) {
  std::vector<MenuRow> rows = bm_menu_bar_rows(false);
  EXPECT_EQ(titles(rows),
            (std::vector<std::string>{
                "Brindlemar: Ready on port 19460", "-",
                "Open Live Multi-LLM Blackboard (localhost:19460)", "Recent Agent Handoffs", "-",
                "1-Click Copy MCP Setup (Claude / Gemini / Codex / Cursor)",
                "Pair Second Mac (Bonjour / Tailscale)", "Release All Advisory File Locks", "-",
                "Launch Brindlemar at Login", "About Brindlemar", "-", "Quit Brindlemar"}));
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_EQ(rows[0].slot, MenuSlot::kHeadline);
  EXPECT_EQ(rows[2].action, MenuAction::kOpenLocalDashboard);
  EXPECT_EQ(rows[2].key_equivalent, 'o');
  EXPECT_EQ(rows[12].action, MenuAction::kTerminate);
  EXPECT_EQ(rows[12].key_equivalent, 'q');
  EXPECT_TRUE(rows[3].has_submenu && rows[3].submenu.empty());
  EXPECT_TRUE(rows[6].has_submenu && rows[6].submenu.empty());
  EXPECT_EQ(titles(rows[5].submenu),
            (std::vector<std::string>{"Copy Claude Code CLI Setup Command",
                                      "Copy Cursor / Antigravity / Claude Desktop JSON",
                                      "Copy OpenAI Codex config.toml Block"}));
  EXPECT_EQ(rows[5].submenu[0].action, MenuAction::kCopyClaudeCommand);
  EXPECT_EQ(rows[5].submenu[1].action, MenuAction::kCopyMcpJson);
  EXPECT_EQ(rows[5].submenu[2].action, MenuAction::kCopyCodexToml);
  EXPECT_EQ(rows[7].action, MenuAction::kClearAllLocks);
  EXPECT_TRUE(rows[9].checkable);
  EXPECT_FALSE(rows[9].checked);
  EXPECT_TRUE(bm_menu_bar_rows(true)[9].checked);
}

TEST(MenuModel, TwelveCardsCountTwelveAndListEightNewest) {
  ScratchHome home;
  for (int i = 1; i <= 12; ++i) post_card(i);
  StatusSnapshot snapshot = bm_read_status_snapshot();
  MenuRefresh refresh = bm_menu_refresh(snapshot, {}, {});
  EXPECT_EQ(refresh.headline, "Brindlemar: 12 Handoffs \xE2\x80\xA2 0 Active Locks");
  ASSERT_EQ(refresh.recent_handoffs.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const MenuRow& row = refresh.recent_handoffs[static_cast<size_t>(i)];
    int n = 12 - i;  // newest first
    EXPECT_EQ(row.title, "HO-" + std::to_string(1000 + n) + " [claude-code -> gemini] Card " +
                             std::to_string(n));
    EXPECT_EQ(row.action, MenuAction::kCopyHandoffCard);
    ASSERT_TRUE(row.card.has_value());
    EXPECT_EQ((*row.card)["id"], "HO-" + std::to_string(1000 + n));
  }
}

TEST(MenuModel, NoCardsOrUnreadableCardsShowOneDisabledRow) {
  for (const char* content : {"", "{\"not\": \"an array\"}", "not json", "[]"}) {
    SCOPED_TRACE(content);
    ScratchHome home;
    if (*content != '\0') write_file(home.data_dir() + "/handoffs.json", content);
    MenuRefresh refresh = bm_menu_refresh(bm_read_status_snapshot(), {}, {});
    if (std::string(content) == "" || std::string(content) == "[]") {
      EXPECT_EQ(refresh.headline, "Brindlemar: 0 Handoffs \xE2\x80\xA2 0 Active Locks");
    } else {
      EXPECT_EQ(refresh.headline.rfind(
                    "\xE2\x9A\xA0 Brindlemar: handoffs.json could not be read (kept as "
                    "handoffs.json.unreadable-",
                    0),
                0u)
          << refresh.headline;
    }
    ASSERT_EQ(refresh.recent_handoffs.size(), 1u);
    EXPECT_EQ(refresh.recent_handoffs[0].title, "No handoff cards yet");
    EXPECT_FALSE(refresh.recent_handoffs[0].enabled);
    EXPECT_EQ(refresh.recent_handoffs[0].action, MenuAction::kNone);
  }
}

// The first line names the live agent sessions after the counts, and is
// as before when there are none.
TEST(MenuModel, FirstLineAddsTheLiveSessions) {
  ScratchHome home;
  post_card(1);
  StatusSnapshot none = bm_read_status_snapshot();
  EXPECT_TRUE(none.live_sessions.empty());
  EXPECT_EQ(bm_snapshot_headline(none), bm_headline_title(1, 0));
  // Two live sessions and an ended one, as the inbox hook records them.
  {
    StateLock lock;
    ASSERT_TRUE(lock.status());
    ASSERT_TRUE(bm_write_json_file("sessions.json",
                                   Json{{"sessions", Json::array({{{"handle", "codex@019a00"},
                                                                   {"host", "codex"},
                                                                   {"session_id", "019a00"},
                                                                   {"last_seen", bm_unix_now() - 5},
                                                                   {"state", "live"}},
                                                                  {{"handle", "gemini@9d8c7b"},
                                                                   {"host", "gemini"},
                                                                   {"session_id", "9d8c7b"},
                                                                   {"last_seen", bm_unix_now()},
                                                                   {"state", "live"}},
                                                                  {{"handle", "claude-code@aaaaaa"},
                                                                   {"host", "claude-code"},
                                                                   {"session_id", "aaaaaa"},
                                                                   {"last_seen", bm_unix_now()},
                                                                   {"state", "ended"}}})}}));
  }
  StatusSnapshot two = bm_read_status_snapshot();
  EXPECT_EQ(bm_snapshot_headline(two),
            bm_headline_title(1, 0) + " \xE2\x80\xA2 2 Live Sessions: gemini@9d8c7b, codex@019a00");
  EXPECT_EQ(bm_sessions_suffix({"a@1", "b@2", "c@3", "d@4"}),
            " \xE2\x80\xA2 4 Live Sessions: a@1, b@2, c@3, \xE2\x80\xA6");
}

// The first line names the unreadable documents until their copies are
// deleted, also when the configuration cannot be recovered and nothing
// else can be read.
TEST(MenuModel, FirstLineShowsUnreadableDocumentsUntilTheCopiesAreGone) {
  ScratchHome home;
  post_card(1);
  write_file(home.data_dir() + "/locks.json", "[{\"path\": \"/a\"},]");
  write_file(home.data_dir() + "/config.json", "[\"no token here\"]");
  StatusSnapshot snapshot = bm_read_status_snapshot();
  EXPECT_NE(snapshot.error.find("config.json cannot be read"), std::string::npos) << snapshot.error;
  ASSERT_EQ(snapshot.unreadable.size(), 1u);
  EXPECT_EQ(snapshot.unreadable[0].document, "config.json");
  EXPECT_EQ(bm_snapshot_headline(snapshot),
            "\xE2\x9A\xA0 Brindlemar: config.json could not be read (kept as " +
                snapshot.unreadable[0].kept_as + ")");

  // The configuration mended: the locks are read, and both are named.
  write_file(home.data_dir() + "/config.json", R"({"pairingToken": "0123456789ABCDEF01"})");
  snapshot = bm_read_status_snapshot();
  EXPECT_EQ(snapshot.error, "");
  EXPECT_EQ(snapshot.handoff_count, 1u);
  EXPECT_EQ(bm_menu_refresh(snapshot, {}, {}).headline,
            "\xE2\x9A\xA0 Brindlemar: config.json, locks.json could not be read (copies kept "
            "in the data directory)");

  // With both documents mended, deleting the copies dismisses the notice
  // (a document still unreadable would be kept again at the next read).
  write_file(home.data_dir() + "/locks.json", "[]");
  for (const UnreadableDocument& d : snapshot.unreadable) {
    std::filesystem::remove(home.data_dir() + "/" + d.kept_as);
  }
  EXPECT_EQ(bm_menu_refresh(bm_read_status_snapshot(), {}, {}).headline,
            "Brindlemar: 1 Handoffs \xE2\x80\xA2 0 Active Locks");
}

TEST(MenuModel, CardRowTitleFormats) {
  struct Case {
    Json card;
    std::string title;
  };
  const Case cases[] = {
      {Json{{"id", "HO-1001"}, {"from_agent", "a"}, {"to_agent", "b"}, {"title", "T"}},
       "HO-1001 [a -> b] T"},
      {Json::object(), " [ -> ] "},
      {Json{{"id", "HO-7"}, {"title", nullptr}}, "HO-7 [ -> ] "},
      {Json{{"id", 42}, {"from_agent", "x"}}, "42 [x -> ] "},
      {Json("a bare string"), " [ -> ] "},
      // Card texts as a line, with what would not show (or would reorder
      // the row) as escapes; other text of any script as it is.
      {Json{{"id", "HO-8"},
            {"from_agent", "\u2066codex\u2069"},
            {"to_agent", "all\nnow"},
            {"title", "abc\u202Edcba\u200B\x1B[2J\u0085\x7F"}},
       "HO-8 [\\u2066codex\\u2069 -> all now] abc\\u202edcba\\u200b\\u001b[2J\\u0085\\u007f"},
      {Json{{"id", "HO-9"}, {"from_agent", "Zoë"}, {"title", "東京 🙂 naïve"}},
       "HO-9 [Zoë -> ] 東京 🙂 naïve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card.dump());
    std::vector<MenuRow> rows = bm_recent_handoff_rows(Json::array({c.card}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, c.title);
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_EQ(rows[0].card, c.card);
  }
}

TEST(MenuModel, ExpiredLocksLeaveTheCountAndTheDocument) {
  ScratchHome home;
  int64_t now = bm_unix_now();
  (void)bm_write_json_file(
      "locks.json", Json::array({lock_record("/p/old", now - 1), lock_record("/p/live", now + 600),
                                 lock_record("/p/now", now)}));
  StatusSnapshot snapshot = bm_read_status_snapshot();
  EXPECT_EQ(snapshot.active_lock_count, 1u);
  EXPECT_EQ(bm_menu_refresh(snapshot, {}, {}).headline,
            "Brindlemar: 0 Handoffs \xE2\x80\xA2 1 Active Locks");
  Json stored = bm_read_json_file("locks.json", Json())->value;
  ASSERT_TRUE(stored.is_array());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["path"], "/p/live");
}

TEST(MenuModel, TheTeamsLocksAreRowsOfTheirOwnWithTheHoldersMachine) {
  ScratchHome home;
  int64_t now = bm_unix_now();
  (void)bm_write_json_file("locks.json", Json::array({lock_record("/p/live", now + 600)}));
  // No team: no rows, and the menu as it always was.
  StatusSnapshot alone = bm_read_status_snapshot();
  EXPECT_TRUE(bm_menu_refresh(alone, {}, {}).team_locks.empty());

  auto team_lock = [&](const std::string& repo_path, const std::string& agent,
                       const std::string& machine, int64_t expires_at) {
    TeamLock lock;
    lock.key = {"git.example.com/org/app", repo_path};
    lock.path = "/elsewhere/" + repo_path;
    lock.agent = agent;
    lock.mac_name = machine;
    lock.acquired_at = "2026-03-01T14:05:09Z";
    lock.expires_at = expires_at;
    lock.machine = "m-" + machine;
    return bm_team_lock_json(lock);
  };
  ASSERT_TRUE(bm_write_team_locks(
      "m-here", Json::array({team_lock("src/a.c", "codex", "box-b", now + 600),
                             team_lock("src/old.c", "codex", "box-b", now),
                             team_lock("src/b\xE2\x80\xAE.c", "gemini\nx", "box-c", now + 60)})));
  StatusSnapshot snapshot = bm_read_status_snapshot();
  EXPECT_EQ(snapshot.active_lock_count, 1u);  // this machine's own
  MenuRefresh refresh = bm_menu_refresh(snapshot, {}, {});
  EXPECT_EQ(refresh.headline, bm_menu_refresh(alone, {}, {}).headline);
  EXPECT_EQ(titles(refresh.team_locks),
            (std::vector<std::string>{
                "git.example.com/org/app:src/a.c \xE2\x80\x94 codex on box-b",
                "git.example.com/org/app:src/b\\u202e.c \xE2\x80\x94 gemini x on box-c"}));
  for (const MenuRow& row : refresh.team_locks) EXPECT_FALSE(row.enabled);
  EXPECT_EQ(bm_team_locks_title(2), "Team File Locks (2)");
}

TEST(MenuModel, PeerRows) {
  struct Case {
    const char* what;
    std::string peer_host;
    std::vector<DiscoveredService> services;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> own = {"ThisBox", "ThisBox #2"};
  const Case cases[] = {
      {"nothing paired or found",
       "",
       {},
       {"Copy My Pairing Token", "Set Peer Mac Hostname / Tailscale IP & Token..."}},
      {"paired",
       "mini.local:19460",
       {},
       {"Paired Peer: mini.local:19460", "-", "Copy My Pairing Token",
        "Set Peer Mac Hostname / Tailscale IP & Token..."}},
      {"own service under every guise is skipped, others kept in order",
       "",
       {service("ThisBox"), service("Zeta"), service("Announced here", true), service("ThisBox #2"),
        service("Alpha")},
       {"Bonjour Mac: Zeta", "Bonjour Mac: Alpha", "Copy My Pairing Token",
        "Set Peer Mac Hostname / Tailscale IP & Token..."}},
      {"paired and found",
       "10.0.0.9",
       {service("Zeta")},
       {"Paired Peer: 10.0.0.9", "-", "Bonjour Mac: Zeta", "Copy My Pairing Token",
        "Set Peer Mac Hostname / Tailscale IP & Token..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<MenuRow> rows = bm_peer_rows(c.peer_host, c.services, own);
    EXPECT_EQ(titles(rows), c.expected);
    for (const MenuRow& row : rows) {
      if (row.title.rfind("Paired Peer: ", 0) == 0) {
        EXPECT_FALSE(row.enabled);
      }
      if (row.title.rfind("Bonjour Mac: ", 0) == 0) {
        EXPECT_EQ(row.action, MenuAction::kSelectDiscoveredPeer);
        ASSERT_TRUE(row.service.has_value());
        EXPECT_EQ("Bonjour Mac: " + row.service->name, row.title);
      }
    }
    EXPECT_EQ(rows[rows.size() - 2].action, MenuAction::kCopyMyPairingToken);
    EXPECT_EQ(rows.back().action, MenuAction::kPromptPairPeerMac);
  }
}

TEST(MenuModel, TheTeamHubLeadsThePeersWhileJoined) {
  StatusSnapshot snapshot;
  snapshot.peer_host = "mini.local:19460";
  EXPECT_EQ(titles(bm_menu_refresh(snapshot, {}, {}).peers)[0], "Paired Peer: mini.local:19460");
  snapshot.hub_team = "Core";
  std::vector<MenuRow> rows = bm_menu_refresh(snapshot, {}, {}).peers;
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].title, "Team Core: Hub Not Reached");
  EXPECT_FALSE(rows[0].enabled);
  EXPECT_TRUE(rows[1].separator);
  EXPECT_EQ(rows[2].title, "Paired Peer: mini.local:19460");
  snapshot.hub_reached = true;
  EXPECT_EQ(bm_menu_refresh(snapshot, {}, {}).peers[0].title, "Team Core: Hub Reached");
}

TEST(MenuModel, SnapshotReadsPeerHostAndCreatesTheConfiguration) {
  ScratchHome home;
  StatusSnapshot first = bm_read_status_snapshot();
  EXPECT_EQ(first.peer_host, "");
  Json config = bm_read_json_file("config.json", Json())->value;
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["pairingToken"].get<std::string>().size(), 24u);
  config["peerHost"] = "mini.local:19460";
  (void)bm_write_json_file("config.json", config);
  EXPECT_EQ(bm_read_status_snapshot().peer_host, "mini.local:19460");
}

TEST(Pairing, TrimsWhiteSpaceAndLineBreaks) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  mini.local:19460  ", "mini.local:19460"},
      {"\tmini.local\n", "mini.local"},
      {"\r\n100.64.0.7:19460\r\n", "100.64.0.7:19460"},
      {"\xC2\xA0host\xE2\x80\xA8", "host"},  // no-break space, line separator
      {"\xE3\x80\x80"
       "token\xE3\x80\x80",
       "token"},  // ideographic space
      {"in ner", "in ner"},
      {"   ", ""},
      {"", ""},
      {"h\xC3\xA9", "h\xC3\xA9"},  // a trailing letter is not cut
  };
  for (const Case& c : cases) EXPECT_EQ(bm_trim_whitespace(c.in), c.out) << c.in;
}

TEST(Pairing, SaveStoresTrimmedValuesOnTheFreshConfiguration) {
  ScratchHome home;
  PairingPromptValues before = bm_pairing_prompt_values();
  EXPECT_EQ(before.peer_host, "");
  EXPECT_EQ(before.peer_token, "");
  ASSERT_EQ(before.pairing_token.size(), 24u);
  EXPECT_EQ(before.pairing_token, bm_my_pairing_token());

  // Another process moves nextSeq while the dialog is open: not lost.
  Json config = bm_read_json_file("config.json", Json())->value;
  config["nextSeq"] = 1234;
  config["otherToolKey"] = "kept";
  (void)bm_write_json_file("config.json", config);

  // Nothing answers there: stored only because plain HTTP was chosen.
  bm_save_pairing("  mini.local:19460 \n", "\tABCDEF0123456789ABCDEF01  ", true);
  Json saved = bm_read_json_file("config.json", Json())->value;
  EXPECT_EQ(saved["peerHost"], "mini.local:19460");
  EXPECT_EQ(saved["peerToken"], "ABCDEF0123456789ABCDEF01");
  EXPECT_EQ(saved["nextSeq"], 1234);
  EXPECT_EQ(saved["otherToolKey"], "kept");
  EXPECT_EQ(saved["pairingToken"], before.pairing_token);

  PairingPromptValues after = bm_pairing_prompt_values();
  EXPECT_EQ(after.peer_host, "mini.local:19460");
  EXPECT_EQ(after.peer_token, "ABCDEF0123456789ABCDEF01");

  // Saving empty fields unpairs.
  bm_save_pairing("  ", "", false);
  EXPECT_EQ(bm_read_status_snapshot().peer_host, "");
  EXPECT_EQ(bm_read_json_file("config.json", Json())->value["peerToken"], "");
}

// "Save Pairing" checks the peer on a worker thread: the main loop runs on
// meanwhile, a second save is refused until the first has reported, and the
// line for the user arrives on the main loop. With plain HTTP chosen, a
// peer that does not answer is stored unpinned, and the line says so.
TEST(Pairing, SaveChecksThePeerOffTheMainLoop) {
  ScratchHome home;
  // Accepts and reads, never answers: the check runs into its time limits.
  testing_support::TinyHttpServer silent([](const testing_support::HttpExchange&) {
    return testing_support::HttpAnswer{200, "", true};
  });
  struct State {
    std::optional<std::string> line;
    bool ticked_while_checking = false;
  } state;
  {
    PairingWorker worker;
    ASSERT_TRUE(worker.start(silent.host(), " ABCDEF0123456789ABCDEF01\n", true,
                             [&state](const std::string& line) { state.line = line; }));
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.start("other.local:1", "tok", true, [](const std::string&) {}));
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<State*>(data);
          s->ticked_while_checking = !s->line.has_value();
          return G_SOURCE_REMOVE;
        },
        &state);
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return state.line.has_value();
        },
        60s));
    EXPECT_TRUE(state.ticked_while_checking);
    EXPECT_FALSE(worker.busy());
  }
  EXPECT_NE(state.line->find("the link is NOT encrypted"), std::string::npos) << *state.line;
  EXPECT_NE(state.line->find("cannot reach " + silent.host()), std::string::npos) << *state.line;
  Json saved = bm_read_json_file("config.json", Json())->value;
  EXPECT_EQ(saved["peerHost"], silent.host());
  EXPECT_EQ(saved["peerToken"], "ABCDEF0123456789ABCDEF01");
  EXPECT_FALSE(saved.contains("peerKeySha256"));

  // Gone while a check runs: it waits for the thread, and the result is
  // dropped rather than delivered to an owner that no longer exists.
  bool delivered = false;
  {
    PairingWorker worker;
    ASSERT_TRUE(
        worker.start(silent.host(), "SECOND", true, [&](const std::string&) { delivered = true; }));
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(delivered);
  EXPECT_EQ(bm_read_json_file("config.json", Json())->value["peerToken"], "SECOND");
}

TEST(Pairing, DiscoveredPeerStoresHostAndPort) {
  struct Case {
    std::string host;
    int port;
    bool stored;
    std::string peer_host;
  };
  const Case cases[] = {
      {"mini.local", 19460, true, "mini.local:19460"},
      {"mini.local", 0, true, "mini.local:19460"},
      {"mini.local", -3, true, "mini.local:19460"},
      {"box.local", 8080, true, "box.local:8080"},
      {"", 19460, false, "previous:1"},  // not resolved yet: nothing stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    ScratchHome home;
    bm_save_pairing("previous:1", "tok", true);
    std::string before = read_file(home.data_dir() + "/config.json");
    DiscoveredService s = service("Mini");
    s.host_name = c.host;
    s.port = c.port;
    EXPECT_EQ(bm_store_discovered_peer(s), c.stored);
    EXPECT_EQ(bm_read_status_snapshot().peer_host, c.peer_host);
    if (!c.stored) {
      EXPECT_EQ(read_file(home.data_dir() + "/config.json"), before);
    }
    EXPECT_EQ(bm_read_json_file("config.json", Json())->value["peerToken"], "tok");
  }
}

TEST(Pairing, DialogTexts) {
  EXPECT_EQ(bm_pairing_informative_text("0123456789ABCDEF01234567"),
            "This Mac's Pairing Token: 0123456789ABCDEF01234567\n\nEnter your other Mac's "
            "hostname/Tailscale IP and its Pairing Token:");
  EXPECT_STREQ(kPairingMessage, "Pair Remote Mac (Bonjour or Tailscale)");
  EXPECT_STREQ(kPairingHostPlaceholder, "Mac-mini.local:19460 or 100.x.y.z:19460");
  EXPECT_STREQ(kPairingTokenPlaceholder, "Remote Mac's 24-char Pairing Token");
  PairingPromptValues values;
  EXPECT_EQ(bm_pairing_link_text(values), "");
  values.peer_host = "mini.local:19460";
  EXPECT_EQ(bm_pairing_link_text(values),
            "The link to mini.local:19460 is NOT encrypted. To encrypt it, save the pairing "
            "again while both machines are up.");
  values.peer_pinned = true;
  EXPECT_EQ(bm_pairing_link_text(values),
            "The link to mini.local:19460 is encrypted (its key is pinned).");
  values.peer_pinned = false;
  values.pin_error = "peerKeySha256 in config.json is not a key pin";
  EXPECT_EQ(bm_pairing_link_text(values),
            "The key pinned for mini.local:19460 is damaged, so it is not contacted. Save the "
            "pairing again while both machines are up.");
}

// A stored pin that is no key pin is reported as damaged, never as "not
// encrypted" (which would suggest the link works in clear).
TEST(Pairing, PromptValuesTellAPinFromADamagedOne) {
  ScratchHome home;
  struct Case {
    std::optional<Json> stored;
    bool pinned;
    bool damaged;
  } cases[] = {
      {std::nullopt, false, false},
      {Json("F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8="), true, false},
      {Json(""), false, true},
      {Json("abc"), false, true},
      {Json(nullptr), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored->dump() : "absent");
    Json config{{"pairingToken", "0123456789ABCDEF01234567"}, {"peerHost", "mini.local:19460"}};
    if (c.stored) config["peerKeySha256"] = *c.stored;
    (void)bm_write_json_file("config.json", config);
    PairingPromptValues values = bm_pairing_prompt_values();
    EXPECT_EQ(values.peer_pinned, c.pinned);
    EXPECT_EQ(!values.pin_error.empty(), c.damaged);
  }
}

// "Save Pairing" stores a link it could not pin only when the user chose
// plain HTTP; otherwise nothing is stored and the line says why and how to
// go on. Unpairing (an empty host) needs no check.
TEST(Pairing, SaveDecisionRefusesAnUnpinnedLinkUnlessPlainIsChosen) {
  const std::string host = "mini.local:19460";
  auto probe = [](PairingOutcome outcome, std::string pin = "", std::string message = "") {
    PairingResult result;
    result.outcome = outcome;
    result.pin = std::move(pin);
    result.message = std::move(message);
    return result;
  };
  const std::string kPin = "F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8=";
  struct Case {
    const char* name;
    PairingResult probe;
    bool allow_plain;
    bool store;
    std::string pin;
    std::string says;
  };
  const Case cases[] = {
      {"pinned", probe(PairingOutcome::kPinned, kPin), false, true, kPin, "encrypted (key pinned)"},
      {"pinned, plain chosen", probe(PairingOutcome::kPinned, kPin), true, true, kPin,
       "encrypted (key pinned)"},
      {"proof failed", probe(PairingOutcome::kProofFailed), false, false, "",
       "did not prove that it holds this Pairing Token"},
      {"proof failed, plain chosen", probe(PairingOutcome::kProofFailed), true, true, "",
       "NOT encrypted"},
      {"unreachable", probe(PairingOutcome::kUnreachable, "", "cannot reach " + host), false, false,
       "", "cannot reach " + host},
      {"unreachable, plain chosen", probe(PairingOutcome::kUnreachable, "", "cannot reach"), true,
       true, "", "NOT encrypted"},
      {"plain only", probe(PairingOutcome::kPlainOnly, "", "pair with --plain"), false, false, "",
       "answers only plain HTTP"},
      {"plain peer, plain chosen", probe(PairingOutcome::kPlain), true, true, "",
       "NOT encrypted (plain HTTP, as chosen)"},
      {"token refused", probe(PairingOutcome::kTokenRefused, "", "refused the Pairing Token"),
       false, false, "", "refused the Pairing Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingSaveDecision decision = bm_pairing_save_decision(host, c.probe, c.allow_plain);
    EXPECT_EQ(decision.store, c.store);
    EXPECT_EQ(decision.pin, c.pin);
    EXPECT_NE(decision.line.find(c.says), std::string::npos) << decision.line;
    if (!c.store) {
      EXPECT_EQ(decision.line.rfind("Pairing was not saved: ", 0), 0u) << decision.line;
      // Ticking plain HTTP is offered where it helps, never for a refused token.
      bool offered = decision.line.find(kPairingPlainChoice) != std::string::npos;
      EXPECT_EQ(offered, c.probe.outcome != PairingOutcome::kTokenRefused) << decision.line;
      EXPECT_EQ(decision.line.find("--plain"), std::string::npos) << decision.line;
    }
  }
  PairingSaveDecision unpair = bm_pairing_save_decision("", PairingResult{}, false);
  EXPECT_TRUE(unpair.store);
  EXPECT_EQ(unpair.pin, "");
}

// The same decision with a real peer whose proof fails (a wrong token):
// refused, leaving config.json byte for byte, unless plain HTTP is chosen;
// the right token pins the peer's key.
TEST(Pairing, SaveAgainstARealPeerWhoseProofFails) {
  TempDir server_dir;
  std::unique_ptr<http_support::HeadlessServer> server;
  std::string token;
  try {
    ScopedEnv data("BRINDLEMAR_DATA_DIR", server_dir.path());
    server = std::make_unique<http_support::HeadlessServer>();
    token = server->token();
  } catch (const http_support::CannotIsolate& e) {
    GTEST_SKIP() << e.what();
  }
  ScratchHome home;
  const std::string host = "127.0.0.1:" + std::to_string(http_support::server_port());
  const std::string wrong = "WRONGTOKEN0123456789ABCD";
  (void)bm_write_json_file("config.json", Json{{"pairingToken", "0123456789ABCDEF01234567"},
                                               {"nextSeq", 1001},
                                               {"peerHost", "old.local:19460"},
                                               {"peerToken", "OLDTOKEN"}});
  const std::string before = read_file(home.data_dir() + "/config.json");

  std::string line = bm_save_pairing(host, wrong, false);
  EXPECT_NE(line.find("Pairing was not saved: " + host + " did not prove"), std::string::npos)
      << line;
  EXPECT_EQ(read_file(home.data_dir() + "/config.json"), before);

  line = bm_save_pairing(host, wrong, true);
  EXPECT_NE(line.find("NOT encrypted"), std::string::npos) << line;
  Json saved = bm_read_json_file("config.json", Json())->value;
  EXPECT_EQ(saved["peerHost"], host);
  EXPECT_EQ(saved["peerToken"], wrong);
  EXPECT_FALSE(saved.contains("peerKeySha256")) << saved.dump();

  line = bm_save_pairing(host, token, false);
  EXPECT_EQ(line, "The link is encrypted (key pinned).");
  saved = bm_read_json_file("config.json", Json())->value;
  EXPECT_EQ(saved["peerToken"], token);
  EXPECT_TRUE(bm_peer_settings(saved).pin_error.empty());
  EXPECT_FALSE(bm_peer_settings(saved).pin.empty());
  EXPECT_EQ(server->stop(), 0);
}

TEST(Commands, HandoffCardText) {
  std::string text = "unchanged";
  EXPECT_FALSE(bm_handoff_card_text(Json::array(), &text));
  EXPECT_FALSE(bm_handoff_card_text(Json("x"), &text));
  EXPECT_EQ(text, "unchanged");
  ASSERT_TRUE(bm_handoff_card_text(Json{{"id", "HO-1001"},
                                        {"title", "Fix it"},
                                        {"from_agent", "codex"},
                                        {"to_agent", "all"},
                                        {"summary", "Sum"},
                                        {"content", "Body\nmore"}},
                                   &text));
  EXPECT_EQ(text, "[HO-1001] Fix it (codex -> all)\nSummary: Sum\n\nBody\nmore");
  ASSERT_TRUE(bm_handoff_card_text(Json::object(), &text));
  EXPECT_EQ(text, "[]  ( -> )\nSummary: \n\n");
}

TEST(Commands, SnippetsNameThisExecutable) {
  std::string exe = bm_exe_path_for_mcp();
  EXPECT_EQ(bm_claude_command_text(), bm_snippet_claude_command(exe));
  EXPECT_EQ(bm_mcp_json_text(), bm_snippet_mcp_servers_json(exe));
  EXPECT_EQ(bm_codex_toml_text(), bm_snippet_codex_toml(exe));
  EXPECT_NE(bm_claude_command_text().find(exe), std::string::npos);
}

TEST(Autostart, PathFollowsXdgConfigHome) {
  ScratchHome home;
  EXPECT_EQ(bm_autostart_entry_path(),
            home.home() + "/.config/autostart/com.tarnwick.brindlemar.desktop");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", home.home() + "/cfg");
    EXPECT_EQ(bm_autostart_entry_path(),
              home.home() + "/cfg/autostart/com.tarnwick.brindlemar.desktop");
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/cfg")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(bm_autostart_entry_path(),
              home.home() + "/.config/autostart/com.tarnwick.brindlemar.desktop");
  }
}

TEST(Autostart, ToggleTwiceLeavesNothingBehind) {
  ScratchHome home;
  std::string path = bm_autostart_entry_path();
  EXPECT_FALSE(bm_autostart_installed());
  EXPECT_TRUE(bm_toggle_autostart());  // creates the missing folders too
  EXPECT_TRUE(bm_autostart_installed());
  EXPECT_EQ(read_file(path), bm_autostart_entry_text(bm_exe_path_for_mcp()));
  EXPECT_FALSE(bm_toggle_autostart());
  EXPECT_FALSE(bm_autostart_installed());
  EXPECT_FALSE(std::filesystem::exists(path));
  // Only the entry is removed; no temporary files are left.
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(path).parent_path()));

  // An entry made by hand counts and is removed.
  write_file(path, "[Desktop Entry]\nType=Application\nExec=true\n");
  EXPECT_TRUE(bm_autostart_installed());
  EXPECT_FALSE(bm_toggle_autostart());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Autostart, EntryStartsExactlyTheProgramPath) {
  // Paths with characters that desktop entries quote or escape.
  const std::string folders[] = {
      "/bin",
      "/My Apps",
      "/we$ird \"q\" `b`/back\\slash",
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    ScratchHome home;
    // GIO accepts an entry only when its program exists.
    std::string program = home.home() + folder + "/brindlemar";
    write_file(program, "#!/bin/sh\n", 0755);
    std::string path = home.home() + "/entry.desktop";
    write_file(path, bm_autostart_entry_text(program));
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr));
    char* name = g_key_file_get_string(file, "Desktop Entry", "X-Brindlemar-Label", nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "com.tarnwick.brindlemar");
    g_free(name);
    char* enabled =
        g_key_file_get_string(file, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr);
    ASSERT_NE(enabled, nullptr);
    EXPECT_STREQ(enabled, "true");
    g_free(enabled);
    g_key_file_free(file);

    // GIO's own reading of Exec, as a desktop's autostart would do it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    ASSERT_NE(info, nullptr);
    const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
    ASSERT_NE(exec, nullptr);
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    ASSERT_EQ(argc, 1) << exec;
    EXPECT_EQ(std::string(argv[0]), program);
    g_strfreev(argv);
    g_object_unref(info);
  }
}

TEST(Autostart, PercentSignIsDoubledInExec) {
  // Exec reserves "%" for field codes; a literal one is written "%%". (GIO
  // refuses to load such an entry when reading it, so the text is checked.)
  EXPECT_NE(
      bm_autostart_entry_text("/opt/100%/brindlemar").find("\nExec=\"/opt/100%%/brindlemar\"\n"),
      std::string::npos);
}

TEST(Dnssd, ServiceNameFitsOneLabel) {
  EXPECT_EQ(bm_dnssd_service_name("Studio"), "Studio");
  EXPECT_EQ(bm_dnssd_service_name(""), "Mac");
  EXPECT_EQ(bm_dnssd_service_name(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(bm_dnssd_service_name(std::string(80, 'a')), std::string(63, 'a'));
  // 62 ASCII bytes then a two-byte character: cut before the character.
  std::string name = std::string(62, 'b') + "\xC3\xA9" + "c";
  EXPECT_EQ(bm_dnssd_service_name(name), std::string(62, 'b'));
}

}  // namespace
}  // namespace app_model_test
