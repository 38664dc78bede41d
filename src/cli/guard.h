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
// A team file (blackboard/repo_key.h) is also refused while the team's
// copy of its locks (team_locks.json, kept by the link to the team hub)
// holds a live lock on the same repository file by another agent or
// session, or by any holder on another machine: the lock's repository and
// path inside it are compared, so clones at other paths and remotes spelled
// otherwise meet. A machine that has not joined a team has no such copy,
// which costs the guard one failed open.
//
// It only reads locks.json and team_locks.json, never writes them, and
// never makes a network call or waits for the state lock or for anything
// else: it fails open (exit 0 with a note on standard error) when the
// input or the data directory cannot be read, when the input is larger
// than 64 MiB, or when either document is not a regular file or cannot be
// parsed. A hook runs on every edit, so it loads nothing it does not need.

#include <string>
#include <vector>

int bm_cli_guard(const std::vector<std::string>& args);
