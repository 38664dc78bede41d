#pragma once
// Edits of the JSON configuration files of agent hosts (~/.claude.json,
// ~/.claude/settings.json, ~/.gemini/settings.json, ~/.cursor/mcp.json).
//
// Key order is kept and the file's indentation is reused, so a file in the
// usual two-space layout changes only where an entry is added or removed.
// Entries this program owns are the server "brindlemar" under
// "mcpServers" and hook handlers whose command runs "brindlemar ... guard
// HOST".

#include <string>

#include <nlohmann/json.hpp>

using OrderedJson = nlohmann::ordered_json;

struct JsonConfig {
  OrderedJson doc = OrderedJson::object();
  int indent = 2;  // -1: the file is written on one line
  char indent_char = ' ';
  bool trailing_newline = true;
};

// Parses text (empty text: an empty object). False with a message when it
// is not a JSON object; a file with comments is refused as well, since a
// rewrite would drop them.
bool bm_json_config_parse(const std::string& text, JsonConfig* out, std::string* error);

std::string bm_json_config_render(const JsonConfig& config);

enum class EditResult { unchanged, added, updated, removed, absent, error };

struct EditOutcome {
  EditResult result = EditResult::unchanged;
  std::string detail;  // the previous command when updated; the message on error
};

// Sets mcpServers.brindlemar to run `exe --mcp-stdio` (with "type": "stdio"
// and an empty "env" when with_type, as Claude Code writes its entries).
// An entry with other keys keeps them; only command and args change.
EditOutcome bm_json_set_server(OrderedJson& doc, const std::string& exe, bool with_type);
EditOutcome bm_json_remove_server(OrderedJson& doc);

// Installs `group` (a matcher group: {"matcher", "hooks": [handler]}) under
// hooks.EVENT, replacing a group that already holds a handler of ours.
// Ours: a handler whose command contains "brindlemar" and " guard HOST".
EditOutcome bm_json_set_hook(OrderedJson& doc, const std::string& event, const OrderedJson& group,
                             const std::string& host);
// Takes our handlers out of hooks.EVENT, and the groups, the event and the
// hooks object that are left empty.
EditOutcome bm_json_remove_hook(OrderedJson& doc, const std::string& event,
                                const std::string& host);
