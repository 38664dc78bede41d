#pragma once
// The MCP tool catalogue: seven tools, each with its name, description,
// input schema and the function that runs it (mcp/dispatch.h), in the
// order tools/list presents them. tools/list shows this list and
// tools/call walks it: a tool is what the catalogue names.

#include <string_view>

#include "mcp/dispatch.h"
#include "store/json.h"

// The `tools` array of the tools/list result. Built once.
const Json& bm_mcp_tool_catalogue();

// The function of the tool with this name, or nullptr when the catalogue
// has none.
ToolRun bm_mcp_find_tool(std::string_view name);
