// Several real MCP server processes on one data directory, posting cards
// and racing for the same locks at the same moment; command-line posters
// while the state lock's file is deleted under them; posts refused by a
// full disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

// A cleaner or a sync tool deleting state.lock while posts run: a lock on
// the deleted file would exclude nobody, so two posts would write at once.
TEST(Concurrency, PostersKeepEveryCardWhileTheLockFileIsDeleted) {
  ScratchHome home;
  constexpr int kPosters = 15;
  constexpr int kPostsEachPoster = 8;
  int ready = -1;
  testing_support::capture({testing_support::exe_path(), "status"}, {}, &ready);
  ASSERT_EQ(ready, 0);
  const std::string lock_file = home.data_dir() + "/state.lock";

  std::atomic<bool> posting{true};
  std::atomic<int> deletions{0};
  std::thread deleter([&] {
    while (posting.load()) {
      if (unlink(lock_file.c_str()) == 0) ++deletions;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Run {
    int status = -1;
    std::string out;
  };
  std::vector<std::vector<Run>> runs(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPostsEachPoster; ++i) {
        Run run;
        run.out =
            testing_support::capture({testing_support::exe_path(), "post", "--json",
                                      "poster " + std::to_string(p) + " card " + std::to_string(i)},
                                     {}, &run.status);
        runs[p].push_back(std::move(run));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  posting = false;
  deleter.join();
  EXPECT_GT(deletions.load(), 0);

  std::set<std::string> acknowledged;
  int failed = 0;
  for (const auto& poster : runs) {
    for (const Run& run : poster) {
      if (run.status != 0) {
        ++failed;
        ADD_FAILURE() << "a post failed (its message is above)";
        continue;
      }
      Json answer = Json::parse(run.out);
      EXPECT_TRUE(acknowledged.insert(answer["handoff"]["id"].get<std::string>()).second)
          << "id given twice: " << answer["handoff"]["id"];
    }
  }
  EXPECT_EQ(failed, 0);
  Json stored = bm_read_json_file("handoffs.json", Json())->value;
  ASSERT_TRUE(stored.is_array());
  std::set<std::string> stored_ids;
  for (const Json& card : stored) stored_ids.insert(card["id"].get<std::string>());
  EXPECT_EQ(stored.size(), stored_ids.size()) << "two stored cards share an id";
  EXPECT_EQ(stored_ids, acknowledged);
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kPosters * kPostsEachPoster));
}

// A disk with room for the small configuration but not for the card list:
// every post is refused, and none of them uses up a card number. The data
// directory is a small tmpfs in a mount namespace of the script alone.
TEST(Concurrency, PostsRefusedForWantOfSpaceUseUpNoNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ScratchHome home;
  mkdir(home.data_dir().c_str(), 0700);
  const std::string exe = testing_support::exe_path();
  const std::string script = R"sh(
set -u
d="$1"; exe="$2"
mount -t tmpfs -o size=256k,mode=0700 tmpfs "$d" || { echo "no-tmpfs"; exit 0; }
printf '{"nextSeq": 1500, "pairingToken": "0123456789ABCDEF01234567"}' > "$d/config.json"
# A card list of two pages, so that its replacement needs two free pages.
"$exe" post "seed" --content "$(head -c 6000 /dev/zero | tr '\0' x)" >/dev/null || exit 3
i=0
while head -c 4096 /dev/zero > "$d/fill.$i" 2>/dev/null; do i=$((i+1)); done
rm -f "$d/fill.$i" "$d/fill.0"   # exactly one page free: the configuration fits
for n in 1 2 3 4 5; do
  if "$exe" post "refused $n" >/dev/null 2>&1; then echo "posted-on-full-disk"; fi
done
echo "after-refusals $(tr -d '\n' < "$d/config.json")"
rm -f "$d"/fill.*
"$exe" post "room again" --json
)sh";
  int status = -1;
  std::string out =
      testing_support::capture({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                "/bin/sh", "-c", script, "sh", home.data_dir(), exe},
                               {}, &status);
  if (out.find("no-tmpfs") != std::string::npos) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("posted-on-full-disk"), std::string::npos) << out;
  size_t after = out.find("after-refusals ");
  ASSERT_NE(after, std::string::npos) << out;
  size_t json_end = out.find('\n', after);
  Json config = Json::parse(out.substr(after + 15, json_end - after - 15));
  EXPECT_EQ(config["nextSeq"], 1501) << "refused posts used up numbers";
  Json posted = Json::parse(out.substr(json_end + 1));
  EXPECT_EQ(posted["handoff"]["id"], "HO-1501");
}

}  // namespace
}  // namespace concurrency_test
