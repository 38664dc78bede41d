#pragma once
// brindlemar guard HOST: the pre-edit hook of an agent host (and git's
// pre-commit hook). It refuses an edit of a file on which another agent
// holds a live lock: exit 2 with one line on standard error per such file,
// the form the hosts show to the model. Allowed: exit 0, nothing printed.
//
// A lock is on the edited file when both name the same file, however
// either was spelled: the same real path, or the same device and inode
// for a file with several names (hard links).
//
// It only reads locks.json, never writes it, and never waits for the state
// lock or for anything else: it fails open (exit 0 with a note on standard
// error) when the input or the data directory cannot be read, when the
// input is larger than 64 MiB, or when locks.json is not a regular file. A
// hook runs on every edit, so it loads nothing it does not need.

#include <string>
#include <vector>

int bm_cli_guard(const std::vector<std::string>& args);
