// Two real machines (separate namespaces, host names, data directories and
// servers) posting, mirroring, listing and fetching cards through MCP
// servers started on each, and one reading files from the other. Both
// number their cards from HO-1001, so ids collide; no card of one machine
// may replace or hide a card of the other.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "mcp_client.h"
#include "two_machines.h"

namespace two_machines_test {
namespace {

using testing_support::McpServer;
using testing_support::ToolReply;
using testing_support::write_file;
using two_machines::Side;
using two_machines::TwoMachines;

namespace {

constexpr Side A = Side::A;
constexpr Side B = Side::B;

struct Step {
  enum Kind { kPost, kServerDown, kServerUp, kLinkDown, kLinkUp } kind;
  Side on = A;
  std::string title;  // kPost: the new card's title
  std::string again;  // kPost: re-post the card with this title under its own id
};

Step post(Side on, std::string title, std::string again = "") {
  return {Step::kPost, on, std::move(title), std::move(again)};
}
Step server(Step::Kind kind, Side on) {
  return {kind, on, "", ""};
}
Step link(Step::Kind kind) {
  return {kind, A, "", ""};
}

struct Scenario {
  const char* name;
  bool a_to_b;  // A is paired with B (mirrors to it, merges its cards)
  bool b_to_a;
  std::vector<Step> steps;
  // Titles of the cards each handoffs.json must hold, each once.
  std::set<std::string> in_a, in_b;
  // Pairs of titles whose cards must share an id: the collisions the
  // scenario is about.
  std::vector<std::pair<std::string, std::string>> same_id;
};

const Scenario kScenarios[] = {
    {"BPostsBetweenTwoMirrorsFromA",
     true,
     false,
     {post(A, "a1"), post(B, "b1"), post(A, "a2")},
     {"a1", "a2"},
     {"a1", "b1", "a2"},
     {{"b1", "a2"}}},
    {"OnlyBMirrorsAndRepostsItsOwnCard",
     false,
     true,
     {post(B, "b1"), post(A, "a1"), post(A, "a2"), post(B, "b2"), post(B, "b1 again", "b1")},
     {"b1 again", "a1", "a2", "b2"},
     {"b1 again", "b2"},
     {{"a1", "b2"}}},
    {"BOfflineDuringAPostThenBack",
     true,
     true,
     {post(A, "a1"), server(Step::kServerDown, B), post(A, "a2"),  // not mirrored: B is down
      post(B, "b1"),  // B's agent still posts; mirrored to A
      server(Step::kServerUp, B), post(A, "a3"), post(B, "b2")},
     {"a1", "a2", "b1", "a3", "b2"},
     {"a1", "b1", "a3", "b2"},
     {{"a2", "b1"}, {"a3", "b2"}}},
    {"BothDirectionsWithTheNetworkDownForAWhile",
     true,
     true,
     {post(A, "a1"), post(B, "b1"), link(Step::kLinkDown), post(A, "a2"), post(B, "b2"),
      link(Step::kLinkUp), post(A, "a3"), post(B, "b3")},
     {"a1", "b1", "a2", "a3", "b3"},
     {"a1", "b1", "b2", "a3", "b3"},
     {{"a2", "b2"}}},
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

struct Posted {
  std::string id;
  Side on;
};

std::multiset<std::string> titles(const Json& cards) {
  std::multiset<std::string> out;
  if (!cards.is_array()) return out;
  for (const Json& card : cards) out.insert(card.value("title", "?"));
  return out;
}

std::multiset<std::string> once_each(const std::set<std::string>& wanted) {
  return {wanted.begin(), wanted.end()};
}

class TwoMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!machines_.skip_reason().empty()) GTEST_SKIP() << machines_.skip_reason();
  }

  std::unique_ptr<McpServer> agent_on(Side side) {
    return std::make_unique<McpServer>(
        machines_.command_on(side, {testing_support::exe_path(), "--mcp-stdio"}));
  }

  TwoMachines machines_;
};

class PeerScenarios : public TwoMachinesTest, public ::testing::WithParamInterface<Scenario> {};

}  // namespace

