#pragma once
// Agent setup snippets: how an agent host starts this executable as its MCP
// server. Every place that shows or copies a snippet takes it from here.

#include <string>

// Where the package installs the executable.
inline constexpr const char* kFallbackExePath = "/usr/bin/brindlemar";

// The running executable's path when known and existing (a binary replaced
// on disk while running, which the kernel reports as "PATH (deleted)",
// counts by its path when a file is there again), else the installed path.
std::string bm_exe_path_for_mcp();

// Each snippet with the path inserted unchanged (no quoting of its own).
std::string bm_snippet_claude_command(const std::string& exe_path);
std::string bm_snippet_mcp_servers_json(const std::string& exe_path);
std::string bm_snippet_codex_toml(const std::string& exe_path);
