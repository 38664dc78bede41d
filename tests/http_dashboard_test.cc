// The dashboard page: escaping, fragments and limits, built from a
// scratch data directory.

#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/locks.h"
#include "blackboard/team_locks.h"
#include "http/dashboard.h"
#include "http/dashboard_page.h"
#include "http/events.h"
#include "store/documents.h"
#include "team/hub_settings.h"
#include "team/hub_status.h"
#include "test_support.h"

namespace http_dashboard_test {
namespace {

using testing_support::ScratchHome;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

Json card(int n) {
  return Json{{"id", "HO-" + std::to_string(n)},
              {"created_at",
               "2026-01-01T00:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n % 60) + "Z"},
              {"mac_name", "box"},
              {"from_agent", "claude"},
              {"to_agent", "all"},
              {"title", "Card " + std::to_string(n)},
              {"summary", "s"},
              {"files", Json::array()},
              {"content", ""}};
}

}  // namespace

TEST(HtmlEscape, FiveCharactersAmpersandFirst) {
  EXPECT_EQ(bm_html_escape(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(bm_html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(bm_html_escape("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
  EXPECT_EQ(bm_html_escape("plain \xE2\x80\xA2 text\nline"), "plain \xE2\x80\xA2 text\nline");
}

TEST(DashboardPage, CardFragmentsAreEscapedAndOptionalPartsOmitted) {
  DashboardInputs in;
  in.mac_name = "Ann's <Box>";
  in.exe_path = "/opt/a&b/\"brindlemar\"";
  Json hostile = card(1);
  hostile["title"] = "<script>alert(1)</script>";
  hostile["summary"] = "a 'quoted' & \"double\"";
  hostile["files"] = Json::array({"src/a.cc", "<b>.h"});
  hostile["content"] = "line one\nline two <i>";
  Json bare = card(2);
  bare.erase("files");
  bare.erase("content");
  Json odd = card(3);
  odd["files"] = "not-an-array";
  odd["title"] = 42;
  odd["to_agent"] = Json::array({"x"});
  odd["content"] = Json::object({{"k", "<v>"}});
  in.cards = Json::array({hostile, bare, odd});
  std::string page = bm_render_dashboard_page(in);

  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>"), std::string::npos);
  EXPECT_NE(page.find("<p class='sum'>a &#39;quoted&#39; &amp; &quot;double&quot;</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class='files'><strong>Files:</strong> src/a.cc, &lt;b&gt;.h</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class='body-txt'>line one\nline two &lt;i&gt;</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<strong>HO-1</strong> &bull; claude &rarr; all &bull; Mac: box &bull; "),
            std::string::npos);
  // Only the first card has a Files line and a body block.
  EXPECT_EQ(count_of(page, "<div class='files'>"), 1u);
  EXPECT_EQ(count_of(page, "<div class='body-txt'>"), 2u);  // hostile and odd
  // Values that are not text show as escaped JSON.
  EXPECT_NE(page.find("<h3>42</h3>"), std::string::npos);
  EXPECT_NE(page.find("&rarr; [&quot;x&quot;] &bull;"), std::string::npos);
  EXPECT_NE(page.find("{&quot;k&quot;:&quot;&lt;v&gt;&quot;}"), std::string::npos);

  EXPECT_NE(page.find("Local Mac: Ann&#39;s &lt;Box&gt; \xE2\x80\xA2 Local Mode</div>"),
            std::string::npos);
  EXPECT_NE(page.find("Shared Handoff Stream (3)</h2>"), std::string::npos);
  EXPECT_NE(page.find("<title>Brindlemar v1.0.0 | Local Multi-LLM Blackboard</title>"),
            std::string::npos);
  // The setup box holds the snippets escaped as a whole.
  EXPECT_NE(page.find(bm_html_escape(bm_snippet_claude_command(in.exe_path))), std::string::npos);
  EXPECT_NE(page.find(bm_html_escape(bm_snippet_mcp_servers_json(in.exe_path))), std::string::npos);
  EXPECT_NE(page.find("/opt/a&amp;b/&quot;brindlemar&quot;"), std::string::npos);
  EXPECT_EQ(page.find(in.exe_path), std::string::npos);
}

TEST(DashboardPage, LiveSessionsHaveABoxOnlyWhenThereAreAny) {
  DashboardInputs in;
  std::string without = bm_render_dashboard_page(in);
  EXPECT_EQ(without.find("live-sessions"), std::string::npos);
  Session s;
  s.handle = "claude-code@3f9a1c";
  s.host = "claude-code";
  s.cwd = "/home/ann/<project>";
  in.sessions = {s};
  std::string page = bm_render_dashboard_page(in);
  EXPECT_NE(page.find("<h2>Live Agent Sessions (1)</h2>"), std::string::npos);
  EXPECT_NE(page.find("<strong>claude-code@3f9a1c</strong> in /home/ann/&lt;project&gt;"),
            std::string::npos);
  // Everything else is the page as it was.
  size_t box = page.find("<div class='box' id='live-sessions'>");
  size_t end = page.find("</div>\n", page.find("</strong>", box)) + 7;
  EXPECT_EQ(page.substr(0, box) + page.substr(end), without);
}

TEST(DashboardPage, TheTeamHubHasABoxAndALiveScriptOnlyWhileJoined) {
  DashboardInputs in;
  in.mac_name = "box";
  const std::string without = bm_render_dashboard_page(in);
  in.team = Json{{"joined", false}};
  EXPECT_EQ(bm_render_dashboard_page(in), without);
  EXPECT_EQ(without.find("team-hub"), std::string::npos);
  EXPECT_EQ(without.find("showTeam"), std::string::npos);

  // The box and the script's part come out whole: the rest is the page as
  // it was.
  auto rest_of = [](std::string page) {
    size_t box = page.find("<div class='box' id='team-hub'>");
    if (box != std::string::npos) page.erase(box, page.find("</div>\n", box) + 7 - box);
    size_t script = page.find(kDashboardTeamScript);
    if (script != std::string::npos) page.erase(script, kDashboardTeamScript.size());
    return page;
  };
  struct Case {
    Json team;
    std::vector<std::string> shown, not_shown;
  };
  Json machines = Json::array({Json{{"name", "lap<1>"}, {"last_seen", "2026-12-19T19:00:00Z"}},
                               Json{{"name", "desk"}, {"last_seen", "2026-12-19T19:00:07Z"}}});
  std::vector<Case> cases{
      {Json{{"joined", true},
            {"team", "Core & <Team>"},
            {"reached", true},
            {"last_error", "an old error"},
            {"outbox", 0},
            {"machines", machines}},
       {"<h2>Team Hub: Core &amp; &lt;Team&gt;</h2>", "<strong>Hub reached</strong></div>",
        "<strong>lap&lt;1&gt;</strong> last seen 2026-12-19T19:00:00Z</div>",
        "<strong>desk</strong> last seen 2026-12-19T19:00:07Z</div>"},
       {"an old error", "for the hub", "Hub not reached"}},
      {Json{{"joined", true},
            {"team", "t"},
            {"reached", false},
            {"last_error", "no servers <x> available"},
            {"outbox", 3},
            {"machines", Json::array()}},
       {"<strong>Hub not reached</strong>: no servers &lt;x&gt; available</div>",
        "<strong>3</strong> cards wait for the hub</div>"},
       {"Hub reached", "last seen"}},
      {Json{{"joined", true}, {"team", "t"}, {"reached", false}, {"last_error", ""}, {"outbox", 1}},
       {"<strong>Hub not reached</strong></div>",
        "<strong>1</strong> card waits for the hub</div>"},
       {"Hub reached", "Team Agent Sessions"}},
      // The sessions of the team's other machines, after its machines.
      {Json{{"joined", true},
            {"team", "t"},
            {"reached", true},
            {"machines", machines},
            {"sessions", Json::array({Json{{"handle", "codex@1a2b3c"},
                                           {"host", "codex"},
                                           {"cwd", "/src/<app>"},
                                           {"state", "working"},
                                           {"machine", "lap<1>"}},
                                      Json{{"handle", "claude-code@9f"},
                                           {"host", "claude-code"},
                                           {"cwd", ""},
                                           {"state", "idle"},
                                           {"machine", "desk"}}})}},
       {"Team Agent Sessions (2)</h3>",
        "<strong>codex@1a2b3c</strong> in /src/&lt;app&gt; on lap&lt;1&gt; (codex, working)</div>",
        "<strong>claude-code@9f</strong> in an unknown folder on desk (claude-code, idle)</div>"},
       {}},
  };
  for (const Case& c : cases) {
    in.team = c.team;
    std::string page = bm_render_dashboard_page(in);
    for (const std::string& text : c.shown) {
      EXPECT_EQ(count_of(page, text), 1u) << text << " in " << c.team.dump();
    }
    for (const std::string& text : c.not_shown) {
      EXPECT_EQ(page.find(text), std::string::npos) << text << " in " << c.team.dump();
    }
    EXPECT_EQ(count_of(page, std::string(kDashboardTeamScript)), 1u);
    EXPECT_EQ(rest_of(page), without) << c.team.dump();
  }
}

TEST(DashboardPage, EmptyStateAndPeerState) {
  DashboardInputs in;
  in.mac_name = "box";
  in.exe_path = "/usr/bin/brindlemar";
  std::string page = bm_render_dashboard_page(in);
  EXPECT_NE(page.find("<div class='empty'>No multi-LLM handoffs yet."), std::string::npos);
  EXPECT_NE(page.find("No active advisory file locks."), std::string::npos);
  EXPECT_NE(page.find("Shared Handoff Stream (0)"), std::string::npos);
  EXPECT_NE(page.find("Local Mac: box \xE2\x80\xA2 Local Mode"), std::string::npos);

  in.peer_host = "mini.tail<net>:19460";
  in.locks = Json::array({Json{{"path", "/src/<a>.cc"}, {"agent", "codex"}, {"mac_name", "m"}}});
  page = bm_render_dashboard_page(in);
  EXPECT_NE(page.find("Local Mac: box \xE2\x80\xA2 Paired Peer: mini.tail&lt;net&gt;:19460</div>"),
            std::string::npos);
  EXPECT_NE(page.find("<strong>/src/&lt;a&gt;.cc</strong> locked by codex (m)</div>"),
            std::string::npos);
  EXPECT_EQ(page.find("No active advisory file locks."), std::string::npos);
  // No slot is left unfilled.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(Dashboard, ShowsThirtyNewestCardsAndOnlyLiveLocks) {
  ScratchHome home;
  Json cards = Json::array();
  for (int n = 40; n >= 1; --n) cards.push_back(card(n));
  (void)bm_write_json_file("handoffs.json", cards);
  int64_t now = bm_unix_now();
  (void)bm_write_json_file("locks.json", Json::array({Json{{"path", "/live.cc"},
                                                           {"agent", "a"},
                                                           {"mac_name", "m"},
                                                           {"acquired_at", "x"},
                                                           {"expires_at", now + 600}},
                                                      Json{{"path", "/expired.cc"},
                                                           {"agent", "b"},
                                                           {"mac_name", "m"},
                                                           {"acquired_at", "x"},
                                                           {"expires_at", now - 5}}}));

  Result<std::string> rendered = bm_render_dashboard();
  ASSERT_TRUE(rendered) << rendered.message();
  const std::string& page = *rendered;
  EXPECT_NE(page.find("Shared Handoff Stream (30)"), std::string::npos);
  EXPECT_EQ(count_of(page, "<div class='card'>"), 30u);
  EXPECT_NE(page.find("<h3>Card 40</h3>"), std::string::npos);
  EXPECT_EQ(page.find("<h3>Card 10</h3>"), std::string::npos);
  EXPECT_NE(page.find("<strong>/live.cc</strong>"), std::string::npos);
  EXPECT_EQ(page.find("/expired.cc"), std::string::npos);
  EXPECT_EQ(page.find("team-box"), std::string::npos);

  // The team's live locks follow, named by repository and path, with the
  // holder's machine; an ended lease is not shown.
  Json team{{"path", "/Users/dev/app/src/<t>.c"},
            {"agent", "codex"},
            {"mac_name", "team-box"},
            {"acquired_at", "x"},
            {"expires_at", now + 600},
            {"machine", "m-b"},
            {"repo", "git.example.com/org/app"},
            {"repo_path", "src/<t>.c"}};
  Json ended = team;
  ended["repo_path"] = "src/ended.c";
  ended["expires_at"] = now - 1;
  ASSERT_TRUE(bm_write_team_locks("m-a", Json::array({team, ended})));
  rendered = bm_render_dashboard();
  ASSERT_TRUE(rendered) << rendered.message();
  size_t own = rendered->find("<strong>/live.cc</strong>");
  size_t theirs = rendered->find(
      "<strong>git.example.com/org/app:src/&lt;t&gt;.c</strong> locked by codex (team-box)</div>");
  EXPECT_NE(own, std::string::npos);
  EXPECT_NE(theirs, std::string::npos);
  EXPECT_LT(own, theirs);
  EXPECT_EQ(rendered->find("ended.c"), std::string::npos);
  EXPECT_EQ(rendered->find("/Users/dev/app"), std::string::npos);
  EXPECT_NE(page.find(bm_html_escape(bm_snippet_claude_command(bm_exe_path_for_mcp()))),
            std::string::npos);
}

// The link's last error as the page and the stream's team event carry it:
// an error that quoted the hub's password or a token shows neither.
TEST(Dashboard, TheTeamHubsLastErrorIsShownRedacted) {
  ScratchHome home;
  HubSettings settings;
  settings.urls = {"nats://127.0.0.1:1"};
  settings.team = "Core";
  settings.user = "team";
  settings.password = "pw-3xample-secret";
  ASSERT_TRUE(bm_hub_settings_write(settings));
  const std::string token = "ghp_" + std::string(36, 'a');
  ASSERT_TRUE(bm_write_json_file(
      "hub-state.json",
      Json{{"connected", false},
           {"last_error", "refused: user team password pw-3xample-secret, token " + token},
           {"machines", Json::array({Json{{"id", "m1"}, {"name", "desk"}, {"last_seen", 0}}})}}));
  Result<std::string> page = bm_render_dashboard();
  ASSERT_TRUE(page) << page.message();
  std::string event = bm_sse_event(BoardChange{"team", bm_team_view()});
  for (const std::string& text : {*page, event}) {
    EXPECT_EQ(text.find(settings.password), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_NE(text.find("refused: user team password [REDACTED_SECRET], token"), std::string::npos);
  }
  EXPECT_NE(page->find("<strong>desk</strong> last seen 1970-01-01T00:00:00Z</div>"),
            std::string::npos);
}

TEST(EventStreamText, EachEventIsOneDataLineWhateverItsText) {
  // Line breaks of every kind inside strings stay escaped in the one data
  // line; a break in the name would start a field of its own.
  BoardChange change{"hand\noff",
                     {{"title", "a\nb\r\nc\rd"}, {"n", 1}, {"list", Json::array({"x\n"})}}};
  EXPECT_EQ(
      bm_sse_event(change),
      "event: handoff\ndata: {\"list\":[\"x\\n\"],\"n\":1,\"title\":\"a\\nb\\r\\nc\\rd\"}\n\n");
  EXPECT_EQ(bm_sse_comment(), ": keep-alive\n\n");
}

}  // namespace
}  // namespace http_dashboard_test
