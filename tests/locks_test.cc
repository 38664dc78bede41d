// Advisory file locks (leases, renewal, conflicts, expiry, release) and the
// path standardisation that makes their keys.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "blackboard/locks.h"
#include "blackboard/paths.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "test_support.h"

namespace locks_test {
namespace {

using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

Json stored_locks() {
  return bm_read_json_file("locks.json", Json())->value;
}

// An operation's answer; a failure fails the test and answers null.
Json answer_of(const Result<Json>& result) {
  EXPECT_TRUE(result.ok()) << result.message();
  return result ? *result : Json();
}

// Why an operation failed; "" when it did not.
std::string failure_of(const Result<Json>& result) {
  return result ? std::string() : result.message();
}

Json acquire(const std::string& path, const std::string& agent, int64_t ttl = 0) {
  return answer_of(bm_op_acquire_lock(path, agent, ttl));
}

Json live_locks() {
  StateLock lock;
  return bm_active_locks_unlocked().value();
}

Json record(const std::string& path, const Json& agent, const Json& expires_at) {
  Json r{{"path", path}, {"mac_name", "Other Mac"}, {"acquired_at", "2020-01-01T00:00:00Z"}};
  if (!agent.is_null()) r["agent"] = agent;
  if (!expires_at.is_null()) r["expires_at"] = expires_at;
  return r;
}

}  // namespace

TEST(AcquireLock, LeaseLengthTable) {
  struct Case {
    int64_t ttl;
    int64_t lease;
  };
  const Case cases[] = {{0, 300},     {-5, 300},    {1, 1},           {60, 60},
                        {3600, 3600}, {3601, 3600}, {INT64_MAX, 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl);
    ScratchHome home;
    int64_t before = bm_unix_now();
    Json result = acquire("/proj/a.txt", "claude-code", c.ttl);
    int64_t after = bm_unix_now();
    ASSERT_EQ(result["ok"], true);
    EXPECT_FALSE(result.contains("renewed"));
    Json lock = result["lock"];
    EXPECT_EQ(lock.size(), 5u);
    EXPECT_EQ(lock["path"], "/proj/a.txt");
    EXPECT_EQ(lock["agent"], "claude-code");
    EXPECT_EQ(lock["mac_name"], bm_local_mac_name());
    EXPECT_GE(lock["expires_at"].get<int64_t>(), before + c.lease);
    EXPECT_LE(lock["expires_at"].get<int64_t>(), after + c.lease);
    EXPECT_EQ(stored_locks(), Json::array({lock}));
  }
}

TEST(AcquireLock, HolderRenewsKeepingAcquiredAtAndDroppingExtraKeys) {
  ScratchHome home;
  int64_t now = bm_unix_now();
  Json old = record("/proj/a.txt", "gemini", now + 100);
  old["note"] = "extra";
  (void)bm_write_json_file("locks.json", Json::array({record("/proj/first", "x", now + 500), old}));

  Json result = acquire("/proj/a.txt", "gemini", 3000);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["renewed"], true);
  Json lock = result["lock"];
  EXPECT_EQ(lock["acquired_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(lock["mac_name"], bm_local_mac_name());  // this machine now
  EXPECT_GE(lock["expires_at"].get<int64_t>(), now + 3000);
  EXPECT_FALSE(lock.contains("note"));
  Json stored = stored_locks();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], lock);  // same position

  // A shorter lease shortens the lock.
  Json shorter = acquire("/proj/a.txt", "gemini", 10)["lock"];
  EXPECT_LE(shorter["expires_at"].get<int64_t>(), bm_unix_now() + 10);
}

TEST(AcquireLock, EmptyAgentIsTheAgentHolder) {
  ScratchHome home;
  EXPECT_EQ(acquire("/a", "")["lock"]["agent"], "agent");
  EXPECT_EQ(acquire("/a", "")["renewed"], true);
  EXPECT_EQ(answer_of(bm_op_acquire_lock(std::string("/a"), std::nullopt, 0))["renewed"], true);
}

