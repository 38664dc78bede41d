#include "team/team_lock_ops.h"

// Invariants: a team lock on the hub changes only by creating the
// generation after the one this process read (team/lock_bucket.h), so of
// any number of processes on any number of machines racing for one file
// exactly one takes it, and a release frees only the record that was read
// as this machine's. The
// process's one connection is used by one call at a time (HubLink::mu).
// The state lock is taken only for local documents, never across a
// request to the hub, and may be taken while HubLink::mu is held, never
// the other way round.

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "blackboard/locks.h"
#include "blackboard/paths.h"
#include "blackboard/repo_key.h"
#include "blackboard/sessions.h"
#include "blackboard/team_locks.h"
#include "platform/terminal.h"
#include "store/config.h"
#include "store/data_dir.h"
#include "store/state_lock.h"
#include "team/hub_client.h"
#include "team/hub_settings.h"
#include "team/link.h"
#include "team/lock_bucket.h"

namespace {

// A write that lost to another reads the file's newest generation again; a
// file that changes this often under one caller is given up on.
constexpr int kCasRounds = 16;

// This process's connection to the hub for locks, made on the first team
// file's lock and kept until the process ends.
struct HubLink {
  std::mutex mu;
  Json made_with;  // the settings it was made with
  std::unique_ptr<HubConnection> hub;
  std::unique_ptr<KvBucket> bucket;
  std::map<std::string, std::string> machine_ids;  // by data directory
};

HubLink& hub_link() {
  static HubLink link;
  return link;
}

// The team's bucket over a connection that answers; the caller holds
// link.mu. A connection that blinked is given the bound to come back.
Result<KvBucket*> bucket_for(HubLink& link, const HubSettings& settings) {
  Json wanted = bm_hub_settings_to_json(settings);
  if (link.hub && wanted != link.made_with) {
    link.bucket.reset();
    link.hub.reset();
  }
  if (link.hub) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeamLockHubWaitMs);
    while (!link.hub->connected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!link.hub->connected()) return bm_error("no server of the hub answers");
    return link.bucket.get();
  }
  Result<std::unique_ptr<HubConnection>> hub = HubConnection::connect(
      settings, "brindlemar locks " + bm_local_mac_name(), false, {}, kTeamLockHubWaitMs);
  if (!hub) return std::move(hub).error();
  Result<std::unique_ptr<KvBucket>> bucket =
      KvBucket::open(**hub, bm_team_locks_bucket(settings.team), 0);
  if (!bucket) return std::move(bucket).error();
  link.hub = std::move(*hub);
  link.bucket = std::move(*bucket);
  link.made_with = std::move(wanted);
  return link.bucket.get();
}

// This machine's id on the hub; "" when its key cannot be loaded. The
// caller holds link.mu.
std::string machine_id(HubLink& link) {
  std::string dir = bm_data_dir_location();
  auto found = link.machine_ids.find(dir);
  if (found != link.machine_ids.end()) return found->second;
  std::string id = bm_team_machine_id();
  if (!id.empty()) link.machine_ids[dir] = id;
  return id;
}

std::string text_of(const Json& record, const char* key) {
  return bm_json_string(record, key).value_or("");
}

// A file whose lock is the team's, on a machine that has joined.
struct TeamFile {
  std::string key;  // the lock key, as this machine names the file
  TeamKey team;
  std::string bucket_key;  // the file's name in the bucket (team/lock_bucket.h)
};

// The team key of a lock key: a relative key names the file in the
// caller's working directory.
std::optional<TeamKey> team_key_of(const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (key[0] == '/') return bm_team_key(key);
  Result<std::string> cwd = bm_platform_current_dir();
  if (!cwd || cwd->empty() || (*cwd)[0] != '/') return std::nullopt;
  return bm_team_key(bm_standardize_path(*cwd + "/" + key));
}

// What a request is about: a machine-only lock (nullopt), or a team file
// with the hub's settings.
struct TeamRequest {
  TeamFile file;
  HubSettings settings;
};

