#pragma once

#include <string>

#include "store/json.h"

struct ToolOutcome {
  bool known = false;     // false: no tool of this name
  Json result;            // the tool's result object
  bool is_error = false;  // becomes isError of the reply
};

// Maps a tools/call to one Blackboard operation: converts the loosely typed
// arguments, applies the catalogue's defaults and decides the error flag.
ToolOutcome bm_mcp_call_tool(const std::string& name, const Json& arguments);
