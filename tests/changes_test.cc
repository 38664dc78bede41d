// The change feed behind the dashboard's live stream: what a look reports
// after cards, locks and sessions change through the real operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "blackboard/changes.h"
#include "blackboard/handoffs.h"
#include "blackboard/identity.h"
#include "blackboard/locks.h"
#include "blackboard/sessions.h"
#include "blackboard/team_locks.h"
#include "test_support.h"

namespace changes_test {
namespace {

using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

std::vector<std::string> names(const std::vector<BoardChange>& changes) {
  std::vector<std::string> out;
  for (const BoardChange& c : changes) out.push_back(c.event);
  return out;
}

void post(const Json& posting) {
  ASSERT_TRUE(bm_op_post_handoff(posting, false));
}

// Stops the clock for the test, so that leases expire and cards get new
// times without waiting.
class StoppedClock {
 public:
  StoppedClock() { bm_set_clock_for_tests(now_); }
  ~StoppedClock() { bm_set_clock_for_tests(std::nullopt); }
  void advance(int64_t seconds) { bm_set_clock_for_tests(now_ += seconds); }

 private:
  int64_t now_ = 1'800'000'000;
};

InboxRequest session_event(const std::string& id, InboxRole role) {
  InboxRequest r;
  r.host = "claude-code";
  r.session_id = id;
  r.cwd = "/home/ann/work";
  r.role = role;
  return r;
}

}  // namespace

TEST(ChangeFeed, NewCardsOneEventEachOldestFirstWithTheShownFields) {
  ScratchHome home;
  StoppedClock clock;
  post({{"title", "already there"}});
  ChangeFeed feed;  // the first look reports nothing
  EXPECT_TRUE(feed.changes().empty());

  post({{"title", "first"}, {"from_agent", "codex"}, {"to_agent", "claude"}});
  clock.advance(1);
  post({{"title", "second"},
        {"summary", "s"},
        {"files", Json::array({"a.cc", "b.h"})},
        {"content", "line\nline"},
        {"mac_name", "build-box"}});
  // A card the peer mirrored here, even under our id and name, is a card
  // of its own.
  ASSERT_TRUE(bm_op_store_peer_handoff(
      {{"id", "HO-1002"}, {"title", "mirrored"}, {"mac_name", bm_local_mac_name()}}));

  std::vector<BoardChange> changes = feed.changes();
  ASSERT_EQ(names(changes), (std::vector<std::string>{"handoff", "handoff", "handoff"}));
  EXPECT_EQ(changes[0].data, (Json{{"id", "HO-1002"},
                                   {"title", "first"},
                                   {"from", "codex"},
                                   {"to", "claude"},
                                   {"machine", bm_local_mac_name()},
                                   {"created_at", bm_iso8601(1'800'000'000)},
                                   {"summary", ""},
                                   {"files", ""},
                                   {"content", ""}}));
  EXPECT_EQ(changes[1].data["title"], "second");
  EXPECT_EQ(changes[1].data["machine"], "build-box");
  EXPECT_EQ(changes[1].data["files"], "a.cc, b.h");
  EXPECT_EQ(changes[1].data["content"], "line\nline");
  EXPECT_EQ(changes[2].data["title"], "mirrored");
  EXPECT_TRUE(feed.changes().empty());

  // Posted again under its id: it replaces the stored card and is new.
  clock.advance(1);
  post({{"id", "HO-1002"}, {"title", "first, corrected"}});
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"handoff"});
  EXPECT_EQ(changes[0].data["title"], "first, corrected");
}

TEST(ChangeFeed, LocksReportTheLiveListWhenItChanges) {
  ScratchHome home;
  StoppedClock clock;
  ChangeFeed feed;
  ASSERT_TRUE(bm_op_acquire_lock("/src/a.cc", "codex", 60));
  std::vector<BoardChange> changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  Json lock{{"path", "/src/a.cc"}, {"agent", "codex"}, {"machine", bm_local_mac_name()}};
  EXPECT_EQ(changes[0].data, (Json{{"count", 1}, {"locks", Json::array({lock})}}));

  // Renewal changes nothing the dashboard shows.
  ASSERT_TRUE(bm_op_acquire_lock("/src/a.cc", "codex", 120));
  EXPECT_TRUE(feed.changes().empty());

  ASSERT_TRUE(bm_op_acquire_lock("/src/b.cc", "claude", 30));
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  EXPECT_EQ(changes[0].data["count"], 2);

  ASSERT_TRUE(bm_op_release_lock("/src/a.cc", std::nullopt));
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  EXPECT_EQ(changes[0].data["count"], 1);
  EXPECT_EQ(changes[0].data["locks"][0]["path"], "/src/b.cc");

  // A lease that ran out is gone at the next look.
  clock.advance(31);
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  EXPECT_EQ(changes[0].data, (Json{{"count", 0}, {"locks", Json::array()}}));
  EXPECT_TRUE(feed.changes().empty());
}

TEST(ChangeFeed, TheTeamsLocksFollowThisMachinesOwn) {
  ScratchHome home;
  StoppedClock clock;
  ASSERT_TRUE(bm_op_acquire_lock("/src/a.cc", "codex", 600));
  ChangeFeed feed;
  EXPECT_TRUE(bm_change_feed_reads("team_locks.json"));
  TeamLock lock;
  lock.key = {"git.example.com/org/app", "src/t.c"};
  lock.path = "/elsewhere/app/src/t.c";
  lock.agent = "gemini";
  lock.mac_name = "box-b";
  lock.acquired_at = "2026-03-01T14:05:09Z";
  lock.expires_at = bm_unix_now() + 30;
  lock.machine = "m-b";
  ASSERT_TRUE(bm_write_team_locks("m-a", Json::array({bm_team_lock_json(lock)})));
  std::vector<BoardChange> changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  EXPECT_EQ(
      changes[0].data,
      (Json{{"count", 2},
            {"locks",
             Json::array(
                 {{{"path", "/src/a.cc"}, {"agent", "codex"}, {"machine", bm_local_mac_name()}},
                  {{"path", "git.example.com/org/app:src/t.c"},
                   {"agent", "gemini"},
                   {"machine", "box-b"}}})}}));
  // Its lease ends on this machine's clock, though the copy still holds it.
  clock.advance(31);
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"locks"});
  EXPECT_EQ(changes[0].data["count"], 1);
}

