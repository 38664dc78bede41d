#pragma once

#include <string_view>

// The dashboard's markup, style sheet and form script. Each {{NAME}} is a
// slot that the renderer fills (values already escaped): VERSION,
// MAC_NAME, PEER_STATE, LOCKS, CARD_COUNT, CARDS, CLAUDE_COMMAND,
// MCP_JSON.
extern const std::string_view kDashboardTemplate;
