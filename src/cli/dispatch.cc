#include "cli/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/version.h"
#include "cli/commands.h"
#include "cli/guard.h"
#include "cli/options.h"
#include "cli/output.h"
#include "http/selftest.h"
#include "mcp/server.h"

namespace {

int help(const std::vector<std::string>& args);

const CliSyntax kHelpSyntax{
    "help", "help [SUBCOMMAND]", "Lists the subcommands, or shows the usage of one.\n", {}, 0, 1,
};
const CliCommand kCliHelp{kHelpSyntax, "list the subcommands, or show one's usage", help};

// The hooks read their own arguments and print their own usage.
const CliSyntax kGuardSyntax{"guard"};
const CliCommand kCliGuard{
    kGuardSyntax, "refuse an agent host's edit of a file another agent has locked", bm_cli_guard};
const CliSyntax kInboxSyntax{"inbox"};
const CliCommand kCliInbox{
    kInboxSyntax, "the hook that hands an agent session the new cards for it", bm_cli_inbox};

// Every subcommand, in the order `brindlemar help` lists them.
const CliCommand* const kCommands[] = {
    &kCliCards,  &kCliShow,  &kCliPost,  &kCliLocks,    &kCliLock,  &kCliRelease,
    &kCliStatus, &kCliToken, &kCliPair,  &kCliUnpair,   &kCliPeers, &kCliSetup,
    &kCliHub,    &kCliGuard, &kCliInbox, &kCliSessions, &kCliHelp,
};

// The ways to start the program other than a subcommand, in the order the
// usage lists them.
struct CliMode {
  const char* option;  // "--mcp-stdio"
  const char* alias;   // another spelling, or nullptr
  int (*run)();
};

int serve_mcp() {
  bm_log_init(LogLevel::off);
  bm_mcp_serve_stdio();
  return 0;
}

int print_version() {
  std::printf("Brindlemar v%s\n", kBrindlemarVersion);
  return 0;
}

int usage();

const CliMode kModes[] = {
    {"--mcp-stdio", nullptr, serve_mcp},
    {"--test-http-loopback", nullptr, bm_http_loopback_selftest},
    {"--version", nullptr, print_version},
    {"--help", "-h", usage},
};

const CliCommand* find_command(std::string_view name) {
  for (const CliCommand* command : kCommands) {
    if (name == command->syntax.command) return command;
  }
  return nullptr;
}

const CliMode* find_mode(std::string_view argument) {
  for (const CliMode& mode : kModes) {
    if (argument == mode.option || (mode.alias != nullptr && argument == mode.alias)) {
      return &mode;
    }
  }
  return nullptr;
}

// The programme-wide usage: the ways to start it and every subcommand.
std::string usage_text() {
  std::string modes;
  for (const CliMode& mode : kModes)
    modes += (modes.empty() ? "" : " | ") + std::string(mode.option);
  size_t width = 0;
  for (const CliCommand* command : kCommands) {
    width = std::max(width, std::strlen(command->syntax.command));
  }
  std::string out =
      "usage: brindlemar SUBCOMMAND [ARGUMENTS]\n"
      "       brindlemar " +
      modes +
      "\n"
      "       brindlemar            (the desktop application, or the headless server)\n\n"
      "Subcommands:\n";
  for (const CliCommand* command : kCommands) {
    out += fmt::format("  {:<{}}  {}\n", command->syntax.command, width, command->summary);
  }
  out += "\n'brindlemar SUBCOMMAND --help' shows the usage of one.\n";
  return out;
}

int usage() {
  bm_cli_print(usage_text());
  return kCliOk;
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
  return usage();
}

int unknown_argument(std::string_view argument) {
  std::vector<std::string_view> candidates;
  for (const CliCommand* command : kCommands) candidates.push_back(command->syntax.command);
  for (const CliMode& mode : kModes) candidates.push_back(mode.option);
  bool option = !argument.empty() && argument.front() == '-';
  std::string message = fmt::format("brindlemar: unknown {} '{}'", option ? "option" : "subcommand",
                                    bm_cli_one_line(argument));
  if (std::optional<std::string> near = bm_cli_closest(argument, candidates)) {
    message += fmt::format("; did you mean '{}'?", *near);
  }
  std::fputs((message + "\n\n" + usage_text()).c_str(), stderr);
  return kCliUsage;
}

}  // namespace

std::optional<int> bm_cli_dispatch(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  if (const CliCommand* command = find_command(argv[1])) {
    bm_log_init(LogLevel::warn);
    std::vector<std::string> args(argv + 2, argv + argc);
    return command->run(args);
  }
  for (int i = 1; i < argc; ++i) {
    if (const CliMode* mode = find_mode(argv[i])) return mode->run();
  }
  return unknown_argument(argv[1]);
}
