#pragma once
// brindlemar setup: registers this executable as the MCP server
// "brindlemar" in the agent hosts found on this machine, and with --hooks
// installs the pre-edit guard in each host that has hooks.

#include <string>
#include <vector>

// args: the words after "setup". Exit status: 0 done, 1 a host's file could
// not be changed, 2 usage error.
int bm_cli_setup(const std::vector<std::string>& args);
