#pragma once
// The program's arguments: `brindlemar SUBCOMMAND ARGS...`, or a mode.
//
// The first argument picks a subcommand from the command table
// (cli/commands.h). Otherwise the first argument that names a mode,
// wherever it stands, picks it: --mcp-stdio (the MCP server on standard
// input and output), --test-http-loopback (the end-to-end check of the
// HTTP path), --version, --help. Any other argument is a usage error: a
// mistyped command must never start a server that listens on every
// interface. No argument at all is left to main, which starts the desktop
// application (or the headless server).

#include <optional>

// Runs the subcommand or mode the arguments name, or answers an argument
// it does not know with "unknown subcommand 'X'" (or option), the closest
// subcommand or mode as a hint, and the usage on standard error (status 2).
// Returns the exit status; nullopt when there is no argument.
std::optional<int> bm_cli_dispatch(int argc, char** argv);