Result<std::optional<TeamRequest>> team_request(const std::string& key) {
  std::optional<TeamKey> team = team_key_of(key);
  if (!team) return std::optional<TeamRequest>();
  Result<std::optional<HubSettings>> settings = bm_hub_settings_read();
  if (!settings) {
    return bm_error("the team hub's settings cannot be read ({}); {} is a team file", key,
                    settings.message());
  }
  if (!*settings) return std::optional<TeamRequest>();
  std::string bucket_key = bm_team_lock_file_key(*team);
  if (bucket_key.empty()) {
    return bm_error("the key of {} on the team hub cannot be made (libcrypto is missing)", key);
  }
  return std::optional<TeamRequest>(
      TeamRequest{TeamFile{key, std::move(*team), std::move(bucket_key)}, std::move(**settings)});
}

Json unreachable_for_lock(const std::string& why) {
  return Json{{"ok", false},
              {"error", fmt::format("the team hub cannot be reached, and a lock on this team file "
                                    "here would not be seen by the team: none was taken ({})",
                                    why)}};
}

Json unreachable_for_release(const std::string& why) {
  return Json{{"ok", false},
              {"error", fmt::format("the team hub cannot be reached: the team's lock on this file "
                                    "was not released and lasts until its lease ends ({})",
                                    why)}};
}

void note(const std::string& machine, const TeamKey& key, const Json& record) {
  if (Status noted = bm_note_team_lock(machine, key, record); !noted) {
    bm_log(LogLevel::warn, "{} cannot be written: {}; the link will write it", kTeamLocksDocument,
           noted.message());
  }
}

// What the acquiring process knows of the caller before it asks the hub: a
// machine-only lock on the same key held by another (taken before this
// machine joined), and whether the holder is a live session's handle.
struct LocalView {
  std::optional<Json> conflict;
  std::string session;
};

Result<LocalView> local_view(const std::string& key, const std::string& holder) {
  LocalView view;
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> local = bm_active_locks_unlocked();
  if (!local) return std::move(local).error();
  for (const Json& record : *local) {
    if (bm_json_string(record, "path") == key && bm_json_string(record, "agent") != holder) {
      view.conflict = bm_lock_conflict(record, bm_unix_now());
      return view;
    }
  }
  Result<std::vector<Session>> live = bm_live_sessions_unlocked();
  if (!live) {
    bm_log(LogLevel::warn, "{} cannot be read: {}; the lock names no session", kSessionsDocument,
           live.message());
  } else {
    for (const Session& s : *live) {
      if (s.handle == holder) view.session = holder;
    }
  }
  return view;
}

// The file's newest generation on the hub: its number (0: none yet) and
// its record (none when it holds no record).
struct Newest {
  uint64_t generation = 0;
  std::string value;
  std::optional<Json> record;
};

Result<Newest> newest(KvBucket& bucket, const std::string& file) {
  Result<std::optional<KvRecord>> last = bucket.last_of(file + ".*");
  if (!last) return std::move(last).error();
  Newest out;
  if (!*last) return out;
  std::optional<TeamLockGeneration> at = bm_team_lock_generation_of((*last)->key);
  if (!at || at->file != file)
    return bm_error("the bucket holds a key of another form for the file");
  out.generation = at->generation;
  out.value = (*last)->value;
  if (!(*last)->deleted) out.record = bm_team_lock_value(out.value);
  return out;
}

// Writes `value` as the file's generation after `seen`: false when another
// wrote that generation first. Now and then the older generations go.
Result<bool> write_next(KvBucket& bucket, const std::string& file, uint64_t seen,
                        const std::string& value) {
  uint64_t next = seen + 1;
  Result<uint64_t> written = bucket.create(bm_team_lock_generation_key(file, next), value);
  if (!written) {
    bm_log(LogLevel::debug, "team lock {}: generation {}: {}", file, next, written.message());
    return false;
  }
  if (next % kTeamLockTidyEvery == 0) {
    if (Status tidied = bucket.purge_before(file + ".*", *written); !tidied) {
      bm_log(LogLevel::warn, "team hub: {}", tidied.message());
    }
  }
  return true;
}

// Whether locks.json holds a live record on the key.
Result<bool> held_here(const std::string& key) {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> local = bm_active_locks_unlocked();
  if (!local) return std::move(local).error();
  for (const Json& record : *local) {
    if (bm_json_string(record, "path") == key) return true;
  }
  return false;
}

