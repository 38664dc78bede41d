// The Blackboard's side of the team hub, in process: cards of the team
// counted apart from this machine's own, stored once each, never replacing
// a card posted here; the outbox that a post on a joined machine appends to.

#include <gtest/gtest.h>

#include <string>

#include "blackboard/handoffs.h"
#include "blackboard/team_cards.h"
#include "store/card_store.h"
#include "store/config.h"
#include "team/hub_settings.h"
#include "test_support.h"

namespace team_cards_test {
namespace {

struct Counts {
  size_t own = 0, team = 0;
};

Counts count(const testing_support::ScratchHome& home) {
  Json cards = Json::parse(testing_support::read_file(home.data_dir() + "/handoffs.json"));
  Counts c;
  for (const Json& card : cards) (card.contains(kTeamMachine) ? c.team : c.own)++;
  return c;
}

TeamCard team_card(const std::string& id, const std::string& machine, const std::string& title) {
  return TeamCard{Json{{"id", id},
                       {"title", title},
                       {"mac_name", bm_local_mac_name()},
                       {"created_at", "2026-12-01T10:00:00Z"}},
                  "Core", machine};
}

TEST(TeamCards, CountedApartAndStoredOnceNeverReplacingOurs) {
  testing_support::ScratchHome home;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "own " + std::to_string(i)}}, false));
  }
  // A card of the team with the id and machine name of one of ours.
  Result<bool> same = bm_op_store_team_card(team_card("HO-1200", "aaaa", "theirs"));
  ASSERT_TRUE(same && *same) << (same ? "" : same.message());
  for (int i = 1; i <= 250; ++i) {
    Result<bool> stored = bm_op_store_team_card(team_card("T-" + std::to_string(i), "bbbb", "t"));
    ASSERT_TRUE(stored && *stored) << i;
  }
  // Sent again: held, not stored.
  Result<bool> again = bm_op_store_team_card(team_card("T-250", "bbbb", "t"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The same id from another machine is another card.
  Result<bool> other = bm_op_store_team_card(team_card("T-250", "cccc", "t"));
  ASSERT_TRUE(other && *other);

  Counts c = count(home);
  EXPECT_EQ(c.own, 200u);
  EXPECT_EQ(c.team, kMaxStoredTeamCards);
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "one more of ours"}}, false));
  c = count(home);
  EXPECT_EQ(c.own, 200u);
  EXPECT_EQ(c.team, kMaxStoredTeamCards);

  // Our HO-1200 is there as posted; the newest cards of the team are kept.
  Json cards = Json::parse(testing_support::read_file(home.data_dir() + "/handoffs.json"));
  bool ours = false, newest = false, oldest = false;
  for (const Json& card : cards) {
    if (card.value("id", "") == "HO-1200" && !card.contains(kTeamMachine)) {
      ours = card.value("title", "") == "own 199";
    }
    if (card.value("id", "") == "T-250" && card.value(kTeamMachine, "") == "bbbb") newest = true;
    if (card.value("id", "") == "T-1") oldest = true;
  }
  EXPECT_TRUE(ours);
  EXPECT_TRUE(newest);
  EXPECT_FALSE(oldest);
}

TEST(TeamCards, APostOnAJoinedMachineWaitsInTheOutbox) {
  testing_support::ScratchHome home;
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "before joining"}}, false));
  HubSettings settings;
  settings.urls = {"nats://127.0.0.1:4222"};
  ASSERT_TRUE(bm_hub_settings_write(settings));
  EXPECT_EQ(testing_support::mode_of(home.data_dir() + "/hub.json"), 0600);
  ASSERT_TRUE(bm_op_post_handoff(
      Json{{"title", "first"}, {"summary", "key sk-ant-abcdefghijklmnopqrstuvwxyz0123456789"}},
      false));
  ASSERT_TRUE(bm_op_post_handoff(Json{{"title", "second"}}, false));
  // The paired peer's cards are its own to send.
  ASSERT_TRUE(bm_op_store_peer_handoff(Json{{"title", "from the peer"}, {"id", "HO-9"}}));
  Json outbox = Json::parse(testing_support::read_file(home.data_dir() + "/hub-outbox.json"));
  ASSERT_EQ(outbox.size(), 2u) << outbox.dump(2);
  EXPECT_EQ(outbox[0].value("title", ""), "first");
  EXPECT_EQ(outbox[1].value("title", ""), "second");
  // What waits for the hub is the stored, redacted card.
  EXPECT_EQ(outbox[0].dump().find("sk-ant-abcdefghij"), std::string::npos) << outbox[0].dump();
  // Leaving forgets what waited for the hub; the cards stay.
  Result<bool> left = bm_hub_settings_remove();
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(testing_support::mode_of(home.data_dir() + "/hub-outbox.json"), -1);
  EXPECT_EQ(count(home).own, 4u);
}

}  // namespace
}  // namespace team_cards_test
