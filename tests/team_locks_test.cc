// The team's locks document: what the writer stores, what the reader
// counts as live, and a reader that fails open on a damaged copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "blackboard/team_locks.h"
#include "store/data_dir.h"
#include "test_support.h"

namespace team_locks_test {
namespace {

using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

TeamLock lock_on(const std::string& repo_path, int64_t expires_at) {
  TeamLock lock;
  lock.key = {"git.example.com/org/app", repo_path};
  lock.path = "/Users/dev/code/app/" + repo_path;
  lock.agent = "codex";
  lock.mac_name = "other-box";
  lock.acquired_at = "2026-03-01T14:05:09Z";
  lock.expires_at = expires_at;
  lock.machine = "m-other";
  return lock;
}

TEST(TeamLocks, WrittenAndReadBack) {
  ScratchHome home;
  EXPECT_TRUE(bm_read_team_locks().locks.empty());  // an unjoined machine: no document
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/team_locks.json"));

  int64_t now = bm_unix_now();
  TeamLock held = lock_on("src/a.c", now + 300);
  held.session = "codex@0a1b2c";
  Json records = Json::array({bm_team_lock_json(held), bm_team_lock_json(lock_on("old.c", now))});
  // Records that name no team key or carry no time are free too.
  records.push_back({{"path", "/x"}, {"agent", "a"}, {"expires_at", now + 300}});
  Json no_time = bm_team_lock_json(lock_on("b.c", 0));
  no_time["expires_at"] = "soon";
  records.push_back(no_time);
  records.push_back("not a record");
  ASSERT_TRUE(bm_write_team_locks("m-here", records));

  Json stored = Json::parse(read_file(bm_data_path("team_locks.json")));
  EXPECT_EQ(stored["machine"], "m-here");
  EXPECT_EQ(stored["locks"].size(), 5u);
  EXPECT_EQ(stored["locks"][0], (Json{{"path", "/Users/dev/code/app/src/a.c"},
                                      {"agent", "codex"},
                                      {"mac_name", "other-box"},
                                      {"acquired_at", "2026-03-01T14:05:09Z"},
                                      {"expires_at", now + 300},
                                      {"machine", "m-other"},
                                      {"repo", "git.example.com/org/app"},
                                      {"repo_path", "src/a.c"},
                                      {"session", "codex@0a1b2c"}}));
  EXPECT_FALSE(stored["locks"][1].contains("session"));

  TeamLocks live = bm_read_team_locks();
  EXPECT_EQ(live.machine, "m-here");
  ASSERT_EQ(live.locks.size(), 1u);  // a lease ending this second has ended
  EXPECT_EQ(bm_team_lock_key(live.locks[0]), (TeamKey{"git.example.com/org/app", "src/a.c"}));
  // Readers only read.
  EXPECT_EQ(Json::parse(read_file(bm_data_path("team_locks.json"))), stored);
}

TEST(TeamLocks, DamagedCopiesReadAsNoLocks) {
  ScratchHome home;
  std::filesystem::create_directories(home.data_dir());
  const char* damaged[] = {"{\"machine\": \"m\", \"locks\": [", "[]", "{\"locks\": {}}", "null",
                           "{\"machine\": 5, \"locks\": 3}"};
  for (const char* text : damaged) {
    write_file(home.data_dir() + "/team_locks.json", text, 0600);
    TeamLocks read = bm_read_team_locks();
    EXPECT_TRUE(read.locks.empty()) << text;
    EXPECT_EQ(read.machine, "") << text;
    // Nothing kept aside or rewritten: the copy is the link's to replace.
    EXPECT_EQ(read_file(home.data_dir() + "/team_locks.json"), text);
  }
  EXPECT_TRUE(testing_support::kept_copies(home, "team_locks.json").empty());
  // The next write replaces the damaged copy.
  ASSERT_TRUE(bm_write_team_locks(
      "m", Json::array({bm_team_lock_json(lock_on("src/a.c", bm_unix_now() + 60))})));
  EXPECT_EQ(bm_read_team_locks().locks.size(), 1u);
}

}  // namespace
}  // namespace team_locks_test