Result<Json> acquire_team(const TeamRequest& request, const std::string& holder, int64_t lease) {
  const TeamFile& file = request.file;
  Result<LocalView> view = local_view(file.key, holder);
  if (!view) return std::move(view).error();
  if (view->conflict) return std::move(*view->conflict);

  HubLink& link = hub_link();
  std::lock_guard guard(link.mu);
  Result<KvBucket*> bucket = bucket_for(link, request.settings);
  if (!bucket) return unreachable_for_lock(bucket.message());
  const std::string machine = machine_id(link);
  if (machine.empty()) return bm_error("this machine's key cannot be loaded");
  const std::string mac = bm_local_mac_name();
  // The value last written whose answer did not come: found as the newest,
  // it was written after all.
  std::string tried;
  bool tried_renewal = false;
  for (int round = 0; round < kCasRounds; ++round) {
    Result<Newest> now_held = newest(**bucket, file.bucket_key);
    if (!now_held) return unreachable_for_lock(now_held.message());
    int64_t now = bm_unix_now();
    const std::optional<Json>& held = now_held->record;
    if (held && !tried.empty() && now_held->value == tried) {
      note(machine, file.team, *held);
      if (tried_renewal) return Json{{"ok", true}, {"renewed", true}, {"lock", *held}};
      return Json{{"ok", true}, {"lock", *held}};
    }
    bool renewal = false;
    if (held && bm_team_lock_live(*held, now)) {
      if (text_of(*held, "agent") != holder || text_of(*held, "machine") != machine) {
        // Known here at once, as if the link had told it.
        note(machine, file.team, *held);
        return bm_lock_conflict(*held, now);
      }
      renewal = true;
    }
    TeamLock lock;
    lock.key = file.team;
    lock.path = file.key;
    lock.agent = holder;
    lock.mac_name = mac;
    std::optional<std::string> since =
        renewal ? bm_json_string(*held, "acquired_at") : std::nullopt;
    lock.acquired_at = since.value_or(bm_iso8601_now());
    lock.expires_at = now + lease;
    lock.machine = machine;
    lock.session = view->session;
    Json record = bm_team_lock_json(lock);
    std::string value = bm_json_compact(record);
    Result<bool> written = write_next(**bucket, file.bucket_key, now_held->generation, value);
    if (written && *written) {
      note(machine, file.team, record);
      if (renewal) return Json{{"ok", true}, {"renewed", true}, {"lock", std::move(record)}};
      return Json{{"ok", true}, {"lock", std::move(record)}};
    }
    if (!link.hub->connected()) return unreachable_for_lock("no server of the hub answers");
    tried = std::move(value);
    tried_renewal = renewal;
  }
  return Json{{"ok", false},
              {"error", "the team's lock on this file changed at every try; try again"}};
}

// Releases the team's record on the file when it is live and `mine` says
// this release may free it: true when it was released. The caller holds
// link.mu.
template <typename Mine>
Result<bool> release_team(HubLink& link, KvBucket& bucket, const std::string& machine,
                          const TeamKey& team, const std::string& file, const Mine& mine) {
  for (int round = 0; round < kCasRounds; ++round) {
    Result<Newest> now_held = newest(bucket, file);
    if (!now_held) return std::move(now_held).error();
    const std::optional<Json>& held = now_held->record;
    if (!held || !bm_team_lock_live(*held, bm_unix_now()) || text_of(*held, "machine") != machine ||
        !mine(*held)) {
      return false;
    }
    std::string value = bm_json_compact(bm_team_lock_released(*held));
    Result<bool> written = write_next(bucket, file, now_held->generation, value);
    if (written && *written) {
      note(machine, team, Json());
      return true;
    }
    if (!link.hub->connected()) return bm_error("no server of the hub answers");
  }
  return bm_error("the team's lock changed at every try");
}

