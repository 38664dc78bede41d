// The MCP stdio server end to end: the real executable over pipes, both
// framings, the JSON-RPC envelope and methods, and the tool catalogue.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "blackboard/agent_hosts.h"
#include "mcp_client.h"
#include "store/documents.h"
#include "test_support.h"

namespace mcp_e2e_test {
namespace {

using testing_support::exe_path;
using testing_support::McpServer;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

std::string ping(const Json& id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
}

}  // namespace

TEST(McpProtocol, InitializeNegotiatesTheProtocolVersion) {
  ScratchHome home;
  McpServer server;
  struct Case {
    const char* name;
    Json params;  // null: no params member
    const char* answer;
  };
  const Case cases[] = {
      {"2025-03-26", Json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {"2024-11-05", Json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {"unknown text", Json{{"protocolVersion", "2099-01-01"}}, "2024-11-05"},
      {"a number", Json{{"protocolVersion", 20250326}}, "2024-11-05"},
      {"no params", nullptr, "2024-11-05"},
      {"params an array", Json::array({"2025-03-26"}), "2024-11-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
    if (!c.params.is_null()) message["params"] = c.params;
    server.send_line(message.dump());
    std::optional<Json> reply = server.read_line_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"result",
                             {{"protocolVersion", c.answer},
                              {"capabilities", {{"tools", Json::object()}}},
                              {"serverInfo", {{"name", "brindlemar"}, {"version", "1.0.0"}}}}}}));
  }
  EXPECT_EQ(server.finish(), 0);
}

TEST(McpProtocol, IdsComeBackWithTheirJsonType) {
  ScratchHome home;
  McpServer server;
  const Json ids[] = {7, "abc", "7", 1.5, -3, 0, true, false, Json::array({1, "x"}), Json{{"k", 1}},
                      ""};
  for (const Json& id : ids) {
    SCOPED_TRACE(id.dump());
    server.send_line(ping(id));
    std::optional<Json> reply = server.read_line_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"].dump(), id.dump());
    EXPECT_EQ((*reply)["result"], Json::object());
    EXPECT_EQ(reply->size(), 3u);
  }
}

TEST(McpProtocol, NumberIdsComeBackAsTheTextThatWasSent) {
  ScratchHome home;
  McpServer server;
  // Numbers a double or a 64-bit integer would give back in another form.
  const char* ids[] = {"18446744073709551616",
                       "123456789012345678901234567890",
                       "-99999999999999999999",
                       "1.0",
                       "1e3",
                       "-1.50E+2",
                       "0.30000000000000004",
                       "1.5"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    for (const char* method : {"ping", "no/such/method"}) {
      server.send_line(std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","id":)" + id +
                       "}");
      std::optional<std::string> line = server.child().read_line(McpServer::kWait);
      ASSERT_TRUE(line);
      EXPECT_EQ(line->rfind(std::string(R"({"id":)") + id + ",", 0), 0u) << *line;
      Json reply = Json::parse(*line, nullptr, false);
      ASSERT_TRUE(reply.is_object());
      EXPECT_EQ(reply["jsonrpc"], "2.0");
      EXPECT_EQ(reply.contains("result"), std::string(method) == "ping");
      EXPECT_EQ(reply.size(), 3u);
    }
  }
  // The last of duplicate ids is the one answered, also when framed by
  // length; a number nested elsewhere does not count.
  auto framed_body = [&server](const std::string& body) -> std::string {
    server.send_framed(body);
    std::optional<std::string> header = server.child().read_line(McpServer::kWait);
    std::optional<std::string> blank = server.child().read_line(McpServer::kWait);
    if (!header || !blank || header->rfind("Content-Length: ", 0) != 0) return {};
    return server.child()
        .read_bytes(std::stoul(header->substr(16)), McpServer::kWait)
        .value_or(std::string());
  };
  EXPECT_EQ(framed_body(R"({"id":"first","params":{"id":2.50},"method":"ping","id":7.10})"),
            R"({"id":7.10,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(framed_body(R"({"id":7.10,"method":"ping","id":"last"})"),
            R"({"id":"last","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(server.finish(), 0);
}

TEST(McpProtocol, NotificationsGetNoReplyAndRunNothing) {
  ScratchHome home;
  McpServer server;
  const Json post_args{{"name", "post_handoff"}, {"arguments", {{"title", "must not exist"}}}};
  server.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  server.send_line(
      Json{{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", post_args}}.dump());
  server.send_line(
      Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "tools/call"}, {"params", post_args}}
          .dump());
  server.send_line(R"({"jsonrpc":"2.0","id":null,"method":"no/such/method"})");
  EXPECT_TRUE(server.next_output_answers_ping());
  Json listed = server.call("list_handoffs", Json::object()).result;
  EXPECT_EQ(listed["count"], 0);
}

TEST(McpProtocol, UnknownMethodsAndTools) {
  ScratchHome home;
  McpServer server;
  struct Case {
    std::string message;
    std::string error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", "Method not found: resources/list"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})", "Method not found: Initialize"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "Method not found: "},
      {R"({"jsonrpc":"2.0","id":1})", "Method not found: "},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", "Method not found: "},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Post_Handoff"}})",
       "Unknown tool: Post_Handoff"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})", "Unknown tool: "},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", "Unknown tool: "},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["post_handoff"]})",
       "Unknown tool: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    server.send_line(c.message);
    std::optional<Json> reply = server.read_line_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        *reply,
        (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", c.error}}}}));
  }
}

