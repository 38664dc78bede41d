// The card store against the nlohmann path it replaces: for odd documents
// and random ones, a post must write exactly the bytes the old code wrote
// and a list must build exactly the values the old code built.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "store/card_store.h"
#include "store/documents.h"
#include "test_support.h"

namespace card_store_test {
namespace {

using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// A post's read and write through the card store: nullopt on success,
// otherwise the read or write error.
std::optional<std::string> prepend(const Json& card, const CardKey& key, size_t keep) {
  Result<DocumentBytes> stored = bm_card_store_load();
  if (!stored) return stored.message();
  Status written = bm_card_store_prepend(std::move(*stored), card, key, keep);
  if (!written) return written.message();
  return std::nullopt;
}

// What the old post wrote: the document parsed whole by nlohmann (absent,
// empty or unparsable as an empty list), the card first, entries with the
// card's key dropped, at most `keep`, dump(2) and a line feed.
std::string old_post(const std::string& text, const Json& card, const CardKey& key, size_t keep) {
  std::optional<Json> stored = text.empty() ? std::nullopt : bm_parse_json_container(text);
  Json cards = Json::array({card});
  if (stored && stored->is_array()) {
    for (const Json& entry : *stored) {
      if (cards.size() >= keep) break;
      const Json* id = bm_json_member(entry, "id");
      const Json* mac = bm_json_member(entry, "mac_name");
      std::string mac_text = mac != nullptr && mac->is_string() ? mac->get<std::string>() : "";
      if (id != nullptr && id->is_string() && *id == key.id &&
          (!key.mac_name || mac_text == *key.mac_name)) {
        continue;
      }
      cards.push_back(entry);
    }
  }
  return cards.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Documents simdjson and nlohmann could read differently, and documents
// only one of them takes.
const std::vector<std::string> kOddDocuments = {
    "",
    "[]",
    "{}",
    "{\"id\": \"K\"}",
    "42",
    "\"text\"",
    "not json",
    "[1, \"two\", null, true, false, [], {}, [[{\"id\": \"K\"}]]]",
    R"([{"id": "K", "x": 1}, {"id": "K", "mac_name": "other"}, {"id": "k"}, {"id": "L"}])",
    R"([{"z": 1, "a": 2, "M": 3, "_": 4, "é": 5, "aa": 6, "": 7}])",
    R"([{"id": "A", "id": "K"}, {"id": "K", "id": "B", "v": 1, "v": 2}])",
    R"([{"mac_name": 5, "id": "K"}, {"mac_name": "", "id": "K"}, {"mac_name": "m", "id": "K"}])",
    R"([{"n": [0, -0, 1, -1, 9223372036854775807, -9223372036854775808, 9223372036854775808]}])",
    R"([{"n": [18446744073709551615, 18446744073709551616, 1e400, -1e400]}])",
    R"([{"f": [1.0, -0.0, 0.5, 1e2, 1E-7, 3.141592653589793, 2.2250738585072014e-308, 4.9e-324]}])",
    R"([{"f": [123456789012345678901234567890, 1.7976931348623157e308, 0.1e1]}])",
    "[{\"s\": \"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u0000 \\u001f \\u007f \\u00e9 "
    "\\ud83d\\ude00\"}]",
    "[{\"s\": \"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\"}]",
    "[{\"s\": \"bad \xff byte\"}]",
    "[{\"s\": \"\xed\xa0\x80 surrogate\"}]",
    "[{\"s\": \"\\udc00 lone low\"}]",
    "[{\"s\": \"\\ud800 lone high\"}]",
    "\xef\xbb\xbf[{\"id\": \"bom\"}]",
    " \t\r\n[ {\"id\" : \"spaced\" } ] \n",
    "[{\"id\": \"trailing\"}] x",
    "[{\"id\": \"trailing comma\"},]",
    std::string(255, '[') + std::string(255, ']'),
    "[" + std::string(255, '[') + std::string(255, ']') + "]",
    "[" + std::string(256, '[') + std::string(256, ']') + "]",
    std::string("[{\"nul\": \"a\0b\"}]", 17),
};

// A random document of entries, some of them not cards, with random keys,
// values and text.
std::string random_document(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char* const kTexts[] = {
      "K", "k", "", "a\"b", "tab\there", "caf\xc3\xa9", "\\u00e9", "x\\n", "\xf0\x9f\x98\x80", "m"};
  static const char* const kKeys[] = {"id", "mac_name", "created_at", "to_agent", "b", "a", "id"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0:
        return "\"" + std::string(kTexts[pick(10)]) + "\"";
      case 1:
        return std::to_string(static_cast<int64_t>(rng()) - (1ll << 31));
      case 2:
        return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000);
      case 3:
        return pick(2) ? "true" : "null";
      case 4:
        return "\"" + std::string(kTexts[pick(10)]) + std::string(kTexts[pick(10)]) + "\"";
      case 5:
        return "-0";
      case 6: {
        std::string s = "[";
        for (int i = pick(4); i > 0; --i) s += value(depth + 1) + (i > 1 ? "," : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (int i = pick(6); i > 0; --i) {
          s += "\"" + std::string(kKeys[pick(7)]) + "\":" + value(depth + 1) + (i > 1 ? "," : "");
        }
        return s + "}";
      }
    }
  };
  std::string doc = "[";
  for (int i = pick(12); i > 0; --i) {
    std::string entry = pick(5) == 0 ? value(1)
                                     : "{\"id\":" + value(2) + ",\"mac_name\":" + value(2) +
                                           ",\"x\":" + value(1) + "}";
    doc += entry + (i > 1 ? "," : "");
  }
  return doc + "]";
}

void check_both_paths(const std::string& path, const std::string& text) {
  const Json card = Json{{"id", "K"}, {"mac_name", "m"}, {"content", "caf\xc3\xa9 \"new\""}};
  // List: every card's full value and fields, as nlohmann parses them.
  write_file(path, text);
  Result<StoredCards> read = bm_card_store_read();
  ASSERT_TRUE(read.ok()) << read.message();
  const StoredCards& stored = *read;
  std::optional<Json> parsed = text.empty() ? std::nullopt : bm_parse_json_container(text);
  std::vector<Json> expected;
  if (parsed && parsed->is_array()) {
    for (const Json& entry : *parsed) {
      if (entry.is_object()) expected.push_back(entry);
    }
  }
  ASSERT_EQ(stored.cards.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    Json full = bm_card_store_card(stored, stored.cards[i]);
    EXPECT_EQ(full, expected[i]);
    EXPECT_EQ(full.dump(2, ' ', false, Json::error_handler_t::replace),
              expected[i].dump(2, ' ', false, Json::error_handler_t::replace));
    for (const char* field : {"id", "mac_name", "created_at", "to_agent"}) {
      const Json* want = bm_json_member(expected[i], field);
      const Json* got = bm_json_member(stored.cards[i].fields, field);
      ASSERT_EQ(want == nullptr, got == nullptr) << field;
      if (want != nullptr) {
        EXPECT_EQ(*got, *want) << field;
      }
    }
  }
  // Post, by id alone and by id and mac_name, keeping few and many.
  for (const CardKey& key : {CardKey{"K", std::nullopt}, CardKey{"K", "m"}, CardKey{"K", ""}}) {
    for (size_t keep : {size_t{2}, size_t{200}}) {
      write_file(path, text);
      ASSERT_EQ(prepend(card, key, keep), std::nullopt);
      std::string written = read_file(path);
      EXPECT_EQ(written, old_post(text, card, key, keep)) << "keep " << keep;
      // And the old reader reads what the new writer wrote.
      EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value,
                Json::parse(old_post(text, card, key, keep)));
    }
  }
}

}  // namespace

