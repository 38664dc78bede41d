// Every tool through tools/call on the real executable: main paths, errors,
// the argument conversions of the dispatcher, the Peer Mac paths against a
// loopback peer, and the second opinion with scripts in a scratch home.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>

#include "mcp_client.h"
#include "store/documents.h"
#include "test_support.h"
#include "tiny_http.h"

namespace mcp_tools_e2e_test {
namespace {

using testing_support::HttpAnswer;
using testing_support::HttpExchange;
using testing_support::McpServer;
using testing_support::ScratchHome;
using testing_support::TinyHttpServer;
using testing_support::ToolReply;
using testing_support::write_file;

namespace {

const std::string kSecret = "sk-ant-" + std::string(30, 'K');

void pair_with(const std::string& host) {
  (void)bm_write_json_file("config.json", Json{{"pairingToken", "OWNTOKEN-0123456789ABCDEF"},
                                               {"nextSeq", 1001},
                                               {"peerHost", host},
                                               {"peerToken", "PEERTOKEN"}});
}

}  // namespace

TEST(McpTools, PostThenGetHandoff) {
  ScratchHome home;
  McpServer server;
  ToolReply posted = server.call("post_handoff", Json{{"title", "Fix login"},
                                                      {"summary", "Two steps"},
                                                      {"content", "line1\nkey " + kSecret},
                                                      {"to_agent", "gemini"},
                                                      {"from_agent", "claude-code"},
                                                      {"files", {"src/a.cc", 3}}});
  EXPECT_FALSE(posted.is_error);
  EXPECT_NE(posted.text.find("\n  "), std::string::npos);  // pretty-printed tool text
  EXPECT_EQ(posted.result["ok"], true);
  EXPECT_EQ(posted.result["mirrored_to_peer_mac"], false);
  Json card = posted.result["handoff"];
  EXPECT_EQ(card["id"], "HO-1001");
  EXPECT_EQ(card["content"], "line1\nkey [REDACTED_SECRET]");
  EXPECT_EQ(card["files"], Json::array({"src/a.cc"}));

  ToolReply fetched = server.call("get_handoff", Json{{"id", "HO-1001"}});
  EXPECT_FALSE(fetched.is_error);
  EXPECT_EQ(fetched.result, card);  // the bare card, no wrapper

  const Json missing[] = {Json{{"id", "HO-9999"}}, Json{{"id", "ho-1001"}}, Json::object(),
                          Json{{"id", 1001}}, Json{{"id", ""}}};
  for (const Json& args : missing) {
    SCOPED_TRACE(args.dump());
    ToolReply reply = server.call("get_handoff", args);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.result, (Json{{"error", "Handoff ID not found"}}));
  }

