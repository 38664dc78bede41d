#pragma once
// Edits of the JSON configuration files of agent hosts (~/.claude.json,
// ~/.claude/settings.json, ~/.gemini/settings.json, ~/.cursor/mcp.json).
//
// Every edit is a splice into the file's own text, guided by a scan of the
// validated document: bytes outside the entries added or taken out never
// change (numbers, escapes, spacing and key order stay as written). A new
// entry goes at the end of its object or list, in the layout of its
// neighbours, and taking it out removes exactly what adding it put in, so
// --remove after setup gives back the file setup started from.
//
// Containers: when taking our entry out leaves "mcpServers", "hooks" or a
// hook event empty, the container goes too unless the file as the user had
// it before setup's first change (its backup, `before_setup`) has it; then
// it stays, with the inside it had there. Without a backup the file was
// created by setup (or the backup was deleted) and emptied containers go.
//
// Entries this program owns are its server under the host's servers object
// and hook handlers whose command runs "brindlemar ... guard HOST"; their
// names and shapes come from the agent host table.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "blackboard/agent_hosts.h"

using OrderedJson = nlohmann::ordered_json;

// Checks that text is a JSON object setup can edit: not nested deeper than
// the store's limit, no comments (which a host may accept but a strict
// reader does not), nothing after the object. Blank text counts as an empty
// object. False with a message (a clause after the file's name) otherwise.
bool bm_json_config_check(const std::string& text, std::string* error);

enum class EditResult { unchanged, added, updated, removed, absent, error };

struct EditOutcome {
  EditResult result = EditResult::unchanged;
  std::string detail;  // the previous command when updated; the message on error
};

// The edits take text that passed bm_json_config_check and change it in
// place; on error *text is unchanged.

// Sets the server's entry (bm_mcp_entry_json) to run `exe --mcp-stdio`.
// An entry with other keys keeps them; only command and args change.
EditOutcome bm_json_set_server(std::string* text, const McpEntry& mcp, const std::string& exe);
EditOutcome bm_json_remove_server(std::string* text, const McpEntry& mcp,
                                  const std::string* before_setup);

// Installs the host's hook group (bm_hook_group_json) under hooks.EVENT,
// replacing a group that already holds a handler of ours.
// Ours: bm_is_our_guard_command.
EditOutcome bm_json_set_hook(std::string* text, const AgentHost& host, const std::string& exe);
// Takes our handlers out of hooks.EVENT, with the groups they leave empty.
EditOutcome bm_json_remove_hook(std::string* text, const AgentHost& host,
                                const std::string* before_setup);

// A hook group of ours under hooks.EVENT, and how our handlers are told
// from the user's: by their command.
struct HookGroup {
  std::string event;
  OrderedJson group;  // what setting it installs (unused for removing)
  std::function<bool(std::string_view command)> ours;
};
// The pre-edit guard's group, and an inbox event's (exe "": for removing).
HookGroup bm_guard_hook_group(const AgentHost& host, const std::string& exe);
HookGroup bm_inbox_hook_group(const AgentHost& host, const InboxEvent& event,
                              const std::string& exe);
// The same edits for any such group.
EditOutcome bm_json_set_hook_group(std::string* text, const HookGroup& group);
EditOutcome bm_json_remove_hook_group(std::string* text, const HookGroup& group,
                                      const std::string* before_setup);
