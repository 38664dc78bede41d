#pragma once

#include <optional>

#include "store/json.h"

// Handles one parsed JSON-RPC message. nullopt for a notification (no id,
// or a null id) or a non-object message: those get no reply.
std::optional<Json> bm_mcp_handle_message(const Json& message);

// Serves MCP on the given descriptors (standard input and output) until
// input ends. Loads the configuration first so the Pairing Token exists
// before any tool runs.
void bm_mcp_serve_stdio(int in_fd = 0, int out_fd = 1);
