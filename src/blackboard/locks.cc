#include "blackboard/locks.h"

// Advisory file locks with leases.
//
// Invariants: locks.json is an array of records in the order their paths
// were first locked, at most one record per key. Every read-modify-write
// happens under the state lock; a record is live while expires_at is
// strictly greater than the current second.
//
// Beside the five designed keys a stored record carries what the edit
// guard needs to tell which file the lock is on, however either side spells
// it: "resolved_path", the key made absolute and resolved through links
// (a relative key from the taker's working directory, kept as "cwd"). It
// is left out when it equals the key, the usual case for an absolute key,
// so that the document the guard reads on every edit stays small. Older
// readers ignore both; the answers of the operations do not show them,
// except a conflict, which shows the holder's record as stored.

#include <algorithm>

#include "base/clock.h"
#include "blackboard/paths.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "store/config.h"
#include "store/documents.h"
#include "store/state_lock.h"

namespace {

// A record's field as text: strings as they are, anything else absent.
std::optional<std::string> text_field(const Json& record, const char* key) {
  return bm_json_string(record, key);
}

// The record as stored: the designed keys and the guard's additions.
Json stored_form(const Json& record, const Json& whereabouts) {
  Json out = record;
  for (const auto& [name, value] : whereabouts.items()) out[name] = value;
  return out;
}

// Where the file of a lock key is: its resolved absolute path (when that
// is not the key itself), and the working directory a relative key was
// taken from. Empty when a relative key meets an unknown working directory.
Json whereabouts(const std::string& key) {
  Json out = Json::object();
  std::string absolute = key;
  if (key[0] != '/') {
    std::string cwd = bm_platform_current_dir().value_or({});
    if (cwd.empty() || cwd[0] != '/') return out;
    out["cwd"] = cwd;
    absolute = bm_standardize_path(cwd + "/" + key);
  }
  std::string resolved = bm_platform_resolve_path(absolute);
  if (!resolved.empty() && resolved != key) out["resolved_path"] = resolved;
  return out;
}

}  // namespace

int64_t bm_lock_lease_seconds(int64_t ttl) {
  if (ttl <= 0) return 300;
  return std::min<int64_t>(ttl, 3600);
}

Json bm_lock_conflict(const Json& record, int64_t now) {
  int64_t expires_at = bm_json_int_value(bm_json_member(record, "expires_at"));
  return Json{{"ok", false},
              {"conflict", true},
              {"held_by", text_field(record, "agent").value_or("unknown")},
              {"expires_in_seconds", expires_at - now},
              {"lock", record}};
}

Result<Json> bm_active_locks_unlocked() {
  Result<Document> read = bm_read_json_file("locks.json", Json::array());
  if (!read) return std::move(read).error();
  Json& stored = read->value;
  if (!stored.is_array()) return Json::array();
  int64_t now = bm_unix_now();
  Json live = Json::array();
  bool expired = false;
  for (Json& record : stored) {
    if (!record.is_object()) continue;
    const Json* expires = bm_json_member(record, "expires_at");
    // Only a number is a time; a record with anything else has no lease.
    int64_t at = (expires != nullptr && expires->is_number()) ? bm_json_int_value(expires) : 0;
    if (at > now) {
      live.push_back(std::move(record));
    } else {
      expired = true;
    }
  }
  // Dropping expired records is tidying: a failed write is logged there
  // and the live records are right either way.
  if (expired) (void)bm_write_json_file("locks.json", live);
  return live;
}

Result<Json> bm_op_acquire_lock(const std::optional<std::string>& path,
                                const std::optional<std::string>& agent, int64_t ttl_seconds) {
  if (!path || path->empty()) return bm_error("path is required");
  std::string key = bm_lock_key(*path);
  std::string holder = (agent && !agent->empty()) ? *agent : "agent";
  int64_t lease = bm_lock_lease_seconds(ttl_seconds);
  std::string mac = bm_local_mac_name();
  Json where = key.empty() ? Json::object() : whereabouts(key);

  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> active = bm_active_locks_unlocked();
  if (!active) return std::move(active).error();
  Json& records = *active;
  int64_t now = bm_unix_now();
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const Json& r) { return text_field(r, "path") == key; });

  if (it == records.end()) {
    Json record{{"path", key},
                {"agent", holder},
                {"mac_name", mac},
                {"acquired_at", bm_iso8601_now()},
                {"expires_at", now + lease}};
    records.push_back(stored_form(record, where));
    if (Status written = bm_write_json_file("locks.json", records); !written) {
      return std::move(written).error();
    }
    return Json{{"ok", true}, {"lock", std::move(record)}};
  }

  std::optional<std::string> held_by = text_field(*it, "agent");
  if (held_by == holder) {
    Json record{{"path", key},
                {"agent", holder},
                {"mac_name", mac},
                {"acquired_at", text_field(*it, "acquired_at").value_or(bm_iso8601_now())},
                {"expires_at", now + lease}};
    *it = stored_form(record, where);
    if (Status written = bm_write_json_file("locks.json", records); !written) {
      return std::move(written).error();
    }
    return Json{{"ok", true}, {"renewed", true}, {"lock", std::move(record)}};
  }

  lock.release();
  return bm_lock_conflict(*it, now);
}

Result<Json> bm_op_release_lock(const std::optional<std::string>& path,
                                const std::optional<std::string>& agent) {
  if (!path || path->empty()) return bm_error("path is required");
  std::string key = bm_lock_key(*path);
  bool by_agent = agent && !agent->empty();

  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> active = bm_active_locks_unlocked();
  if (!active) return std::move(active).error();
  Json& records = *active;
  Json kept = Json::array();
  bool released = false;
  for (Json& r : records) {
    if (text_field(r, "path") == key && (!by_agent || text_field(r, "agent") == *agent)) {
      released = true;
      continue;
    }
    kept.push_back(std::move(r));
  }
  if (Status written = bm_write_json_file("locks.json", kept); !written) {
    return std::move(written).error();
  }
  return Json{{"ok", true}, {"released", released}, {"path", key}};
}

Result<size_t> bm_release_all_locks() {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Result<Json> live = bm_active_locks_unlocked();
  if (!live) return std::move(live).error();
  Status written = bm_write_json_file("locks.json", Json::array());
  if (!written) return std::move(written).error();
  return live->size();
}

Result<size_t> bm_release_locks_held_by_unlocked(const std::string& agent) {
  Result<Json> live = bm_active_locks_unlocked();
  if (!live) return std::move(live).error();
  Json kept = Json::array();
  size_t released = 0;
  for (Json& r : *live) {
    if (!agent.empty() && text_field(r, "agent") == agent) {
      ++released;
    } else {
      kept.push_back(std::move(r));
    }
  }
  if (released == 0) return released;
  if (Status written = bm_write_json_file("locks.json", kept); !written) {
    return std::move(written).error();
  }
  return released;
}
