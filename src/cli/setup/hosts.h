#pragma once
// One agent host's part of setup, and git's: what to change and where, and
// the host's line that says what was done.

#include <string>

#include "base/result.h"
#include "blackboard/agent_hosts.h"

struct SetupOptions {
  std::string exe;  // absolute path of this executable
  bool hooks = false;
  bool inbox = false;  // the delivery hooks (brindlemar inbox HOST)
  bool wake = false;   // with inbox: the asynchronous wake hook, where a host has one
  bool dry_run = false;
  bool remove = false;
};

// Whether the host looks installed for this user; the error says why not.
Status bm_setup_host_found(const AgentHost& host);

// The host's MCP server entry, and with options.hooks its pre-edit hook
// (with options.inbox its inbox hooks). The value is the host's line
// without its name; a failure's message is that line too: what was done,
// then what failed.
Result<std::string> bm_setup_host(const AgentHost& host, const SetupOptions& options);
// The git pre-commit hook in the repository at repo (a folder inside it).
Result<std::string> bm_setup_git(const SetupOptions& options, const std::string& repo);
