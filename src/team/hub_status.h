#pragma once
// The team hub at a glance, as `hub status`, `status` and the front ends
// show it. Never holds a password or credential.

#include "store/json.h"

// {joined, team, urls, running, link_process, connected, outbox,
// last_error, machines: [{id, name, last_seen}]} (last_seen as
// YYYY-MM-DDTHH:MM:SSZ); without a network call.
Json bm_team_hub_status();
