// The team hub at the size of a team, on loopback: a cluster of three
// nats-server processes with JetStream in a scratch folder, and machines
// made of their own data directory, home and host name, each running
// `brindlemar hub link` as a process of its own.
//   - fan-out: cards posted from machines picked at random, one at a time
//     at a steady pace; for each, when it entered the poster's card list
//     and when every other machine's list. The lists are watched with
//     inotify (each document is replaced by a rename) and read only when
//     one was replaced, so the links are not slowed by the watching;
//   - a post over MCP (a real stdio client, 200 cards stored) on a joined
//     machine whose link runs, against the same post on a machine that is
//     not joined, in turn;
//   - each link's resident memory and threads (/proc), and its processor
//     time and document writes while the team is idle;
//   - the hooks (inbox, guard) on the joined machine against the machine
//     that is not joined, in turn, a whole process each;
//   - faults, counted: the whole cluster stopped for a while (three
//     machines post meanwhile), then started; one server of three killed
//     while cards are posted. Every card must reach every other machine,
//     none stored twice.
// Exits 1 when a card is lost or stored twice (or the run could not be
// set up), never for a timing goal.
//
// Usage: team_bench [--machines N] [--cards N] [--pace-ms MS]
//                   [--outage-seconds S] [--fault-cards N]
//                   [--idle-durables N] [--no-faults] [--fan-out-only]
// Prints table rows (bench_table.h) on standard output and what it does on
// standard error.

#include <nats/nats.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "mcp_client.h"
#include "spawn_timing.h"
#include "team/hub_client.h"
#include "team/hub_settings.h"
#include "team_support.h"
#include "test_support.h"

using namespace std::chrono_literals;
using team_support::ClusterHub;
using team_support::TeamMachine;
using testing_support::eventually;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int machines = 50;
  int cards = 200;
  int pace_ms = 100;
  int outage_seconds = 60;
  int fault_cards = 300;
  int idle_durables = 0;
  bool faults = true;
  bool post_and_hooks = true;
};

void say(const std::string& text) {
  std::fprintf(stderr, "team_bench: %s\n", text.c_str());
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Cards are told apart by a mark in their titles: "tbm-<phase>-<n>;".
std::string mark(int phase, int n) {
  return "tbm-" + std::to_string(phase) + "-" + std::to_string(n) + ";";
}
uint64_t mark_key(int phase, int n) {
  return (static_cast<uint64_t>(phase) << 32) | static_cast<uint32_t>(n);
}

// Every machine's card list as the links store it, watched from a thread
// of its own. For each machine and card: when it was first seen in the
// list; a card seen twice in one list, or seen again after it had left the
// list (pushed out by newer cards), counts as stored twice. Also counts
// every document replaced in each data directory.
class ListWatch {
 public:
  explicit ListWatch(const std::vector<std::string>& dirs) : dirs_(dirs), seen_(dirs.size()) {
    writes_.assign(dirs.size(), 0);
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) return;
    for (size_t i = 0; i < dirs.size(); ++i) {
      int wd = inotify_add_watch(fd_, dirs[i].c_str(), IN_MOVED_TO);
      if (wd < 0) {
        say("cannot watch " + dirs[i] + ": " + std::strerror(errno));
        close(fd_);
        fd_ = -1;
        return;
      }
      machine_of_[wd] = i;
    }
    for (size_t i = 0; i < dirs.size(); ++i) scan(i, Clock::now());
    thread_ = std::thread([this] { loop(); });
  }
  ~ListWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  ListWatch(const ListWatch&) = delete;
  ListWatch& operator=(const ListWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  std::optional<Clock::time_point> first_seen(size_t machine, int phase, int n) {
    std::lock_guard lock(mu_);
    auto it = seen_[machine].find(mark_key(phase, n));
    if (it == seen_[machine].end()) return std::nullopt;
    return it->second.first;
  }
  // How many cards of the phase numbered below `limit` the machine has
  // held, excluding those numbered in `except`.
  int count(size_t machine, int phase, const std::set<int>& except = {}) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, s] : seen_[machine]) {
      if (static_cast<int>(key >> 32) != phase) continue;
      if (!except.count(static_cast<int>(key & 0xffffffffu))) ++n;
    }
    return n;
  }
  long doubled() {
    std::lock_guard lock(mu_);
    return doubled_;
  }
  std::vector<long> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  struct Seen {
    Clock::time_point first;
    bool gone = false;
  };

  void loop() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      std::set<size_t> changed;
      for (;;) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          auto* e = reinterpret_cast<inotify_event*>(buf.data() + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          auto m = machine_of_.find(e->wd);
          if (m == machine_of_.end() || e->len == 0) continue;
          std::lock_guard lock(mu_);
          ++writes_[m->second];
          if (std::strcmp(e->name, "handoffs.json") == 0) changed.insert(m->second);
        }
      }
      Clock::time_point now = Clock::now();
      for (size_t machine : changed) scan(machine, now);
    }
  }

  // Reads one card list and notes the marks in it.
  void scan(size_t machine, Clock::time_point when) {
    const std::string text = testing_support::read_file(dirs_[machine] + "/handoffs.json");
    std::map<uint64_t, int> here;
    for (size_t at = text.find("tbm-"); at != std::string::npos; at = text.find("tbm-", at + 4)) {
      int phase = 0, n = 0;
      if (std::sscanf(text.c_str() + at, "tbm-%d-%d;", &phase, &n) == 2) {
        ++here[mark_key(phase, n)];
      }
    }
    std::lock_guard lock(mu_);
    auto& seen = seen_[machine];
    for (const auto& [key, times] : here) {
      auto [it, fresh] = seen.try_emplace(key, Seen{when, false});
      if (times > 1) doubled_ += times - 1;
      if (!fresh && it->second.gone) ++doubled_;  // back after it had left
      it->second.gone = false;
    }
    for (auto& [key, s] : seen) {
      if (!here.count(key)) s.gone = true;
    }
  }

  std::vector<std::string> dirs_;
  std::vector<std::map<uint64_t, Seen>> seen_;
  std::vector<long> writes_;
  long doubled_ = 0;
  std::map<int, size_t> machine_of_;
  int fd_ = -1;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plain subscription to the team's card subjects, beside the links:
