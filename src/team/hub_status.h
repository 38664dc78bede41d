#pragma once
// The team hub at a glance, as `hub status`, `status` and the front ends
// show it. Never holds a password or credential.

#include <string_view>

#include "store/json.h"

// {joined, team, urls, running, link_process, connected, outbox,
// last_error, machines: [{id, name, last_seen}]} (last_seen as
// YYYY-MM-DDTHH:MM:SSZ); without a network call. The last error is
// redacted: the hub's password and anything that looks like a secret are
// replaced by a marker.
Json bm_team_hub_status();

// What the dashboard and the tray show of the team: {"joined": false} on a
// machine that has not joined; otherwise {"joined": true, "team",
// "reached" (a running link is connected), "last_error", "outbox" (cards
// waiting for the hub), "machines": [{"name", "last_seen"}], "sessions":
// [{"handle", "host", "cwd", "state", "machine"}]}: the machines in the
// order the link lists them, the live agent sessions of the team's other
// machines (team/team_sessions.h; machine is the machine's name) in the
// order they are listed. Takes the state lock.
Json bm_team_view();

// Whether a file of the data directory is one bm_team_view reads.
bool bm_team_view_reads(std::string_view file_name);
