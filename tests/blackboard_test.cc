// Handoff cards: posting (ids, the counter, replacement, the 200 cap,
// defaults, redaction, damaged documents), listing and fetching.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "store/config.h"
#include "store/documents.h"
#include "test_support.h"

namespace blackboard_test {
namespace {

using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

const std::string kSecret = "ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const std::string kMarker = "[REDACTED_SECRET]";

Json stored_cards() {
  return bm_read_json_file("handoffs.json", Json())->value;
}
Json stored_config() {
  return bm_read_json_file("config.json", Json())->value;
}

std::vector<std::string> ids_of(const Json& cards) {
  std::vector<std::string> ids;
  for (const Json& c : cards) {
    ids.push_back(c.is_object() && c.contains("id") && c["id"].is_string()
                      ? c["id"].get<std::string>()
                      : "?");
  }
  return ids;
}

std::string post_id(const Json& posting) {
  return bm_op_post_handoff(posting, true).value().handoff["id"].get<std::string>();
}

}  // namespace

TEST(PostHandoff, FreshDirectoryNumbersFromHO1001NewestFirst) {
  ScratchHome home;
  EXPECT_EQ(post_id(Json{{"title", "first"}}), "HO-1001");
  EXPECT_EQ(stored_config()["nextSeq"], 1002);
  EXPECT_EQ(post_id(Json{{"title", "second"}}), "HO-1002");
  EXPECT_EQ(stored_config()["nextSeq"], 1003);
  EXPECT_EQ(ids_of(stored_cards()), (std::vector<std::string>{"HO-1002", "HO-1001"}));
}

TEST(PostHandoff, CounterValuesTable) {
  struct Case {
    const char* name;
    Json next_seq;  // null: key absent
    const char* id;
    int64_t after;
  };
  const Case cases[] = {
      {"absent", nullptr, "HO-1001", 1002},
      {"zero", 0, "HO-1001", 1002},
      {"negative", -40, "HO-1001", 1002},
      {"non-numeric text", "abc", "HO-1001", 1002},
      {"1001", 1001, "HO-1001", 1002},
      {"1002", 1002, "HO-1002", 1003},
      {"1500", 1500, "HO-1500", 1501},
      {"text with leading number", " 1500x", "HO-1500", 1501},
      {"fraction", 1500.9, "HO-1500", 1501},
      {"boolean", true, "HO-1001", 1002},
      {"object", Json{{"n", 5000}}, "HO-1001", 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    Json config{{"pairingToken", "TOKEN-0123456789ABCDEF"}, {"keep", "me"}};
    if (!c.next_seq.is_null()) config["nextSeq"] = c.next_seq;
    (void)bm_write_json_file("config.json", config);
    EXPECT_EQ(post_id(Json::object()), c.id);
    Json after = stored_config();
    EXPECT_EQ(after["nextSeq"], c.after);
    EXPECT_EQ(after["keep"], "me");
    EXPECT_EQ(after["pairingToken"], "TOKEN-0123456789ABCDEF");
  }
}

TEST(PostHandoff, OwnIdIsKeptAndCounterStillAdvances) {
  ScratchHome home;
  EXPECT_EQ(post_id(Json{{"id", "X-1"}}), "X-1");
  EXPECT_EQ(stored_config()["nextSeq"], 1002);
  EXPECT_EQ(post_id(Json{{"id", ""}}), "HO-1002");
  EXPECT_EQ(post_id(Json{{"id", 77}}), "HO-1003");  // not a string: a number is allocated
}

TEST(PostHandoff, SameIdAndMachineReplacesOtherMachinesCardsStay) {
  ScratchHome home;
  const std::string me = bm_local_mac_name();
  // A hand-edited store: our X-1 twice, the peer's X-1 (mirrored here), an
  // X-1 without a machine, a non-object and an id of another type.
  (void)bm_write_json_file("handoffs.json",
                           Json::array({
                               Json{{"id", "X-1"}, {"mac_name", me}, {"title", "a"}},
                               Json{{"id", "B"}, {"mac_name", me}},
                               "junk",
                               Json{{"id", "X-1"}, {"mac_name", me}, {"title", "b"}},
                               Json{{"id", "X-1"}, {"mac_name", "Other"}},
                               Json{{"id", "X-1"}, {"mac_name", 7}},
                               Json{{"id", 5}},
                               nullptr,
                           }));
  Json result = bm_posted_handoff_answer(
      bm_op_post_handoff(Json{{"id", "X-1"}, {"title", "new"}}, true).value());
  Json cards = stored_cards();
  ASSERT_TRUE(cards.is_array());
  ASSERT_EQ(cards.size(), 7u);
  EXPECT_EQ(cards[0], result["handoff"]);
  EXPECT_EQ(cards[1]["id"], "B");
  EXPECT_EQ(cards[2], "junk");
  EXPECT_EQ(cards[3]["mac_name"], "Other");
  EXPECT_EQ(cards[4]["mac_name"], 7);
  EXPECT_EQ(cards[5]["id"], 5);
  EXPECT_TRUE(cards[6].is_null());

  // The peer's card sent again (a retried mirror) replaces only its copy.
  ASSERT_TRUE(
      bm_op_post_handoff(Json{{"id", "X-1"}, {"mac_name", "Other"}, {"title", "again"}}, false));
  cards = stored_cards();
  ASSERT_EQ(cards.size(), 7u);
  EXPECT_EQ(cards[0]["title"], "again");
  EXPECT_EQ(cards[1], result["handoff"]);
  EXPECT_EQ(cards[4]["mac_name"], 7);
}

TEST(PostHandoff, LostConfigRestartsNumberingAndReplacesOldCard) {
  ScratchHome home;
  post_id(Json{{"title", "one"}});
  post_id(Json{{"title", "two"}});
  std::remove((home.data_dir() + "/config.json").c_str());
  EXPECT_EQ(post_id(Json{{"title", "again"}}), "HO-1001");
  Json cards = stored_cards();
  EXPECT_EQ(ids_of(cards), (std::vector<std::string>{"HO-1001", "HO-1002"}));
  EXPECT_EQ(cards[0]["title"], "again");
}

TEST(PostHandoff, KeepsAtMost200Cards) {
  ScratchHome home;
  Json cards = Json::array();
  for (int i = 200; i >= 1; --i) {
    cards.push_back(Json{{"id", "C-" + std::to_string(i)}, {"mac_name", bm_local_mac_name()}});
  }
  (void)bm_write_json_file("handoffs.json", cards);
  post_id(Json{{"title", "newest"}});
  Json after = stored_cards();
  ASSERT_EQ(after.size(), 200u);
  EXPECT_EQ(after[0]["id"], "HO-1001");
  EXPECT_EQ(after[1]["id"], "C-200");
  EXPECT_EQ(after[199]["id"], "C-2");  // C-1, the oldest, is gone

  // Replacing a stored id does not change the count.
  post_id(Json{{"id", "C-100"}});
  after = stored_cards();
  EXPECT_EQ(after.size(), 200u);
  EXPECT_EQ(after[0]["id"], "C-100");
  EXPECT_EQ(after[199]["id"], "C-2");
}

TEST(PostHandoff, DefaultsForEmptyOrOddPostings) {
  ScratchHome home;
  const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  const Json postings[] = {Json::object(), Json::array({1, 2}), Json("text"),
                           Json{{"title", 5},
                                {"summary", nullptr},
                                {"content", Json::array()},
                                {"files", "a.txt"},
                                {"from_agent", 1},
                                {"to_agent", false},
                                {"mac_name", ""},
                                {"created_at", "1999-01-01T00:00:00Z"},
                                {"extra", "dropped"}}};
  for (const Json& posting : postings) {
    SCOPED_TRACE(posting.dump());
    Json result = bm_posted_handoff_answer(bm_op_post_handoff(posting, true).value());
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["mirrored_to_peer_mac"], false);
    Json card = result["handoff"];
    EXPECT_EQ(card.size(), 9u) << card.dump();
    EXPECT_EQ(card["title"], "Untitled Handoff");
    EXPECT_EQ(card["from_agent"], "agent");
    EXPECT_EQ(card["to_agent"], "all");
    EXPECT_EQ(card["summary"], "");
    EXPECT_EQ(card["content"], "");
    EXPECT_EQ(card["files"], Json::array());
    EXPECT_EQ(card["mac_name"], bm_local_mac_name());
    EXPECT_TRUE(std::regex_match(card["created_at"].get<std::string>(), iso));
    EXPECT_NE(card["created_at"], "1999-01-01T00:00:00Z");
    EXPECT_EQ(stored_cards()[0], card);
  }
}

TEST(PostHandoff, EmptyAgentsStayMacNameAndFilesAsGiven) {
  ScratchHome home;
  Json card = bm_op_post_handoff(Json{{"from_agent", ""},
                                      {"to_agent", ""},
                                      {"mac_name", "Studio"},
                                      {"title", ""},
                                      {"files", Json::array({"src/a.cc", "", 5, "src/b.cc", nullptr,
                                                             Json::array({"x"})})}},
                                 true)
                  .value()
                  .handoff;
  EXPECT_EQ(card["from_agent"], "");
  EXPECT_EQ(card["to_agent"], "");
  EXPECT_EQ(card["mac_name"], "Studio");
  EXPECT_EQ(card["title"], "");
  EXPECT_EQ(card["files"], Json::array({"src/a.cc", "src/b.cc"}));
}

TEST(PostHandoff, RedactsFreeTextFieldsOnly) {
  ScratchHome home;
  Json card = bm_op_post_handoff(Json{{"id", kSecret},
                                      {"title", "t " + kSecret},
                                      {"summary", "s " + kSecret},
                                      {"content", "c\n" + kSecret + "\n"},
                                      {"files", Json::array({"/tmp/" + kSecret + ".log"})},
                                      {"from_agent", kSecret},
                                      {"to_agent", kSecret},
                                      {"mac_name", kSecret}},
                                 true)
                  .value()
                  .handoff;
  EXPECT_EQ(card["title"], "t " + kMarker);
  EXPECT_EQ(card["summary"], "s " + kMarker);
  EXPECT_EQ(card["content"], "c\n" + kMarker + "\n");
  EXPECT_EQ(card["files"], Json::array({"/tmp/" + kMarker + ".log"}));
  EXPECT_EQ(card["id"], kSecret);
  EXPECT_EQ(card["from_agent"], kSecret);
  EXPECT_EQ(card["to_agent"], kSecret);
  EXPECT_EQ(card["mac_name"], kSecret);
  // What is stored is what was returned.
  std::string file = read_file(home.data_dir() + "/handoffs.json");
  EXPECT_EQ(file.find("t " + kSecret), std::string::npos);
}

TEST(PostHandoff, DamagedStoreOfAnyShapeIsReplaced) {
  const std::string shapes[] = {"",     "not json",  "{\"id\":\"HO-1\"}",     "42", "\"text\"",
                                "[1,2", "\xff\xfe[", std::string(100000, '[')};
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape.substr(0, 20));
    ScratchHome home;
    write_file(home.data_dir() + "/handoffs.json", shape);
    Result<PostedHandoff> result = bm_op_post_handoff(Json{{"title", "fresh"}}, true);
    ASSERT_TRUE(result) << result.message();
    Json cards = stored_cards();
    ASSERT_TRUE(cards.is_array());
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], result->handoff);
  }
}

