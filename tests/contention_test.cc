// Contention: 16 MCP server processes and 64 HTTP clients of the headless
// server work on one data directory at once for a bounded time. MCP agents
// post, list, and take a lock on one of a few shared files, "edit" it (a
// read-modify-write of a counter next to it, with a pause in between) and
// release it; HTTP clients post, list and ping. Checks: every request is
// answered (no process stuck), every card number is handed out once and
// the newest 200 are exactly what is stored (no lost card, no duplicate),
// and no lock had two holders (no counter update was lost). Latency
// percentiles are printed, not asserted.
//
// BRINDLEMAR_CONTENTION_SECONDS sets the duration (default 8).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_support.h"
#include "mcp_client.h"
#include "store/documents.h"
#include "test_support.h"

namespace contention_test {
namespace {

using http_support::HeadlessServer;
using http_support::Reply;
using testing_support::McpServer;
using testing_support::read_file;
using testing_support::ScratchHome;
using Clock = std::chrono::steady_clock;

namespace {

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

constexpr int kMcpAgents = 16;
constexpr int kHttpClients = 64;
constexpr int kSharedFiles = 4;

double ms_since(Clock::time_point start) {
  return 1000 * testing_support::seconds_since(start);
}

// Latencies of one kind of request, from any thread.
class Latencies {
 public:
  void add(double ms) {
    std::lock_guard lock(mu_);
    v_.push_back(ms);
  }
  std::string summary() {
    std::lock_guard lock(mu_);
    if (v_.empty()) return "none";
    std::sort(v_.begin(), v_.end());
    auto at = [&](double q) {
      return v_[std::min(v_.size() - 1, static_cast<size_t>(q * v_.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "n=%zu p50=%.1fms p99=%.1fms max=%.1fms", v_.size(), at(0.5),
                  at(0.99), v_.back());
    return text;
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

struct Shared {
  std::mutex mu;
  std::vector<std::string> card_ids;  // every acknowledged card
  std::vector<std::string> failures;
  std::map<int, int> edits;  // shared file -> completed lock-edit-release cycles
  int conflicts = 0;
  Latencies mcp_post, mcp_list, mcp_acquire, mcp_release, http_post, http_list, http_ping;

  void fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
  void card(std::string id) {
    std::lock_guard lock(mu);
    card_ids.push_back(std::move(id));
  }
};

std::string shared_file(const std::string& dir, int n) {
  return dir + "/shared" + std::to_string(n) + ".txt";
}

// The edit a lock holder makes: read the counter, pause, write it plus one.
// Two holders at once lose an update.
void edit_counter(const std::string& path) {
  int value = std::atoi(read_file(path).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::ofstream(path, std::ios::trunc) << value + 1;
}

void mcp_agent(int n, const std::string& files_dir, Clock::time_point until, Shared* shared) {
  McpServer server;
  std::string agent = "agent-" + std::to_string(n);
  std::mt19937 rng(static_cast<unsigned>(n));
  auto timeout = std::chrono::seconds(30);  // far beyond any fair share: a miss means stuck
  while (Clock::now() < until) {
    int pick = static_cast<int>(rng() % 3);
    auto start = Clock::now();
    if (pick == 0) {
      auto reply = server.call(
          "post_handoff", Json{{"title", "from " + agent}, {"summary", "s"}, {"from_agent", agent}},
          timeout);
      shared->mcp_post.add(ms_since(start));
      if (reply.result.value("ok", false) != true) return shared->fail(agent + ": post unanswered");
      shared->card(reply.result["handoff"]["id"].get<std::string>());
    } else if (pick == 1) {
      auto reply =
          server.call("list_handoffs", Json{{"limit", 20}, {"include_peer_mac", false}}, timeout);
      shared->mcp_list.add(ms_since(start));
      if (!reply.result.contains("handoffs")) return shared->fail(agent + ": list unanswered");
    } else {
      int f = static_cast<int>(rng() % kSharedFiles);
      std::string path = shared_file(files_dir, f);
      auto reply =
          server.call("acquire_file_lock",
                      Json{{"path", path}, {"agent", agent}, {"ttl_seconds", 60}}, timeout);
      shared->mcp_acquire.add(ms_since(start));
      if (!reply.result.is_object()) return shared->fail(agent + ": acquire unanswered");
      if (reply.result.value("ok", false) != true) {
        if (reply.result.value("conflict", false) != true)
          return shared->fail(agent + ": odd refusal");
        std::lock_guard lock(shared->mu);
        ++shared->conflicts;
        continue;
      }
      if (reply.result.contains("renewed"))
        return shared->fail(agent + ": renewed a lock it had released");
      edit_counter(path);
      start = Clock::now();
      reply = server.call("release_file_lock", Json{{"path", path}, {"agent", agent}}, timeout);
      shared->mcp_release.add(ms_since(start));
      if (reply.result.value("released", false) != true)
        return shared->fail(agent + ": release failed");
      std::lock_guard lock(shared->mu);
      ++shared->edits[f];
    }
  }
  if (server.finish() != 0) shared->fail(agent + ": did not exit cleanly");
}

void http_client(int n, const std::string& token, Clock::time_point until, Shared* shared) {
  std::mt19937 rng(static_cast<unsigned>(1000 + n));
  std::vector<std::string> auth = {"x-brindlemar-token: " + token};
  while (Clock::now() < until) {
    int pick = static_cast<int>(rng() % 3);
    auto start = Clock::now();
    Reply reply;
    try {
      if (pick == 0) {
        Json card{{"title", "http " + std::to_string(n)}, {"summary", "s"}, {"from_agent", "web"}};
        reply = http_support::round_trip(
            http_support::request_text("POST", "/api/handoffs", auth, card.dump()));
        shared->http_post.add(ms_since(start));
      } else if (pick == 1) {
        reply = http_support::round_trip(http_support::request_text("GET", "/api/handoffs", auth));
        shared->http_list.add(ms_since(start));
      } else {
        reply = http_support::round_trip(http_support::request_text("GET", "/api/ping", auth));
        shared->http_ping.add(ms_since(start));
      }
    } catch (const std::exception& e) {
      return shared->fail(std::string("http: ") + e.what());
    }
    if (reply.status != 200) {
      return shared->fail("http " + std::to_string(pick) + ": status " +
                          std::to_string(reply.status) + (reply.timed_out ? " (timed out)" : ""));
    }
    if (pick == 0) {
      std::optional<Json> body = bm_parse_json_container(reply.body);
      if (!body || !body->contains("handoff")) return shared->fail("http: post without card");
      shared->card((*body)["handoff"]["id"].get<std::string>());
    }
  }
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

TEST(Contention, McpServersAndHttpClientsAtOnce) {
  ScratchHome home;
  std::unique_ptr<HeadlessServer> server;
  try {
    server = std::make_unique<HeadlessServer>();
  } catch (const http_support::CannotIsolate& e) {
    GTEST_SKIP() << e.what();
  }
  HeadlessServer& http = *server;
  std::string token = http.token();
  ASSERT_FALSE(token.empty());
  testing_support::TempDir files;
  for (int f = 0; f < kSharedFiles; ++f)
    testing_support::write_file(shared_file(files.path(), f), "0");

  int seconds = env_int("BRINDLEMAR_CONTENTION_SECONDS", 8);
  Shared shared;
  Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int n = 0; n < kMcpAgents; ++n) {
    threads.emplace_back(mcp_agent, n, files.path(), until, &shared);
  }
  for (int n = 0; n < kHttpClients; ++n)
    threads.emplace_back(http_client, n, token, until, &shared);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(http.stop(), 0);

  for (const std::string& f : shared.failures) ADD_FAILURE() << f;

  // Card numbers: each handed out once, all of them accounted for by
  // nextSeq, and the 200 newest stored in order.
  std::set<std::string> unique(shared.card_ids.begin(), shared.card_ids.end());
  EXPECT_EQ(unique.size(), shared.card_ids.size()) << "a card id was handed out twice";
  Json config = bm_read_json_file("config.json", Json())->value;
  int64_t next_seq = config.value("nextSeq", int64_t{0});
  EXPECT_EQ(next_seq, 1001 + static_cast<int64_t>(shared.card_ids.size()));
  Json stored = bm_read_json_file("handoffs.json", Json())->value;
  ASSERT_TRUE(stored.is_array());
  size_t expect_stored = std::min<size_t>(200, shared.card_ids.size());
  ASSERT_EQ(stored.size(), expect_stored);
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i]["id"], "HO-" + std::to_string(next_seq - 1 - static_cast<int64_t>(i)));
    EXPECT_TRUE(unique.count(stored[i]["id"].get<std::string>()));
  }

  // Mutual exclusion: no edit made under a lock was lost.
  int total_edits = 0;
  for (int f = 0; f < kSharedFiles; ++f) {
    EXPECT_EQ(std::atoi(read_file(shared_file(files.path(), f)).c_str()), shared.edits[f])
        << "shared file " << f << " lost an update: two holders at once";
    total_edits += shared.edits[f];
  }
  EXPECT_GT(total_edits, 0);
  Json locks = bm_read_json_file("locks.json", Json::array())->value;
  EXPECT_EQ(locks.size(), 0u) << "every lock was released";

  std::printf("contention: %d s, %zu cards, %d lock-edit-release cycles, %d conflicts\n", seconds,
              shared.card_ids.size(), total_edits, shared.conflicts);
  std::printf("  mcp post_handoff      %s\n", shared.mcp_post.summary().c_str());
  std::printf("  mcp list_handoffs     %s\n", shared.mcp_list.summary().c_str());
  std::printf("  mcp acquire_file_lock %s\n", shared.mcp_acquire.summary().c_str());
  std::printf("  mcp release_file_lock %s\n", shared.mcp_release.summary().c_str());
  std::printf("  http POST /api/handoffs %s\n", shared.http_post.summary().c_str());
  std::printf("  http GET /api/handoffs  %s\n", shared.http_list.summary().c_str());
  std::printf("  http GET /api/ping      %s\n", shared.http_ping.summary().c_str());
}

}  // namespace
}  // namespace contention_test