// when each card passed through the hub, on the same clock as the lists,
// so the way from a poster's list to another's splits into the poster's
// send and the other's fetch and store.
class HubTap {
 public:
  HubTap(const std::string& urls, const std::string& subjects) {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return;
    std::vector<std::string> list;
    for (size_t at = 0; at <= urls.size();) {
      size_t comma = urls.find(',', at);
      list.push_back(urls.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::vector<const char*> servers;
    for (const std::string& u : list) servers.push_back(u.c_str());
    natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    natsOptions_SetMaxReconnect(opts, -1);
    bool ok = natsConnection_Connect(&nc_, opts) == NATS_OK &&
              natsConnection_SubscribeSync(&sub_, nc_, subjects.c_str()) == NATS_OK &&
              natsConnection_Flush(nc_) == NATS_OK;
    natsOptions_Destroy(opts);
    if (ok) thread_ = std::thread([this] { loop(); });
  }
  ~HubTap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sub_ != nullptr) natsSubscription_Destroy(sub_);
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
  }
  HubTap(const HubTap&) = delete;
  HubTap& operator=(const HubTap&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::optional<Clock::time_point> seen(int phase, int n) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(mark_key(phase, n));
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void loop() {
    while (!stop_) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub_, 100) != NATS_OK) continue;
      Clock::time_point now = Clock::now();
      std::string data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      natsMsg_Destroy(msg);
      size_t at = data.find("tbm-");
      int phase = 0, n = 0;
      if (at == std::string::npos ||
          std::sscanf(data.c_str() + at, "tbm-%d-%d;", &phase, &n) != 2) {
        continue;
      }
      std::lock_guard lock(mu_);
      seen_.try_emplace(mark_key(phase, n), now);
    }
  }

  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::map<uint64_t, Clock::time_point> seen_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process a machine's link runs as, from the lock it holds ("process
// N"); -1 when none runs.
pid_t link_pid(const TeamMachine& m) {
  std::string text = testing_support::read_file(m.data_dir() + "/hub-link.lock");
  int pid = -1;
  if (std::sscanf(text.c_str(), "process %d", &pid) != 1) return -1;
  return pid;
}

