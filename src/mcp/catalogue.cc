#include "mcp/catalogue.h"

#include <initializer_list>

namespace {

struct Property {
  const char* name;
  const char* type;
  const char* description;                          // nullptr: no description member
  std::initializer_list<const char*> choices = {};  // enum values, if any
  bool string_items = false;                        // array of strings
};

struct Tool {
  const char* name;
  const char* description;
  std::initializer_list<Property> properties;
  std::initializer_list<const char*> required;
  ToolRun run;
};

const Tool kTools[] = {
    {"post_handoff",
     "Post a task, plan, diff, or research handoff card to the shared Brindlemar blackboard so "
     "Claude Code, Gemini/Antigravity, Codex, Cursor, and paired Macs can read it immediately. "
     "Secrets are scrubbed automatically.",
     {{"title", "string", "Short handoff title"},
      {"from_agent", "string", "Calling agent (e.g. claude-code, gemini, codex, cursor)"},
      {"to_agent", "string", "Target agent or 'all'"},
      {"summary", "string", "1-3 sentence plain summary"},
      {"content", "string", "Detailed notes, findings, or patch instructions"},
      {"files", "array", "Relevant file paths", {}, true}},
     {"title", "summary"},
     bm_mcp_post_handoff},
    {"list_handoffs",
     "List recent multi-LLM handoff cards from this Mac and any paired remote Mac.",
     {{"limit", "integer", "Max cards to return (default 15)"},
      {"to_agent", "string", "Optional recipient filter (e.g. claude, gemini, codex, all)"},
      {"include_peer_mac", "boolean",
       "Include cards from paired Mac over Bonjour/Tailscale (default true)"}},
     {},
     bm_mcp_list_handoffs},
    {"get_handoff",
     "Fetch the full content of a specific handoff card by ID (e.g. HO-1001).",
     {{"id", "string", "Handoff ID such as HO-1001"}},
     {"id"},
     bm_mcp_get_handoff},
    {"acquire_file_lock",
     "Acquire an advisory cross-agent lock on a file before editing so multiple LLMs do not "
     "overwrite each other's changes.",
     {{"path", "string", "File path to lock"},
      {"agent", "string", "Agent identifier (e.g. claude-code, gemini)"},
      {"ttl_seconds", "integer", "Lock lease duration in seconds (default 300)"}},
     {"path", "agent"},
     bm_mcp_acquire_file_lock},
    {"release_file_lock",
     "Release an advisory cross-agent file lock after finishing edits.",
     {{"path", "string", "Locked file path"},
      {"agent", "string", "Agent identifier releasing the lock"}},
     {"path"},
     bm_mcp_release_file_lock},
    {"pull_peer_context",
     "Pull clipboard text, latest screenshot path, or safe log/file tail from this Mac or your "
     "paired headless Mac mini / laptop.",
     {{"kind", "string", nullptr, {"clipboard", "latest_screenshot_path", "file_tail"}},
      {"target", "string", "Read from local Mac or paired remote Mac", {"local", "peer_mac"}},
      {"path", "string", "File path when kind is file_tail"},
      {"lines", "integer", "Max lines for file_tail (default 80)"}},
     {"kind"},
     bm_mcp_pull_peer_context},
    {"ask_second_opinion",
     "Ask another locally installed AI CLI (claude, codex, or gemini) for a concise second "
     "opinion, or queue a review card on the blackboard.",
     {{"cli", "string", nullptr, {"claude", "codex", "gemini"}},
      {"question", "string", "Specific engineering or architecture question"},
      {"snippet", "string", "Optional code or plan excerpt"}},
     {"cli", "question"},
     bm_mcp_ask_second_opinion},
};

Json build_catalogue() {
  Json tools = Json::array();
  for (const Tool& tool : kTools) {
    Json properties = Json::object();
    for (const Property& p : tool.properties) {
      Json schema{{"type", p.type}};
      if (p.description != nullptr) schema["description"] = p.description;
      if (p.choices.size() > 0) schema["enum"] = Json(p.choices);
      if (p.string_items) schema["items"] = Json{{"type", "string"}};
      properties[p.name] = std::move(schema);
    }
    Json input{{"type", "object"}, {"properties", std::move(properties)}};
    if (tool.required.size() > 0) input["required"] = Json(tool.required);
    tools.push_back(
        Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", input}});
  }
  return tools;
}

}  // namespace

const Json& bm_mcp_tool_catalogue() {
  static const Json catalogue = build_catalogue();
  return catalogue;
}

ToolRun bm_mcp_find_tool(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (name == tool.name) return tool.run;
  }
  return nullptr;
}
