// brindlemar setup against scratch homes holding realistic configurations
// of the agent hosts, and against the hosts themselves when installed.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// As the setup code reads TOML: errors as values, no formatter.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "blackboard/agent_hosts.h"
#include "cli_support.h"
#include "test_support.h"

namespace cli_setup_test {
namespace {

using testing_support::CliRun;
using testing_support::read_file;
using testing_support::run_cli;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::write_file;
using OJson = nlohmann::ordered_json;

namespace {

std::string exe() {
  char real[PATH_MAX];
  return realpath(testing_support::exe_path(), real) != nullptr ? real
                                                                : testing_support::exe_path();
}

CliRun setup(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), {testing_support::exe_path(), "setup"});
  return run_cli(args, "", cwd);
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// The file parsed by Python's TOML reader, as JSON; null when it does not parse
// (or Python is missing, which the caller checks first).
OJson toml_as_json(const std::string& path) {
  CliRun r = run_cli(
      {"/usr/bin/python3", "-c",
       "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", path});
  if (r.status != 0) return OJson();
  return OJson::parse(r.out, nullptr, false);
}

bool have_python_toml() {
  return run_cli({"/usr/bin/python3", "-c", "import tomllib"}).status == 0;
}

const char* kCodexConfig = R"(# Codex settings, kept by hand
model = "o4-mini"   # trailing comment
approval_policy="on-request"

[mcp_servers.docs]
command = "npx"
args = [
  "-y",   # the package
  "docs-server[beta]",
]
env = { TOKEN_FILE = "~/.docs # token" }

# profiles below
[profiles.fast]
model = 'gpt-5 [fast]'
description = """
[not a table]
"""
)";

struct ExistingConfig {
  const char* name;
  const char* host;
  const char* file;  // under the home folder
  std::string text;
};

std::vector<ExistingConfig> existing_configs() {
  OJson gemini = OJson::parse(R"({"theme": "GitHub", "mcpServers": {"other": {"command": "node",
      "args": ["x.js"], "trust": false}}, "general": {"vimMode": true, "checkpointing": {}}})");
  OJson cursor =
      OJson::parse(R"({"mcpServers": {"linear": {"url": "https://example.invalid/sse"}}})");
  OJson claude = OJson::parse(R"({"numStartups": 41, "theme": "dark", "tipsHistory": {"x": 3},
      "projects": {"/home/u/naïve ✓": {"allowedTools": [], "history": [{"display": "q"}]}}})");
  return {
      {"gemini two spaces", "gemini", ".gemini/settings.json", gemini.dump(2) + "\n"},
      {"cursor tabs", "cursor", ".cursor/mcp.json", cursor.dump(1, '\t') + "\n"},
      {"claude four spaces", "claude-code", ".claude.json", claude.dump(4)},
      {"gemini odd spacing", "gemini", ".gemini/settings.json",
       "{ \"a\" : [1,2],\n\"b\":{\"c\":null} }\n"},
      {"codex comments and odd layout", "codex", ".codex/config.toml", kCodexConfig},
  };
}

// The document with our server taken out (and "mcpServers" when that
// leaves it empty and the original had none).
OJson without_ours(OJson doc, const OJson& original) {
  if (doc.contains("mcpServers")) {
    doc["mcpServers"].erase("brindlemar");
    if (doc["mcpServers"].empty() && !original.contains("mcpServers")) doc.erase("mcpServers");
  }
  return doc;
}

TEST(CliSetup, ExistingConfigsKeepEverythingElse) {
  bool python = have_python_toml();
  for (const ExistingConfig& c : existing_configs()) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");  // no claude: its file is edited directly
    std::string file = home.home() + "/" + c.file;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_file(file, c.text);
    bool toml = std::string(c.host) == "codex";

    CliRun first = setup({c.host});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find(std::string(c.host) + ": MCP server added to ~/" + c.file),
              std::string::npos)
        << first.out;
    std::string after = read_file(file);
    if (toml) {
      EXPECT_EQ(after.substr(0, c.text.size()), c.text);
      if (python) {
        OJson parsed = toml_as_json(file);
        ASSERT_TRUE(parsed.is_object()) << after;
        EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["command"], exe());
        EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["args"], OJson::array({"--mcp-stdio"}));
        EXPECT_EQ(parsed["mcp_servers"]["docs"]["args"][1], "docs-server[beta]");
        EXPECT_EQ(parsed["profiles"]["fast"]["description"], "[not a table]\n");
      }
    } else {
      OJson original = OJson::parse(c.text);
      OJson doc = OJson::parse(after);
      EXPECT_EQ(doc["mcpServers"]["brindlemar"]["command"], exe());
      EXPECT_EQ(doc["mcpServers"]["brindlemar"]["args"], OJson::array({"--mcp-stdio"}));
      EXPECT_EQ(without_ours(doc, original), original);
    }
    EXPECT_EQ(read_file(file + ".brindlemar-backup"), c.text);

    CliRun second = setup({c.host});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find("already set"), std::string::npos) << second.out;
    EXPECT_EQ(read_file(file), after);

    CliRun removed = setup({c.host, "--remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.out.find("MCP server removed from"), std::string::npos) << removed.out;
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_EQ(read_file(file + ".brindlemar-backup"), c.text);  // still the first original
  }
}

TEST(CliSetup, EntryPointingElsewhereIsUpdated) {
  struct Case {
    const char* host;
    const char* file;
    std::string text;
  };
  std::vector<Case> cases = {
      {"gemini", ".gemini/settings.json",
       R"({"mcpServers": {"brindlemar": {"command": "/opt/old/brindlemar", "args": [], "env": {"A": "1"}}}})"},
      {"codex", ".codex/config.toml",
       "[mcp_servers.brindlemar]\n# ours, from an older install\ncommand = "
       "\"/opt/old/brindlemar\"\n"
       "args = [\n  \"--mcp-stdio\",\n  \"--verbose\",\n]\nstartup_timeout_sec = 20\n\n"
       "[mcp_servers.brindlemar.env]\nA = \"1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScratchHome home;
    std::string file = home.home() + "/" + c.file;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_file(file, c.text);
    CliRun r = setup({c.host});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MCP server updated in ~/" + std::string(c.file) +
                         " (it ran /opt/old/brindlemar)"),
              std::string::npos)
        << r.out;
    std::string after = read_file(file);
    EXPECT_EQ(after.find("/opt/old/brindlemar"), std::string::npos) << after;
    EXPECT_NE(after.find("A"), std::string::npos);
    if (std::string(c.host) == "codex") {
      EXPECT_NE(after.find("# ours, from an older install\n"), std::string::npos);
      EXPECT_NE(after.find("startup_timeout_sec = 20\n"), std::string::npos);
      if (have_python_toml()) {
        OJson parsed = toml_as_json(file);
        EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["command"], exe());
        EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["args"], OJson::array({"--mcp-stdio"}));
        EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["env"]["A"], "1");
      }
    } else {
      OJson doc = OJson::parse(after);
      EXPECT_EQ(doc["mcpServers"]["brindlemar"]["command"], exe());
      EXPECT_EQ(doc["mcpServers"]["brindlemar"]["env"]["A"], "1");
    }
    EXPECT_EQ(setup({c.host}).status, 0);
    EXPECT_EQ(read_file(file), after);
  }
}

