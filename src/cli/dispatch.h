#pragma once
// Subcommands: `brindlemar NAME ARGS...`.
//
// The first argument picks a subcommand from one constant table. Anything
// else (the modes --mcp-stdio, --test-http-loopback and --version, no
// argument, any other argument) is left to main, which keeps its meaning.

#include <optional>
#include <span>
#include <string>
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
