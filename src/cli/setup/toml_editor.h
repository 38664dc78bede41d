#pragma once
// The editor of Codex's config.toml, as text: the server's table (the block
// of the setup snippet) and our pre-edit hook entry, both as the agent host
// table describes them, are added, replaced or removed, and every other
// line (comments, blank lines, other tables) stays as it is. The lines are
// found by the scan of toml_scan.h.
//
// Every edit is checked with a TOML parser (toml_check.h): the file must
// parse before, the edited text must parse after, and the two must differ
// only in our entries (everything else present and identical). A file that
// fails any of these, or nests deeper than 256 levels, is left alone with
// the reason. So are entries spelled as inline tables or dotted keys where
// a table would have to go: the edits add and remove whole tables as text,
// and never write the file out from the parsed form. Inbox hooks are not
// written in TOML (Codex reads them from its hooks.json).

#include "cli/setup/editor.h"

const HostConfigEditor& bm_toml_config_editor();
