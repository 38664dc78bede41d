// The paired link's cost, over MCP as an agent host drives it: a mirrored
// post_handoff and a merged list_handoffs (30 of 200 cards on each side)
// with the peer pinned, so every peer request goes over TLS, beside the
// same with the peer unpinned, over plain HTTP. The peer is a real headless
// server on loopback with a data directory of its own; the two MCP servers
// (one per variant, each with its own data directory) are measured in
// alternating rounds of the same run.
// Prints table rows (bench/bench_table.h).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "headless_server.h"
#include "mcp_client.h"
#include "store/json.h"
#include "test_support.h"

using namespace bench_mcp;
using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::ChildOptions;
using testing_support::TempDir;

namespace {

constexpr int kStoredCards = 200;
constexpr int kRounds = 6;
constexpr int kRunsPerRound = 15;

std::string posting(int seed, bool mirror) {
  return R"({"title":"Review )" + std::to_string(seed) +
         R"(","summary":"A review of the change.","from_agent":"bench","to_agent":"all",)"
         R"("files":["src/store/documents.cc"],"sync_to_peer_mac":)" +
         (mirror ? "true" : "false") +
         R"(,"content":"Move the reader into its own unit, keep the format, check the tests."})";
}

// Sets the environment a child started now inherits (Proc uses environ).
void use_env(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

using bench_server::env_for;
using Peer = bench_server::HeadlessServer;

bool pair_client(const TempDir& home, const Peer& peer, bool pinned) {
  int status = -1;
  testing_support::capture(
      {testing_support::exe_path(), "pair", "127.0.0.1:" + std::to_string(peer.port), peer.token},
      env_for(home.path()), &status);
  if (status != 0) return false;
  std::string path = home.path() + "/data/config.json";
  std::optional<Json> config = bm_parse_json_container(testing_support::read_file(path));
  if (!config || !bm_json_string(*config, "peerKeySha256")) return false;
  if (!pinned) {
    config->erase("peerKeySha256");
    testing_support::write_file(path, bm_json_pretty(*config), 0600);
  }
  return true;
}

struct Client {
  std::unique_ptr<Server> server;
  int seed = 0;
  std::vector<double> post, list;
};

void fill(Client& client) {
  Proc& proc = *client.server->child;
  for (; client.seed < kStoredCards; ++client.seed) {
    proc.write(call(client.server->id++, "post_handoff", posting(client.seed, false)));
    proc.read_line();
  }
}

bool measure_round(Client& client) {
  Proc& proc = *client.server->child;
  double post = median_round_trip(proc, kRunsPerRound, client.server->id, [&](int id) {
    return call(id, "post_handoff", posting(client.seed++, true));
  });
  double list = median_round_trip(proc, kRunsPerRound, client.server->id, [](int id) {
    return call(id, "list_handoffs", R"({"include_peer_mac":true,"limit":30})");
  });
  if (post < 0 || list < 0) return false;
  client.post.push_back(post);
  client.list.push_back(list);
  return true;
}

// Whether the last answer of a mirrored post says the card reached the peer.
bool mirrors(Client& client) {
  Proc& proc = *client.server->child;
  proc.write(call(client.server->id++, "post_handoff", posting(client.seed++, true)));
  std::optional<std::string> answer = proc.read_line();
  if (answer && answer->find(R"(\"mirrored_to_peer_mac\": true)") != std::string::npos) return true;
  std::fprintf(stderr, "peer_tls_bench: not mirrored: %s\n",
               answer.value_or("(no answer)").c_str());
  return false;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  Peer peer;
  if (!bench_server::start(peer)) {
    std::fputs("peer_tls_bench: the peer server did not start\n", stderr);
    return 1;
  }
  TempDir tls_home, plain_home;
  if (!pair_client(tls_home, peer, true) || !pair_client(plain_home, peer, false)) {
    std::fputs("peer_tls_bench: pairing with the peer failed\n", stderr);
    return 1;
  }
  const std::vector<std::string> argv = {testing_support::exe_path(), "--mcp-stdio"};
  Client tls, plain;
  use_env(env_for(tls_home.path()));
  tls.server = std::make_unique<Server>(argv);
  use_env(env_for(plain_home.path()));
  plain.server = std::make_unique<Server>(argv);
  fill(tls);
  fill(plain);
  if (!mirrors(tls) || !mirrors(plain)) {
    std::fputs("peer_tls_bench: a post was not mirrored to the peer\n", stderr);
    return 1;
  }
  for (int round = 0; round < kRounds; ++round) {
    Client& first = round % 2 == 0 ? tls : plain;
    Client& second = round % 2 == 0 ? plain : tls;
    if (!measure_round(first) || !measure_round(second)) {
      std::fputs("peer_tls_bench: the MCP server stopped answering\n", stderr);
      return 1;
    }
  }
  double post_tls = bench_median(tls.post), post_plain = bench_median(plain.post);
  double list_tls = bench_median(tls.list), list_plain = bench_median(plain.list);
  bench_row("Paired link: mirrored post_handoff, TLS pinned (vs plain HTTP)", post_tls, "ms",
            post_plain, "<= 1.5x", bench_met(post_tls <= 1.5 * post_plain));
  bench_row("Paired link: merged list_handoffs 30, TLS pinned (vs plain HTTP)", list_tls, "ms",
            list_plain, "<= 1.5x", bench_met(list_tls <= 1.5 * list_plain));
  return 0;
}
