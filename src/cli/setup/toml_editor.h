#pragma once
// Edits of Codex's config.toml as text: the server's table (the block of
// the setup snippet) and our pre-edit hook entry, both as the agent host
// table describes them, are added, replaced or removed, and every other
// line (comments, blank lines, other tables) stays as it is.
//
// Every edit is checked with a TOML parser: the file must parse before,
// the edited text must parse after, and the two must differ only in our
// entries (everything else present and identical). A file that fails any
// of these, or nests deeper than 256 levels, is left alone with the reason.
// So are entries spelled as inline tables or dotted keys where a table
// would have to go: the edits add and remove whole tables as text, and
// never write the file out from the parsed form.

#include <string>

#include "cli/setup/json_editor.h"  // EditResult, EditOutcome

// On success, *text holds the edited file. On error the outcome carries
// the message and *text is unchanged.
EditOutcome bm_toml_set_server(std::string* text, const std::string& exe);
EditOutcome bm_toml_remove_server(std::string* text);
// The host's pre-edit hook (for the patch tool), running the guard of exe.
EditOutcome bm_toml_set_hook(std::string* text, const std::string& exe);
EditOutcome bm_toml_remove_hook(std::string* text);
