#include "cli/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "cli/commands.h"
#include "cli/guard.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/pairing.h"
#include "cli/setup/setup.h"

namespace {

int help(const std::vector<std::string>& args);

const CliCommand kCommands[] = {
    {"cards", "list the newest handoff cards, with the paired peer's", bm_cli_cards},
    {"show", "print one handoff card in full", bm_cli_show},
    {"post", "post a handoff card (mirrored to the paired peer)", bm_cli_post},
    {"locks", "list the live advisory file locks", bm_cli_locks},
    {"lock", "take or renew an advisory lock on a file", bm_cli_lock},
    {"release", "release an advisory file lock, or all of them", bm_cli_release},
    {"status", "cards, locks, the peer and the local server at a glance", bm_cli_status},
    {"token", "print this machine's Pairing Token", bm_cli_token},
    {"pair", "pair with another machine and pin its key", bm_cli_pair},
    {"unpair", "forget the paired machine and its pinned key", bm_cli_unpair},
    {"peers", "list the machines running brindlemar on the local network", bm_cli_peers},
    {"setup", "register this program with the agent hosts (and their edit hooks)", bm_cli_setup},
    {"guard", "refuse an agent host's edit of a file another agent has locked", bm_cli_guard},
    {"inbox", "the hook that hands an agent session the new cards for it", bm_cli_inbox},
    {"sessions", "list the agent sessions the inbox hook has seen", bm_cli_sessions},
    {"help", "list the subcommands, or show one's usage", help},
};

const CliSyntax kHelpSyntax{
    "help", "help [SUBCOMMAND]", "Lists the subcommands, or shows the usage of one.\n", {}, 0, 1,
};

const CliCommand* find_command(std::string_view name) {
  for (const CliCommand& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// The programme-wide usage: the ways to start it and every subcommand.
std::string usage_text() {
  size_t width = 0;
  for (const CliCommand& command : kCommands) width = std::max(width, std::strlen(command.name));
  std::string out =
      "usage: brindlemar SUBCOMMAND [ARGUMENTS]\n"
      "       brindlemar --mcp-stdio | --test-http-loopback | --version | --help\n"
      "       brindlemar            (the desktop application, or the headless server)\n\n"
      "Subcommands:\n";
  for (const CliCommand& command : kCommands) {
    out += fmt::format("  {:<{}}  {}\n", command.name, width, command.summary);
  }
  out += "\n'brindlemar SUBCOMMAND --help' shows the usage of one.\n";
  return out;
}

int help(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kHelpSyntax, args, &parsed)) return *stop;
  if (!parsed.positionals.empty()) {
    const CliCommand* command = find_command(parsed.positionals[0]);
    if (command == nullptr) {
      return bm_cli_usage_error(kHelpSyntax,
                                fmt::format("no subcommand '{}'", parsed.positionals[0]));
    }
    return command->run({"--help"});
  }
  bm_cli_print(usage_text());
  return kCliOk;
}

}  // namespace

std::span<const CliCommand> bm_cli_commands() {
  return kCommands;
}

int bm_cli_usage() {
  bm_cli_print(usage_text());
  return kCliOk;
}

int bm_cli_unknown_argument(std::string_view argument) {
  std::vector<std::string_view> candidates;
  for (const CliCommand& command : kCommands) candidates.push_back(command.name);
  for (std::string_view option : {"--mcp-stdio", "--test-http-loopback", "--version", "--help"}) {
    candidates.push_back(option);
  }
  bool option = !argument.empty() && argument.front() == '-';
  std::string message = fmt::format("brindlemar: unknown {} '{}'", option ? "option" : "subcommand",
                                    bm_cli_one_line(argument));
  if (std::optional<std::string> near = bm_cli_closest(argument, candidates)) {
    message += fmt::format("; did you mean '{}'?", *near);
  }
  std::fputs((message + "\n\n" + usage_text()).c_str(), stderr);
  return kCliUsage;
}

std::optional<int> bm_cli_dispatch(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const CliCommand* command = find_command(argv[1]);
  if (command == nullptr) return std::nullopt;
  bm_log_init(LogLevel::warn);
  std::vector<std::string> args(argv + 2, argv + argc);
  return command->run(args);
}
