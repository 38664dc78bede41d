// The team hub on a three-server JetStream cluster on loopback: N machines
// (default 50), each its own data directory and host name with its own
// `hub link`, and 200 cards posted from them at random. How soon a card is
// in every other machine's card list (each list polled every 2 ms), each
// link's resident memory and threads, and a post on a joined machine
// beside the same post on a machine that joined nothing.
// Usage: team_bench [machines]
// Prints table rows (bench_table.h).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "team_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using team_support::ClusterHub;
using team_support::TeamMachine;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Milliseconds of one post from the command line, whole process.
double timed_post(const TeamMachine& m, const std::string& title) {
  auto start = Clock::now();
  m.run({"post", title});
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  size_t machines = argc > 1 ? std::stoul(argv[1]) : 50;
  const int kCards = 200;
  testing_support::enter_private_network();
  ClusterHub cluster;
  if (!cluster.ready()) {
    std::fprintf(stderr, "team_bench: the cluster could not be started\n");
    return 1;
  }
  std::vector<std::unique_ptr<TeamMachine>> team;
  for (size_t i = 0; i < machines; ++i) {
    team.push_back(std::make_unique<TeamMachine>("m" + std::to_string(i)));
    testing_support::CliRun joined =
        team.back()->run({"hub", "join", cluster.urls(), "--team", "bench"});
    if (joined.status != 0) {
      std::fprintf(stderr, "team_bench: join failed: %s", joined.err.c_str());
      return 1;
    }
    team.back()->start_link();
  }
  for (auto& m : team) {
    if (!testing_support::eventually([&] { return m->hub_status().value("connected", false); },
                                     60s)) {
      std::fprintf(stderr, "team_bench: a link did not connect\n");
      return 1;
    }
  }

  std::mt19937 random(12345);
  std::vector<double> latency;  // per card and receiving machine
  for (int c = 0; c < kCards; ++c) {
    size_t from = random() % machines;
    std::string title = "bench card " + std::to_string(c) + " from " + std::to_string(from);
    team[from]->run({"post", title});
    auto posted = Clock::now();
    std::vector<bool> seen(machines, false);
    seen[from] = true;
    size_t left = machines - 1;
    while (left > 0 && ms_since(posted) < 30000) {
      for (size_t i = 0; i < machines; ++i) {
        if (seen[i]) continue;
        std::string text = testing_support::read_file(team[i]->data_dir() + "/handoffs.json");
        if (text.find("\"" + title + "\"") != std::string::npos) {
          seen[i] = true;
          --left;
          latency.push_back(ms_since(posted));
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    if (left > 0) std::fprintf(stderr, "team_bench: card %d missed %zu machines\n", c, left);
  }
  double median = percentile(latency, 0.5), p99 = percentile(latency, 0.99);
  bench_row("team card in every other list, median (" + std::to_string(machines) + " links)",
            median, "ms", -1, "<= 50", bench_met(median <= 50));
  bench_row("team card in every other list, 99th percentile", p99, "ms", -1, "<= 250",
            bench_met(p99 <= 250));

  // Each link's process, as its machine's status names it.
  long rss = 0, threads = 0;
  for (const std::string& line : {std::string("VmRSS:"), std::string("Threads:")}) {
    long most = 0;
    for (auto& m : team) {
      Json status = m->hub_status();
      std::string process = status.value("link_process", "");
      long pid = process.rfind("process ", 0) == 0 ? std::stol(process.substr(8)) : 0;
      if (pid > 0) most = std::max(most, testing_support::process_status_field(pid, line));
    }
    (line == "VmRSS:" ? rss : threads) = most;
  }
  bench_row("team link resident memory, largest", static_cast<double>(rss) / 1024.0, "MiB", -1,
            "<= 16", bench_met(rss <= 16 * 1024));
  bench_row("team link threads, most", static_cast<double>(threads), "threads", -1,
            "none per machine or card", bench_met(threads < static_cast<long>(machines)));

  TeamMachine alone("alone");
  std::vector<double> joined_ms, alone_ms;
  for (int i = 0; i < 40; ++i) {
    joined_ms.push_back(timed_post(*team[0], "timed " + std::to_string(i)));
    alone_ms.push_back(timed_post(alone, "timed " + std::to_string(i)));
  }
  double joined = bench_median(joined_ms), unjoined = bench_median(alone_ms);
  bench_row("post from the command line, joined (beside unjoined)", joined, "ms", unjoined,
            "<= 1.5x", bench_met(joined <= 1.5 * unjoined));
  for (auto& m : team) m->stop_link();
  return 0;
}
