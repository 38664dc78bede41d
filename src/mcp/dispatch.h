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
// The tool is looked up in the catalogue (mcp/catalogue.h).
ToolOutcome bm_mcp_call_tool(const std::string& name, const Json& arguments);

// The tools, each named by its entry of the catalogue. Each takes the
// arguments object of its call.
using ToolRun = ToolOutcome (*)(const Json& args);
ToolOutcome bm_mcp_post_handoff(const Json& args);
ToolOutcome bm_mcp_list_handoffs(const Json& args);
ToolOutcome bm_mcp_get_handoff(const Json& args);
ToolOutcome bm_mcp_acquire_file_lock(const Json& args);
ToolOutcome bm_mcp_release_file_lock(const Json& args);
ToolOutcome bm_mcp_pull_peer_context(const Json& args);
ToolOutcome bm_mcp_ask_second_opinion(const Json& args);
