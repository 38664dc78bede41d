#pragma once
// The agent sessions of the whole team: each link publishes this machine's
// live sessions (handle, host, folder, state) to the team's sessions bucket,
// one record per machine, refreshed every few seconds, and keeps the other
// machines' records in hub-sessions.json, so listing the team's sessions
// needs no network call. A machine whose record was not refreshed within
// kTeamSessionsStaleSeconds is dropped by the link; while no link runs,
// only this machine's sessions are listed.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/json.h"

inline constexpr int64_t kTeamSessionsStaleSeconds = 60;

struct TeamSession {
  std::string machine, machine_name;  // machine: its id on the hub
  std::string handle, host, cwd, state;
  int64_t last_seen = 0;
  bool here = false;  // this machine's own
};

// This machine's live sessions as its record on the hub:
// {name, updated, sessions: [{handle, host, cwd, state, last_seen}]}.
Result<Json> bm_team_sessions_record(const std::string& machine_name);

// Stores the other machines' records ({MACHINE: record}). Takes the state
// lock; writes nothing once this machine left the hub.
Status bm_team_sessions_store(const Json& records);

// This machine's live sessions, then those of the team's other machines
// (while a link runs); live ones only. Takes the state lock.
Result<std::vector<TeamSession>> bm_team_sessions(const std::string& machine_name);