TEST(CliSetup, FileThatDoesNotParseIsLeftUntouched) {
  struct Case {
    const char* name;
    const char* host;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"truncated JSON", "gemini", ".gemini/settings.json", "{\"mcpServers\": {\n"},
      {"JSON with comments", "cursor", ".cursor/mcp.json",
       "{\n  // mine\n  \"mcpServers\": {}\n}\n"},
      {"JSON array", "claude-code", ".claude.json", "[1, 2]\n"},
      {"unclosed TOML string", "codex", ".codex/config.toml", "model = \"o4\n[x]\n"},
      {"unclosed TOML array", "codex", ".codex/config.toml", "args = [\"a\",\n"},
      {"stray TOML line", "codex", ".codex/config.toml", "[a]\njust words\n"},
      {"our table twice", "codex", ".codex/config.toml",
       "[mcp_servers.brindlemar]\ncommand = \"a\"\n[mcp_servers.brindlemar]\ncommand = \"b\"\n"},
      {"inline server", "codex", ".codex/config.toml",
       "[mcp_servers]\nbrindlemar = { command = \"a\" }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    std::string file = home.home() + "/" + c.file;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write_file(file, c.text);
    for (const char* extra : {"", "--remove"}) {
      std::vector<std::string> args{c.host};
      if (*extra) args.push_back(extra);
      CliRun r = setup(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(std::string(c.host) + ": ~/" + c.file), std::string::npos) << r.err;
      EXPECT_EQ(read_file(file), c.text);
      EXPECT_FALSE(exists(file + ".brindlemar-backup"));
    }
  }
}

TEST(CliSetup, DryRunWritesNothing) {
  ScratchHome home;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string gemini = home.home() + "/.gemini/settings.json";
  std::filesystem::create_directories(home.home() + "/.gemini");
  write_file(gemini, "{\n  \"theme\": \"x\"\n}\n");
  CliRun r = setup({"gemini", "codex", "claude-code", "--hooks", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("gemini: would add MCP server to ~/.gemini/settings.json; would add edit guard"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("codex: would add MCP server to ~/.codex/config.toml"), std::string::npos);
  EXPECT_EQ(read_file(gemini), "{\n  \"theme\": \"x\"\n}\n");
  EXPECT_FALSE(exists(gemini + ".brindlemar-backup"));
  EXPECT_FALSE(exists(home.home() + "/.codex"));
  EXPECT_FALSE(exists(home.home() + "/.claude.json"));
  EXPECT_FALSE(exists(home.home() + "/.claude"));
}

TEST(CliSetup, HooksGoInBesideTheUsersOwnAndComeOutAgain) {
  ScratchHome home;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string settings = home.home() + "/.claude/settings.json";
  std::filesystem::create_directories(home.home() + "/.claude");
  OJson own = OJson::parse(R"J({"permissions": {"allow": ["Bash(ls)"]}, "hooks": {"PreToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/check-bash"}]}]}})J");
  std::string original = own.dump(2) + "\n";
  write_file(settings, original);
  std::string toml = home.home() + "/.codex/config.toml";
  std::filesystem::create_directories(home.home() + "/.codex");
  write_file(toml, kCodexConfig);

  CliRun r = setup({"claude-code", "gemini", "codex", "--hooks"});
  ASSERT_EQ(r.status, 0) << r.err;
  OJson claude = OJson::parse(read_file(settings));
  ASSERT_EQ(claude["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(claude["hooks"]["PreToolUse"][0], own["hooks"]["PreToolUse"][0]);
  OJson ours = claude["hooks"]["PreToolUse"][1];
  EXPECT_EQ(ours["matcher"], "Edit|Write|MultiEdit|NotebookEdit");
  EXPECT_EQ(ours["hooks"][0]["command"], exe() + " guard claude-code");
  OJson gemini = OJson::parse(read_file(home.home() + "/.gemini/settings.json"));
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0]["matcher"], "write_file|replace");
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0]["hooks"][0]["command"], exe() + " guard gemini");
  if (have_python_toml()) {
    OJson codex = toml_as_json(toml);
    ASSERT_TRUE(codex.is_object());
    EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["matcher"], "apply_patch");
    EXPECT_EQ(codex["hooks"]["PreToolUse"][0]["hooks"][0]["command"], exe() + " guard codex");
  }
  std::string claude_after = read_file(settings);
  EXPECT_EQ(setup({"claude-code", "gemini", "codex", "--hooks"}).status, 0);
  EXPECT_EQ(read_file(settings), claude_after);

  CliRun removed = setup({"--remove"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(settings), original);
  EXPECT_EQ(read_file(toml), kCodexConfig);
  EXPECT_EQ(OJson::parse(read_file(home.home() + "/.gemini/settings.json")), OJson::object());
}