// The nats-server processes this benchmark started (its children).
std::vector<pid_t> server_pids() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing_support::read_file(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(nats-server)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

double servers_rss_mib() {
  double total = 0;
  for (pid_t pid : server_pids()) total += testing_support::process_status_field(pid, "VmRSS:");
  return total / 1024.0;
}

// What a machine's link last wrote: connected, and how many machines of
// the team it has seen.
std::pair<bool, size_t> link_state(const TeamMachine& m) {
  Json state =
      Json::parse(testing_support::read_file(m.data_dir() + "/hub-state.json"), nullptr, false);
  if (!state.is_object()) return {false, 0};
  size_t machines = state.contains("machines") ? state["machines"].size() : 0;
  return {state.value("connected", false), machines};
}

// Runs f(i) for i in [0, n) on a few threads.
template <typename F>
void in_parallel(size_t n, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) f(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// The stored cards of a machine: whether any (id, machine) is held twice.
long doubled_in_file(const TeamMachine& m) {
  std::map<std::string, int> keys;
  long doubled = 0;
  for (const Json& card : m.cards()) {
    std::string key = card.value("id", "") + "|" + card.value("team_machine", "");
    if (++keys[key] > 1) ++doubled;
  }
  return doubled;
}

// Waits until every machine holds every card of the phase that it did not
// post itself (posters[n] posted card n); the machines short of that.
int wait_for_phase(ListWatch& watch, const std::vector<std::unique_ptr<TeamMachine>>& machines,
                   int phase, const std::vector<size_t>& posters, std::chrono::seconds limit) {
  std::vector<int> expected(machines.size(), static_cast<int>(posters.size()));
  std::vector<std::set<int>> own(machines.size());
  for (size_t n = 0; n < posters.size(); ++n) {
    --expected[posters[n]];
    own[posters[n]].insert(static_cast<int>(n));
  }
  auto short_of = [&] {
    int missing = 0;
    for (size_t i = 0; i < machines.size(); ++i) {
      if (watch.count(i, phase, own[i]) < expected[i]) ++missing;
    }
    return missing;
  };
  eventually([&] { return short_of() == 0; }, limit);
  return short_of();
}

bool parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](int* out) {
      if (i + 1 >= argc) return false;
      *out = std::atoi(argv[++i]);
      return *out >= 0;
    };
    bool ok = true;
    if (a == "--machines") {
      ok = number(&o->machines) && o->machines >= 2;
    } else if (a == "--cards") {
      ok = number(&o->cards);
    } else if (a == "--pace-ms") {
      ok = number(&o->pace_ms);
    } else if (a == "--outage-seconds") {
      ok = number(&o->outage_seconds);
    } else if (a == "--fault-cards") {
      ok = number(&o->fault_cards) && o->fault_cards >= 3;
    } else if (a == "--idle-durables") {
      ok = number(&o->idle_durables);
    } else if (a == "--no-faults") {
      o->faults = false;
    } else if (a == "--fan-out-only") {
      o->faults = o->post_and_hooks = false;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: team_bench [--machines N] [--cards N] [--pace-ms MS] "
                   "[--outage-seconds S] [--fault-cards N] [--idle-durables N] [--no-faults] "
                   "[--fan-out-only]\n");
      return false;
    }
  }
  return true;
}

const char* kTeam = "Bench Team";

