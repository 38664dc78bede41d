// The documents' fast path: the serialiser must write exactly what
// nlohmann's dump() writes, and a document kept parsed in a process must
// never hide a change made by another process.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/locks.h"
#include "mcp_client.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "test_support.h"

namespace documents_fast_path_test {
namespace {

using testing_support::McpServer;
using testing_support::read_file;
using testing_support::ScratchHome;
using testing_support::write_file;

namespace {

// The text every document has always had: dump() with two spaces, UTF-8
// kept, invalid bytes replaced, and a final line feed.
std::string old_format(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void expect_same_as_dump(const Json& value, const std::string& what) {
  EXPECT_EQ(bm_json_pretty(value), value.dump(2, ' ', false, Json::error_handler_t::replace))
      << what;
  EXPECT_EQ(bm_json_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
      << what;
}

// A card as a hand or another tool might have stored it.
const char* const kOddDocuments[] = {
    R"([])",
    R"([{"id":"HO-1","title":"plain"},"a bare string",42,null,[1,[2,{}]],{},true])",
    R"([{"id":"HO-2","n":18446744073709551615,"m":-9223372036854775808,"f":1.5e300,"g":0.1,"z":-0.0,"e":1E2}])",
    R"([{"id":"HO-3","t":"quote \" slash \/ back \\ tab \t nl \n cr \r ff \f bs \b nul \u0000 us \u001f del \u007f"}])",
    R"([{"id":"HO-4","t":"Grüße, 日本語, emoji \ud83d\ude00, raw 😀, bom \ufeff, nbsp \u00a0"}])",
    R"([{"id":"DUP","v":1},{"id":"DUP","v":2},{"id":"other"},{"id":"DUP","v":3}])",
    R"([{"id":"DUP","mac_name":"box","v":1},{"id":"DUP","v":2},{"id":"DUP","mac_name":"box"}])",
    R"([{"id":"HO-5","a":1,"a":2,"b":{"z":1,"a":[],"m":{}}}])",
    "[\n\t{ \"id\" : \"HO-6\" ,\"files\" : [ \"x\" , \"y\" ] }\n\n]",
    R"({"not":"an array"})",
};

// Values that parsing never gives: bytes that are not UTF-8, raw control
// characters, binary data.
std::vector<Json> constructed_values() {
  std::vector<Json> v;
  v.push_back(Json{{"bad", std::string("a\xff"
                                       "b\xc3(\xed\xa0\x80z\xf4\x90\x80\x80")}});
  v.push_back(Json::array({std::string("\xe2\x82"), std::string("tail\xc3")}));
  v.push_back(Json{{std::string("key\x01\x7f\xc3\xa9"), std::string("\x1b[0m\x7f")}});
  v.push_back(Json{{"bin", Json::binary({1, 2, 3}, 7)}, {"list", Json::array({Json::binary({})})}});
  v.push_back(Json{{"nan", std::nan("")}, {"inf", 1e308 * 10}, {"neg", -1e-320}});
  return v;
}

// Random values over a small alphabet that reaches every escape and every
// kind of UTF-8 fault.
Json random_value(std::mt19937& rng, int depth) {
  static const std::string kBytes = std::string("ab \"\\/\n\t\x01\x1f\x7f", 12) +
                                    "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xff\xc3\xed\xa0";
  auto text = [&] {
    std::string s;
    for (int n = rng() % 12; n > 0; --n) s += kBytes[rng() % kBytes.size()];
    return s;
  };
  switch (depth > 3 ? rng() % 5 : rng() % 7) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<int64_t>(rng()) - (1 << 30);
    case 2:
      return static_cast<double>(rng()) / 7.0;
    case 3:
      return rng() % 2 == 0;
    case 4:
      return text();
    case 5: {
      Json a = Json::array();
      for (int n = rng() % 4; n > 0; --n) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int n = rng() % 4; n > 0; --n) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Waits until the file's times are more than a second old, so that a
// reader may record its identity.
void wait_until_settled(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  time_t deadline = time(nullptr) + 30;
  while (std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1 >= time(nullptr)) {
    ASSERT_LT(time(nullptr), deadline);
    usleep(50 * 1000);
  }
}

// Changes one byte of the file in place, keeping its size, inode and
// modification time: only its change time tells.
void change_in_place(const std::string& path, size_t offset, char byte) {
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
}

}  // namespace

TEST(JsonWriter, WritesWhatDumpWrites) {
  for (const char* text : kOddDocuments) {
    expect_same_as_dump(Json::parse(text), text);
  }
  for (const Json& value : constructed_values()) {
    expect_same_as_dump(value, value.dump(-1, ' ', true, Json::error_handler_t::replace));
  }
  std::mt19937 rng(14);
  for (int i = 0; i < 3000; ++i) {
    Json value = random_value(rng, 0);
    expect_same_as_dump(value, "random value " + std::to_string(i));
  }
}

// Each odd document is posted to; the stored text must be the old format
// of the expected cards, and a plain parser (the old reader) must read it.
TEST(DocumentsFastPath, PostOverOddDocumentsWritesTheOldFormat) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  for (const char* text : kOddDocuments) {
    SCOPED_TRACE(text);
    write_file(path, text);
    (void)bm_op_list_handoffs(0, std::nullopt, false);  // leaves it kept parsed
    Json posted =
        bm_op_post_handoff(Json{{"id", "DUP"}, {"mac_name", "box"}, {"content", "new"}}, false)
            .value()
            .handoff;
    Json original = Json::parse(text);
    Json expected = Json::array({posted});
    if (original.is_array()) {
      for (const Json& entry : original) {
        // The same card: the same id from the same machine.
        if (entry.is_object() && entry.value("id", Json()) == "DUP" &&
            entry.value("mac_name", Json()) == posted["mac_name"]) {
          continue;
        }
        expected.push_back(entry);
      }
    }
    std::string stored = read_file(path);
    EXPECT_EQ(stored, old_format(expected));
    EXPECT_EQ(Json::parse(stored), expected);
    EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, expected);
  }
}