TEST(CliSetup, InboxHooksGoInAgainUnchangedAndComeOut) {
  ScratchHome home;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string settings = home.home() + "/.claude/settings.json";
  std::filesystem::create_directories(home.home() + "/.claude");
  // The user's own hook on one of the same events stays where it is.
  OJson own = OJson::parse(R"J({"model": "opus", "hooks": {"PostToolUse": [
      {"matcher": "Bash", "hooks": [{"type": "command", "command": "~/bin/log-bash"}]}]}})J");
  std::string original = own.dump(2) + "\n";
  write_file(settings, original);
  std::string gemini_settings = home.home() + "/.gemini/settings.json";
  std::filesystem::create_directories(home.home() + "/.gemini");
  std::string gemini_original = "{\n  \"ui\": {\"theme\": \"Dracula\"}\n}\n";
  write_file(gemini_settings, gemini_original);
  std::string codex_hooks = home.home() + "/.codex/hooks.json";
  std::filesystem::create_directories(home.home() + "/.codex");

  const std::vector<std::string> hosts{"claude-code", "gemini", "codex", "cursor"};
  auto run = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = hosts;
    args.insert(args.end(), flags.begin(), flags.end());
    return setup(args);
  };
  // A dry run writes nothing.
  CliRun dry = run({"--inbox", "--wake", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would add inbox hooks"), std::string::npos) << dry.out;
  EXPECT_EQ(read_file(settings), original);
  EXPECT_FALSE(exists(codex_hooks));

  CliRun r = run({"--inbox", "--wake"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("cursor: MCP server added to ~/.cursor/mcp.json; no inbox hooks (Cursor's "
                       "hook contract is not confirmed; not supported yet)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("no wake hook (Gemini CLI cannot be woken by a hook)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("approve them: open /hooks in Codex"), std::string::npos) << r.out;

  // Each host's events hold a group of ours, in its own file and units.
  struct Expect {
    std::string file;
    std::string host;
    std::vector<std::string> events;
    int timeout;
  } expected[] = {
      {settings,
       "claude-code",
       {"SessionStart", "UserPromptSubmit", "PostToolUse", "SessionEnd"},
       10},
      {gemini_settings,
       "gemini",
       {"SessionStart", "BeforeAgent", "AfterTool", "SessionEnd"},
       10000},
      {codex_hooks, "codex", {"SessionStart", "UserPromptSubmit", "PostToolUse", "SessionEnd"}, 10},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.host);
    OJson doc = OJson::parse(read_file(e.file));
    for (const std::string& event : e.events) {
      const OJson& groups = doc["hooks"][event];
      ASSERT_TRUE(groups.is_array()) << doc.dump(2);
      const OJson& handler = groups.back()["hooks"][0];
      EXPECT_EQ(handler["command"], exe() + " inbox " + e.host) << event;
      EXPECT_EQ(handler["timeout"], e.timeout) << event;
      EXPECT_FALSE(groups.back().contains("matcher")) << event;
    }
  }
  OJson claude = OJson::parse(read_file(settings));
  EXPECT_EQ(claude["hooks"]["PostToolUse"].size(), 2u);
  EXPECT_EQ(claude["hooks"]["PostToolUse"][0], own["hooks"]["PostToolUse"][0]);
  const OJson& wake = claude["hooks"]["Stop"][0]["hooks"][0];
  EXPECT_EQ(wake["command"], exe() + " inbox claude-code --wait 1800");
  EXPECT_EQ(wake["async"], true);
  EXPECT_EQ(wake["asyncRewake"], true);

  // Again: nothing changes.
  std::string claude_after = read_file(settings), gemini_after = read_file(gemini_settings),
              codex_after = read_file(codex_hooks);
  CliRun again = run({"--inbox", "--wake"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("inbox hooks (SessionStart, UserPromptSubmit, PostToolUse, SessionEnd) "
                           "already set in ~/.claude/settings.json"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(read_file(settings), claude_after);
  EXPECT_EQ(read_file(gemini_settings), gemini_after);
  EXPECT_EQ(read_file(codex_hooks), codex_after);

  // Without --wake the wake hook comes out, and only it.
  CliRun no_wake = run({"--inbox"});
  EXPECT_EQ(no_wake.status, 0) << no_wake.err;
  EXPECT_NE(no_wake.out.find("wake hook (Stop) removed from ~/.claude/settings.json"),
            std::string::npos)
      << no_wake.out;
  OJson without = OJson::parse(read_file(settings));
  EXPECT_FALSE(without["hooks"].contains("Stop"));
  EXPECT_EQ(without["hooks"]["SessionStart"], claude["hooks"]["SessionStart"]);

  // --remove gives back the user's files.
  CliRun removed = run({"--remove"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(read_file(settings), original);
  EXPECT_EQ(read_file(gemini_settings), gemini_original);
  EXPECT_FALSE(OJson::parse(read_file(codex_hooks)).contains("hooks"));
  // --wake alone is a usage error.
  EXPECT_EQ(run({"--wake"}).status, 2);
}

// Puts text at HOME/file and returns the full path.
std::string place(const ScratchHome& home, const std::string& file, const std::string& text) {
  std::string path = home.home() + "/" + file;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, text);
  return path;
}

// A settings object whose one member nests `depth` lists deep.
std::string deep_json(size_t depth) {
  return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

// How setup treats a configuration file of a given shape: "" when setup
// and --remove must give back the very bytes, else a part of the message
// with which it must refuse the file, leaving it as it was.
struct Shape {
  const char* name;
  std::string text;
  const char* refusal;
};

// Setup (with the guard) then --remove on each shape: the original bytes
// come back, or the file is refused untouched with the reason and exit 1.
void check_shapes(const char* host, const char* file, const std::vector<Shape>& shapes) {
  bool python = have_python_toml();
  bool toml = std::string(host) == "codex";
  for (const Shape& c : shapes) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    std::string config = place(home, file, c.text);
    CliRun r = setup({host, "--hooks"});
    if (*c.refusal != '\0') {
      EXPECT_EQ(r.status, 1) << r.out << r.err;  // -1 would be a crash
      EXPECT_NE(r.err.find(std::string(host) + ": ~/" + file), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_EQ(read_file(config), c.text);
      EXPECT_FALSE(exists(config + ".brindlemar-backup"));
      setup({host, "--remove"});  // nothing of ours to take out, or refused again
      EXPECT_EQ(read_file(config), c.text);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    std::string after = read_file(config);
    if (toml && python) {
      OJson parsed = toml_as_json(config);
      ASSERT_TRUE(parsed.is_object()) << after;
      EXPECT_EQ(parsed["mcp_servers"]["brindlemar"]["command"], exe()) << after;
      EXPECT_EQ(parsed["hooks"]["PreToolUse"].back()["hooks"][0]["command"], exe() + " guard codex")
          << after;
    } else if (!toml) {
      OJson doc = OJson::parse(after);
      EXPECT_EQ(doc["mcpServers"]["brindlemar"]["command"], exe()) << after;
      EXPECT_EQ(doc["hooks"]["BeforeTool"].back()["hooks"][0]["command"], exe() + " guard gemini")
          << after;
    }
    CliRun again = setup({host, "--hooks"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("MCP server already set"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(config), after);
    CliRun removed = setup({host, "--remove"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(read_file(config), c.text) << "after setup:\n" << after;
  }
}

TEST(CliSetup, CodexShapesComeBackByteForByteOrAreRefused) {
  std::string deep_inline = "x = ";
  for (int i = 0; i < 100000; ++i) deep_inline += "{a=";
  deep_inline += "1" + std::string(100000, '}') + "\n";
  std::string deep_key = "a";
  for (int i = 0; i < 100000; ++i) deep_key += ".a";
  check_shapes("codex", ".codex/config.toml",
               {
                   {"comments and odd layout", kCodexConfig, ""},
                   {"dotted keys", "mcp_servers.docs.command = \"npx\"\nhooks.Stop = []\n", ""},
                   {"arrays of tables and a group of the user's",
                    "[[profiles]]\nname = \"a\"\n\n[[profiles]]\nname = \"b\"\n\n"
                    "[[hooks.PreToolUse]]\nmatcher = \"shell\"\n\n[[hooks.PreToolUse.hooks]]\n"
                    "type = \"command\"\ncommand = \"~/bin/check\"\n",
                    ""},
                   {"no final line feed", "model = \"o3\"", ""},
                   {"CRLF lines without a final one", "model = \"o3\"\r\n[x]\r\na = 1", ""},
                   {"inline mcp_servers", "mcp_servers = { docs = { command = \"npx\" } }\n",
                    "writes mcp_servers as an inline value (line 1)"},
                   {"inline hooks", "model = \"o3\"\nhooks = { PreToolUse = [] }\n",
                    "writes hooks as an inline value (line 2)"},
                   {"hooks event as a plain list", "[hooks]\nPreToolUse = []\n",
                    "defines hooks.PreToolUse inline"},
                   {"servers as an array of tables", "[[mcp_servers]]\nname = \"docs\"\n",
                    "cannot take the change without altering other settings"},
                   {"not TOML", "model = \"o4\nx = 1\n", "is not valid TOML (line 1"},
                   {"duplicate key", "a = 1\na = 2\n", "is not valid TOML (line 2"},
                   {"100,000 nested inline tables", deep_inline, "nests deeper than 256 levels"},
                   {"a key of 100,000 parts", deep_key + " = 1\n", "nests deeper than 256 levels"},
               });
}

TEST(CliSetup, JsonShapesComeBackByteForByteOrAreRefused) {
  check_shapes(
      "gemini", ".gemini/settings.json",
      {
          {"big integer", "{\n  \"n\": 123456789012345678901234567890,\n  \"x\": 1E5\n}\n", ""},
          {"numbers as written", "{\"a\": [1E5, -0.0, 1.50, 2e-3], \"b\": 100000000000000000001}",
           ""},
          {"escapes",
           "{\n  \"name\": \"caf\\u00e9 \\/ \\ud83d\\ude00\",\n  \"k\\u00e9y\": true\n}\n", ""},
          {"compact one line", "{\"a\":1,\"b\":{\"c\":[1,2]}}\n", ""},
          {"empty servers and hooks of the user's",
           "{\n  \"mcpServers\": {},\n  \"hooks\": {\n    \"BeforeTool\": []\n  }\n}\n", ""},
          {"empty servers with space inside", "{\"mcpServers\": { }, \"hooks\": {\n}}\n", ""},
          {"servers and a hook of the user's",
           "{\n\t\"mcpServers\": {\n\t\t\"x\": {\n\t\t\t\"command\": \"y\"\n\t\t}\n\t},\n"
           "\t\"hooks\": {\"BeforeTool\": [{\"matcher\": \"a\", \"hooks\": []}]}\n}",
           ""},
          {"empty object", "{}\n", ""},
          {"CRLF lines", "{\r\n  \"theme\": \"x\"\r\n}\r\n", ""},
          {"comments", "{\n  // mine\n  \"theme\": \"x\"\n}\n", "holds comments"},
          {"trailing garbage", "{\"theme\": \"x\"} x\n", "is not valid JSON"},
          {"two objects", "{}\n{}\n", "is not valid JSON"},
          {"servers twice", "{\"mcpServers\": {}, \"mcpServers\": {}}\n",
           "holds \"mcpServers\" twice"},
          {"100,000 nested lists", deep_json(100000), "nests deeper than 256 levels"},
      });
}

TEST(CliSetup, EntryAlreadyPresentStaysAndComesBackTheSame) {
  ScratchHome home;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  OJson doc = OJson::parse(R"({"theme": "x", "mcpServers": {"other": {"command": "o"}}})");
  doc["mcpServers"]["brindlemar"] = {{"command", exe()}, {"args", {"--mcp-stdio"}}};
  std::string original = doc.dump(2) + "\n";
  std::string config = place(home, ".gemini/settings.json", original);
  CliRun r = setup({"gemini"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("MCP server already set"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(config), original);
  EXPECT_FALSE(exists(config + ".brindlemar-backup"));
  ASSERT_EQ(setup({"gemini", "--remove"}).status, 0);
  doc["mcpServers"].erase("brindlemar");
  EXPECT_EQ(read_file(config), doc.dump(2) + "\n");
  ASSERT_EQ(setup({"gemini"}).status, 0);
  EXPECT_EQ(read_file(config), original);
}

struct FileState {
  const char* name;
  // Makes the settings file (or what stands at its path) in the home.
  std::function<void(const std::string& home, const std::string& config)> make;
  const char* refusal;  // "" when setup edits the file
  // What else must hold after setup, or after the refusal.
  std::function<void(const std::string& home, const std::string& config)> check;
};

TEST(CliSetup, FileStatesAreKeptOrRefused) {
  const std::string text = "{\n  \"theme\": \"x\"\n}\n";
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st;
  };
  std::vector<FileState> states = {
      {"read-only", [&](const std::string&, const std::string& c) { write_file(c, text, 0444); },
       "is read-only (mode 0444)",
       [&](const std::string&, const std::string& c) {
         EXPECT_EQ(mode_of(c).st_mode & 07777, 0444u);
       }},
      {"symbolic link into a dotfiles folder",
       [&](const std::string& h, const std::string& c) {
         write_file(h + "/dotfiles/gemini.json", text, 0640);
         ASSERT_EQ(symlink("../dotfiles/gemini.json", c.c_str()), 0);
       },
       "",
       [&](const std::string& h, const std::string& c) {
         EXPECT_TRUE(std::filesystem::is_symlink(c));
         EXPECT_EQ(mode_of(h + "/dotfiles/gemini.json").st_mode & 07777, 0640u);
         EXPECT_TRUE(exists(h + "/dotfiles/gemini.json.brindlemar-backup"));
       }},
      {"dangling symbolic link",
       [&](const std::string& h, const std::string& c) {
         ASSERT_EQ(symlink((h + "/dotfiles/missing.json").c_str(), c.c_str()), 0);
       },
       "a symbolic link to a file that does not exist",
       [&](const std::string& h, const std::string& c) {
         EXPECT_TRUE(std::filesystem::is_symlink(c));
         EXPECT_FALSE(exists(h + "/dotfiles/missing.json"));
       }},
      {"hard link",
       [&](const std::string& h, const std::string& c) {
         write_file(c, text, 0600);
         ASSERT_EQ(link(c.c_str(), (h + "/other-name.json").c_str()), 0);
       },
       "",
       [&](const std::string& h, const std::string& c) {
         struct stat a = mode_of(c), b = mode_of(h + "/other-name.json");
         EXPECT_EQ(a.st_ino, b.st_ino);
         EXPECT_EQ(a.st_nlink, 2u);
       }},
      {"a FIFO", [&](const std::string&, const std::string& c) { mkfifo(c.c_str(), 0600); },
       "not a regular file", nullptr},
  };
  if (geteuid() == 0) {
    states.push_back({"another user's file, as root",
                      [&](const std::string&, const std::string& c) {
                        write_file(c, text, 0640);
                        ASSERT_EQ(chown(c.c_str(), 4242, 4343), 0);
                        ASSERT_EQ(chmod(c.c_str(), 02640), 0);
                      },
                      "",
                      [&](const std::string&, const std::string& c) {
                        for (const std::string& p : {c, c + ".brindlemar-backup"}) {
                          struct stat st = mode_of(p);
                          EXPECT_EQ(st.st_uid, 4242u) << p;
                          EXPECT_EQ(st.st_gid, 4343u) << p;
                          EXPECT_EQ(st.st_mode & 07777, 02640u) << p;
                        }
                      }});
  }
  for (const FileState& s : states) {
    SCOPED_TRACE(s.name);
    ScratchHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");
    std::string config = home.home() + "/.gemini/settings.json";
    std::filesystem::create_directories(home.home() + "/.gemini");
    s.make(home.home(), config);
    CliRun r = setup({"gemini"});
    if (*s.refusal != '\0') {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("gemini: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(s.refusal), std::string::npos) << r.err;
      if (std::filesystem::is_regular_file(config)) {
        EXPECT_EQ(read_file(config), text);
      }
      EXPECT_FALSE(exists(config + ".brindlemar-backup"));
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(OJson::parse(read_file(config))["mcpServers"]["brindlemar"]["command"], exe());
      if (s.check) s.check(home.home(), config);
      ASSERT_EQ(setup({"gemini", "--remove"}).status, 0);
      EXPECT_EQ(read_file(config), text);
    }
    if (s.check) s.check(home.home(), config);
  }
}

// The hosts from npm (tools/install-deps.sh test installs them).
std::string hosts_bin() {
  if (const char* dir = std::getenv("BRINDLEMAR_AGENT_HOSTS_BIN"); dir != nullptr && *dir)
    return dir;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string base =
      (cache != nullptr && *cache) ? cache : std::string(home ? home : "/root") + "/.cache";
  return base + "/brindlemar/agent-hosts/node_modules/.bin";
}

// A host's own command, ended after two minutes so that a host waiting on
// something (a prompt, the network) fails the test instead of hanging it.
CliRun host_cli(const std::string& bin, const char* host, std::vector<std::string> args,
                const std::string& cwd) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-k", "10", "120", bin + "/" + host});
  return run_cli(args, "", cwd);
}

bool have_node() {
  return access("/usr/bin/node", X_OK) == 0 || access("/usr/local/bin/node", X_OK) == 0;
}

TEST(CliSetup, RealHostsSeeTheServer) {
  std::string bin = hosts_bin();  // read before the scratch home replaces HOME
  if (!have_node() || access((bin + "/claude").c_str(), X_OK) != 0 ||
      access((bin + "/codex").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the agent hosts are not installed in " << bin
                 << " (tools/install-deps.sh test installs them with npm)";
  }
  ScratchHome home;
  ScopedEnv path("PATH", bin + ":/usr/local/bin:/usr/bin:/bin");
  std::string project = home.home() + "/project";
  std::filesystem::create_directories(project);
  CliRun r = setup({"claude-code", "codex", "--hooks"}, project);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(by claude mcp)"), std::string::npos) << r.out;

  // Claude Code checks a server's health only in a folder marked trusted.
  std::string claude_json = home.home() + "/.claude.json";
  OJson claude = OJson::parse(read_file(claude_json));
  claude["projects"][project]["hasTrustDialogAccepted"] = true;
  write_file(claude_json, claude.dump(2));
  CliRun list = host_cli(bin, "claude", {"mcp", "list"}, project);
  EXPECT_NE(list.out.find("brindlemar: " + exe() + " --mcp-stdio - ✔ Connected"), std::string::npos)
      << list.out << list.err;

  CliRun codex = host_cli(bin, "codex", {"mcp", "list"}, project);
  EXPECT_EQ(codex.status, 0) << codex.err;
  size_t row = codex.out.find("brindlemar ");
  ASSERT_NE(row, std::string::npos) << codex.out;
  std::string line = codex.out.substr(row, codex.out.find('\n', row) - row);
  EXPECT_NE(line.find("enabled"), std::string::npos) << line;
  EXPECT_NE(line.find(exe()), std::string::npos) << line;

  // And out again through the same commands.
  CliRun removed = setup({"claude-code", "codex", "--remove"}, project);
  EXPECT_EQ(removed.status, 0) << removed.err;
  list = host_cli(bin, "claude", {"mcp", "list"}, project);
  EXPECT_EQ(list.out.find("brindlemar:"), std::string::npos) << list.out;
  codex = host_cli(bin, "codex", {"mcp", "list"}, project);
  EXPECT_EQ(codex.out.find("brindlemar "), std::string::npos) << codex.out;
}

TEST(CliSetup, RealGeminiSeesTheServerAndAcceptsTheGuard) {
  std::string bin = hosts_bin();  // read before the scratch home replaces HOME
  if (!have_node() || access((bin + "/gemini").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "the Gemini CLI is not installed in " << bin
                 << " (tools/install-deps.sh test installs it with npm)";
  }
  ScratchHome home;
  ScopedEnv path("PATH", bin + ":/usr/local/bin:/usr/bin:/bin");
  std::string project = home.home() + "/project";
  std::filesystem::create_directories(project);
  // Offline: no update check, no usage statistics, no telemetry. The user's
  // own settings must survive setup and removal.
  std::string settings = home.home() + "/.gemini/settings.json";
  std::filesystem::create_directories(home.home() + "/.gemini");
  OJson own = OJson::parse(R"({"general": {"enableAutoUpdate": false,
      "enableAutoUpdateNotification": false}, "privacy": {"usageStatisticsEnabled": false},
      "telemetry": {"enabled": false}})");
  write_file(settings, own.dump(2) + "\n");
  // Gemini suppresses every MCP server in a folder it does not trust.
  write_file(home.home() + "/.gemini/trustedFolders.json",
             OJson{{project, "TRUST_FOLDER"}}.dump(2) + "\n");

  CliRun r = setup({"gemini", "--hooks"}, project);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("gemini: MCP server added to ~/.gemini/settings.json; edit guard added"),
            std::string::npos)
      << r.out;
  std::string written = read_file(settings);
  OJson doc = OJson::parse(written);
  ASSERT_EQ(doc["hooks"]["BeforeTool"][0]["hooks"][0]["command"], exe() + " guard gemini")
      << written;

  // The list goes to standard error in this host; a settings file its loader
  // rejects is reported there as "Invalid configuration in <file>".
  CliRun list = host_cli(bin, "gemini", {"mcp", "list"}, project);
  std::string shown = list.out + list.err;
  EXPECT_EQ(list.status, 0) << shown;
  EXPECT_NE(shown.find("✓ brindlemar: " + exe() + " --mcp-stdio (stdio) - Connected"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Invalid configuration"), std::string::npos) << shown;

  // The same loader does reject a malformed guard entry, so the check above
  // can fail.
  OJson broken = doc;
  broken["hooks"]["BeforeTool"][0]["hooks"][0]["timeout"] = "10s";
  write_file(settings, broken.dump(2));
  list = host_cli(bin, "gemini", {"mcp", "list"}, project);
  shown = list.out + list.err;
  EXPECT_NE(shown.find("Invalid configuration in " + settings), std::string::npos) << shown;
  EXPECT_NE(shown.find("hooks.BeforeTool[0].hooks[0].timeout"), std::string::npos) << shown;
  write_file(settings, written);

  CliRun removed = setup({"gemini", "--remove"}, project);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(OJson::parse(read_file(settings)), own);
  list = host_cli(bin, "gemini", {"mcp", "list"}, project);
  shown = list.out + list.err;
  EXPECT_EQ(list.status, 0) << shown;
  EXPECT_EQ(shown.find("brindlemar:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Invalid configuration"), std::string::npos) << shown;
}

}  // namespace

// The sessions document as the inbox hook left it: the session of `host`
// (null when there is none) and the keys its host was shown.
struct SeenSession {
  OJson session;
  OJson host_shown;
};
SeenSession seen_session(const ScratchHome& home, const std::string& host) {
  SeenSession out;
  OJson doc = OJson::parse(read_file(home.data_dir() + "/sessions.json"), nullptr, false);
  if (!doc.is_object()) return out;
  for (const OJson& s : doc["sessions"]) {
    if (s["host"] == host) out.session = s;
  }
  out.host_shown = doc["host_shown"][host];
  return out;
}

// Whether a network namespace of our own can be made (the hosts then run
// with no network at all).
bool can_unshare_network() {
  return run_cli({"/usr/bin/unshare", "-rn", "/bin/true"}).status == 0;
}

// The real hosts run the hooks setup --inbox wrote: a prompt run without a
// network (and with a key that signs in nowhere) starts a session, whose
// SessionStart hook hands it the card left for its host by name. Codex runs
// hooks only once a person approved them in its /hooks view, so it has no
// such check.
TEST(CliSetup, RealHostsRunTheInboxHooks) {
  std::string bin = hosts_bin();  // read before the scratch home replaces HOME
  if (!have_node() || !can_unshare_network()) {
    GTEST_SKIP() << "no Node.js, or no network namespace can be made";
  }
  struct Host {
    const char* setup_word;
    const char* program;
    std::vector<std::string> env;
  } hosts[] = {
      {"gemini", "gemini", {"GEMINI_API_KEY=offline-test-key"}},
      {"claude-code", "claude", {"ANTHROPIC_API_KEY=sk-ant-offline-test-key"}},
  };
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.setup_word);
    if (access((bin + "/" + h.program).c_str(), X_OK) != 0) {
      ADD_FAILURE() << h.program << " is not installed in " << bin
                    << " (tools/install-deps.sh test installs it with npm)";
      continue;
    }
    ScratchHome home;
    ScopedEnv path("PATH", "/usr/bin:/bin");  // setup edits the files itself
    std::string project = home.home() + "/project";
    std::filesystem::create_directories(project + "/.git");
    std::filesystem::create_directories(home.home() + "/.gemini");
    write_file(home.home() + "/.gemini/settings.json",
               R"({"general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false},
                   "privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false}})");
    // Gemini runs no hooks from settings in a folder it does not trust.
    write_file(home.home() + "/.gemini/trustedFolders.json",
               OJson{{project, "TRUST_FOLDER"}}.dump(2) + "\n");
    CliRun r = setup({h.setup_word, "--inbox"}, project);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    CliRun left = run_cli({testing_support::exe_path(), "post", "work left", "--to", h.setup_word,
                           "--from", "codex@0000aa", "--json"});
    ASSERT_EQ(left.status, 0) << left.err;
    std::string id = OJson::parse(left.out)["handoff"]["id"].get<std::string>();

    testing_support::ChildOptions options;
    options.extra_env = h.env;
    options.stdin_pipe = false;
    options.stdout_path = home.home() + "/host.out";
    options.stderr_path = "&1";
    options.stop_signal = 15;
    testing_support::Child host({"/usr/bin/unshare", "-rn", "/usr/bin/env", "-C", project,
                                 bin + "/" + h.program, "-p", "hello"},
                                options);
    bool started = testing_support::eventually(
        [&] {
          SeenSession s = seen_session(home, h.setup_word);
          return s.session.is_object() && s.session["started"] == true && s.host_shown.is_array() &&
                 !s.host_shown.empty();
        },
        std::chrono::seconds(90));
    host.stop(15, std::chrono::seconds(20));
    SeenSession s = seen_session(home, h.setup_word);
    ASSERT_TRUE(started) << "the host ran no SessionStart hook: " << s.session.dump() << "\n"
                         << read_file(home.home() + "/host.out");
    EXPECT_EQ(s.session["cwd"], project);
    EXPECT_EQ(s.host_shown[0].get<std::string>().rfind(id + "|", 0), 0u) << s.host_shown.dump();
  }
}

// ---- The agent host table --------------------------------------------------

// What each host documents, checked against the table and the entries,
// hook groups and refusals built from it.
TEST(AgentHosts, EachHostAsItsDocumentationHasIt) {
  ScratchHome home;
  struct Expected {
    const char* id;
    const char* mcp_file;  // under the home folder
    ConfigFormat format;
    const char* entry;  // the server's entry for exe "/x/bm"
    const char* hook_file;
    const char* hook_group;  // for exe "/x/bm"
    std::vector<std::string> path_keys;
    const char* patch_key;
    const char* refusal;  // bm_hook_json_refusal(..., "PreToolUse", "held")
    std::vector<std::string> context_events;
    // The inbox hooks: their file, events, the group of the first event and
    // of the wake (for exe "/x/bm"); no file: not supported.
    const char* inbox_file = nullptr;
    std::vector<std::string> inbox_events = {};
    const char* inbox_group = nullptr;
    const char* wake_group = nullptr;
  };
  const std::vector<std::string> tool_keys{"file_path", "notebook_path", "path", "absolute_path"};
  const Expected hosts[] = {
      {"claude-code",
       ".claude.json",
       ConfigFormat::json,
       R"({"type":"stdio","command":"/x/bm","args":["--mcp-stdio"],"env":{}})",
       ".claude/settings.json",
       R"({"matcher":"Edit|Write|MultiEdit|NotebookEdit","hooks":[{"type":"command",)"
       R"("command":"/x/bm guard claude-code","timeout":10}]})",
       tool_keys,
       nullptr,
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"held"}})",
       {"SessionStart", "UserPromptSubmit", "PostToolUse"},
       ".claude/settings.json",
       {"SessionStart", "UserPromptSubmit", "PostToolUse", "SessionEnd"},
       R"({"hooks":[{"type":"command","command":"/x/bm inbox claude-code","timeout":10}]})",
       R"({"hooks":[{"type":"command","command":"/x/bm inbox claude-code --wait 1800",)"
       R"("timeout":1830,"async":true,"asyncRewake":true}]})"},
      {"gemini",
       ".gemini/settings.json",
       ConfigFormat::json,
       R"({"command":"/x/bm","args":["--mcp-stdio"]})",
       ".gemini/settings.json",
       R"({"matcher":"write_file|replace","hooks":[{"name":"brindlemar-guard","type":"command",)"
       R"("command":"/x/bm guard gemini","timeout":10000}]})",
       tool_keys,
       nullptr,
       R"({"decision":"deny","reason":"held"})",
       {"SessionStart", "BeforeAgent", "AfterTool"},
       ".gemini/settings.json",
       {"SessionStart", "BeforeAgent", "AfterTool", "SessionEnd"},
       R"({"hooks":[{"name":"brindlemar-inbox","type":"command",)"
       R"("command":"/x/bm inbox gemini","timeout":10000}]})"},
      {"cursor",
       ".cursor/mcp.json",
       ConfigFormat::json,
       R"({"command":"/x/bm","args":["--mcp-stdio"]})",
       nullptr,
       nullptr,
       {},
       nullptr,
       nullptr,
       {"sessionStart", "postToolUse"}},
      {"codex",
       ".codex/config.toml",
       ConfigFormat::toml,
       nullptr,
       ".codex/config.toml",
       nullptr,
       tool_keys,
       "command",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"held"}})",
       {"SessionStart", "UserPromptSubmit", "PostToolUse"},
       ".codex/hooks.json",
       {"SessionStart", "UserPromptSubmit", "PostToolUse", "SessionEnd"},
       R"({"hooks":[{"type":"command","command":"/x/bm inbox codex","timeout":10}]})"},
  };
  std::vector<std::string> agents;
  for (const AgentHost& h : bm_agent_hosts()) {
    if (h.agent) agents.emplace_back(h.id);
  }
  EXPECT_EQ(agents, (std::vector<std::string>{"claude-code", "gemini", "cursor", "codex"}));
  for (const Expected& e : hosts) {
    SCOPED_TRACE(e.id);
    const AgentHost* h = bm_agent_host(e.id);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->mcp, nullptr);
    EXPECT_EQ(bm_host_path(h->mcp->file), home.home() + "/" + e.mcp_file);
    EXPECT_EQ(h->mcp->format, e.format);
    if (e.entry != nullptr) {
      EXPECT_EQ(bm_mcp_entry_json(*h->mcp, "/x/bm").dump(), e.entry);
    }
    ASSERT_EQ(h->hook != nullptr, e.hook_file != nullptr);
    ASSERT_EQ(h->contract != nullptr, e.hook_file != nullptr);
    if (h->hook != nullptr) {
      EXPECT_EQ(bm_host_path(h->hook->file), home.home() + "/" + e.hook_file);
      if (e.hook_group != nullptr) {
        EXPECT_EQ(bm_hook_group_json(*h, "/x/bm").dump(), e.hook_group);
      }
      EXPECT_EQ(h->contract->input, HookInput::tool_json);
      EXPECT_EQ(
          std::vector<std::string>(h->contract->path_keys.begin(), h->contract->path_keys.end()),
          e.path_keys);
      EXPECT_EQ(h->contract->patch_key == nullptr, e.patch_key == nullptr);
      if (e.patch_key != nullptr) {
        EXPECT_STREQ(h->contract->patch_key, e.patch_key);
      }
      EXPECT_EQ(h->contract->refuse_status, 2);
      EXPECT_EQ(OJson::parse(bm_hook_json_refusal(*h->contract, "PreToolUse", "held")),
                OJson::parse(e.refusal));
      EXPECT_EQ(bm_guard_host(h->guard), h);
      EXPECT_TRUE(bm_is_our_guard_command(bm_guard_command("/x/brindlemar", *h), *h));
    }
    std::vector<std::string> events;
    for (const ContextEvent& c : h->context_events) events.emplace_back(c.event);
    EXPECT_EQ(events, e.context_events);
    ASSERT_EQ(h->inbox != nullptr, e.inbox_file != nullptr);
    if (h->inbox != nullptr) {
      EXPECT_EQ(bm_host_path(h->inbox->file), home.home() + "/" + e.inbox_file);
      std::vector<std::string> inbox_events;
      for (const InboxEvent& c : h->inbox->events) inbox_events.emplace_back(c.event);
      EXPECT_EQ(inbox_events, e.inbox_events);
      EXPECT_EQ(bm_inbox_group_json(*h, h->inbox->events[0], "/x/bm").dump(), e.inbox_group);
      ASSERT_EQ(h->inbox->wake != nullptr, e.wake_group != nullptr);
      if (h->inbox->wake != nullptr) {
        EXPECT_EQ(bm_inbox_group_json(*h, *h->inbox->wake, "/x/bm").dump(), e.wake_group);
      }
      EXPECT_TRUE(bm_is_our_inbox_command(bm_inbox_command("/opt/brindlemar", *h), *h));
      EXPECT_TRUE(bm_is_our_inbox_command(bm_inbox_command("/opt/brindlemar", *h, 9), *h));
      EXPECT_FALSE(bm_is_our_inbox_command(bm_inbox_command("/opt/brindlemar", *h) + "x", *h));
      EXPECT_FALSE(bm_is_our_inbox_command(bm_guard_command("/opt/brindlemar", *h), *h));
      // Each event the command acts on has its role; others have none.
      EXPECT_EQ(bm_inbox_role(*h, "SessionStart"), InboxRole::start);
      EXPECT_EQ(bm_inbox_role(*h, "SessionEnd"), InboxRole::end);
      EXPECT_EQ(bm_inbox_role(*h, "PreToolUse"), std::nullopt);
    }
  }
  // The Codex entry and hook in config.toml, parsed.
  const AgentHost& codex = *bm_agent_host("codex");
  toml::parse_result server = toml::parse(bm_snippet_codex_toml("/x/bm"));
  ASSERT_TRUE(server);
  EXPECT_EQ(server["mcp_servers"]["brindlemar"]["command"].value<std::string>(), "/x/bm");
  EXPECT_EQ(server["mcp_servers"]["brindlemar"]["args"][0].value<std::string>(), "--mcp-stdio");
  toml::parse_result hook = toml::parse(bm_hook_group_toml(codex, "/x/bm", false));
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook["hooks"]["PreToolUse"][0]["matcher"].value<std::string>(), "apply_patch");
  EXPECT_EQ(hook["hooks"]["PreToolUse"][0]["hooks"][0]["command"].value<std::string>(),
            "/x/bm guard codex");
  EXPECT_EQ(hook["hooks"]["PreToolUse"][0]["hooks"][0]["timeout"].value<int>(), 10);
  std::vector<std::string> prefixes(codex.contract->patch_prefixes.begin(),
                                    codex.contract->patch_prefixes.end());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"*** Update File: ", "*** Add File: ",
                                                "*** Delete File: ", "*** Move to: "}));
  // Claude Code's own command, and the environment variables that move files.
  const AgentHost& claude = *bm_agent_host("claude-code");
  EXPECT_EQ(bm_mcp_add_args(*claude.mcp, "/x/bm"),
            (std::vector<std::string>{"mcp", "add", "--scope", "user", "brindlemar", "/x/bm", "--",
                                      "--mcp-stdio"}));
  EXPECT_EQ(bm_mcp_remove_args(*claude.mcp),
            (std::vector<std::string>{"mcp", "remove", "--scope", "user", "brindlemar"}));
  {
    ScopedEnv dir("CLAUDE_CONFIG_DIR", std::string("/cfg/claude"));
    ScopedEnv codex_home("CODEX_HOME", std::string("/cfg/codex"));
    EXPECT_EQ(bm_host_path(claude.mcp->file), "/cfg/claude/.claude.json");
    EXPECT_EQ(bm_host_path(claude.hook->file), "/cfg/claude/settings.json");
    EXPECT_EQ(bm_host_path(codex.mcp->file), "/cfg/codex/config.toml");
  }
  // Git: only the pre-commit guard, reading the staged files.
  const AgentHost* git = bm_guard_host("git-pre-commit");
  ASSERT_NE(git, nullptr);
  EXPECT_FALSE(git->agent);
  EXPECT_EQ(git->contract->input, HookInput::git_staged);
  EXPECT_EQ(bm_agent_host("antigravity"), nullptr);
  EXPECT_EQ(bm_guard_host("cursor"), nullptr);
}