TEST(McpProtocol, MalformedMessagesAreDroppedSilently) {
  ScratchHome home;
  McpServer server;
  const std::string dropped[] = {
      "[" + ping(1) + "]",  // a batch
      "42",
      "\"ping\"",
      "null",
      "not json",
      R"({"jsonrpc":"2.0","id":1,"method":"ping")",  // cut short
      "{\"jsonrpc\":\"2.0\",\"id\":1,",              // one message over two lines
      "\"method\":\"ping\"}",
      " Content-Length: 5",  // white space first: a line, and not JSON
      "\r",
      "",
      "\r\r\r",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",  // not UTF-8
  };
  for (const std::string& line : dropped) server.send_line(line);
  EXPECT_TRUE(server.next_output_answers_ping());

  // Leading white space before a JSON object is still a message.
  server.send_line("  \t" + ping("spaced"));
  std::optional<Json> reply = server.read_line_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "spaced");
  EXPECT_EQ(server.finish(), 0);
}

TEST(McpProtocol, LineFramedMessagesHaveNoLengthLimit) {
  ScratchHome home;
  McpServer server;
  Json message{{"jsonrpc", "2.0"},
               {"id", "big"},
               {"method", "ping"},
               {"params", {{"pad", std::string(6 << 20, 'x')}}}};
  server.send_line(message.dump());
  std::optional<Json> reply = server.read_line_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "big");
}

TEST(McpFraming, ContentLengthRequestsGetContentLengthReplies) {
  ScratchHome home;
  McpServer server;
  struct Case {
    const char* name;
    std::string header;
    std::string separator;
  };
  const Case cases[] = {
      {"canonical", "Content-Length: ", "\r\n\r\n"},
      {"lower case", "content-length: ", "\r\n\r\n"},
      {"upper case, no space", "CONTENT-LENGTH:", "\r\n\r\n"},
      {"line feeds only", "Content-Length: ", "\n\n"},
      {"another header skipped",
       "Content-Length: ", "\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.send_framed(ping(c.name), c.header, c.separator);
    std::optional<Json> reply = server.read_framed_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], c.name);
  }
  // The exact bytes of one reply: header, blank line, JSON, nothing after.
  server.send_framed(ping(9));
  std::string expected_json = R"({"id":9,"jsonrpc":"2.0","result":{}})";
  std::optional<std::string> raw = server.child().read_bytes(
      std::string("Content-Length: 36\r\n\r\n").size() + expected_json.size(),
      std::chrono::seconds(10));
  ASSERT_TRUE(raw);
  std::string header = raw->substr(0, raw->find("\r\n\r\n") + 4);
  std::string body = raw->substr(header.size());
  EXPECT_EQ(header, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(Json::parse(body), Json::parse(expected_json));
  EXPECT_EQ(server.finish(), 0);
  EXPECT_EQ(server.child().read_all(std::chrono::seconds(2)), "");
}

TEST(McpFraming, EachReplyFollowsItsRequest) {
  ScratchHome home;
  McpServer server;
  server.send_framed(ping("framed"));
  server.send_line(ping("line"));
  server.send_framed(ping("framed again"), "content-length: ");
  std::optional<Json> first = server.read_framed_reply();
  std::optional<Json> second = server.read_line_reply();
  std::optional<Json> third = server.read_framed_reply();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ((*first)["id"], "framed");
  EXPECT_EQ((*second)["id"], "line");
  EXPECT_EQ((*third)["id"], "framed again");
}