TEST(PostHandoff, UnwritableDataDirectoryAnswersTheError) {
  testing_support::TempDir tmp;
  write_file(tmp.file("plain"), "x");
  testing_support::ScopedEnv env("BRINDLEMAR_DATA_DIR", tmp.file("plain/data"));
  // Nothing can be stored, so the post says so instead of handing out a
  // card (and an id) that exists nowhere.
  Result<PostedHandoff> result = bm_op_post_handoff(Json{{"title", "nowhere"}}, true);
  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("config.json"), std::string::npos);
}

// ---- Listing and fetching ------------------------------------------------

namespace {

Json card(const std::string& id, const Json& to_agent, const std::string& created_at) {
  Json c{{"id", id}, {"title", id}};
  if (!to_agent.is_null()) c["to_agent"] = to_agent;
  if (!created_at.empty()) c["created_at"] = created_at;
  return c;
}

// Cards in stored order, newest first by created_at.
Json addressed_cards() {
  return Json::array({
      card("gemini", "gemini", "2030-01-01T00:00:09Z"),
      card("claude-code", "claude-code", "2030-01-01T00:00:08Z"),
      card("CLAUDE", "CLAUDE", "2030-01-01T00:00:07Z"),
      card("All", "All", "2030-01-01T00:00:06Z"),
      card("none", nullptr, "2030-01-01T00:00:05Z"),
      card("empty", "", "2030-01-01T00:00:04Z"),
      card("number", 5, "2030-01-01T00:00:03Z"),
  });
}

std::vector<std::string> list_ids(int64_t limit, const std::optional<std::string>& filter) {
  return ids_of(bm_op_list_handoffs(limit, filter, true).value());
}

}  // namespace