// The words a POSIX shell makes of a command line, one per line.
std::vector<std::string> shell_words(const std::string& line) {
  CliRun r =
      run_cli({"/bin/sh", "-c", "w() { for a; do printf '%s\\n' \"$a\"; done; }; w " + line});
  EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    words.push_back(r.out.substr(start, nl - start));
  }
  return words;
}

const std::vector<std::string> kAwkwardPaths{
    "/opt/my tools/brindlemar", "/opt/say \"hi\"/brindlemar", "/opt/back\\slash/brindlemar",
    "/opt/$HOME/brindlemar",    "/opt/`id`/brindlemar",       "/opt/naïve ✓/brindlemar",
    "/opt/it's/brindlemar",     "/opt/bang!/brindlemar",      "/opt/tab\there/brindlemar",
};

TEST(AgentHosts, EveryFormatReadsThePathBack) {
  for (const std::string& path : kAwkwardPaths) {
    SCOPED_TRACE(path);
    for (ShellQuoting style : {ShellQuoting::when_needed, ShellQuoting::double_quoted}) {
      EXPECT_EQ(shell_words(bm_quote_shell(path, style)), std::vector<std::string>{path});
    }
    EXPECT_EQ(OJson::parse(bm_quote_json(path)), path);
    toml::parse_result t = toml::parse("v = " + bm_quote_toml(path));
    ASSERT_TRUE(t) << bm_quote_toml(path);
    EXPECT_EQ(t["v"].value<std::string>(), path);

    // The snippets and the guard command built with it.
    EXPECT_EQ(shell_words(bm_snippet_claude_command(path)),
              (std::vector<std::string>{"claude", "mcp", "add", "--scope", "user", "brindlemar",
                                        path, "--", "--mcp-stdio"}));
    EXPECT_EQ(
        OJson::parse(bm_snippet_mcp_servers_json(path))["mcpServers"]["brindlemar"]["command"],
        path);
    toml::parse_result codex = toml::parse(bm_snippet_codex_toml(path));
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex["mcp_servers"]["brindlemar"]["command"].value<std::string>(), path);
    EXPECT_EQ(shell_words(bm_guard_command(path, *bm_agent_host("gemini"))),
              (std::vector<std::string>{path, "guard", "gemini"}));
  }
}

