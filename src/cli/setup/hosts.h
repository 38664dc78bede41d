#pragma once
// One agent host's part of setup: what to change and where.

#include <string>

#include "blackboard/agent_hosts.h"

struct SetupOptions {
  std::string exe;  // absolute path of this executable
  bool hooks = false;
  bool inbox = false;  // the delivery hooks (brindlemar inbox HOST)
  bool wake = false;   // with inbox: the asynchronous wake hook, where a host has one
  bool dry_run = false;
  bool remove = false;
};

struct HostReport {
  bool ok = true;
  std::string text;  // the host's line without its name
};

// Whether the host looks installed for this user, and if not, why.
bool bm_setup_host_found(const AgentHost& host, std::string* why_not);

// The host's MCP server entry, and with options.hooks its pre-edit hook.
HostReport bm_setup_host(const AgentHost& host, const SetupOptions& options);
// The git pre-commit hook in the repository at repo (a folder inside it).
HostReport bm_setup_git(const SetupOptions& options, const std::string& repo);
