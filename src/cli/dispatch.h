#pragma once
// Subcommands: `brindlemar NAME ARGS...`.
//
// The first argument picks a subcommand from one constant table. Anything
// else (the modes --mcp-stdio, --test-http-loopback, --version and --help,
// no argument, any other argument) is left to main, which answers an
// argument it does not know with bm_cli_unknown_argument.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Runs one subcommand; args are those after its name. Returns the exit
// status (see cli/options.h). Data goes to standard output, messages to
// standard error; "--help" prints the usage and returns 0.
using CliHandler = int (*)(const std::vector<std::string>& args);

struct CliCommand {
  const char* name;
  const char* summary;  // one line for `brindlemar help`
  CliHandler run;
};

// Every subcommand, in the order `brindlemar help` lists them.
std::span<const CliCommand> bm_cli_commands();

// When argv[1] names a subcommand, runs it and returns its exit status;
// otherwise nullopt and nothing happens.
std::optional<int> bm_cli_dispatch(int argc, char** argv);

// The programme-wide usage on standard output; returns 0.
int bm_cli_usage();

// "unknown subcommand 'X'" (or option), the closest subcommand or mode as a
// hint, and the usage, on standard error; returns the usage status 2.
int bm_cli_unknown_argument(std::string_view argument);
