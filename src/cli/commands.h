#pragma once
// The subcommands, one entry each: its syntax (its name first), the line
// `brindlemar help` shows for it and its handler. Each entry is defined
// beside its handler; the table in cli/dispatch.cc lists them, and
// dispatch, help and the "did you mean" hint walk that one list.

#include <string>
#include <vector>

#include "cli/options.h"

// Runs one subcommand; args are those after its name. Returns the exit
// status (see cli/options.h). Data goes to standard output, messages to
// standard error; "--help" prints the usage and returns 0.
using CliHandler = int (*)(const std::vector<std::string>& args);

struct CliCommand {
  const CliSyntax& syntax;  // its name (syntax.command), usage and options
  const char* summary;      // one line for `brindlemar help`
  CliHandler run;
};

// cli/cards.cc
extern const CliCommand kCliCards;
extern const CliCommand kCliShow;
extern const CliCommand kCliPost;

// cli/locks.cc
extern const CliCommand kCliLocks;
extern const CliCommand kCliLock;
extern const CliCommand kCliRelease;

// cli/status.cc
extern const CliCommand kCliStatus;

// cli/pairing.cc
extern const CliCommand kCliToken;
extern const CliCommand kCliPair;
extern const CliCommand kCliUnpair;
extern const CliCommand kCliPeers;

// cli/setup/setup.cc
extern const CliCommand kCliSetup;

// cli/hub.cc
extern const CliCommand kCliHub;

// cli/sessions.cc
extern const CliCommand kCliSessions;

// cli/inbox.cc (its entry is in the table's file)
int bm_cli_inbox(const std::vector<std::string>& args);
