#include "team/hub_status.h"

#include "base/clock.h"
#include "blackboard/team_cards.h"
#include "store/state_lock.h"
#include "team/hub_settings.h"
#include "team/link.h"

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
  status["last_error"] = state.last_error;
  Json machines = Json::array();
  for (const TeamMachineSeen& m : state.machines) {
    machines.push_back({{"id", m.id}, {"name", m.name}, {"last_seen", bm_iso8601(m.last_seen)}});
  }
  status["machines"] = std::move(machines);
  return status;
}
