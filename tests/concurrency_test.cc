// Several real MCP server processes on one data directory, posting cards
// and racing for the same locks at the same moment.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcp_client.h"
#include "store/documents.h"
#include "test_support.h"

namespace concurrency_test {
namespace {

using testing_support::McpServer;
using testing_support::ScratchHome;
using testing_support::tool_call_line;

namespace {

constexpr int kServers = 6;
constexpr int kPostsEach = 15;
constexpr int kPaths = 10;

std::string lock_path(int p) {
  return "/work/shared/file" + std::to_string(p) + ".cc";
}

}  // namespace

TEST(Concurrency, ServersPostAndLockAtTheSameMoment) {
  ScratchHome home;
  std::vector<std::unique_ptr<McpServer>> servers;
  for (int s = 0; s < kServers; ++s) {
    servers.push_back(std::make_unique<McpServer>());
    ASSERT_TRUE(servers.back()->next_output_answers_ping());  // up and serving
  }

  // Every server gets its whole batch before any reply is read, so all of
  // them work through their requests at once. Posts and lock attempts are
  // interleaved; ids encode what was asked.
  for (int s = 0; s < kServers; ++s) {
    std::string batch;
    for (int i = 0; i < kPostsEach; ++i) {
      batch += tool_call_line(
          i, "post_handoff",
          Json{{"title", "server " + std::to_string(s) + " card " + std::to_string(i)},
               {"from_agent", "agent-" + std::to_string(s)}});
      if (i < kPaths) {
        batch +=
            tool_call_line(1000 + i, "acquire_file_lock",
                           Json{{"path", lock_path(i)}, {"agent", "agent-" + std::to_string(s)}});
      }
    }
    servers[s]->child().write(batch);
  }

  std::set<std::string> ids;
  int posts = 0;
  std::map<std::string, std::vector<std::string>> winners;  // path -> agents that got it
  std::map<std::string, std::vector<std::string>> refused;  // path -> holders named in conflicts
  for (int s = 0; s < kServers; ++s) {
    for (int n = 0; n < kPostsEach + kPaths; ++n) {
      std::optional<Json> reply = servers[s]->read_line_reply(std::chrono::seconds(30));
      ASSERT_TRUE(reply && reply->contains("result")) << "server " << s << " reply " << n;
      Json result = Json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
      int id = (*reply)["id"];
      if (id < 1000) {
        ASSERT_EQ(result["ok"], true);
        ids.insert(result["handoff"]["id"].get<std::string>());
        ++posts;
      } else {
        std::string path = lock_path(id - 1000);
        if (result["ok"] == true) {
          winners[path].push_back("agent-" + std::to_string(s));
        } else {
          EXPECT_EQ(result["conflict"], true);
          refused[path].push_back(result["held_by"].get<std::string>());
        }
      }
    }
  }
  for (auto& server : servers) EXPECT_EQ(server->finish(), 0);

  // No duplicate id, no gap, no lost card.
  EXPECT_EQ(posts, kServers * kPostsEach);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kServers * kPostsEach));
  std::set<std::string> expected;
  for (int n = 0; n < kServers * kPostsEach; ++n) expected.insert("HO-" + std::to_string(1001 + n));
  EXPECT_EQ(ids, expected);
  Json stored = bm_read_json_file("handoffs.json", Json())->value;
  ASSERT_TRUE(stored.is_array());
  std::set<std::string> stored_ids;
  for (const Json& card : stored) stored_ids.insert(card["id"].get<std::string>());
  EXPECT_EQ(stored.size(), static_cast<size_t>(kServers * kPostsEach));
  EXPECT_EQ(stored_ids, expected);
  EXPECT_EQ(bm_read_json_file("config.json", Json())->value["nextSeq"],
            1001 + kServers * kPostsEach);

  // One winner per path; every loser was told who holds it.
  Json locks = bm_read_json_file("locks.json", Json())->value;
  ASSERT_TRUE(locks.is_array());
  EXPECT_EQ(locks.size(), static_cast<size_t>(kPaths));
  for (int p = 0; p < kPaths; ++p) {
    std::string path = lock_path(p);
    SCOPED_TRACE(path);
    ASSERT_EQ(winners[path].size(), 1u);
    EXPECT_EQ(refused[path].size(), static_cast<size_t>(kServers - 1));
    for (const std::string& holder : refused[path]) EXPECT_EQ(holder, winners[path][0]);
    int records = 0;
    for (const Json& r : locks) {
      if (r["path"] == path) {
        ++records;
        EXPECT_EQ(r["agent"], winners[path][0]);
      }
    }
    EXPECT_EQ(records, 1);
  }
}

}  // namespace
}  // namespace concurrency_test