TEST(ListHandoffs, FilterByAddressee) {
  ScratchHome home;
  (void)bm_write_json_file("handoffs.json", addressed_cards());
  const std::vector<std::string> everything{"gemini", "claude-code", "CLAUDE", "All",
                                            "none",   "empty",       "number"};
  EXPECT_EQ(list_ids(0, std::nullopt), everything);
  for (const char* no_filter : {"", "all", "ALL", "aLl"}) {
    SCOPED_TRACE(no_filter);
    EXPECT_EQ(list_ids(0, std::string(no_filter)), everything);
  }
  EXPECT_EQ(list_ids(0, std::string("Claude")),
            (std::vector<std::string>{"claude-code", "CLAUDE", "All", "none"}));
  EXPECT_EQ(list_ids(0, std::string("claude-code")),
            (std::vector<std::string>{"claude-code", "All", "none"}));
  EXPECT_EQ(list_ids(0, std::string("GEM")), (std::vector<std::string>{"gemini", "All", "none"}));
}

TEST(ListHandoffs, LimitAppliesAfterFilter) {
  ScratchHome home;
  (void)bm_write_json_file("handoffs.json", addressed_cards());
  // gemini is the newest card but does not match; All and none are addressed to everyone.
  EXPECT_EQ(list_ids(3, std::string("claude")),
            (std::vector<std::string>{"claude-code", "CLAUDE", "All"}));
  EXPECT_EQ(list_ids(1, std::nullopt), (std::vector<std::string>{"gemini"}));
  EXPECT_EQ(list_ids(-4, std::nullopt).size(), 7u);
  EXPECT_EQ(list_ids(500, std::nullopt).size(), 7u);
}

