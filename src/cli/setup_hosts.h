#pragma once
// One agent host's part of setup: what to change and where.

#include <string>

struct SetupOptions {
  std::string exe;  // absolute path of this executable
  bool hooks = false;
  bool dry_run = false;
  bool remove = false;
};

struct HostReport {
  bool ok = true;
  std::string text;  // the host's line without its name
};

// Whether the host looks installed for this user, and if not, why.
bool bm_setup_host_found(const std::string& host, std::string* why_not);

HostReport bm_setup_claude(const SetupOptions& options);
HostReport bm_setup_gemini(const SetupOptions& options);
HostReport bm_setup_cursor(const SetupOptions& options);
HostReport bm_setup_codex(const SetupOptions& options);
// The git pre-commit hook in the repository at repo (a folder inside it).
HostReport bm_setup_git(const SetupOptions& options, const std::string& repo);

// The command a hook runs: the executable (quoted for a shell when needed)
// followed by "guard HOST".
std::string bm_guard_command(const std::string& exe, const std::string& host);
