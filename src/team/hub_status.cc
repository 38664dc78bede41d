#include "team/hub_status.h"

#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "blackboard/redact.h"
#include "blackboard/team_cards.h"
#include "store/config.h"
#include "store/state_lock.h"
#include "team/hub_settings.h"
#include "team/link.h"
#include "team/team_sessions.h"

namespace {

// An error of the link as it may be shown: the client's messages name
// servers, not credentials, but one that quoted the password or a token
// would not leak it.
std::string redacted_error(const std::string& error, const HubSettings& settings) {
  std::string out = bm_redact_secrets(error);
  if (settings.password.empty()) return out;
  for (size_t at = out.find(settings.password); at != std::string::npos;
       at = out.find(settings.password, at + std::string_view(kRedactedMarker).size())) {
    out.replace(at, settings.password.size(), kRedactedMarker);
  }
  return out;
}

}  // namespace

Json bm_team_hub_status() {
  Json status{
      {"joined", false},    {"team", ""},  {"urls", Json::array()}, {"running", false},
      {"connected", false}, {"outbox", 0}, {"last_error", ""},      {"machines", Json::array()}};
  Result<std::optional<HubSettings>> settings = bm_hub_settings_read();
  if (!settings) {
    status["last_error"] = settings.message();
    return status;
  }
  {
    StateLock lock;
    if (lock.status()) {
      Result<Json> outbox = bm_hub_outbox_read_unlocked();
      if (outbox) status["outbox"] = outbox->size();
    }
  }
  if (!*settings) return status;
  status["joined"] = true;
  status["team"] = (*settings)->team;
  status["urls"] = (*settings)->urls;
  std::string holder;
  bool running = bm_team_link_running(&holder);
  status["running"] = running;
  if (running) status["link_process"] = holder;
  TeamLinkState state = bm_team_link_state();
  status["connected"] = running && state.connected;
  status["last_error"] = redacted_error(state.last_error, **settings);
  Json machines = Json::array();
  for (const TeamMachineSeen& m : state.machines) {
    machines.push_back({{"id", m.id}, {"name", m.name}, {"last_seen", bm_iso8601(m.last_seen)}});
  }
  status["machines"] = std::move(machines);
  return status;
}

Json bm_team_view() {
  Json status = bm_team_hub_status();
  if (!bm_json_bool_value(status["joined"])) return Json{{"joined", false}};
  Json machines = Json::array();
  for (const Json& m : status["machines"]) {
    machines.push_back({{"name", m["name"]}, {"last_seen", m["last_seen"]}});
  }
  Json sessions = Json::array();
  Result<std::vector<TeamSession>> team = bm_team_sessions(bm_local_mac_name());
  if (!team) {
    // Read again on every refresh: said once until the reason changes.
    static std::mutex mu;
    static std::string said;
    std::lock_guard lock(mu);
    if (said != team.message()) {
      bm_log(LogLevel::warn, "team hub: the team's sessions cannot be read: {}", team.message());
      said = team.message();
    }
  } else {
    for (const TeamSession& s : *team) {
      if (s.here) continue;  // listed as this machine's own
      sessions.push_back({{"handle", s.handle},
                          {"host", s.host},
                          {"cwd", s.cwd},
                          {"state", s.state},
                          {"machine", s.machine_name}});
    }
  }
  return Json{{"joined", true},
              {"team", status["team"]},
              {"reached", status["connected"]},
              {"last_error", status["last_error"]},
              {"outbox", status["outbox"]},
              {"machines", std::move(machines)},
              {"sessions", std::move(sessions)}};
}

bool bm_team_view_reads(std::string_view file_name) {
  return file_name == kHubSettingsDocument || file_name == kHubStateDocument ||
         file_name == kHubOutboxDocument || file_name == kHubSessionsDocument;
}