  // Keys outside the schema are part of the posting.
  ToolReply own = server.call("post_handoff", Json{{"id", "X-7"},
                                                   {"mac_name", "Studio"},
                                                   {"sync_to_peer_mac", false},
                                                   {"title", "custom"},
                                                   {"summary", "s"}});
  EXPECT_EQ(own.result["handoff"]["id"], "X-7");
  EXPECT_EQ(own.result["handoff"]["mac_name"], "Studio");
  EXPECT_FALSE(own.result["handoff"].contains("sync_to_peer_mac"));
  EXPECT_EQ(server.call("get_handoff", Json{{"id", "X-7"}}).result["title"], "custom");
}

TEST(McpTools, ListHandoffsLimitAndFilterConversions) {
  ScratchHome home;
  McpServer server;
  for (int i = 0; i < 20; ++i) {
    server.call("post_handoff", Json{{"title", "card " + std::to_string(i)},
                                     {"to_agent", i % 2 == 0 ? "gemini" : "claude-code"}});
  }
  struct Case {
    const char* name;
    Json args;
    size_t count;
  };
  const Case cases[] = {
      {"no arguments", Json::object(), 15},
      {"text 7", Json{{"limit", "7"}}, 7},
      {"2.9", Json{{"limit", 2.9}}, 2},
      {"0", Json{{"limit", 0}}, 15},
      {"-3", Json{{"limit", -3}}, 15},
      {"500", Json{{"limit", 500}}, 20},
      {"true", Json{{"limit", true}}, 1},
      {"text without digits", Json{{"limit", "many"}}, 15},
      {"null", Json{{"limit", nullptr}}, 15},
      {"filter", Json{{"limit", 100}, {"to_agent", "GEMINI"}}, 10},
      {"filter all", Json{{"limit", 100}, {"to_agent", "all"}}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolReply reply = server.call("list_handoffs", c.args);
    EXPECT_FALSE(reply.is_error);
    ASSERT_EQ(reply.result.size(), 2u);
    EXPECT_EQ(reply.result["count"], c.count);
    EXPECT_EQ(reply.result["handoffs"].size(), c.count);
  }
  // Arguments that are not an object count as none.
  Json raw = server.request("tools/call",
                            Json{{"name", "list_handoffs"}, {"arguments", Json::array({1, 2})}});
  EXPECT_EQ(Json::parse(raw["result"]["content"][0]["text"].get<std::string>())["count"], 15);
}

TEST(McpTools, IncludePeerMacVariants) {
  ScratchHome home;
  Json peer_cards{{"ok", true},
                  {"handoffs", {{{"id", "P-1"}, {"created_at", "2030-01-01T00:00:00Z"}}}}};
  TinyHttpServer peer([&](const HttpExchange&) {
    return HttpAnswer{200, peer_cards.dump(), false};
  });
  pair_with(peer.host());
  McpServer server;
  server.call("post_handoff", Json{{"title", "local"}, {"sync_to_peer_mac", false}});
  ASSERT_EQ(peer.requests().size(), 0u);

  struct Case {
    Json args;
    bool included;
  };
  const Case cases[] = {
      {Json::object(), true},
      {Json{{"include_peer_mac", true}}, true},
      {Json{{"include_peer_mac", 1}}, true},
      {Json{{"include_peer_mac", "yes"}}, true},
      {Json{{"include_peer_mac", "t"}}, true},
      {Json{{"include_peer_mac", " +01"}}, true},
      {Json{{"include_peer_mac", nullptr}}, true},  // a value of no usable type: as if absent
      {Json{{"include_peer_mac", Json::array()}}, true},
      {Json{{"include_peer_mac", false}}, false},
      {Json{{"include_peer_mac", 0}}, false},
      {Json{{"include_peer_mac", "no"}}, false},
      {Json{{"include_peer_mac", "0"}}, false},
      {Json{{"include_peer_mac", ""}}, false},
      {Json{{"include_peer_mac", "false"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    size_t before = peer.requests().size();
    ToolReply reply = server.call("list_handoffs", c.args);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.result["count"], c.included ? 2 : 1);
    EXPECT_EQ(peer.requests().size(), before + (c.included ? 1 : 0));
  }
  std::vector<HttpExchange> seen = peer.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().target, "/api/handoffs?limit=30");
  EXPECT_EQ(seen.back().headers.at("authorization"), "Bearer PEERTOKEN");
  // A card found only on the peer can be fetched by id.
  EXPECT_FALSE(server.call("get_handoff", Json{{"id", "P-1"}}).is_error);
}

TEST(McpTools, FileLocks) {
  ScratchHome home;
  McpServer server;
  ToolReply first =
      server.call("acquire_file_lock", Json{{"path", "/src/a.cc"}, {"agent", "claude-code"}});
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(first.result["ok"], true);

  ToolReply conflict =
      server.call("acquire_file_lock", Json{{"path", "/src//a.cc"}, {"agent", "gemini"}});
  EXPECT_TRUE(conflict.is_error);
  EXPECT_EQ(conflict.result["conflict"], true);
  EXPECT_EQ(conflict.result["held_by"], "claude-code");

  ToolReply no_path = server.call("acquire_file_lock", Json{{"agent", "gemini"}});
  EXPECT_TRUE(no_path.is_error);
  EXPECT_EQ(no_path.result, (Json{{"error", "path is required"}, {"ok", false}}));

  struct Ttl {
    Json value;
    int64_t lease;
  };
  const Ttl ttls[] = {{"60", 60}, {2.9, 2}, {true, 1}, {nullptr, 300}, {"x", 300}, {99999, 3600}};
  for (const Ttl& t : ttls) {
    SCOPED_TRACE(t.value.dump());
    int64_t before = static_cast<int64_t>(time(nullptr));
    ToolReply r = server.call("acquire_file_lock",
                              Json{{"path", "/ttl"}, {"agent", "a"}, {"ttl_seconds", t.value}});
    int64_t after = static_cast<int64_t>(time(nullptr));
    int64_t expires = r.result["lock"]["expires_at"];
    EXPECT_GE(expires, before + t.lease);
    EXPECT_LE(expires, after + t.lease);
  }

  ToolReply release_no_path = server.call("release_file_lock", Json{{"agent", "claude-code"}});
  EXPECT_FALSE(release_no_path.is_error);
  EXPECT_EQ(release_no_path.result, (Json{{"error", "path is required"}, {"ok", false}}));

  ToolReply not_holder =
      server.call("release_file_lock", Json{{"path", "/src/a.cc"}, {"agent", "gemini"}});
  EXPECT_FALSE(not_holder.is_error);
  EXPECT_EQ(not_holder.result["released"], false);
  ToolReply released =
      server.call("release_file_lock", Json{{"path", "/src/a.cc/"}, {"agent", "claude-code"}});
  EXPECT_EQ(released.result, (Json{{"ok", true}, {"released", true}, {"path", "/src/a.cc"}}));
  EXPECT_FALSE(
      server.call("acquire_file_lock", Json{{"path", "/src/a.cc"}, {"agent", "gemini"}}).is_error);
}

TEST(McpTools, PullLocalContext) {
  ScratchHome home;
  write_file(home.home() + "/app.log", "one\ntwo\nthree");
  write_file(home.home() + "/.ssh/config", "Host x\n");
  McpServer server;

  ToolReply clipboard = server.call("pull_peer_context", Json::object());
  EXPECT_FALSE(clipboard.is_error);
  EXPECT_EQ(clipboard.result["kind"], "clipboard");
  EXPECT_EQ(clipboard.result["text"], "");
  EXPECT_EQ(clipboard.result["ok"], true);

  struct Case {
    Json args;
    std::string text;
  };
  const Case cases[] = {
      {Json{{"kind", "file_tail"}, {"path", "~/app.log"}, {"lines", "2"}}, "two\nthree"},
      {Json{{"kind", "file_tail"}, {"path", "~/app.log"}, {"target", "PEER_MAC"}},
       "one\ntwo\nthree"},
      {Json{{"kind", "file_tail"}, {"path", "~/app.log"}, {"target", ""}, {"lines", 1.7}}, "three"},
      {Json{{"kind", "file_tail"}, {"path", "~/.ssh/config"}},
       "[Blocked or missing file path - credential and dotfile directories are protected]"},
      {Json{{"kind", "file_tail"}, {"path", 42}},
       "[Blocked or missing file path - credential and dotfile directories are protected]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolReply reply = server.call("pull_peer_context", c.args);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.result["text"], c.text);
  }

  ToolReply bogus = server.call("pull_peer_context", Json{{"kind", "Clipboard"}});
  EXPECT_FALSE(bogus.is_error);  // the operation's own error is a normal result
  EXPECT_EQ(bogus.result, (Json{{"error",
                                 "Unsupported kind (use clipboard, latest_screenshot_path, or "
                                 "file_tail)"},
                                {"ok", false}}));
}

TEST(McpTools, PullPeerContextWithoutPairingFailsAtOnce) {
  ScratchHome home;
  McpServer server;
  ToolReply reply = server.call("pull_peer_context", Json{{"target", "peer_mac"}});
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.result, (Json{{"error",
                                 "No Peer Mac paired yet. Select a Bonjour Mac or enter a "
                                 "Tailscale IP in the Brindlemar menu bar."}}));
}

TEST(McpTools, PullPeerContextFromAPairedPeer) {
  ScratchHome home;
  Json answer{{"ok", true}, {"mac_name", "Mac mini"}, {"kind", "file_tail"}, {"text", "peer"}};
  // The answer changes below while the peer's thread may read it; the
  // order between them runs through other processes, which ThreadSanitizer
  // cannot see, so a mutex makes it plain.
  std::mutex answer_mu;
  TinyHttpServer peer([&](const HttpExchange&) {
    std::lock_guard lock(answer_mu);
    return HttpAnswer{200, answer.dump(), false};
  });
  pair_with(peer.host());
  McpServer server;

  struct Case {
    Json args;
    std::string target;
  };
  const Case cases[] = {
      // Every byte outside A-Z a-z 0-9 - . _ ~ is escaped, in the kind too.
      {Json{{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", "/tmp/a b.log"}},
       "/api/context?kind=file_tail&path=%2Ftmp%2Fa%20b.log&lines=80"},
      {Json{
           {"target", "peer_mac"}, {"kind", "file_tail"}, {"path", "/tmp/a&b.log"}, {"lines", 500}},
       "/api/context?kind=file_tail&path=%2Ftmp%2Fa%26b.log&lines=500"},
      {Json{{"target", "peer_mac"}, {"path", "~/caf\u00e9 +?#=%.txt"}, {"lines", -2}},
       "/api/context?kind=clipboard&path=~%2Fcaf%C3%A9%20%2B%3F%23%3D%25.txt&lines=80"},
      {Json{{"target", "peer_mac"}, {"kind", "latest_screenshot_path"}},
       "/api/context?kind=latest_screenshot_path&path=&lines=80"},
      {Json{{"target", "peer_mac"}, {"kind", "file_tail&path=/etc/passwd"}},
       "/api/context?kind=file_tail%26path%3D%2Fetc%2Fpasswd&path=&lines=80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    size_t before = peer.requests().size();
    ToolReply reply = server.call("pull_peer_context", c.args);
    EXPECT_FALSE(reply.is_error);
    EXPECT_EQ(reply.result, answer);
    std::vector<HttpExchange> seen = peer.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().headers.at("authorization"), "Bearer PEERTOKEN");
  }

  // The peer's own error object is passed on unchanged, as a normal result.
  {
    std::lock_guard lock(answer_mu);
    answer =
        Json{{"error", "Unsupported kind (use clipboard, latest_screenshot_path, or file_tail)"},
             {"ok", false}};
  }
  ToolReply peer_error =
      server.call("pull_peer_context", Json{{"target", "peer_mac"}, {"kind", "x"}});
  EXPECT_FALSE(peer_error.is_error);
  EXPECT_EQ(peer_error.result, answer);
}

TEST(McpTools, PullPeerContextFromAnUnreachablePeer) {
  ScratchHome home;
  testing_support::ClosedPort closed;
  pair_with(closed.host());
  McpServer server;
  ToolReply reply = server.call("pull_peer_context", Json{{"target", "peer_mac"}});
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.result,
            (Json{{"error",
                   "Failed to reach Peer Mac on port 19460 (check Pairing Token and network)"}}));
}

// ---- Second opinion ----------------------------------------------------------

namespace {

void install_tool(const ScratchHome& home, const std::string& name, const std::string& body) {
  write_file(home.home() + "/.local/bin/" + name, "#!/bin/sh\n" + body, 0755);
}

}  // namespace

TEST(McpTools, AskSecondOpinionAnswersOrQueues) {
  ScratchHome home;
  install_tool(home, "claude", "printf 'LGTM: %s\\n' \"$2\"\n");
  install_tool(home, "codex", "echo 'cannot run here' ; exit 1\n");
  // The tool's standard input must not be the server's: a tool that reads
  // it would otherwise swallow the MCP stream or wait for it forever.
  install_tool(home, "gemini", "input=$(cat)\nprintf 'stdin=[%s]' \"$input\"\n");
  McpServer server;

  ToolReply answered =
      server.call("ask_second_opinion", Json{{"cli", "claude"}, {"question", "ok?"}});
  EXPECT_FALSE(answered.is_error);
  EXPECT_EQ(
      answered.result,
      (Json{{"ok", true}, {"mode", "direct_cli"}, {"cli", "claude"}, {"response", "LGTM: ok?\n"}}));

  ToolReply queued = server.call("ask_second_opinion",
                                 Json{{"cli", "codex"}, {"question", "Race?"}, {"snippet", "x++"}});
  EXPECT_FALSE(queued.is_error);
  EXPECT_EQ(queued.result["mode"], "queued_on_blackboard");
  EXPECT_EQ(queued.result["handoff"]["id"], "HO-1001");
  Json listed = server.call("list_handoffs", Json{{"to_agent", "codex"}}).result;
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["handoffs"][0]["title"], "[Second Opinion Needed] Race?");

  // Answered, not given up on after 45 seconds of waiting for input that
  // never ends.
  ToolReply reading = server.call("ask_second_opinion", Json{{"cli", "gemini"}, {"question", "q"}},
                                  std::chrono::seconds(120));
  EXPECT_EQ(reading.result["mode"], "direct_cli");
  EXPECT_EQ(reading.result["response"], "stdin=[]");
  EXPECT_TRUE(server.next_output_answers_ping());  // the stream is intact
}

TEST(McpTools, AskSecondOpinionGivesUpAfter45Seconds) {
  ScratchHome home;
  // A tool that answers only after 120 seconds: queued instead, and the
  // tool ended rather than left running.
  install_tool(home, "gemini",
               "echo $$ > \"$HOME/tool.pid\"\necho thinking\nsleep 120\necho late\n");
  McpServer server;
  ToolReply reply =
      server.call("ask_second_opinion", Json{{"cli", "gemini"}, {"question", "slow?"}},
                  std::chrono::seconds(110));
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.result["mode"], "queued_on_blackboard");
  EXPECT_EQ(reply.result["cli"], "gemini");
  std::string pid_text = testing_support::read_file(home.home() + "/tool.pid");
  ASSERT_FALSE(pid_text.empty()) << "the tool never ran";
  pid_t tool = static_cast<pid_t>(std::stol(pid_text));
  EXPECT_TRUE(
      testing_support::eventually([&] { return kill(tool, 0) != 0; }, std::chrono::seconds(60)))
      << "the tool was left running";
  EXPECT_TRUE(server.next_output_answers_ping());
}

}  // namespace
}  // namespace mcp_tools_e2e_test
