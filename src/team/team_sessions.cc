#include "team/team_sessions.h"

#include "base/clock.h"
#include "blackboard/sessions.h"
#include "blackboard/team_cards.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "team/link.h"

namespace {

std::string text_of(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}

}  // namespace

Result<Json> bm_team_sessions_record(const std::string& machine_name) {
  Result<std::vector<SessionRow>> rows = bm_op_list_sessions();
  if (!rows) return std::move(rows).error();
  Json sessions = Json::array();
  for (const SessionRow& row : *rows) {
    const Session& s = row.session;
    if (s.ended) continue;
    sessions.push_back({{"handle", s.handle},
                        {"host", s.host},
                        {"cwd", s.cwd},
                        {"state", "live"},
                        {"last_seen", s.last_seen}});
  }
  return Json{
      {"name", machine_name}, {"updated", bm_unix_now()}, {"sessions", std::move(sessions)}};
}

Status bm_team_sessions_store(const Json& records) {
  StateLock lock;
  if (!lock.status()) return lock.status().error();
  if (!bm_hub_joined_unlocked()) return {};
  return bm_write_json_file(kHubSessionsDocument, records);
}

Result<std::vector<TeamSession>> bm_team_sessions(const std::string& machine_name) {
  std::vector<TeamSession> out;
  Result<Json> mine = bm_team_sessions_record(machine_name);
  if (!mine) return std::move(mine).error();
  Json others = Json::object();
  std::string holder;
  if (bm_team_link_running(&holder)) {
    StateLock lock;
    if (!lock.status()) return lock.status().error();
    Result<Document> read = bm_read_json_file(kHubSessionsDocument, Json::object());
    if (!read) return std::move(read).error();
    if (read->value.is_object()) others = std::move(read->value);
  }
  auto add = [&](const std::string& machine, const Json& record, bool here) {
    const Json* sessions = bm_json_member(record, "sessions");
    if (sessions == nullptr || !sessions->is_array()) return;
    for (const Json& s : *sessions) {
      TeamSession t;
      t.machine = machine;
      t.machine_name = text_of(record, "name");
      t.handle = text_of(s, "handle");
      t.host = text_of(s, "host");
      t.cwd = text_of(s, "cwd");
      t.state = text_of(s, "state");
      t.last_seen = bm_json_int_value(bm_json_member(s, "last_seen"));
      t.here = here;
      if (!t.handle.empty()) out.push_back(std::move(t));
    }
  };
  add("", *mine, true);
  for (const auto& [machine, record] : others.items()) {
    if (record.is_object()) add(machine, record, false);
  }
  return out;
}