TEST(CardStore, OddDocumentsGiveWhatTheOldPathGave) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  for (const std::string& text : kOddDocuments) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 120)));
    check_both_paths(path, text);
  }
}

TEST(CardStore, RandomDocumentsGiveWhatTheOldPathGave) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  std::mt19937 rng(1414);
  for (int i = 0; i < 150; ++i) {
    std::string text = random_document(rng);
    SCOPED_TRACE(text);
    check_both_paths(path, text);
  }
}

TEST(CardStore, AbsentDocumentIsEmptyButAnUnreadableOneIsAnError) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  unlink(path.c_str());
  Result<StoredCards> stored = bm_card_store_read();
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_TRUE(stored->cards.empty());
  // A directory in the document's place cannot be read: an error, and the
  // post leaves it alone instead of replacing it with one card.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(bm_card_store_read().ok());
  EXPECT_NE(prepend(Json{{"id", "K"}}, CardKey{"K", std::nullopt}, 200), std::nullopt);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  rmdir(path.c_str());
}

// A list keeps its parse for the next list while the file holds the same
// bytes: a file changed in place within the same second (same size and, on
// a coarse clock, the same times) or replaced after its identity was
// recorded is read again, and a post in between is seen.
TEST(CardStore, KeptParseFollowsTheFile) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  auto listed_ids = [] {
    Result<StoredCards> stored = bm_card_store_read();
    EXPECT_TRUE(stored.ok()) << stored.message();
    if (!stored) return std::string();
    std::string ids;
    for (const StoredCard& card : stored->cards) {
      ids += bm_card_store_card(*stored, card)["id"].get<std::string>() + ",";
    }
    return ids;
  };
  write_file(path, R"([{"id": "A1"}, {"id": "B1"}])");
  EXPECT_EQ(listed_ids(), "A1,B1,");
  write_file(path, R"([{"id": "A2"}, {"id": "B2"}])");  // in place, same size
  EXPECT_EQ(listed_ids(), "A2,B2,");

  // Once unchanged for more than a second, the file's identity is recorded
  // by the next list and trusted after it.
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return time(nullptr) > std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1; },
      std::chrono::seconds(10)));
  EXPECT_EQ(listed_ids(), "A2,B2,");
  EXPECT_EQ(listed_ids(), "A2,B2,");
  std::string replacement = path + ".new";
  write_file(replacement, R"([{"id": "A3"}, {"id": "B3"}])");
  ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
  EXPECT_EQ(listed_ids(), "A3,B3,");
  write_file(path, R"([{"id": "A4"}, {"id": "B4"}])");
  EXPECT_EQ(listed_ids(), "A4,B4,");

  ASSERT_EQ(prepend(Json{{"id", "N"}}, CardKey{"N", std::nullopt}, 200), std::nullopt);
  EXPECT_EQ(listed_ids(), "N,A4,B4,");
}

}  // namespace
}  // namespace card_store_test
