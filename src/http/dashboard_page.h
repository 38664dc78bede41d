#pragma once

#include <string_view>

// The dashboard's markup, style sheet and form script. Each {{NAME}} is a
// slot that the renderer fills (values already escaped): NOTICE, VERSION,
// MAC_NAME, PEER_STATE, LOCKS, TEAM, TEAM_LIVE, SESSIONS, CARD_COUNT,
// CARDS, CLAUDE_COMMAND, MCP_JSON.
extern const std::string_view kDashboardTemplate;

// The script's part that keeps the team hub's box live (the TEAM_LIVE
// slot, filled only on a machine in a team).
extern const std::string_view kDashboardTeamScript;
