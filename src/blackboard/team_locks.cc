#include "blackboard/team_locks.h"

#include "base/clock.h"
#include "base/log.h"
#include "store/documents.h"
#include "store/state_lock.h"

Json bm_team_lock_json(const TeamLock& lock) {
  Json out{{"path", lock.path},
           {"agent", lock.agent},
           {"mac_name", lock.mac_name},
           {"acquired_at", lock.acquired_at},
           {"expires_at", lock.expires_at},
           {"machine", lock.machine},
           {"repo", lock.key.repo},
           {"repo_path", lock.key.path}};
  if (!lock.session.empty()) out["session"] = lock.session;
  return out;
}

std::optional<TeamKey> bm_team_lock_key(const Json& record) {
  std::optional<std::string> repo = bm_json_string(record, "repo");
  std::optional<std::string> path = bm_json_string(record, "repo_path");
  if (!repo || !path || repo->empty() || path->empty()) return std::nullopt;
  return TeamKey{std::move(*repo), std::move(*path)};
}

std::string bm_team_lock_shown_path(const Json& record) {
  return bm_json_string(record, "repo").value_or("") + ":" +
         bm_json_string(record, "repo_path").value_or("");
}

bool bm_team_lock_live(const Json& record, int64_t now) {
  if (!record.is_object() || !bm_team_lock_key(record)) return false;
  const Json* expires = bm_json_member(record, "expires_at");
  return expires != nullptr && expires->is_number() && bm_json_int_value(expires) > now;
}

std::optional<TeamLocks> bm_parse_team_locks(std::string_view text, int64_t now) {
  std::optional<Json> doc = bm_parse_json_container(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* records = bm_json_member(*doc, "locks");
  if (records == nullptr || !records->is_array()) return std::nullopt;
  TeamLocks out;
  out.machine = bm_json_string(*doc, "machine").value_or("");
  for (const Json& record : *records) {
    if (bm_team_lock_live(record, now)) out.locks.push_back(record);
  }
  return out;
}

TeamLocks bm_read_team_locks() {
  Result<DocumentBytes> bytes = bm_read_document_bytes(kTeamLocksDocument, 0);
  if (!bytes) {
    bm_log(LogLevel::warn, "Could not read {}: {}; the team's locks are not shown",
           kTeamLocksDocument, bytes.message());
    return {};
  }
  if (bytes->absent) return {};
  std::optional<TeamLocks> parsed = bm_parse_team_locks(bytes->text(), bm_unix_now());
  if (!parsed) {
    bm_log(LogLevel::warn, "{} is not a document of the team's locks; they are not shown",
           kTeamLocksDocument);
    return {};
  }
  return std::move(*parsed);
}

Status bm_write_team_locks(const std::string& machine, const Json& records) {
  Json doc{{"machine", machine}, {"locks", records.is_array() ? records : Json::array()}};
  // A copy of what the hub holds, made again by the link: not flushed.
  return bm_write_document_text(kTeamLocksDocument, bm_json_pretty(doc), DocumentKind::cache);
}

Status bm_note_team_lock(const std::string& machine, const TeamKey& key, const Json& record) {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  Json kept = Json::array();
  for (Json& held : bm_read_team_locks().locks) {
    if (bm_team_lock_key(held) != key) kept.push_back(std::move(held));
  }
  if (record.is_object()) kept.push_back(record);
  return bm_write_team_locks(machine, kept);
}