TEST(AcquireLock, ConflictLeavesDocumentUnchanged) {
  ScratchHome home;
  Json first = acquire("/proj/a.txt", "claude-code", 120)["lock"];
  std::string before = read_file(home.data_dir() + "/locks.json");
  Json result = acquire("/proj/a.txt", "gemini", 60);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["conflict"], true);
  EXPECT_EQ(result["held_by"], "claude-code");
  EXPECT_GE(result["expires_in_seconds"].get<int64_t>(), 110);
  EXPECT_LE(result["expires_in_seconds"].get<int64_t>(), 120);
  EXPECT_EQ(result["lock"], first);
  EXPECT_EQ(read_file(home.data_dir() + "/locks.json"), before);
}

TEST(AcquireLock, RecordWithoutAgentBelongsToNobody) {
  ScratchHome home;
  Json odd = record("/p", nullptr, bm_unix_now() + 50);
  odd["color"] = "blue";
  (void)bm_write_json_file("locks.json", Json::array({odd}));
  for (const char* agent : {"", "agent", "unknown"}) {
    SCOPED_TRACE(agent);
    Json result = acquire("/p", agent);
    EXPECT_EQ(result["conflict"], true);
    EXPECT_EQ(result["held_by"], "unknown");
    EXPECT_EQ(result["lock"], odd);  // as stored, with its further keys
  }
}

TEST(AcquireLock, ExpiredRecordsAreDroppedAndTheKeyIsFree) {
  ScratchHome home;
  int64_t now = bm_unix_now();
  (void)bm_write_json_file(
      "locks.json",
      Json::array({record("/past", "a", now - 10), record("/now", "a", now),
                   record("/live", "a", now + 500), record("/no-expiry", "a", nullptr),
                   record("/text-expiry", "a", std::to_string(now + 500))}));
  // The record that ends this very second is expired: another agent gets it.
  Json result = acquire("/now", "b");
  EXPECT_EQ(result["ok"], true);
  EXPECT_FALSE(result.contains("renewed"));
  Json stored = stored_locks();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["path"], "/live");
  EXPECT_EQ(stored[1]["path"], "/now");  // the new lock is last
  EXPECT_EQ(stored[1]["agent"], "b");
  EXPECT_EQ(acquire("/past", "b")["ok"], true);
}

TEST(AcquireLock, ShortLeaseRunsOut) {
  ScratchHome home;
  // The test's own clock: stopped, and moved on by hand.
  const int64_t start = bm_unix_now();
  struct RealClockAfterwards {
    ~RealClockAfterwards() { bm_set_clock_for_tests(std::nullopt); }
  } restore;
  bm_set_clock_for_tests(start);
  ASSERT_EQ(acquire("/soon", "a", 2)["ok"], true);
  EXPECT_EQ(stored_locks()[0]["expires_at"], start + 2);
  bm_set_clock_for_tests(start + 1);
  EXPECT_EQ(acquire("/soon", "b")["conflict"], true);
  EXPECT_EQ(live_locks().size(), 1u);
  bm_set_clock_for_tests(start + 2);  // the lease ends this very second
  EXPECT_EQ(live_locks(), Json::array());
  EXPECT_EQ(acquire("/soon", "b")["ok"], true);
}

TEST(AcquireLock, EmptyPathTouchesNothing) {
  ScratchHome home;
  EXPECT_EQ(failure_of(bm_op_acquire_lock(std::string(""), std::string("a"), 0)),
            "path is required");
  EXPECT_EQ(failure_of(bm_op_acquire_lock(std::nullopt, std::string("a"), 0)), "path is required");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/locks.json"));
}

TEST(ActiveLocks, DamagedDocuments) {
  ScratchHome home;
  std::string path = home.data_dir() + "/locks.json";
  int64_t now = bm_unix_now();
  // Non-objects are skipped; with nothing expired the file is not rewritten.
  Json mixed = Json::array({1, "x", nullptr, record("/live", "a", now + 100)});
  write_file(path, mixed.dump());
  std::string bytes = read_file(path);
  EXPECT_EQ(live_locks(), Json::array({mixed[3]}));
  EXPECT_EQ(read_file(path), bytes);

  // An object is no lock list: no live locks, not rewritten by readers ...
  write_file(path, R"({"path":"/x","agent":"a","expires_at":99999999999})");
  EXPECT_EQ(live_locks(), Json::array());
  EXPECT_EQ(read_file(path), R"({"path":"/x","agent":"a","expires_at":99999999999})");
  // ... and replaced by the next acquire.
  ASSERT_EQ(acquire("/x", "b")["ok"], true);
  EXPECT_EQ(stored_locks().size(), 1u);

  for (const char* damaged : {"", "not json", "[{", "\"str\""}) {
    SCOPED_TRACE(damaged);
    write_file(path, damaged);
    EXPECT_EQ(live_locks(), Json::array());
    EXPECT_EQ(acquire("/y", "a")["ok"], true);
    EXPECT_EQ(stored_locks().size(), 1u);
  }
}

