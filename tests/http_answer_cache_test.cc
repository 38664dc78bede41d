// GET /api/handoffs keeps its answer while handoffs.json stays as it was.
// Whoever changes the file, and however (a post that replaces it, an edit
// in place that keeps its size), the next answer shows the change.

#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "http/answer_cache.h"
#include "http/listener.h"
#include "http_support.h"
#include "store/data_dir.h"
#include "store/json.h"
#include "test_support.h"

namespace http_answer_cache_test {
namespace {

using testing_support::ScratchHome;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

// The titles of the listed cards, in order.
std::string titles(uint16_t port) {
  http_support::Reply reply = http_support::round_trip(
      http_support::request_text("GET", "/api/handoffs", {"Host: 127.0.0.1"}), "127.0.0.1", port);
  EXPECT_EQ(reply.status, 200);
  std::optional<Json> body = bm_parse_json_container(reply.body);
  std::string out;
  if (!body || !body->contains("handoffs")) return "(no list)";
  for (const Json& card : (*body)["handoffs"]) out += card.value("title", std::string()) + ";";
  return out;
}

std::string cards_text(const std::string& title) {
  return Json::array({Json{{"id", "HO-1"},
                           {"title", title},
                           {"created_at", "2026-01-01T00:00:00Z"},
                           {"to_agent", "all"}}})
      .dump();
}

}  // namespace

// The clock of this process, stopped a number of seconds ahead of the
// real time when asked, and running again afterwards.
class StoppedClock {
 public:
  ~StoppedClock() { run(); }
  void set_ahead(int64_t seconds) { bm_set_clock_for_tests(real_now_ + seconds); }
  void run() { bm_set_clock_for_tests(std::nullopt); }

 private:
  int64_t real_now_ = bm_unix_now();
};

TEST(HandoffsAnswer, EveryChangeOfTheDocumentShows) {
  if (!http_support::in_private_network()) {
    GTEST_SKIP() << "needs a network namespace of its own to choose a port: "
                 << testing_support::private_network_failure();
  }
  ScratchHome home;
  StoppedClock clock;
  uint16_t port = http_support::kServerPort;
  HttpServer listener;
  Status started = listener.start(port);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(http_support::wait_for_port(port, std::chrono::seconds(60)));

  EXPECT_EQ(titles(port), "");
  std::string path = home.data_dir() + "/handoffs.json";
  testing_support::write_file(path, cards_text("AAAA"));
  EXPECT_EQ(titles(port), "AAAA;");
  // Old enough to be kept (the clock is moved on instead of waiting):
  // asked twice, the same answer.
  clock.set_ahead(10);
  EXPECT_EQ(titles(port), "AAAA;");
  EXPECT_EQ(titles(port), "AAAA;");
  // Edited in place, same inode and same size, at the real time (maybe
  // within the same tick of the file system's clock as the first write):
  // the next answer shows it.
  clock.run();
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(cards_text("AAAA").find("AAAA")));
    file << "BBBB";
  }
  EXPECT_EQ(titles(port), "BBBB;");
  clock.set_ahead(20);
  EXPECT_EQ(titles(port), "BBBB;");
  EXPECT_EQ(titles(port), "BBBB;");
  clock.run();
  // A post replaces the file.
  http_support::Reply post = http_support::round_trip(
      http_support::request_text("POST", "/api/handoffs", {"Host: 127.0.0.1"},
                                 Json{{"title", "CCCC"}}.dump()),
      "127.0.0.1", port);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(titles(port).substr(0, 5), "CCCC;");
  // Removed: an empty list.
  std::remove(path.c_str());
  EXPECT_EQ(titles(port), "");

  listener.stop();
}

// The cache itself, on a document of its own: an answer whose document
// changed while it was made is not given for the new version, and one its
// maker says is not whole is made again each time.
TEST(AnswerCache, KeepsOnlyWholeAnswersUnderTheVersionTheyWereMadeFrom) {
  ScratchHome home;
  StoppedClock clock;
  std::string path = bm_data_dir() + "/answered.json";
  testing_support::write_file(path, "first");
  clock.set_ahead(10);  // the document has settled
  AnswerCache cache("answered.json");
  auto body = [](const char* text) { return std::make_shared<const std::string>(text); };

  std::shared_ptr<const std::string> made = cache.get([&] {
    testing_support::write_file(path, "second, longer");  // changed meanwhile
    return AnswerCache::Made{body("from first"), true};
  });
  EXPECT_EQ(*made, "from first");
  EXPECT_EQ(cache.find(), nullptr);
  int makes = 0;
  auto whole = [&] {
    ++makes;
    return AnswerCache::Made{body("from second"), true};
  };
  EXPECT_EQ(*cache.get(whole), "from second");
  EXPECT_EQ(*cache.get(whole), "from second");
  EXPECT_EQ(makes, 1);
  ASSERT_NE(cache.find(), nullptr);
  EXPECT_EQ(*cache.find(), "from second");

  testing_support::write_file(path, "third, not read whole");
  auto broken = [&] {
    ++makes;
    return AnswerCache::Made{body("error"), false};
  };
  EXPECT_EQ(*cache.get(broken), "error");
  EXPECT_EQ(*cache.get(broken), "error");
  EXPECT_EQ(makes, 3);
  EXPECT_EQ(cache.find(), nullptr);
}

}  // namespace
}  // namespace http_answer_cache_test
