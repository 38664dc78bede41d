#include "team/lock_watch.h"

#include <chrono>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/log.h"
#include "blackboard/team_locks.h"
#include "store/state_lock.h"
#include "team/hub_client.h"
#include "team/hub_settings.h"
#include "team/lock_bucket.h"

namespace {

constexpr auto kStep = std::chrono::milliseconds(200);
constexpr int64_t kNextWaitMs = 250;
// Changes that arrive together are written in one go.
constexpr int kBatch = 256;

// Each file's newest generation seen, and its record while it is live.
struct Newest {
  uint64_t generation = 0;
  std::optional<Json> live;
  bool operator==(const Newest&) const = default;
};
using Records = std::map<std::string, Newest>;  // by the file's name in the bucket

// One change of the bucket applied to the records: the newest generation
// of a file decides, an older one arriving later changes nothing; a live
// record is kept, anything else (released, expired, deleted, not a record)
// frees the file.
void take_change(Records& records, const KvRecord& change) {
  std::optional<TeamLockGeneration> at = bm_team_lock_generation_of(change.key);
  if (!at) return;
  Newest& file = records[at->file];
  if (at->generation < file.generation) return;
  file.generation = at->generation;
  std::optional<Json> record = change.deleted ? std::nullopt : bm_team_lock_value(change.value);
  if (record && bm_team_lock_live(*record, bm_unix_now())) {
    file.live = std::move(record);
  } else {
    file.live.reset();
  }
}

void write_copy(const std::string& machine, Records& records) {
  int64_t now = bm_unix_now();
  Json live = Json::array();
  for (auto& [name, file] : records) {
    if (file.live && !bm_team_lock_live(*file.live, now)) file.live.reset();
    if (file.live) live.push_back(*file.live);
  }
  StateLock lock;
  if (!lock.status()) {
    bm_log(LogLevel::warn, "team hub: {} is not written: {}", kTeamLocksDocument,
           lock.status().message());
    return;
  }
  if (Status written = bm_write_team_locks(machine, live); !written) {
    bm_log(LogLevel::warn, "team hub: {} cannot be written: {}", kTeamLocksDocument,
           written.message());
  }
}

}  // namespace

TeamLockWatch::TeamLockWatch(HubConnection& hub, std::string team, std::string machine)
    : hub_(hub), team_(std::move(team)), machine_(std::move(machine)) {
  thread_ = std::thread([this] { run(); });
}

TeamLockWatch::~TeamLockWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TeamLockWatch::run() {
  std::unique_ptr<KvBucket> bucket;
  Records shown;     // what the copy holds
  Records building;  // a new watch's records until it caught up
  bool synced = false;
  bool first = true;  // no watch has caught up yet
  bool lost = false;  // the connection went away since the watch began
  auto watched_at = std::chrono::steady_clock::now();
  std::string last_error;
  auto complain = [&](const std::string& why) {
    if (why != last_error) bm_log(LogLevel::warn, "team hub: the team's locks: {}", why);
    last_error = why;
  };
  while (!stop_) {
    if (!hub_.connected()) {
      lost = true;
      std::this_thread::sleep_for(kStep);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (!bucket || lost || now - watched_at >= std::chrono::seconds(kTeamLockResyncSeconds)) {
      bucket.reset();
      Result<std::unique_ptr<KvBucket>> opened =
          KvBucket::open(hub_, bm_team_locks_bucket(team_), 0);
      Status watching = opened ? (*opened)->watch(">") : Status(opened.error());
      if (!watching) {
        complain(watching.message());
        for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(kStep);
        continue;
      }
      last_error.clear();
      bucket = std::move(*opened);
      building.clear();
      synced = false;
      lost = false;
      watched_at = now;
    }
    bool changed = false;
    for (int i = 0; i < kBatch && !stop_; ++i) {
      Result<std::optional<KvRecord>> change = bucket->next(i == 0 ? kNextWaitMs : 1);
      if (!change) {
        complain(change.message());
        bucket.reset();  // watched again from the current records
        break;
      }
      if (!*change) break;
      take_change(synced ? shown : building, **change);
      changed = synced;
    }
    if (!bucket) continue;
    if (!synced && bucket->caught_up()) {
      // The first watch always writes the copy; a later one when it found
      // the records other than they were.
      changed = first || building != shown;
      shown = std::move(building);
      building.clear();
      synced = true;
      first = false;
    }
    if (changed) write_copy(machine_, shown);
  }
}