TEST(ReleaseLock, Semantics) {
  ScratchHome home;
  acquire("/proj/a.txt", "claude-code");
  acquire("/proj/b.txt", "gemini");

  // Not the holder: nothing removed.
  Json result = answer_of(bm_op_release_lock(std::string("/proj/a.txt/"), std::string("gemini")));
  EXPECT_EQ(result, (Json{{"ok", true}, {"released", false}, {"path", "/proj/a.txt"}}));
  EXPECT_EQ(stored_locks().size(), 2u);

  // The holder releases its own.
  result = answer_of(bm_op_release_lock(std::string("/proj//a.txt"), std::string("claude-code")));
  EXPECT_EQ(result["released"], true);
  EXPECT_EQ(stored_locks().size(), 1u);

  // Without an agent, whoever holds it.
  result = answer_of(bm_op_release_lock(std::string("/proj/b.txt"), std::nullopt));
  EXPECT_EQ(result["released"], true);
  EXPECT_EQ(stored_locks(), Json::array());

  EXPECT_EQ(failure_of(bm_op_release_lock(std::nullopt, std::string("a"))), "path is required");
  EXPECT_EQ(failure_of(bm_op_release_lock(std::string(""), std::nullopt)), "path is required");
}

TEST(ReleaseLock, NeverLockedPathCreatesTheDocument) {
  ScratchHome home;
  Json result = answer_of(bm_op_release_lock(std::string("/x/./y/"), std::nullopt));
  EXPECT_EQ(result, (Json{{"ok", true}, {"released", false}, {"path", "/x/y"}}));
  EXPECT_EQ(stored_locks(), Json::array());
}

// ---- Path standardisation ------------------------------------------------

TEST(LockKey, StandardisationTable) {
  ScratchHome home;
  const std::string h = home.home();
  struct Case {
    std::string input;
    std::string key;
  };
  const Case cases[] = {
      {"~/proj/a.txt", h + "/proj/a.txt"},
      {"~", h},
      {"~/", h},
      {"~root/x", "/root/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"/x/y/", "/x/y"},
      {"/x//y", "/x/y"},
      {"/x/./y", "/x/y"},
      {"//x///y//", "/x/y"},
      {"/X/y", "/X/y"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/nonexistent-dir/a/../b", "/nonexistent-dir/b"},
      {"./a.c", "a.c"},
      {"src/./a.c/", "src/a.c"},
      {"src/../a.c", "src/../a.c"},
      {"a~/b", "a~/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(bm_lock_key(c.input), c.key);
  }
}

TEST(LockKey, DotDotResolvesAgainstTheRealParentThroughASymlink) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("real/sub"));
  std::filesystem::create_directory_symlink(tmp.file("real/sub"), tmp.file("link"));
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  // link/.. is the parent of the link's target, not the folder holding the link.
  EXPECT_EQ(bm_standardize_path(tmp.file("link/../f.txt")), std::string(real) + "/real/f.txt");
  // Without "..", the link itself is kept: two texts for one file are two keys.
  EXPECT_EQ(bm_standardize_path(tmp.file("link/f.txt")), tmp.file("link/f.txt"));
}

TEST(LockKey, SpellingsOfOnePathShareALock) {
  ScratchHome home;
  ASSERT_EQ(acquire("~/proj/a.txt", "a")["ok"], true);
  EXPECT_EQ(acquire(home.home() + "/proj//a.txt/", "b")["conflict"], true);
  EXPECT_EQ(acquire(home.home() + "/proj/./a.txt", "a")["renewed"], true);
  EXPECT_EQ(acquire(home.home() + "/Proj/a.txt", "b")["ok"], true);  // another key
}

}  // namespace
}  // namespace locks_test