TEST(McpFraming, OutOfRangeLengthsAreDroppedWithoutReadingTheBody) {
  ScratchHome home;
  McpServer server;
  // Length 0, negative or without digits: dropped; the next line is a new message.
  for (const char* header :
       {"Content-Length: 0", "Content-Length: -5", "Content-Length: abc", "Content-Length:"}) {
    SCOPED_TRACE(header);
    server.send_line(std::string(header) + "\r\n\r");
    EXPECT_TRUE(server.next_output_answers_ping());
  }
  // 4194305 bytes is one too many: the body is not read, its lines are
  // messages of their own.
  server.send_line("Content-Length: 4194305\r\n\r");
  server.send_line(ping("inside the refused body"));
  std::optional<Json> reply = server.read_line_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "inside the refused body");

  // 4194304 bytes exactly is accepted.
  Json big{{"jsonrpc", "2.0"}, {"id", "max"}, {"method", "ping"}, {"params", {{"pad", ""}}}};
  size_t overhead = big.dump().size();
  big["params"]["pad"] = std::string(4194304 - overhead, 'p');
  ASSERT_EQ(big.dump().size(), 4194304u);
  server.send_framed(big.dump());
  reply = server.read_framed_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], "max");
}

TEST(McpFraming, EndOfInputInsideABodyExitsCleanly) {
  ScratchHome home;
  int status = -1;
  std::string out =
      run_capture({exe_path(), "--mcp-stdio"},
                  "Content-Length: 100\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,", &status);
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, 0);
  // So does a header without a body, and an input that is empty.
  EXPECT_EQ(run_capture({exe_path(), "--mcp-stdio"}, "Content-Length: 10", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_capture({exe_path(), "--mcp-stdio"}, "", &status), "");
  EXPECT_EQ(status, 0);
  // A last line without a line feed is still a message.
  EXPECT_EQ(Json::parse(run_capture({exe_path(), "--mcp-stdio"}, ping(3), &status))["id"], 3);
}

TEST(McpServerRole, CommandLineAndStartUp) {
  ScratchHome home;
  int status = -1;
  EXPECT_EQ(run_capture({exe_path(), "--version"}, "", &status), "Brindlemar v1.0.0\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run_capture({exe_path(), "--version", "--mcp-stdio"}, ping(1) + "\n", &status),
            "Brindlemar v1.0.0\n");
  EXPECT_EQ(status, 0);
  std::string out = run_capture({exe_path(), "--bogus", "--mcp-stdio"}, ping(1) + "\n", &status);
  EXPECT_EQ(Json::parse(out)["id"], 1);
  EXPECT_EQ(status, 0);

  // Starting the server creates the configuration with its token, before any message.
  std::filesystem::remove_all(home.data_dir());
  McpServer server;
  EXPECT_TRUE(server.next_output_answers_ping());
  Json config = Json::parse(read_file(home.data_dir() + "/config.json"));
  EXPECT_EQ(config["pairingToken"].get<std::string>().size(), 24u);
  EXPECT_EQ(config["nextSeq"], 1001);
}

