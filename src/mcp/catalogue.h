#pragma once
// The MCP tool catalogue: seven tools, each with its name, description and
// input schema, in the order tools/list presents them.

#include "store/json.h"

// The `tools` array of the tools/list result. Built once.
const Json& bm_mcp_tool_catalogue();
