#pragma once
// brindlemar guard HOST: the pre-edit hook of an agent host (and git's
// pre-commit hook). It refuses an edit of a file on which another agent
// holds a live lock: exit 2 with one line on standard error per such file,
// the form the hosts show to the model. Allowed: exit 0, nothing printed.
//
// It only reads: locks.json under a shared hold of the state lock, never a
// write, and it fails open (exit 0 with a note on standard error) when the
// input or the data directory cannot be read. A hook runs on every edit,
// so it loads nothing it does not need.

#include <string>
#include <vector>

int bm_cli_guard(const std::vector<std::string>& args);