TEST(DocumentsFastPath, ConfigAndLocksKeepTheOldFormat) {
  ScratchHome home;
  const std::string config_path = home.data_dir() + "/config.json";
  write_file(config_path,
             R"({"pairingToken":"0123456789ABCDEF0123","zeta":[1.25,"\u00e9\n"],)"
             R"("big":18446744073709551615,"nextSeq":"2000abc","alpha":{"b":1,"a":2}})");
  ASSERT_TRUE(bm_op_post_handoff(Json::object(), false));
  Json config = Json::parse(read_file(config_path));
  EXPECT_EQ(config["nextSeq"], 2001);
  EXPECT_EQ(config["big"], 18446744073709551615ull);
  EXPECT_EQ(config["zeta"], Json::parse(R"([1.25,"é\n"])"));
  EXPECT_EQ(read_file(config_path), old_format(config));

  const std::string locks_path = home.data_dir() + "/locks.json";
  write_file(locks_path, R"([7,{"path":"/x/\u00fc","agent":"a","expires_at":9e18}])");
  Result<Json> acquired = bm_op_acquire_lock(std::string("/work/a.cc"), std::string("claude"), 60);
  ASSERT_TRUE(acquired.ok()) << acquired.message();
  Json got = *acquired;
  ASSERT_EQ(got["ok"], true) << got;
  EXPECT_EQ(read_file(locks_path), old_format(Json::parse(read_file(locks_path))));
  {
    StateLock lock;
    EXPECT_EQ(bm_active_locks_unlocked().value(), Json::parse(read_file(locks_path)));
  }
}

// The old writer's text is read by the new reader, whatever was kept
// before: a new file, a file of the same size, a change in place that
// keeps size, inode and modification time.
TEST(DocumentsFastPath, ReadsEveryChangeMadeOutsideTheProcess) {
  ScratchHome home;
  const std::string path = home.data_dir() + "/handoffs.json";
  Json first = Json::array({Json{{"id", "HO-1"}, {"title", "aaaa"}}});
  Json second = Json::array({Json{{"id", "HO-1"}, {"title", "bbbb"}}});
  write_file(path, old_format(first));
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, first);
  write_file(path, old_format(second));  // same size, written in place
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, second);
  std::string temp = path + ".new";
  write_file(temp, old_format(first));
  ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, first);

  // Settled: the identity is recorded on this read, then the file changes
  // behind it with its size, inode and modification time unchanged.
  wait_until_settled(path);
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, first);
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, first);
  std::string text = read_file(path);
  size_t at = text.find("aaaa");
  ASSERT_NE(at, std::string::npos);
  change_in_place(path, at, 'b');
  Json changed = first;
  changed[0]["title"] = "baaa";
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json())->value, changed);
  // Damaged or removed behind it: the caller's default, as always.
  write_file(path, "[{\"id\":");
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json::array())->value, Json::array());
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(bm_read_json_file("handoffs.json", Json("none"))->value, Json("none"));
}