TEST(ChangeFeed, SessionsReportTheLiveListWhenItChanges) {
  ScratchHome home;
  StoppedClock clock;
  ChangeFeed feed;
  Result<InboxOutcome> started = bm_op_inbox(session_event("A1B2C3D4-0001", InboxRole::start));
  ASSERT_TRUE(started) << started.message();
  std::vector<BoardChange> changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"sessions"});
  Json session{{"handle", started->handle}, {"cwd", "/home/ann/work"}};
  EXPECT_EQ(changes[0].data, (Json{{"count", 1}, {"sessions", Json::array({session})}}));

  // A turn that only moves its last sighting changes nothing shown.
  clock.advance(kSessionSeenGranularity + 1);
  ASSERT_TRUE(bm_op_inbox(session_event("A1B2C3D4-0001", InboxRole::turn)));
  EXPECT_TRUE(feed.changes().empty());

  ASSERT_TRUE(bm_op_inbox(session_event("A1B2C3D4-0001", InboxRole::end)));
  changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"sessions"});
  EXPECT_EQ(changes[0].data, (Json{{"count", 0}, {"sessions", Json::array()}}));
}

// A part of the feed's own: its first data is not reported, a change is,
// once, and a look that could not read keeps what was known.
TEST(ChangeFeed, APartsEventFollowsItsDataAndAFailedLookForgetsNothing) {
  ScratchHome home;
  std::vector<std::optional<Json>> looks{Json{{"n", 1}}, Json{{"n", 1}}, Json{{"n", 2}},
                                         std::nullopt,   Json{{"n", 2}}, Json{{"n", 3}}};
  size_t next = 0;
  ChangeFeed feed({{"part", [&] { return looks.at(next++); }}});
  std::vector<std::vector<BoardChange>> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(feed.changes());
  EXPECT_EQ(next, looks.size());
  EXPECT_TRUE(seen[0].empty());  // as first found
  ASSERT_EQ(names(seen[1]), std::vector<std::string>{"part"});
  EXPECT_EQ(seen[1][0].data, (Json{{"n", 2}}));
  EXPECT_TRUE(seen[2].empty());  // not read
  EXPECT_TRUE(seen[3].empty());  // as known before the failed look
  ASSERT_EQ(names(seen[4]), std::vector<std::string>{"part"});
  EXPECT_EQ(seen[4][0].data, (Json{{"n", 3}}));
}

TEST(ChangeFeed, DamagedCardListGivesNoEventsAndForgetsNothing) {
  ScratchHome home;
  StoppedClock clock;
  post({{"title", "kept"}});
  ChangeFeed feed;
  std::string path = home.data_dir() + "/handoffs.json";
  std::string good = read_file(path);

  write_file(path, "[{\"id\": \"HO-1001\", \"title\": ", 0600);
  EXPECT_TRUE(feed.changes().empty());
  // Put back as it was: nothing in it is new.
  write_file(path, good, 0600);
  EXPECT_TRUE(feed.changes().empty());

  write_file(path, "{\"not\": \"a list\"}", 0600);
  EXPECT_TRUE(feed.changes().empty());
  clock.advance(1);
  post({{"title", "after the damage"}});
  std::vector<BoardChange> changes = feed.changes();
  ASSERT_EQ(names(changes), std::vector<std::string>{"handoff"});
  EXPECT_EQ(changes[0].data["title"], "after the damage");
}

}  // namespace
}  // namespace changes_test