TEST(McpServerRole, HostThatStopsReadingEndsTheServerCleanly) {
  ScratchHome home;
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::string exe = exe_path(), role = "--mcp-stdio";
  char* argv[] = {exe.data(), role.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(out_pipe[0]);  // nobody reads the replies any more
  std::string pings = ping(1) + "\n" + ping(2) + "\n";
  ASSERT_EQ(write(in_pipe[1], pings.data(), pings.size()), static_cast<ssize_t>(pings.size()));
  close(in_pipe[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A data directory that cannot exist (below a regular file): every write
// fails, so posts and locks answer their error instead of claiming success,
// and the server goes on answering.
TEST(McpServerRole, UnwritableDataDirectoryAnswersErrorsAndKeepsServing) {
  ScratchHome home;
  write_file(home.home() + "/plain", "x");
  ScopedEnv data("BRINDLEMAR_DATA_DIR", home.home() + "/plain/data");
  McpServer server;
  EXPECT_TRUE(server.next_output_answers_ping());
  for (int i = 0; i < 2; ++i) {
    testing_support::ToolReply posted = server.call("post_handoff", Json{{"title", "t"}});
    EXPECT_EQ(posted.result["ok"], false) << posted.result;
    EXPECT_FALSE(posted.result.contains("handoff")) << posted.result;
    EXPECT_TRUE(posted.result["error"].is_string()) << posted.result;
  }
  testing_support::ToolReply locked =
      server.call("acquire_file_lock", Json{{"path", "/a"}, {"agent", "x"}});
  EXPECT_EQ(locked.result["ok"], false) << locked.result;
  EXPECT_TRUE(server.next_output_answers_ping());
  EXPECT_EQ(server.finish(), 0);
}

// ---- The catalogue ---------------------------------------------------------

TEST(McpCatalogue, SevenToolsInOrderWithTheirSchemas) {
  ScratchHome home;
  McpServer server;
  // Asked before any initialize.
  Json reply = server.request("tools/list", Json{{"cursor", "abc"}});
  ASSERT_TRUE(reply.contains("result"));
  ASSERT_EQ(reply["result"].size(), 1u);
  Json tools = reply["result"]["tools"];
  struct Expected {
    const char* name;
    std::vector<std::pair<const char*, const char*>> properties;  // name, type
    Json required;                                                // null: no member
  };
  const Expected expected[] = {
      {"post_handoff",
       {{"title", "string"},
        {"from_agent", "string"},
        {"to_agent", "string"},
        {"summary", "string"},
        {"content", "string"},
        {"files", "array"}},
       Json::array({"title", "summary"})},
      {"list_handoffs",
       {{"limit", "integer"}, {"to_agent", "string"}, {"include_peer_mac", "boolean"}},
       nullptr},
      {"get_handoff", {{"id", "string"}}, Json::array({"id"})},
      {"acquire_file_lock",
       {{"path", "string"}, {"agent", "string"}, {"ttl_seconds", "integer"}},
       Json::array({"path", "agent"})},
      {"release_file_lock", {{"path", "string"}, {"agent", "string"}}, Json::array({"path"})},
      {"pull_peer_context",
       {{"kind", "string"}, {"target", "string"}, {"path", "string"}, {"lines", "integer"}},
       Json::array({"kind"})},
      {"ask_second_opinion",
       {{"cli", "string"}, {"question", "string"}, {"snippet", "string"}},
       Json::array({"cli", "question"})},
  };
  ASSERT_EQ(tools.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    const Json& tool = tools[i];
    EXPECT_EQ(tool.size(), 3u);
    EXPECT_EQ(tool["name"], e.name);
    EXPECT_TRUE(tool["description"].is_string());
    const Json& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema.value("required", Json()), e.required);
    ASSERT_EQ(schema["properties"].size(), e.properties.size());
    for (const auto& [name, type] : e.properties) {
      EXPECT_EQ(schema["properties"][name]["type"], type) << name;
    }
  }
  const Json& post = tools[0];
  EXPECT_EQ(post["description"],
            "Post a task, plan, diff, or research handoff card to the shared Brindlemar "
            "blackboard so Claude Code, Gemini/Antigravity, Codex, Cursor, and paired Macs can "
            "read it immediately. Secrets are scrubbed automatically.");
  EXPECT_EQ(post["inputSchema"]["properties"]["files"],
            (Json{{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Relevant file paths"}}));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["include_peer_mac"]["description"],
            "Include cards from paired Mac over Bonjour/Tailscale (default true)");
  EXPECT_EQ(
      tools[5]["inputSchema"]["properties"]["kind"],
      (Json{{"type", "string"}, {"enum", {"clipboard", "latest_screenshot_path", "file_tail"}}}));
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["target"],
            (Json{{"type", "string"},
                  {"enum", {"local", "peer_mac"}},
                  {"description", "Read from local Mac or paired remote Mac"}}));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["cli"],
            (Json{{"type", "string"}, {"enum", {"claude", "codex", "gemini"}}}));
  EXPECT_EQ(tools[6]["description"],
            "Ask another locally installed AI CLI (claude, codex, or gemini) for a concise second "
            "opinion, or queue a review card on the blackboard.");
}

// ---- Setup snippets: the path they name -----------------------------------

// Run only as the probe below: removes or replaces this very executable,
// then prints the path the snippets would name.
TEST(SetupSnippets, Probe) {
  const char* action = std::getenv("BM_SNIPPET_PROBE");
  if (action == nullptr) GTEST_SKIP() << "runs only as a probe";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (std::string(action) != "present") std::filesystem::remove(self);
  if (std::string(action) == "replaced") write_file(self, "#!/bin/sh\n", 0755);
  std::printf("PATH=%s\n", bm_exe_path_for_mcp().c_str());
}

TEST(SetupSnippets, RunningExecutableOrTheInstalledPath) {
  TempDir dir;
  struct Case {
    const char* action;
    bool names_copy;
  };
  const Case cases[] = {{"present", true}, {"replaced", true}, {"removed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // A copy of this test program, so the one running the suite stays.
    std::string copy = dir.path() + "/probe-" + c.action;
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ScopedEnv probe("BM_SNIPPET_PROBE", std::string(c.action));
    std::string out = run_capture({copy, "--gtest_filter=SetupSnippets.Probe"}, "");
    std::string expected = "PATH=" + (c.names_copy ? copy : std::string("/usr/bin/brindlemar"));
    EXPECT_NE(out.find(expected + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(bm_snippet_claude_command(kFallbackExePath),
            "claude mcp add --scope user brindlemar \"/usr/bin/brindlemar\" -- --mcp-stdio");
}

}  // namespace
}  // namespace mcp_e2e_test