std::string hook_input(const std::string& dir, const std::string& name, const std::string& cwd,
                       const std::string& event, const std::string& tool_part) {
  std::string file = dir + "/" + name;
  testing_support::write_file(
      file, R"({"session_id":"5e551011-bbbb","transcript_path":"/tmp/t.jsonl","cwd":")" + cwd +
                R"(","permission_mode":"default","hook_event_name":")" + event + R"(",)" +
                tool_part + R"(,"tool_use_id":"t1"})");
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o;
  if (!parse_options(argc, argv, &o)) return 2;
  // As root, a network namespace of its own (before any thread starts).
  if (geteuid() == 0 && !testing_support::enter_private_network()) {
    say("no private network (" + testing_support::private_network_failure() +
        "); using free loopback ports");
  }
  const std::string n_text = std::to_string(o.machines);
  bool counts_right = true;

  say("starting a cluster of three servers");
  ClusterHub cluster;
  if (!cluster.ready()) {
    say("the cluster of three nats-server processes did not start");
    return 1;
  }
  std::vector<std::unique_ptr<TeamMachine>> machines;
  for (int i = 0; i < o.machines; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "box-%03d", i);
    machines.push_back(std::make_unique<TeamMachine>(name));
  }
  say("joining " + n_text + " machines");
  // The first makes the team's stream; the others join it a few at once.
  // (Several joins at once on a team whose stream is still being made can
  // time out asking for it.)
  std::atomic<int> failed_joins{0};
  auto join = [&](size_t i) {
    testing_support::CliRun r = machines[i]->run({"hub", "join", cluster.urls(), "--team", kTeam});
    if (r.status != 0) {
      say(machines[i]->name() + ": hub join failed: " + r.err);
      ++failed_joins;
    }
  };
  join(0);
  in_parallel(machines.size() - 1, [&](size_t i) { join(i + 1); });
  if (failed_joins > 0) return 1;

  double servers_before_durables = servers_rss_mib();
  double durable_ms = -1;
  if (o.idle_durables > 0) {
    // Positions of machines that never fetch, beside the links' own: what
    // the servers carry for a team of that many machines.
    HubSettings settings;
    settings.urls = *bm_hub_parse_urls(cluster.urls());
    Result<std::unique_ptr<HubConnection>> hub = HubConnection::connect(settings, "bench", false);
    if (!hub) {
      say("cannot connect: " + hub.message());
      return 1;
    }
    auto begin = Clock::now();
    for (int i = 0; i < o.idle_durables; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "idle%012d", i);
      if (Status made = (*hub)->ensure_consumer(kTeam, id); !made) {
        say("durable " + std::to_string(i) + ": " + made.message());
        return 1;
      }
    }
    durable_ms = ms_between(begin, Clock::now()) / o.idle_durables;
  }

  // The first link alone in its team, for the threads a link needs
  // whatever the team's size; then the others.
  say("starting " + n_text + " links");
  machines[0]->start_link();
  eventually([&] { return link_state(*machines[0]).first; }, 60s);
  std::this_thread::sleep_for(2s);
  const double alone_threads = static_cast<double>(
      testing_support::process_status_field(link_pid(*machines[0]), "Threads:"));
  for (size_t i = 1; i < machines.size(); ++i) machines[i]->start_link();
  // Each link announces itself once its durable position is made: when
  // every link has seen every machine, a card posted now reaches all.
  bool all_bound = eventually(
      [&] {
        for (auto& m : machines) {
          auto [up, seen] = link_state(*m);
          if (!up || seen < machines.size()) return false;
        }
        return true;
      },
      180s);
  if (!all_bound) {
    say("not every link connected and saw the whole team within three minutes");
    say(machines[0]->link_log());
    return 1;
  }
  std::vector<std::string> dirs;
  for (auto& m : machines) dirs.push_back(m->data_dir());
  ListWatch watch(dirs);
  if (!watch.ok()) return 1;
  auto tap = std::make_unique<HubTap>(cluster.urls(), bm_team_subjects(kTeam));
  if (!tap->ok()) say("the hub's cards cannot be watched; no split of the fan-out");

  // Fan-out: cards posted one at a time from machines picked at random.
  say("posting " + std::to_string(o.cards) + " cards, one every " + std::to_string(o.pace_ms) +
      " ms on average");
  std::mt19937 random(20261219);
  std::vector<size_t> posters;
  std::vector<double> post_ms;
  for (int n = 0; n < o.cards; ++n) {
    size_t p = random() % machines.size();
    posters.push_back(p);
    auto begin = Clock::now();
    if (machines[p]->post("card " + mark(1, n) + " from " + machines[p]->name()).empty()) {
      say("a post on " + machines[p]->name() + " failed");
      return 1;
    }
    post_ms.push_back(ms_between(begin, Clock::now()));
    int gap = o.pace_ms == 0 ? 0 : static_cast<int>(random() % (2 * o.pace_ms + 1));
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(gap));
  }
  int short_machines = wait_for_phase(watch, machines, 1, posters, 120s);
  std::vector<double> each_ms, all_ms, to_hub_ms, from_hub_ms;
  std::vector<std::pair<double, int>> slow_sends;  // (ms, card) to the hub
  int lost = 0;
  for (int n = 0; n < o.cards; ++n) {
    std::optional<Clock::time_point> t0 = watch.first_seen(posters[n], 1, n);
    if (!t0) {
      ++lost;
      continue;
    }
    std::optional<Clock::time_point> at_hub = tap->seen(1, n);
    if (at_hub) {
      to_hub_ms.push_back(std::max(0.0, ms_between(*t0, *at_hub)));
      slow_sends.emplace_back(to_hub_ms.back(), n);
    }
    double slowest = 0;
    bool everywhere = true;
    for (size_t i = 0; i < machines.size(); ++i) {
      if (i == posters[n]) continue;
      std::optional<Clock::time_point> t = watch.first_seen(i, 1, n);
      if (!t) {
        everywhere = false;
        continue;
      }
      double ms = std::max(0.0, ms_between(*t0, *t));
      each_ms.push_back(ms);
      if (at_hub) from_hub_ms.push_back(std::max(0.0, ms_between(*at_hub, *t)));
      slowest = std::max(slowest, ms);
    }
    if (everywhere) {
      all_ms.push_back(slowest);
    } else {
      ++lost;
    }
  }
  if (lost > 0 || short_machines > 0) counts_right = false;
  const std::string fan = "Team hub, " + n_text + " machines: ";
  double all_median = percentile(all_ms, 0.5), all_p99 = percentile(all_ms, 0.99);
  bench_row(fan + "a card in every other machine's list, median", all_median, "ms", -1, "<= 50 ms",
            bench_met(all_median >= 0 && all_median <= 50));
  bench_row(fan + "a card in every other machine's list, p99", all_p99, "ms", -1, "<= 250 ms",
            bench_met(all_p99 >= 0 && all_p99 <= 250));
  bench_row(fan + "a card in one other machine's list, median", percentile(each_ms, 0.5), "ms");
  bench_row(fan + "a card in one other machine's list, p99", percentile(each_ms, 0.99), "ms");
  if (!to_hub_ms.empty()) {
    bench_row(fan + "from the poster's list to the hub, median", percentile(to_hub_ms, 0.5), "ms");
    bench_row(fan + "from the poster's list to the hub, p99", percentile(to_hub_ms, 0.99), "ms");
    bench_row(fan + "from the hub to one other machine's list, median",
              percentile(from_hub_ms, 0.5), "ms");
    bench_row(fan + "from the hub to one other machine's list, p99", percentile(from_hub_ms, 0.99),
              "ms");
  }
  tap.reset();
  std::sort(slow_sends.rbegin(), slow_sends.rend());
  std::string slowest;
  for (size_t i = 0; i < slow_sends.size() && i < 5; ++i) {
    char item[64];
    std::snprintf(item, sizeof item, " card %d (%s) %.0f ms;", slow_sends[i].second,
                  machines[posters[static_cast<size_t>(slow_sends[i].second)]]->name().c_str(),
                  slow_sends[i].first);
    slowest += item;
  }
  if (!slowest.empty()) say("slowest to reach the hub:" + slowest);
  bench_row(fan + "brindlemar post (the poster's own command), median", bench_median(post_ms),
            "ms");
  bench_row(fan + "cards not in every other machine's list", lost, "cards", -1, "0",
            bench_met(lost == 0));

  // Memory and threads of every link, after the fan-out.
  auto link_figures = [&](const std::string& when) {
    std::vector<double> rss, hwm, threads;
    for (auto& m : machines) {
      pid_t pid = link_pid(*m);
      if (pid <= 0) continue;
      rss.push_back(testing_support::process_status_field(pid, "VmRSS:") / 1024.0);
      hwm.push_back(testing_support::process_status_field(pid, "VmHWM:") / 1024.0);
      threads.push_back(
          static_cast<double>(testing_support::process_status_field(pid, "Threads:")));
    }
    double most_hwm = rss.empty() ? -1 : *std::max_element(hwm.begin(), hwm.end());
    bench_row(fan + "link resident memory " + when + ", median", bench_median(rss), "MiB");
    bench_row(fan + "link peak resident memory " + when + ", most of any link", most_hwm, "MiB", -1,
              "<= 16 MiB", bench_met(most_hwm > 0 && most_hwm <= 16));
    double most_threads = threads.empty() ? -1 : *std::max_element(threads.begin(), threads.end());
    // A thread per machine or card would show as more threads than the
    // first link had alone in its team. (After the faults the client
    // library may keep one more, for its reports of a lost connection.)
    bool judged = when == "after the fan-out";
    bench_row(fan + "link threads " + when + ", most of any link (vs the first link alone)",
              most_threads, "threads", alone_threads, judged ? "none per machine or card" : "-",
              judged ? bench_met(most_threads > 0 && most_threads <= alone_threads) : "-");
  };
  link_figures("after the fan-out");
  bench_row(fan + "the three servers' resident memory, together", servers_rss_mib(), "MiB");
  if (o.idle_durables > 0) {
    bench_row(fan + std::to_string(o.idle_durables) +
                  " idle durable positions: servers' memory before them",
              servers_before_durables, "MiB");
    bench_row(fan + "one durable position made (R3), mean", durable_ms, "ms");
  }

  // The team idle: processor time and document writes of each link.
  {
    say("the team idle for 20 s");
    std::this_thread::sleep_for(3s);
    std::vector<long> ticks_before, writes_before = watch.writes();
    for (auto& m : machines)
      ticks_before.push_back(testing_support::process_cpu_ticks(link_pid(*m)));
    const double seconds = 20;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<long> writes_after = watch.writes();
    std::vector<double> cpu, writes;
    for (size_t i = 0; i < machines.size(); ++i) {
      long after = testing_support::process_cpu_ticks(link_pid(*machines[i]));
      if (after >= 0 && ticks_before[i] >= 0) {
        cpu.push_back(100.0 * static_cast<double>(after - ticks_before[i]) /
                      static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds);
      }
      writes.push_back(static_cast<double>(writes_after[i] - writes_before[i]) / seconds);
    }
    bench_row(fan + "link processor time, team idle, median", bench_median(cpu), "% of a core");
    bench_row(fan + "documents written by a link, team idle, median", bench_median(writes),
              "per second");
  }

  // A post over MCP on a joined machine (its link running) against the
  // same post on a machine that is not joined, in turn.
  if (o.post_and_hooks) {
    say("MCP post_handoff, joined and not");
    TeamMachine& joined = *machines[0];
    testing_support::TempDir alone_home;
    std::filesystem::create_directories(alone_home.path() + "/data");
    auto server_argv = [](const std::string& home, const std::string& data) {
      return std::vector<std::string>{"/usr/bin/env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "WAYLAND_DISPLAY",
                                      "HOME=" + home,
                                      "BRINDLEMAR_DATA_DIR=" + data,
                                      "XDG_CONFIG_HOME=" + home + "/.config",
                                      "XDG_DATA_HOME=" + home + "/.local/share",
                                      testing_support::exe_path(),
                                      "--mcp-stdio"};
    };
    bench_mcp::Server on(server_argv(joined.home(), joined.data_dir()));
    bench_mcp::Server off(server_argv(alone_home.path(), alone_home.path() + "/data"));
    auto card = [](int n) {
      return R"({"title":"Bench card )" + mark(4, n) +
             R"(","summary":"A short summary of the change.","to_agent":"all",)"
             R"("from_agent":"bench","content":"Some notes about the change, a few lines long.\n)"
             R"(Nothing secret here.","files":["src/a.cc","src/b.cc"]})";
    };
    // Posts `count` cards on each server in turn; the times of those made
    // after the first 200 (which fill the list). false when a post failed.
    int posted = 0;
    auto post_in_turn = [&](int count, std::vector<double>* on_ms, std::vector<double>* off_ms) {
      for (int i = 0; i < count; ++i, ++posted) {
        for (bench_mcp::Server* s : {&on, &off}) {
          auto begin = Clock::now();
          s->child->write(bench_mcp::call(s->id++, "post_handoff", card(posted)));
          std::optional<std::string> answer = s->child->read_line();
          if (!answer || answer->find("\"isError\":true") != std::string::npos) {
            say("an MCP post failed: " + answer.value_or("no answer"));
            return false;
          }
          if (posted >= 200)
            (s == &on ? on_ms : off_ms)->push_back(ms_between(begin, Clock::now()));
        }
      }
      return true;
    };
    std::vector<double> on_ms, off_ms;
    if (!post_in_turn(400, &on_ms, &off_ms)) return 1;
    double a = bench_median(on_ms), b = bench_median(off_ms);
    bench_row(fan + "MCP post_handoff, 200 stored, joined (vs not joined)", a, "ms", b, "<= 1.5x",
              bench_met(a > 0 && b > 0 && a <= 1.5 * b));
    bench_row(fan + "MCP post_handoff, 200 stored, joined, p99 (vs not joined)",
              percentile(on_ms, 0.99), "ms", percentile(off_ms, 0.99));
    // Here every machine shares one disk: each card posted above is also
    // written (and flushed) into the other machines' lists while the next
    // post runs, which machines of their own would do on their own disks.
    // The same posts with the other links paused show the poster's own
    // cost; the paused links catch up from their positions afterwards.
    if (machines.size() > 1) {
      std::vector<pid_t> paused;
      for (size_t i = 1; i < machines.size(); ++i) {
        pid_t pid = link_pid(*machines[i]);
        if (pid > 0 && kill(pid, SIGSTOP) == 0) paused.push_back(pid);
      }
      std::vector<double> own_ms, alone_ms;
      bool ok = post_in_turn(200, &own_ms, &alone_ms);
      for (pid_t pid : paused) kill(pid, SIGCONT);
      if (!ok) return 1;
      double c = bench_median(own_ms), d = bench_median(alone_ms);
      bench_row(
          fan + "MCP post_handoff, 200 stored, joined, the other links paused (vs not joined)", c,
          "ms", d, "<= 1.5x", bench_met(c > 0 && d > 0 && c <= 1.5 * d));
    }

    // The hooks: the same inputs on both machines, a project that is a git
    // work tree with an origin, the card lists left to settle.
    say("the hooks, joined and not");
    std::string project = alone_home.path() + "/project";
    std::filesystem::create_directories(project + "/.git");
    std::filesystem::create_directories(project + "/src");
    testing_support::write_file(project + "/.git/config",
                                "[remote \"origin\"]\n\turl = git@git.example.com:org/app.git\n");
    std::string start = hook_input(alone_home.path(), "start.json", project, "SessionStart",
                                   R"("source":"startup")");
    std::string tool = hook_input(alone_home.path(), "tool.json", project, "PostToolUse",
                                  R"("tool_name":"Bash","tool_input":{"command":"ls"},)"
                                  R"("tool_response":{"stdout":""})");
    std::string edit = hook_input(alone_home.path(), "edit.json", project, "PreToolUse",
                                  R"("tool_name":"Edit","tool_input":{"file_path":")" + project +
                                      R"(/src/free.cc","old_string":"a","new_string":"b"})");
    auto hook = [&](const std::string& home, const std::string& data, const char* which) {
      std::vector<std::string> argv = server_argv(home, data);
      argv.back() = which;
      argv.push_back("claude-code");
      return argv;
    };
    using spawn_timing::Subject;
    Subject inbox_on{hook(joined.home(), joined.data_dir(), "inbox"), tool, 0};
    Subject inbox_off{hook(alone_home.path(), alone_home.path() + "/data", "inbox"), tool, 0};
    Subject guard_on{hook(joined.home(), joined.data_dir(), "guard"), edit, 0};
    Subject guard_off{hook(alone_home.path(), alone_home.path() + "/data", "guard"), edit, 0};
    for (Subject* s : {&inbox_on, &inbox_off}) {
      if (spawn_timing::spawn_once(s->argv, start, 0).wall_ms < 0) {
        say("the inbox hook failed at the session's start");
        return 1;
      }
    }
    std::this_thread::sleep_for(2s);  // both card lists settle
    spawn_timing::measure({&inbox_on, &inbox_off, &guard_on, &guard_off}, 201);
    double in_on = inbox_on.wall_median(), in_off = inbox_off.wall_median();
    double g_on = guard_on.wall_median(), g_off = guard_off.wall_median();
    bench_row(fan + "inbox claude-code after a tool, joined (vs not joined)", in_on, "ms", in_off,
              "no slower (<= 1.1x)", bench_met(in_on > 0 && in_off > 0 && in_on <= 1.1 * in_off));
    bench_row(fan + "guard claude-code, edit allowed, joined (vs not joined)", g_on, "ms", g_off,
              "no slower (<= 1.1x)", bench_met(g_on > 0 && g_off > 0 && g_on <= 1.1 * g_off));
    bench_row(fan + "inbox claude-code after a tool, joined, CPU time (vs not joined)",
              inbox_on.cpu_median(), "ms", inbox_off.cpu_median());
    bench_row(fan + "guard claude-code, edit allowed, joined, CPU time (vs not joined)",
              guard_on.cpu_median(), "ms", guard_off.cpu_median());

    // The joined machine's cards reach the others before the faults begin.
    if (wait_for_phase(watch, machines, 4, std::vector<size_t>(static_cast<size_t>(posted), 0),
                       300s) > 0) {
      say("the MCP posts did not reach every machine");
      counts_right = false;
    }
  }

  if (o.faults) {
    // The whole cluster stopped while three machines post, then started.
    const int per = o.fault_cards / 3;
    const std::vector<size_t> three = {1, 2, 3};
    say("the hub stopped for " + std::to_string(o.outage_seconds) + " s; three machines post " +
        std::to_string(per * 3) + " cards meanwhile");
    auto stopped = Clock::now();
    for (size_t s = 0; s < 3; ++s) cluster.server(s).stop(SIGTERM);
    eventually(
        [&] {
          for (size_t p : three) {
            if (link_state(*machines[p]).first) return false;
          }
          return true;
        },
        30s);
    std::vector<size_t> fault_posters;
    for (int n = 0; n < per * 3; ++n) {
      size_t p = three[static_cast<size_t>(n) % 3];
      fault_posters.push_back(p);
      if (machines[p]->post("away " + mark(2, n)).empty()) {
        say("a post on " + machines[p]->name() + " failed while the hub was stopped");
        return 1;
      }
    }
    std::this_thread::sleep_until(stopped + std::chrono::seconds(o.outage_seconds));
    auto restarted = Clock::now();
    for (size_t s = 0; s < 3; ++s) {
      if (!cluster.server(s).start()) {
        say("a server did not start again");
        return 1;
      }
    }
    int short_of = wait_for_phase(watch, machines, 2, fault_posters, 300s);
    double caught_up_s = ms_between(restarted, Clock::now()) / 1000;
    if (short_of > 0) counts_right = false;
    std::string head = fan + "hub stopped " + std::to_string(o.outage_seconds) + " s, " +
                       std::to_string(per * 3) + " cards posted meanwhile: ";
    bench_row(head + "machines holding every card", static_cast<double>(machines.size()) - short_of,
              "machines", -1, "all " + n_text, bench_met(short_of == 0));
    bench_row(head + "from the start again until every machine held every card", caught_up_s, "s");

    // One server of three killed while cards are posted.
    say("one server of three killed while " + std::to_string(per * 3) + " cards are posted");
    std::vector<size_t> kill_posters;
    for (int n = 0; n < per * 3; ++n) {
      if (n == per) cluster.server(0).stop(SIGKILL);
      size_t p = random() % machines.size();
      kill_posters.push_back(p);
      if (machines[p]->post("during " + mark(3, n)).empty()) {
        say("a post on " + machines[p]->name() + " failed");
        return 1;
      }
    }
    int short_kill = wait_for_phase(watch, machines, 3, kill_posters, 300s);
    if (short_kill > 0) counts_right = false;
    bench_row(fan + "a server of three killed while posting " + std::to_string(per * 3) +
                  " cards: machines holding every card",
              static_cast<double>(machines.size()) - short_kill, "machines", -1, "all " + n_text,
              bench_met(short_kill == 0));
    if (!cluster.server(0).start()) say("the killed server did not start again");
  }

  long doubled = watch.doubled();
  long doubled_files = 0;
  for (auto& m : machines) doubled_files += doubled_in_file(*m);
  if (doubled > 0 || doubled_files > 0) counts_right = false;
  bench_row(fan + "cards stored twice on a machine (seen over the run)", doubled, "cards", -1, "0",
            bench_met(doubled == 0));
  bench_row(fan + "cards stored twice, in the card lists at the end", doubled_files, "cards", -1,
            "0", bench_met(doubled_files == 0));
  link_figures("at the end");

  in_parallel(machines.size(), [&](size_t i) { machines[i]->stop_link(); });
  if (!counts_right) {
    say("a card was lost or stored twice (the rows above say where)");
    return 1;
  }
  return 0;
}
