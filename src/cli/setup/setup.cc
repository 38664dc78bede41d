// `brindlemar setup`: registers this executable as the MCP server
// "brindlemar" in the agent hosts found on this machine, and with --hooks
// installs the pre-edit guard in each host that has hooks (with --inbox
// the delivery hooks). Exit status: 0 done, 1 a host's file could not be
// changed, 2 usage error.

#include <cstdio>

#include "cli/commands.h"
#include "cli/setup/hosts.h"
#include "platform/paths.h"

namespace {

// It reads its own arguments: host names, and a repository after "git".
const CliSyntax kSetupSyntax{"setup"};

// Printed to stdout for --help and to stderr right after the one-line reason of a usage error.
constexpr const char* kUsage =
    "Usage: brindlemar setup [claude-code|codex|gemini|cursor ...] [--hooks] [--inbox [--wake]]\n"
    "                        [--dry-run] [--remove]\n"
    "       brindlemar setup git [REPO] [--dry-run] [--remove]\n"
    "\n"
    "Registers this executable as the MCP server \"brindlemar\" in each agent host\n"
    "named (all hosts found when none is named):\n"
    "  claude-code  claude mcp add --scope user (or ~/.claude.json without claude)\n"
    "  gemini       ~/.gemini/settings.json\n"
    "  cursor       ~/.cursor/mcp.json\n"
    "  codex        $CODEX_HOME/config.toml (default ~/.codex/config.toml)\n"
    "  git          a pre-commit hook in REPO (default: the current folder) that\n"
    "               refuses commits of files another agent holds a lock on\n"
    "\n"
    "  --hooks    also install the pre-edit guard (brindlemar guard HOST) in each\n"
    "             host that has hooks: Claude Code, Gemini CLI, Codex\n"
    "  --inbox    also install the delivery hooks (brindlemar inbox HOST), which\n"
    "             hand each agent session the new cards for it: Claude Code and\n"
    "             Gemini CLI in their settings.json, Codex in\n"
    "             $CODEX_HOME/hooks.json (Codex asks you to approve them in /hooks);\n"
    "             Cursor is not supported yet\n"
    "  --wake     with --inbox: a Claude Code hook that waits while a session is\n"
    "             idle and wakes it when a card for it arrives\n"
    "  --dry-run  print what would change and write nothing\n"
    "  --remove   take out what setup added (hooks included)\n"
    "\n"
    "Other entries, servers and comments of each file are kept; a file is backed\n"
    "up once beside itself (NAME.brindlemar-backup) before its first change.\n";

// False both for a word the host table lacks and for an entry that is not an agent, so run_setup
// looks the word up again to tell those two apart.
bool is_agent_host(const std::string& word) {
  const AgentHost* host = bm_agent_host(word);
  return host != nullptr && host->agent;
}

// Reads all the arguments before it sets up any host, so a usage error leaves every file as it
// was. Arguments are taken left to right: --help ends the run with 0 only if no unknown word came
// before it.
int run_setup(const std::vector<std::string>& args) {
  SetupOptions options;
  std::vector<std::string> hosts;
  bool git = false;
  std::string repo = ".";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--hooks") {
      options.hooks = true;
    } else if (a == "--inbox") {
      options.inbox = true;
    } else if (a == "--wake") {
      options.wake = true;
    } else if (a == "--dry-run") {
      options.dry_run = true;
    } else if (a == "--remove") {
      options.remove = true;
    } else if (is_agent_host(a)) {
      // Hosts are handled in the order typed, and a name given twice is handled twice.
      hosts.push_back(a);
    } else if (const AgentHost* h = bm_agent_host(a); h != nullptr && !h->agent) {
      git = true;
      // The next word is the repository unless it starts with "--" or names an agent host. "git
      // ../work --dry-run" takes ../work, while "git gemini" keeps "." and sets up gemini too; a
      // folder of that name has to be written ./gemini.
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0 && !is_agent_host(args[i + 1])) {
        repo = args[++i];
      }
    } else {
      std::fprintf(stderr, "brindlemar %s: unknown argument \"%s\"\n%s", kSetupSyntax.command,
                   a.c_str(), kUsage);
      return 2;
    }
  }
  options.exe = bm_platform_exe_path();
  if (options.exe.empty()) {
    return bm_cli_message(kSetupSyntax, kCliFailed, "cannot tell where this executable is");
  }
  // With --remove, --wake may stand alone, since nothing is being installed that would need
  // --inbox.
  if (options.wake && !options.inbox && !options.remove) {
    std::fprintf(stderr, "brindlemar %s: --wake goes with --inbox\n%s", kSetupSyntax.command,
                 kUsage);
    return 2;
  }
  // Taking out what setup added includes the hooks.
  if (options.remove) options.hooks = true;

  // Must be computed before the loop below fills hosts, because it later decides whether a host is
  // checked for presence. "setup git" alone counts as named, so no agent host is touched.
  bool named = !hosts.empty() || git;
  if (!named) {
    for (const AgentHost& h : bm_agent_hosts()) {
      if (h.agent) hosts.emplace_back(h.id);
    }
  }
  bool all_ok = true;
  // One failure makes all_ok false for good, but the remaining hosts are still handled.
  auto report = [&all_ok](const char* name, const Result<std::string>& line) {
    std::fprintf(line ? stdout : stderr, "%s: %s\n", name, (line ? *line : line.message()).c_str());
    all_ok = all_ok && line.ok();
  };
  for (const std::string& host : hosts) {
    const AgentHost& agent_host = *bm_agent_host(host);
    // A host the user named goes straight to bm_setup_host. One picked from the table is skipped
    // when not found, which is no failure: if none is found, the exit status is still 0.
    if (!named) {
      if (Status found = bm_setup_host_found(agent_host); !found) {
        std::printf("%s: not found (%s)\n", host.c_str(), found.message().c_str());
        continue;
      }
    }
    report(host.c_str(), bm_setup_host(agent_host, options));
  }
  // Runs last, even when an agent host before it failed.
  if (git) report("git", bm_setup_git(options, repo));
  std::fflush(stdout);
  return all_ok ? 0 : 1;
}

}  // namespace

const CliCommand kCliSetup{
    kSetupSyntax, "register this program with the agent hosts (and their edit hooks)", run_setup};