TEST(ListHandoffs, SortsByCreatedAtTextMissingLast) {
  ScratchHome home;
  (void)bm_write_json_file("handoffs.json", Json::parse(R"([
      {"id":"mid","created_at":"2030-05-01T00:00:00Z"},
      {"id":"missing"},
      {"id":"numeric","created_at":20300601},
      "not a card",
      {"id":"newest","created_at":"2031-01-01T00:00:00Z"},
      {"id":"oldest","created_at":"2029-12-31T23:59:59Z"}])"));
  std::vector<std::string> ids = list_ids(0, std::nullopt);
  ASSERT_EQ(ids.size(), 5u);  // the non-object entry is not a card
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
            (std::vector<std::string>{"newest", "mid", "oldest"}));
  EXPECT_EQ(std::set<std::string>(ids.begin() + 3, ids.end()),
            (std::set<std::string>{"missing", "numeric"}));
}

TEST(ListHandoffs, DamagedStoreListsNothing) {
  for (const char* shape : {"", "garbage", "{\"handoffs\":[]}", "[[[["}) {
    SCOPED_TRACE(shape);
    ScratchHome home;
    write_file(home.data_dir() + "/handoffs.json", shape);
    EXPECT_EQ(bm_op_list_handoffs(15, std::nullopt, true).value(), Json::array());
    EXPECT_FALSE(bm_op_get_handoff("HO-1001").value());
  }
}

TEST(GetHandoff, ExactIdOnly) {
  ScratchHome home;
  Json posted =
      bm_op_post_handoff(Json{{"title", "findme"}, {"to_agent", "gemini"}}, true).value().handoff;
  ASSERT_TRUE(bm_op_post_handoff(Json{{"id", "ho-1001"}}, true));
  std::optional<Json> found = bm_op_get_handoff("HO-1001").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, posted);
  EXPECT_EQ((*bm_op_get_handoff("ho-1001").value())["id"], "ho-1001");
  EXPECT_FALSE(bm_op_get_handoff("Ho-1001").value());
  EXPECT_FALSE(bm_op_get_handoff("HO-9999").value());
  EXPECT_FALSE(bm_op_get_handoff("").value());
}

}  // namespace
}  // namespace blackboard_test