// Paths without " \ $ ` ! keep the text the snippets and setup always had.
TEST(AgentHosts, OrdinaryPathsKeepTheirText) {
  EXPECT_EQ(bm_snippet_claude_command("/home/u/my tools/brindlemar"),
            "claude mcp add --scope user brindlemar \"/home/u/my tools/brindlemar\" -- "
            "--mcp-stdio");
  EXPECT_EQ(bm_snippet_mcp_servers_json("/usr/bin/brindlemar"),
            "{\n  \"mcpServers\": {\n    \"brindlemar\": {\n      \"command\": "
            "\"/usr/bin/brindlemar\",\n      \"args\": [\"--mcp-stdio\"]\n    }\n  }\n}");
  EXPECT_EQ(bm_snippet_codex_toml("/opt/naïve/brindlemar"),
            "[mcp_servers.brindlemar]\ncommand = \"/opt/naïve/brindlemar\"\nargs = "
            "[\"--mcp-stdio\"]\n");
  const AgentHost& codex = *bm_agent_host("codex");
  EXPECT_EQ(bm_guard_command("/usr/bin/brindlemar", codex), "/usr/bin/brindlemar guard codex");
  EXPECT_EQ(bm_guard_command("/home/u/my tools/brindlemar", codex),
            "'/home/u/my tools/brindlemar' guard codex");
  EXPECT_EQ(bm_quote_shell("", ShellQuoting::when_needed), "''");
  EXPECT_EQ(bm_quote_shell("/opt/it's", ShellQuoting::double_quoted), "\"/opt/it's\"");
}

