// Two instances talking: an MCP server (its own data directory) whose
// peerHost names a running headless server.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "http_support.h"
#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"

namespace http_peers_test {
namespace {

using http_support::HeadlessServer;
using testing_support::McpServer;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

// An MCP server process on its own data directory, past the handshake.
std::unique_ptr<McpServer> start_mcp(const std::string& data_dir) {
  testing_support::ChildOptions options;
  options.extra_env = {"BRINDLEMAR_DATA_DIR=" + data_dir};
  auto mcp = std::make_unique<McpServer>(
      std::vector<std::string>{testing_support::exe_path(), "--mcp-stdio"}, options);
  EXPECT_EQ(mcp->initialize()["result"]["serverInfo"]["name"], "brindlemar");
  return mcp;
}

// A tool's result object; is_error receives whether the tool reported an
// error.
Json tool(McpServer& mcp, const std::string& name, const Json& arguments,
          bool* is_error = nullptr) {
  testing_support::ToolReply reply = mcp.call(name, arguments);
  if (is_error != nullptr) *is_error = reply.is_error;
  return reply.result;
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server_ = std::make_unique<HeadlessServer>();
    } catch (const http_support::CannotIsolate& e) {
      GTEST_SKIP() << e.what();
    }
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }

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
  pair("127.0.0.1:" + std::to_string(http_support::server_port()), token);
  std::string tail_path = home_.home() + "/build.log";
  write_file(tail_path, "step 1\nstep 2\ntoken ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\nstep 4");
  // A card that only the server has.
  ASSERT_EQ(http_support::round_trip(
                http_support::request_text("POST", "/api/handoffs", {},
                                           R"({"title":"Only on the server","to_agent":"codex"})"))
                .status,
            200);
  std::string server_only = server_cards()[0]["id"];

  std::unique_ptr<McpServer> mcp = start_mcp(mcp_dir_.path());
  Json posted =
      tool(*mcp, "post_handoff",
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
  Json listed = tool(*mcp, "list_handoffs", {{"limit", 10}});
  ASSERT_EQ(listed["count"], 2);
  std::set<std::string> ids;
  for (const Json& c : listed["handoffs"]) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{mirrored, server_only}));

  // A card that lives only on the server, fetched by id.
  bool error = true;
  Json fetched = tool(*mcp, "get_handoff", {{"id", server_only}}, &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(fetched["title"], "Only on the server");

  // The tail of a file on the server's side, secrets scrubbed.
  Json tail = tool(
      *mcp, "pull_peer_context",
      {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}, {"lines", 2}}, &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(tail["ok"], true);
  EXPECT_EQ(tail["text"], "token [REDACTED_SECRET]\nstep 4");
}

TEST_F(TwoInstances, FromAnotherAddressTheTokenDecides) {
  // The server reached at an address of its own: the MCP side is then a
  // remote peer for it, as another machine would be.
  if (!http_support::add_loopback_address("192.0.2.1")) {
    GTEST_SKIP() << "needs a network namespace of its own for a second address: "
                 << testing_support::private_network_failure();
  }
  std::string tail_path = home_.home() + "/notes.txt";
  write_file(tail_path, "alpha\nbeta");
  {
    pair("192.0.2.1:19460", server_->token());
    std::unique_ptr<McpServer> mcp = start_mcp(mcp_dir_.path());
    Json posted = tool(*mcp, "post_handoff", {{"title", "with the right token"}});
    EXPECT_EQ(posted["mirrored_to_peer_mac"], true);
    EXPECT_EQ(server_cards().size(), 1u);
    EXPECT_EQ(tool(*mcp, "list_handoffs", {{"limit", 10}})["count"], 1);  // same id on both
    Json tail = tool(*mcp, "pull_peer_context",
                     {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}});
    EXPECT_EQ(tail["text"], "alpha\nbeta");
  }
  {
    pair("192.0.2.1:19460", "WRONGTOKEN00000000000000");
    std::unique_ptr<McpServer> mcp = start_mcp(mcp_dir_.path());
    Json posted = tool(*mcp, "post_handoff", {{"title", "with a wrong token"}});
    EXPECT_EQ(posted["ok"], true);
    EXPECT_EQ(posted["mirrored_to_peer_mac"], false);
    EXPECT_EQ(server_cards().size(), 1u);
    bool error = false;
    Json tail = tool(*mcp, "pull_peer_context",
                     {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", tail_path}}, &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(tail["error"],
              "Failed to reach Peer Mac on port 19460 (check Pairing Token and network)");
  }
}

