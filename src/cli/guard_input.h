#pragma once
// What a guard invocation is about: the paths an edit or a commit touches,
// taken from the host's hook input.

#include <span>
#include <string>
#include <vector>

#include "blackboard/agent_hosts.h"

struct GuardInput {
  bool ok = true;          // false: the input could not be read (the guard fails open)
  std::string note;        // why, when not ok
  std::string cwd;         // the folder relative paths are taken from
  std::string session_id;  // the host's session, when the input names one
  std::vector<std::string> paths;
};

// The hook JSON of an agent host: the path members of tool_input the
// contract names, and the file lines of the patch text in its patch
// member (Codex's tool_input.command).
GuardInput bm_guard_parse_hook_json(const HookContract& contract, const std::string& text);

// The file lines of a patch: those starting with one of the prefixes
// ("*** Update File: P", "*** Add File: P", ...).
std::vector<std::string> bm_guard_patch_paths(const std::string& patch,
                                              std::span<const char* const> prefixes);

// The staged paths of the repository in the current folder (both sides of
// a rename), listed by the contract's git arguments, relative to its top
// folder, which becomes cwd.
GuardInput bm_guard_git_staged(const HookContract& contract);
