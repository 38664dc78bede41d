#pragma once
// The editor of the JSON configuration files of agent hosts
// (~/.claude.json, ~/.claude/settings.json, ~/.gemini/settings.json,
// ~/.cursor/mcp.json, Codex's hooks.json).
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
// and hook handlers whose command is one of ours (HookEntry::ours); their
// names and shapes come from the agent host table.
//
// A file it edits is a JSON object setup can change (check): not nested
// deeper than the store's limit, no comments (which a host may accept but a
// strict reader does not), nothing after the object. Blank text counts as
// an empty object.

#include "cli/setup/editor.h"

const HostConfigEditor& bm_json_config_editor();