// Releases the team locks of this machine that the copy names and `mine`
// picks; how many. The caller holds link.mu.
template <typename Mine>
Result<size_t> release_listed(HubLink& link, const HubSettings& settings, const Mine& mine) {
  const std::string machine = machine_id(link);
  if (machine.empty()) return bm_error("this machine's key cannot be loaded");
  std::vector<TeamKey> keys;
  for (const Json& record : bm_read_team_locks().locks) {
    if (text_of(record, "machine") != machine || !mine(record)) continue;
    if (std::optional<TeamKey> key = bm_team_lock_key(record)) keys.push_back(std::move(*key));
  }
  if (keys.empty()) return size_t{0};
  Result<KvBucket*> bucket = bucket_for(link, settings);
  if (!bucket) return std::move(bucket).error();
  size_t released = 0;
  for (const TeamKey& key : keys) {
    std::string bucket_key = bm_team_lock_file_key(key);
    Result<bool> one = release_team(link, **bucket, machine, key, bucket_key, mine);
    if (!one) return std::move(one).error();
    if (*one) ++released;
  }
  return released;
}

}  // namespace

Result<Json> bm_team_op_acquire_lock(const std::optional<std::string>& path,
                                     const std::optional<std::string>& agent, int64_t ttl_seconds) {
  if (!path || path->empty()) return bm_op_acquire_lock(path, agent, ttl_seconds);
  Result<std::optional<TeamRequest>> request = team_request(bm_lock_key(*path));
  if (!request) return std::move(request).error();
  if (!*request) return bm_op_acquire_lock(path, agent, ttl_seconds);
  std::string holder = (agent && !agent->empty()) ? *agent : "agent";
  return acquire_team(**request, holder, bm_lock_lease_seconds(ttl_seconds));
}

Result<Json> bm_team_op_release_lock(const std::optional<std::string>& path,
                                     const std::optional<std::string>& agent) {
  if (!path || path->empty()) return bm_op_release_lock(path, agent);
  const std::string key = bm_lock_key(*path);
  Result<std::optional<TeamRequest>> request = team_request(key);
  if (!request) return std::move(request).error();
  if (!*request) return bm_op_release_lock(path, agent);
  // A machine-only lock on the file, taken before this machine joined,
  // goes as it always would; locks.json is not written when it holds none.
  bool released = false;
  Result<bool> local_held = held_here(key);
  if (!local_held) return std::move(local_held).error();
  if (*local_held) {
    Result<Json> local = bm_op_release_lock(path, agent);
    if (!local) return local;
    const Json* local_released = bm_json_member(*local, "released");
    released = local_released != nullptr && bm_json_bool_value(*local_released);
  }
  const TeamRequest& team = **request;
  const bool by_agent = agent && !agent->empty();

  HubLink& link = hub_link();
  std::lock_guard guard(link.mu);
  Result<KvBucket*> bucket = bucket_for(link, team.settings);
  if (!bucket) return unreachable_for_release(bucket.message());
  const std::string machine = machine_id(link);
  if (machine.empty()) return bm_error("this machine's key cannot be loaded");
  Result<bool> freed =
      release_team(link, **bucket, machine, team.file.team, team.file.bucket_key,
                   [&](const Json& held) { return !by_agent || text_of(held, "agent") == *agent; });
  if (!freed) return unreachable_for_release(freed.message());
  return Json{{"ok", true}, {"released", released || *freed}, {"path", key}};
}

Result<LocksReleased> bm_team_release_all_locks() {
  Result<size_t> local = bm_release_all_locks();
  if (!local) return std::move(local).error();
  LocksReleased out;
  out.count = *local;
  Result<std::optional<HubSettings>> settings = bm_hub_settings_read();
  if (!settings) {
    out.team_error = "the team hub's settings cannot be read (" + settings.message() + ")";
    return out;
  }
  if (!*settings) return out;
  HubLink& link = hub_link();
  std::lock_guard guard(link.mu);
  Result<size_t> team = release_listed(link, **settings, [](const Json&) { return true; });
  if (!team) {
    out.team_error = "the team hub cannot be reached (" + team.message() +
                     "); the team locks taken here last until their leases end";
    bm_log(LogLevel::warn, "{}", out.team_error);
    return out;
  }
  out.count += *team;
  return out;
}

Result<size_t> bm_team_release_session_locks(const std::string& handle) {
  if (handle.empty()) return size_t{0};
  Result<std::optional<HubSettings>> settings = bm_hub_settings_read();
  if (!settings) return std::move(settings).error();
  if (!*settings) return size_t{0};
  HubLink& link = hub_link();
  std::lock_guard guard(link.mu);
  return release_listed(link, **settings, [&](const Json& held) {
    return text_of(held, "agent") == handle || text_of(held, "session") == handle;
  });
}