// One server, two calls, and another process's change in between.
TEST(DocumentsFastPath, ServerSeesAnotherProcessChangeBetweenTwoCalls) {
  ScratchHome home;
  McpServer server;
  ASSERT_TRUE(server.next_output_answers_ping());
  auto post = server.call("post_handoff", Json{{"title", "kept"}, {"content", "xxxx"}});
  ASSERT_EQ(post.result["ok"], true) << post.text;
  auto listed = server.call("list_handoffs", Json{{"include_peer_mac", false}});
  ASSERT_EQ(listed.result["handoffs"].size(), 1u) << listed.text;

  const std::string path = home.data_dir() + "/handoffs.json";
  std::string text = read_file(path);
  size_t at = text.find("xxxx");
  ASSERT_NE(at, std::string::npos);
  change_in_place(path, at, 'y');
  listed = server.call("list_handoffs", Json{{"include_peer_mac", false}});
  ASSERT_EQ(listed.result["handoffs"].size(), 1u) << listed.text;
  EXPECT_EQ(listed.result["handoffs"][0]["content"], "yxxx");

  Json replaced = Json::array({Json{{"id", "HO-77"}, {"title", "from elsewhere"}}});
  write_file(path + ".new", old_format(replaced));
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  post = server.call("post_handoff", Json{{"title", "second"}});
  ASSERT_EQ(post.result["ok"], true) << post.text;
  Json stored = Json::parse(read_file(path));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["title"], "second");
  EXPECT_EQ(stored[1], replaced[0]);
  EXPECT_EQ(server.finish(), 0);
}

// Several servers post to a 2 MB Blackboard at once: no card is lost, the
// oldest drop off in order, and every sequence number is used once.
TEST(DocumentsFastPath, ServersPostToALargeBlackboardAtOnce) {
  ScratchHome home;
  constexpr int kServers = 4;
  constexpr int kPostsEach = 8;
  Json cards = Json::array();
  std::string content(10 * 1024, 'c');
  for (int i = 0; i < 200; ++i) {
    cards.push_back(Json{{"id", "OLD-" + std::to_string(i)},
                         {"title", "old"},
                         {"content", content},
                         {"created_at", "2020-01-01T00:00:00Z"}});
  }
  write_file(home.data_dir() + "/handoffs.json", old_format(cards));

  std::vector<std::unique_ptr<McpServer>> servers;
  for (int s = 0; s < kServers; ++s) {
    servers.push_back(std::make_unique<McpServer>());
    ASSERT_TRUE(servers.back()->next_output_answers_ping());
  }
  for (int s = 0; s < kServers; ++s) {
    std::string batch;
    for (int i = 0; i < kPostsEach; ++i) {
      Json call{{"jsonrpc", "2.0"},
                {"id", i},
                {"method", "tools/call"},
                {"params",
                 {{"name", "post_handoff"},
                  {"arguments",
                   {{"title", "s" + std::to_string(s) + "-" + std::to_string(i)},
                    {"content", content}}}}}};
      batch += call.dump() + "\n";
    }
    servers[s]->child().write(batch);
  }
  std::set<std::string> ids;
  for (int s = 0; s < kServers; ++s) {
    for (int i = 0; i < kPostsEach; ++i) {
      std::optional<Json> reply = servers[s]->read_line_reply(std::chrono::seconds(60));
      ASSERT_TRUE(reply && reply->contains("result")) << "server " << s;
      Json result = Json::parse((*reply)["result"]["content"][0]["text"].get<std::string>());
      ids.insert(result["handoff"]["id"].get<std::string>());
    }
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kServers * kPostsEach));

  std::string text = read_file(home.data_dir() + "/handoffs.json");
  Json stored = Json::parse(text);
  EXPECT_EQ(text, old_format(stored));
  ASSERT_EQ(stored.size(), 200u);
  std::set<std::string> new_ids;
  for (int i = 0; i < kServers * kPostsEach; ++i) new_ids.insert(stored[i]["id"]);
  EXPECT_EQ(new_ids, ids);
  for (size_t i = kServers * kPostsEach; i < 200; ++i) {
    EXPECT_EQ(stored[i], cards[i - kServers * kPostsEach]) << i;
  }
  Json config = Json::parse(read_file(home.data_dir() + "/config.json"));
  EXPECT_EQ(config["nextSeq"], 1001 + kServers * kPostsEach);
  for (auto& server : servers) EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace documents_fast_path_test