TEST_P(PeerScenarios, EveryCardOfBothMachinesIsKeptAndListedOnce) {
  const Scenario& s = GetParam();
  if (s.a_to_b) machines_.pair(A);
  if (s.b_to_a) machines_.pair(B);
  ASSERT_TRUE(machines_.start_server(A));
  ASSERT_TRUE(machines_.start_server(B));
  std::unique_ptr<McpServer> agents[2] = {agent_on(A), agent_on(B)};
  auto agent = [&](Side side) -> McpServer& { return *agents[static_cast<int>(side)]; };

  std::map<std::string, Posted> posted;  // by title
  bool link_up = true;
  for (const Step& step : s.steps) {
    switch (step.kind) {
      case Step::kPost: {
        SCOPED_TRACE("posting " + step.title);
        Json args{{"title", step.title}, {"to_agent", "all"}};
        if (!step.again.empty()) args["id"] = posted.at(step.again).id;
        ToolReply reply = agent(step.on).call("post_handoff", args);
        ASSERT_FALSE(reply.is_error) << reply.text;
        const Json& card = reply.result["handoff"];
        EXPECT_EQ(card["mac_name"], machines_.machine(step.on).name);
        bool paired = step.on == A ? s.a_to_b : s.b_to_a;
        bool peer_up = machines_.server_running(TwoMachines::other(step.on)) && link_up;
        EXPECT_EQ(reply.result["mirrored_to_peer_mac"], paired && peer_up);
        if (!step.again.empty()) posted.erase(step.again);
        posted[step.title] = {card["id"].get<std::string>(), step.on};
        break;
      }
      case Step::kServerDown:
        ASSERT_EQ(machines_.stop_server(step.on), 0);
        break;
      case Step::kServerUp:
        ASSERT_TRUE(machines_.start_server(step.on));
        break;
      case Step::kLinkDown:
      case Step::kLinkUp:
        link_up = step.kind == Step::kLinkUp;
        ASSERT_TRUE(machines_.set_link(link_up));
        break;
    }
  }

  // The collisions really happened: both machines numbered these cards alike.
  for (const auto& [first, second] : s.same_id) {
    EXPECT_EQ(posted.at(first).id, posted.at(second).id) << first << " and " << second;
  }

  // Each file holds its cards once, each with the machine that posted it.
  for (Side side : {A, B}) {
    SCOPED_TRACE(machines_.machine(side).name);
    Json stored = machines_.handoffs(side);
    EXPECT_EQ(titles(stored), once_each(side == A ? s.in_a : s.in_b));
    for (const Json& card : stored) {
      const Posted& p = posted.at(card.value("title", ""));
      EXPECT_EQ(card["id"], p.id);
      EXPECT_EQ(card["mac_name"], machines_.machine(p.on).name);
    }
  }

  // Both merged listings hold every card of both machines once, and a
  // colliding id fetched on a machine gives that machine's own card.
  std::set<std::string> all;
  for (const auto& [title, p] : posted) all.insert(title);
  for (Side side : {A, B}) {
    SCOPED_TRACE(machines_.machine(side).name);
    ToolReply listed = agent(side).call("list_handoffs", Json{{"limit", 200}});
    EXPECT_EQ(titles(listed.result["handoffs"]), once_each(all)) << listed.text;
    for (const auto& [first, second] : s.same_id) {
      const std::string& own = posted.at(first).on == side ? first : second;
      ToolReply fetched = agent(side).call("get_handoff", Json{{"id", posted.at(first).id}});
      EXPECT_FALSE(fetched.is_error);
      EXPECT_EQ(fetched.result["title"], own);
      EXPECT_EQ(fetched.result["mac_name"], machines_.machine(side).name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TwoMachines, PeerScenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TwoMachinesTest, PeerReadsExactlyTheFileAskedFor) {
  machines_.pair(A);
  ASSERT_TRUE(machines_.start_server(B));
  // Files on B whose names hold each character a query treats specially,
  // beside the files a cut-off path would name instead.
  const std::string dir = machines_.machine(B).dir + "/files";
  const std::vector<std::string> names = {
      "notes&todo.txt", "a=b.txt",      "c#d.txt",
      "100%.txt",       "x%26y.txt",    "p+q.txt",
      "why?.txt",       "my notes.txt", "caf\u00e9 \u65e5\u672c.txt",
      "&=#%+? \u00e9",
  };
  for (const char* decoy : {"notes", "a", "c", "100", "x&y.txt", "p q.txt", "why", "my", "caf"}) {
    write_file(dir + "/" + decoy, "decoy\n");
  }
  for (const std::string& name : names) write_file(dir + "/" + name, "inside " + name);

  std::unique_ptr<McpServer> agent = agent_on(A);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    ToolReply reply = agent->call(
        "pull_peer_context",
        Json{{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", path}, {"lines", 5}});
    EXPECT_FALSE(reply.is_error) << reply.text;
    EXPECT_EQ(reply.result["mac_name"], machines_.machine(B).name);
    EXPECT_EQ(reply.result["path"], path);
    EXPECT_EQ(reply.result["text"], "inside " + name);
  }
}

}  // namespace
}  // namespace two_machines_test