// Setup run from an executable whose path holds every awkward character:
// each file it writes reads the path back, and each hook command starts it.
TEST(CliSetup, AwkwardExecutablePathIsQuotedForEachFormat) {
  ScratchHome home;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::string dir = home.home() + "/opt/it's \"a\" $HOME `id` back\\slash naïve";
  std::filesystem::create_directories(dir);
  std::string bin = dir + "/brindlemar";
  std::error_code ec;
  std::filesystem::create_hard_link(exe(), bin, ec);
  if (ec) std::filesystem::copy_file(exe(), bin);
  std::filesystem::create_directories(home.home() + "/.claude");
  std::filesystem::create_directories(home.home() + "/.cursor");

  CliRun r = run_cli({bin, "setup", "claude-code", "gemini", "cursor", "codex", "--hooks"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  OJson claude = OJson::parse(read_file(home.home() + "/.claude.json"));
  EXPECT_EQ(claude["mcpServers"]["brindlemar"]["command"], bin);
  OJson cursor = OJson::parse(read_file(home.home() + "/.cursor/mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["brindlemar"]["command"], bin);
  OJson gemini = OJson::parse(read_file(home.home() + "/.gemini/settings.json"));
  EXPECT_EQ(gemini["mcpServers"]["brindlemar"]["command"], bin);
  toml::parse_result codex = toml::parse(read_file(home.home() + "/.codex/config.toml"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex["mcp_servers"]["brindlemar"]["command"].value<std::string>(), bin);

  OJson settings = OJson::parse(read_file(home.home() + "/.claude/settings.json"));
  std::vector<std::pair<std::string, std::string>> hooks{
      {"claude-code", settings["hooks"]["PreToolUse"][0]["hooks"][0]["command"].get<std::string>()},
      {"gemini", gemini["hooks"]["BeforeTool"][0]["hooks"][0]["command"].get<std::string>()},
      {"codex",
       codex["hooks"]["PreToolUse"][0]["hooks"][0]["command"].value<std::string>().value_or("")}};
  for (const auto& [host, command] : hooks) {
    SCOPED_TRACE(host);
    EXPECT_EQ(shell_words(command), (std::vector<std::string>{bin, "guard", host}));
    // The command as the host runs it: through a shell, here with --help.
    CliRun help = run_cli({"/bin/sh", "-c", command + " --help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: brindlemar guard claude-code|gemini|codex|git-pre-commit", 0),
              0u)
        << help.out;
  }
  // Running it again finds everything in place, and --remove takes it out.
  CliRun again = run_cli({bin, "setup", "claude-code", "gemini", "cursor", "codex", "--hooks"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("added"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("updated"), std::string::npos) << again.out;
  CliRun removed = run_cli({bin, "setup", "--remove"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(OJson::parse(read_file(home.home() + "/.gemini/settings.json")), OJson::object());
}

}  // namespace
}  // namespace cli_setup_test
