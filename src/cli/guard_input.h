#pragma once
// What a guard invocation is about: the paths an edit or a commit touches,
// taken from the host's hook input.

#include <string>
#include <vector>

struct GuardInput {
  bool ok = true;    // false: the input could not be read (the guard fails open)
  std::string note;  // why, when not ok
  std::string cwd;   // the folder relative paths are taken from
  std::vector<std::string> paths;
};

// The hook JSON of Claude Code, Gemini CLI or Codex (host "claude-code",
// "gemini", "codex"): tool_input.file_path / notebook_path / path /
// absolute_path, and for Codex the file lines of the patch text in
// tool_input.command.
GuardInput bm_guard_parse_hook_json(const std::string& host, const std::string& text);

// The file lines of a patch: "*** Update File: P", "*** Add File: P",
// "*** Delete File: P" and "*** Move to: P".
std::vector<std::string> bm_guard_patch_paths(const std::string& patch);

// The staged paths of the repository in the current folder (both sides of
// a rename), relative to its top folder, which becomes cwd.
GuardInput bm_guard_git_staged();
