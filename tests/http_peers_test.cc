// Two instances talking: an MCP server (its own data directory) whose
// peerHost names a running headless server.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "http_support.h"
#include "store/json.h"
#include "test_support.h"

using http_support::HeadlessServer;
using testing_support::Child;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

// An MCP server process over pipes, one JSON line per message.
class McpClient {
 public:
  explicit McpClient(const std::string& data_dir) : env_("BRINDLEMAR_DATA_DIR", data_dir) {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{testing_support::exe_path(), "--mcp-stdio"});
    Json init = request("initialize", {{"protocolVersion", "2025-03-26"},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"]["serverInfo"]["name"], "brindlemar");
  }
  ~McpClient() {
    child_->close_stdin();
    child_->wait(std::chrono::seconds(10));
  }

  Json request(const std::string& method, const Json& params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
    child_->write(message.dump() + "\n");
    std::optional<std::string> line = child_->read_line(std::chrono::seconds(30));
    EXPECT_TRUE(line.has_value());
    return bm_parse_json_container(line.value_or("")).value_or(Json());
  }

  // A tool's result object, and whether the tool reported an error.
  Json tool(const std::string& name, const Json& arguments, bool* is_error = nullptr) {
    Json reply = request("tools/call", {{"name", name}, {"arguments", arguments}});
    if (is_error != nullptr) *is_error = reply["result"].value("isError", true);
    std::string text = reply["result"]["content"][0].value("text", "");
    return bm_parse_json_container(text).value_or(Json());
  }

 private:
  ScopedEnv env_;  // the child starts with this data directory
  std::unique_ptr<Child> child_;
  int next_id_ = 1;
};

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<HeadlessServer>(); }
  void TearDown() override { EXPECT_EQ(server_->stop(), 0); }

  // Configures the MCP side's data directory with the peer and a token.
  void pair(const std::string& host, const std::string& token) {
    write_file(mcp_dir_.file("config.json"), Json{{"pairingToken", "MCPSIDETOKEN0123456789AB"},
                                                  {"nextSeq", 5001},
                                                  {"peerHost", host},
                                                  {"peerToken", token}}
                                                 .dump());
  }
  Json server_cards() const {
    return bm_parse_json_container(read_file(home_.data_dir() + "/handoffs.json"))
        .value_or(Json::array());
  }
  Json mcp_cards() const {
    return bm_parse_json_container(read_file(mcp_dir_.file("handoffs.json")))
        .value_or(Json::array());
  }

  ScratchHome home_;  // the headless server's side
  TempDir mcp_dir_;
  std::unique_ptr<HeadlessServer> server_;
};

}  // namespace

TEST_F(TwoInstances, MirrorMergeFetchAndFileTailOverLoopback) {
  std::string token = server_->token();
  pair("127.0.0.1:19460", token);
  std::string tail_path = home_.home() + "/build.log";
  write_file(tail_path, "step 1\nstep 2\ntoken ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\nstep 4");
  // A card that only the server has.
  ASSERT_EQ(http_support::round_trip(
                http_support::request_text("POST", "/api/handoffs", {},
                                           R"({"title":"Only on the server","to_agent":"codex"})"))
                .status,
            200);
  std::string server_only = server_cards()[0]["id"];

  McpClient mcp(mcp_dir_.path());
  Json posted = mcp.tool(
      "post_handoff",
      {{"title", "Plan from the laptop"}, {"summary", "mirrored"}, {"to_agent", "gemini"}});
  EXPECT_EQ(posted["mirrored_to_peer_mac"], true);
  std::string mirrored = posted["handoff"]["id"];
  EXPECT_EQ(mirrored, "HO-5001");
  Json there = server_cards();
  ASSERT_EQ(there.size(), 2u);
  EXPECT_EQ(there[0]["id"], mirrored);
  EXPECT_EQ(there[0]["title"], "Plan from the laptop");
  EXPECT_EQ(mcp_cards().size(), 1u);  // the server's card was not copied here

  // The listing merges both sides' cards, each once.
  Json listed = mcp.tool("list_handoffs", {{"limit", 10}});
  ASSERT_EQ(listed["count"], 2);
  std::set<std::string> ids;
  for (const Json& c : listed["handoffs"]) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{mirrored, server_only}));

  // A card that lives only on the server, fetched by id.
  bool error = true;
  Json fetched = mcp.tool("get_handoff", {{"id", server_only}}, &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(fetched["title"], "Only on the server");

  // The tail of a file on the server's side, secrets scrubbed.
  Json tail = mcp.tool(
      "pull_peer_context",
      {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}, {"lines", 2}}, &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(tail["ok"], true);
  EXPECT_EQ(tail["text"], "token [REDACTED_SECRET]\nstep 4");
}

TEST_F(TwoInstances, FromAnotherAddressTheTokenDecides) {
  // The server reached at an address of its own: the MCP side is then a
  // remote peer for it, as another machine would be.
  if (!http_support::add_loopback_address("192.0.2.1")) {
    GTEST_SKIP() << "needs a private network namespace";
  }
  std::string tail_path = home_.home() + "/notes.txt";
  write_file(tail_path, "alpha\nbeta");
  {
    pair("192.0.2.1:19460", server_->token());
    McpClient mcp(mcp_dir_.path());
    Json posted = mcp.tool("post_handoff", {{"title", "with the right token"}});
    EXPECT_EQ(posted["mirrored_to_peer_mac"], true);
    EXPECT_EQ(server_cards().size(), 1u);
    EXPECT_EQ(mcp.tool("list_handoffs", {{"limit", 10}})["count"], 1);  // same id on both
    Json tail = mcp.tool("pull_peer_context",
                         {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}});
    EXPECT_EQ(tail["text"], "alpha\nbeta");
  }
  {
    pair("192.0.2.1:19460", "WRONGTOKEN00000000000000");
    McpClient mcp(mcp_dir_.path());
    Json posted = mcp.tool("post_handoff", {{"title", "with a wrong token"}});
    EXPECT_EQ(posted["ok"], true);
    EXPECT_EQ(posted["mirrored_to_peer_mac"], false);
    EXPECT_EQ(server_cards().size(), 1u);
    bool error = false;
    Json tail =
        mcp.tool("pull_peer_context",
                 {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}}, &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(tail["error"],
              "Failed to reach Peer Mac on port 19460 (check Pairing Token and network)");
  }
}
