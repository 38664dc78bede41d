// Crash safety: real MCP server processes post cards and take and release
// locks on one data directory and are killed with SIGKILL at random
// moments, round after round. After every round the documents must still
// parse with their shapes, every acknowledged card must be stored, card
// ids must be unique, nextSeq must never go back, the Pairing Token must
// never change, and each server's locks must be in the state of some
// prefix of its requests that includes every acknowledged one.
//
// BRINDLEMAR_CRASH_ROUNDS sets the number of rounds (default 120, three
// kills each; 40 in a sanitizer build, whose processes start far slower)
// and BRINDLEMAR_CRASH_SEED the random seed, for a longer soak
// (tests/soak.sh) or to replay a failure.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"

namespace crash_safety_test {
namespace {

using testing_support::Child;
using testing_support::read_file;
using testing_support::ScratchHome;

namespace {

constexpr int kServers = 3;
constexpr int kRequestsEach = 40;
constexpr int kPathsEach = 4;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

enum class Op { kPost, kAcquire, kRelease };

struct Request {
  Op op;
  int path = 0;  // for locks: index into the server's own paths
};

std::string lock_path(int slot, int path) {
  return "/tmp/brindlemar-crash/slot" + std::to_string(slot) + "/file" + std::to_string(path);
}

std::string agent_of(int slot) {
  return "agent-" + std::to_string(slot);
}

std::string request_line(int id, int slot, const Request& r) {
  Json args;
  std::string tool;
  switch (r.op) {
    case Op::kPost:
      tool = "post_handoff";
      args = Json{{"title", "card from slot " + std::to_string(slot)},
                  {"summary", "request " + std::to_string(id)},
                  {"from_agent", agent_of(slot)},
                  {"content", std::string(200 + id * 7 % 500, 'x')}};
      break;
    case Op::kAcquire:
      tool = "acquire_file_lock";
      args =
          Json{{"path", lock_path(slot, r.path)}, {"agent", agent_of(slot)}, {"ttl_seconds", 3600}};
      break;
    case Op::kRelease:
      tool = "release_file_lock";
      args = Json{{"path", lock_path(slot, r.path)}, {"agent", agent_of(slot)}};
      break;
  }
  return testing_support::tool_call_line(id, tool, args);
}

// What one server of a round acknowledged, in reply order.
struct Acks {
  std::mutex mu;
  std::condition_variable changed;  // a reply came, or the output ended
  bool ended = false;
  std::vector<int> ids;               // request ids, in the order the replies came
  std::vector<std::string> card_ids;  // ids of acknowledged cards
  bool garbled = false;               // a complete reply line that was not a tool result
};

void read_replies(Child* child, Acks* acks) {
  for (;;) {
    std::optional<std::string> line = child->read_line(std::chrono::seconds(60));
    if (!line) {
      // Killed: the rest, and a partial line, were never acknowledged.
      std::lock_guard lock(acks->mu);
      acks->ended = true;
      acks->changed.notify_all();
      return;
    }
    std::optional<Json> reply = bm_parse_json_container(*line);
    std::lock_guard lock(acks->mu);
    const Json* id = reply ? bm_json_member(*reply, "id") : nullptr;
    const Json* result = reply ? bm_json_member(*reply, "result") : nullptr;
    if (id == nullptr || !id->is_number_integer() || result == nullptr) {
      acks->garbled = true;
      continue;
    }
    acks->ids.push_back(id->get<int>());
    acks->changed.notify_all();
    std::optional<Json> tool =
        bm_parse_json_container((*result)["content"][0]["text"].get<std::string>());
    if (tool && tool->contains("handoff")) {
      acks->card_ids.push_back((*tool)["handoff"]["id"].get<std::string>());
    }
  }
}

// The documents as they are on disk; failures are recorded, not thrown.
struct Documents {
  Json config, handoffs, locks;
};

Documents read_documents(const std::string& dir) {
  Documents d;
  auto read = [&](const char* name, Json fallback, bool must_exist) -> Json {
    std::string path = dir + "/" + name;
    if (!std::filesystem::exists(path)) {
      EXPECT_FALSE(must_exist) << name << " is missing";
      return fallback;
    }
    std::optional<Json> value = bm_parse_json_container(read_file(path));
    EXPECT_TRUE(value.has_value()) << name << " does not parse";
    return value.value_or(fallback);
  };
  d.config = read("config.json", Json::object(), true);
  d.handoffs = read("handoffs.json", Json::array(), false);
  d.locks = read("locks.json", Json::array(), false);
  EXPECT_TRUE(d.config.is_object());
  EXPECT_TRUE(d.handoffs.is_array());
  EXPECT_TRUE(d.locks.is_array());
  return d;
}

// Lock state of one slot's paths after the first n requests of its list,
// starting from `before`.
std::vector<bool> locks_after(std::vector<bool> before, const std::vector<Request>& requests,
                              size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (requests[i].op == Op::kAcquire) before[requests[i].path] = true;
    if (requests[i].op == Op::kRelease) before[requests[i].path] = false;
  }
  return before;
}

}  // namespace

#if BRINDLEMAR_SANITIZED
constexpr int kDefaultRounds = 40;
#else
constexpr int kDefaultRounds = 120;
#endif

TEST(CrashSafety, KilledServersLoseNothingAcknowledged) {
  ScratchHome home;
  const int rounds = env_int("BRINDLEMAR_CRASH_ROUNDS", kDefaultRounds);
  const unsigned seed = static_cast<unsigned>(
      env_int("BRINDLEMAR_CRASH_SEED", static_cast<int>(std::random_device{}())));
  std::printf("crash safety: %d rounds, seed %u\n", rounds, seed);
  std::mt19937 rng(seed);

  // A first server sets up the data directory and config.json, so that
  // every round starts from documents that exist.
  {
    testing_support::McpServer first;
    ASSERT_TRUE(first.next_output_answers_ping());
    ASSERT_EQ(first.finish(), 0);
  }
  std::string token;
  int64_t next_seq = 0;
  std::vector<std::string> stored_before;  // card ids on disk after the previous round
  std::vector<std::vector<bool>> held(kServers, std::vector<bool>(kPathsEach, false));
  int kills = 0, killed_busy = 0;
  size_t acknowledged_cards = 0;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::vector<std::vector<Request>> plans(kServers);
    std::vector<std::unique_ptr<Child>> servers;
    std::vector<std::unique_ptr<Acks>> acks;
    for (int s = 0; s < kServers; ++s) {
      std::string batch;
      for (int i = 0; i < kRequestsEach; ++i) {
        int pick = static_cast<int>(rng() % 10);
        Request r{pick < 6   ? Op::kPost
                  : pick < 8 ? Op::kAcquire
                             : Op::kRelease,
                  static_cast<int>(rng() % kPathsEach)};
        plans[s].push_back(r);
        batch += request_line(i, s, r);
      }
      servers.push_back(std::make_unique<Child>(
          std::vector<std::string>{testing_support::exe_path(), "--mcp-stdio"}));
      servers.back()->write(batch);
      acks.push_back(std::make_unique<Acks>());
    }
    std::vector<std::thread> readers;
    for (int s = 0; s < kServers; ++s)
      readers.emplace_back(read_replies, servers[s].get(), acks[s].get());

    // Each server dies at its own random point of its work, however fast
    // the machine: right after its k-th reply, while it carries out the
    // next request (writing a document, most likely), before its first
    // one (k = 0) or after it is done (k = all).
    std::vector<int> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), rng);
    for (int s : order) {
      size_t k = rng() % (kRequestsEach + 1);
      std::unique_lock lock(acks[s]->mu);
      acks[s]->changed.wait_for(lock, std::chrono::seconds(60),
                                [&] { return acks[s]->ids.size() >= k || acks[s]->ended; });
      if (acks[s]->ids.size() < kRequestsEach) ++killed_busy;
      kill(servers[s]->pid(), SIGKILL);
      ++kills;
    }
    for (std::thread& t : readers) t.join();
    servers.clear();  // reaps

    Documents docs = read_documents(home.data_dir());
    if (HasFailure()) break;

    // The Pairing Token never changes; nextSeq never goes back.
    std::string now_token = bm_json_string(docs.config, "pairingToken").value_or("");
    ASSERT_GE(now_token.size(), 16u);
    if (round == 0) token = now_token;
    EXPECT_EQ(now_token, token);
    const Json* seq = bm_json_member(docs.config, "nextSeq");
    ASSERT_TRUE(seq != nullptr && seq->is_number_integer());
    EXPECT_GE(seq->get<int64_t>(), next_seq);
    int64_t seq_before = next_seq;
    next_seq = seq->get<int64_t>();

    // Unique ids; the cards of earlier rounds keep their order behind the
    // new ones; every new card has a number handed out in this round.
    std::vector<std::string> stored;
    std::set<std::string> unique;
    for (const Json& card : docs.handoffs) {
      ASSERT_TRUE(card.is_object() && card.contains("id") && card["id"].is_string());
      stored.push_back(card["id"].get<std::string>());
      unique.insert(stored.back());
    }
    EXPECT_EQ(unique.size(), stored.size()) << "duplicate card id";
    EXPECT_LE(stored.size(), 200u);
    std::set<std::string> previous(stored_before.begin(), stored_before.end());
    size_t fresh = 0;
    while (fresh < stored.size() && !previous.count(stored[fresh])) {
      int64_t n = std::atoll(stored[fresh].c_str() + 3);
      EXPECT_TRUE(n >= std::max<int64_t>(seq_before, 1001) && n < next_seq) << stored[fresh];
      ++fresh;
    }
    for (size_t i = fresh; i < stored.size(); ++i) {
      ASSERT_LT(i - fresh, stored_before.size());
      EXPECT_EQ(stored[i], stored_before[i - fresh]) << "an earlier card moved or vanished";
    }

    for (int s = 0; s < kServers; ++s) {
      SCOPED_TRACE("server " + std::to_string(s));
      Acks& a = *acks[s];
      EXPECT_FALSE(a.garbled);
      // Replies come in request order, so the acknowledged requests are a prefix.
      for (size_t i = 0; i < a.ids.size(); ++i) EXPECT_EQ(a.ids[i], static_cast<int>(i));
      for (const std::string& id : a.card_ids) {
        EXPECT_TRUE(unique.count(id)) << "acknowledged card " << id << " is missing";
        EXPECT_LT(std::atoll(id.c_str() + 3), next_seq);
      }
      acknowledged_cards += a.card_ids.size();

      // The server's locks match some prefix of its requests that holds
      // every acknowledged one (requests are carried out in order).
      std::vector<bool> on_disk(kPathsEach, false);
      for (const Json& record : docs.locks) {
        for (int p = 0; p < kPathsEach; ++p) {
          if (record.value("path", std::string()) == lock_path(s, p)) {
            EXPECT_FALSE(on_disk[p]) << "two records for " << lock_path(s, p);
            EXPECT_EQ(record.value("agent", std::string()), agent_of(s));
            on_disk[p] = true;
          }
        }
      }
      bool explained = false;
      for (size_t n = a.ids.size(); n <= plans[s].size() && !explained; ++n) {
        explained = locks_after(held[s], plans[s], n) == on_disk;
      }
      EXPECT_TRUE(explained) << "locks on disk match no prefix of the requests";
      held[s] = on_disk;
    }
    stored_before = stored;
    if (HasFailure()) break;
  }

  // A write cut short by a kill leaves its temporary file; the next write
  // of that document removes it, so at most one per document remains.
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    if (entry.path().filename().string().rfind(".", 0) == 0) ++leftovers;
  }
  std::printf(
      "crash safety: %d kills (%d before the server finished its requests), %zu acknowledged "
      "cards, nextSeq %lld, %d temporary files left by interrupted writes\n",
      kills, killed_busy, acknowledged_cards, static_cast<long long>(next_seq), leftovers);
  EXPECT_LE(leftovers, 3);
  EXPECT_GT(killed_busy, kills / 2) << "the kills mostly missed busy servers";
}

}  // namespace
}  // namespace crash_safety_test