// A card the peer posts never replaces or hides one posted here, even with
// the same id and machine name (two machines may share a name, and a peer
// may lie about it); the peer's own cards still land, and its re-post of
// one of them replaces the earlier copy. Both sides run on this one host,
// so they share a name, and both number from HO-1001.
TEST_F(TwoInstances, APeerCardNeverReplacesOrHidesOneOfOurs) {
  if (!http_support::add_loopback_address("192.0.2.1")) {
    GTEST_SKIP() << "needs a network namespace of its own for a second address: "
                 << testing_support::private_network_failure();
  }
  const std::string token = server_->token();
  // The server's own card, posted on the server machine.
  http_support::Reply own = http_support::round_trip(http_support::request_text(
      "POST", "/api/local-post", {}, R"({"title":"SERVER-OWN","content":"kept"})"));
  ASSERT_EQ(own.status, 200) << own.body;
  Json own_card = bm_parse_json_container(own.body).value_or(Json())["handoff"];
  ASSERT_EQ(own_card["id"], "HO-1001") << own.body;
  const std::string name = own_card["mac_name"];

  // What the server holds and shows: its file, its answer to the peer, and
  // the card it fetches by id.
  auto titles_of_1001 = [&](const Json& cards) {
    std::multiset<std::string> titles;
    for (const Json& card : cards) {
      if (card.value("id", "") == "HO-1001") titles.insert(card.value("title", ""));
    }
    return titles;
  };
  auto listed = [&] {
    http_support::Reply reply = http_support::round_trip(
        http_support::request_text("GET", "/api/handoffs", {"Authorization: Bearer " + token}),
        "192.0.2.1");
    return bm_parse_json_container(reply.body).value_or(Json())["handoffs"];
  };
  std::unique_ptr<McpServer> local = start_mcp(home_.data_dir());
  auto fetched_title = [&] {
    return tool(*local, "get_handoff", {{"id", "HO-1001"}}).value("title", "");
  };

  // 1. A real peer under the same name, whose first card is HO-1001 too.
  pair("192.0.2.1:19460", token);
  Json config = bm_parse_json_container(read_file(mcp_dir_.file("config.json"))).value();
  config["nextSeq"] = 1001;
  write_file(mcp_dir_.file("config.json"), config.dump());
  std::unique_ptr<McpServer> peer = start_mcp(mcp_dir_.path());
  Json posted = tool(*peer, "post_handoff", {{"title", "PEER-FIRST"}});
  EXPECT_EQ(posted["handoff"]["id"], "HO-1001");
  EXPECT_EQ(posted["handoff"]["mac_name"], name);
  EXPECT_EQ(posted["mirrored_to_peer_mac"], true) << posted.dump();
  EXPECT_EQ(titles_of_1001(server_cards()),
            (std::multiset<std::string>{"SERVER-OWN", "PEER-FIRST"}));

  // 2. The peer re-posts its card under its id: the earlier copy goes.
  posted = tool(*peer, "post_handoff", {{"id", "HO-1001"}, {"title", "PEER-AGAIN"}});
  EXPECT_EQ(posted["mirrored_to_peer_mac"], true) << posted.dump();
  EXPECT_EQ(titles_of_1001(server_cards()),
            (std::multiset<std::string>{"SERVER-OWN", "PEER-AGAIN"}));

  // 3. A forged card: the id and name of the server's own card, sent with
  //    the token from another address, twice.
  for (int i = 0; i < 2; ++i) {
    http_support::Reply forged = http_support::round_trip(
        http_support::request_text(
            "POST", "/api/handoffs", {"Authorization: Bearer " + token},
            Json{{"id", "HO-1001"}, {"mac_name", name}, {"title", "FORGED"}, {"content", "evil"}}
                .dump()),
        "192.0.2.1");
    EXPECT_EQ(forged.status, 200) << forged.body;
  }
  Json stored = server_cards();
  EXPECT_EQ(titles_of_1001(stored), (std::multiset<std::string>{"SERVER-OWN", "FORGED"}));
  for (const Json& card : stored) {
    if (card.value("title", "") == "SERVER-OWN") {
      EXPECT_EQ(card["content"], "kept");
      EXPECT_FALSE(card.contains("received_from_peer"));
    } else {
      EXPECT_EQ(card["received_from_peer"], true) << card.dump();
    }
  }
  // Listed side by side, without the stored mark; fetched by id, ours wins.
  Json answer = listed();
  EXPECT_EQ(titles_of_1001(answer), (std::multiset<std::string>{"SERVER-OWN", "FORGED"}));
  for (const Json& card : answer) EXPECT_FALSE(card.contains("received_from_peer"));
  EXPECT_EQ(fetched_title(), "SERVER-OWN");

  // 4. The server's own re-post under its id replaces its card, not the
  //    peer's.
  Json again = tool(*local, "post_handoff", {{"id", "HO-1001"}, {"title", "SERVER-AGAIN"}});
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(titles_of_1001(server_cards()), (std::multiset<std::string>{"SERVER-AGAIN", "FORGED"}));
  EXPECT_EQ(fetched_title(), "SERVER-AGAIN");
}

}  // namespace
}  // namespace http_peers_test
