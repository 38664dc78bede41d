#pragma once
// The agent hosts as data: where each keeps its configuration, the MCP
// server entry that starts this executable, the hooks setup installs, and
// what a hook reads and how it answers. Setup, the guard, the dashboard and
// the tray take every host fact from this table, and the setup snippets
// they show are built from the same facts.
//
// A path enters a shell command, a JSON string or a TOML string only
// through the quoting function of that format below.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Where the package installs the executable.
inline constexpr const char* kFallbackExePath = "/usr/bin/brindlemar";

// The name this executable's MCP server has in every host, and the
// argument that makes it one.
inline constexpr const char* kMcpServerName = "brindlemar";
inline constexpr const char* kMcpStdioArg = "--mcp-stdio";

// ---- Quoting ----------------------------------------------------------------

enum class ShellQuoting {
  // The text itself when every byte is a letter, digit or one of / . _ - + : @;
  // otherwise single quotes.
  when_needed,
  // "TEXT" when the text holds none of " \ $ ` ! (which a shell expands or
  // ends a double-quoted word at); otherwise single quotes.
  double_quoted,
};

// One shell word that a POSIX shell reads back as text, byte for byte.
std::string bm_quote_shell(std::string_view text, ShellQuoting style);
// A JSON string holding text: " \ and control characters escaped, other
// bytes as they are (bytes that are not UTF-8 become U+FFFD).
std::string bm_quote_json(std::string_view text);
// A TOML basic string holding text: " \ and control characters escaped.
std::string bm_quote_toml(std::string_view text);

// ---- The hosts ----------------------------------------------------------------

enum class ConfigFormat { json, toml };

// A host's file or folder: in the folder $env names when that variable is
// set and not empty, else in home_dir under the home folder.
struct HostPath {
  const char* env = nullptr;  // nullptr: always under the home folder
  const char* home_dir = "";  // the folder under the home folder ("" = the home folder)
  const char* name = "";      // the file in that folder ("" = the folder itself)
};

// How a host lists this executable as an MCP server.
struct McpEntry {
  ConfigFormat format = ConfigFormat::json;
  HostPath file = {};
  const char* servers_key = nullptr;  // the object (JSON) or table (TOML) of servers
  // Claude Code's own shape: "type": "stdio" first and "env": {} last.
  bool with_type = false;
  // The host's own command that registers a server (nullptr: none), and
  // the words before the server's name for adding and removing one.
  const char* program = nullptr;
  std::span<const char* const> add_words = {};
  std::span<const char* const> remove_words = {};
};

// The pre-edit hook setup installs.
struct HookInstall {
  ConfigFormat format = ConfigFormat::json;
  HostPath file = {};
  const char* event = nullptr;
  const char* matcher = nullptr;       // a regular expression (or exact names) on the tool name
  int timeout = 0;                     // in the host's unit (Gemini CLI: milliseconds)
  const char* handler_name = nullptr;  // the handler's "name" member, nullptr for none
};

enum class HookInput { tool_json, git_staged };

// The JSON decision object a host also takes as a refusal (exit 0 with it
// as the only standard output): {wrapper: {event_key: EVENT, decision_key:
// deny, reason_key: REASON}}, or without a wrapper {decision_key: deny,
// reason_key: REASON}.
struct JsonDecision {
  const char* wrapper = nullptr;    // nullptr: at the top level
  const char* event_key = nullptr;  // nullptr: no event name
  const char* decision_key = nullptr;
  const char* deny = nullptr;
  const char* reason_key = nullptr;
};

// What a hook is given and how it refuses.
struct HookContract {
  HookInput input = HookInput::tool_json;
  // tool_json: the tool_input members that hold a file path.
  std::span<const char* const> path_keys = {};
  // tool_json: the tool_input member holding patch text (nullptr: none),
  // whose lines starting with one of patch_prefixes name the files.
  const char* patch_key = nullptr;
  std::span<const char* const> patch_prefixes = {};
  // git_staged: the git arguments that list the staged files as
  // STATUS NUL PATH NUL records (two paths for renames and copies).
  std::span<const char* const> git_args = {};
  // A refusal: this exit status with the reason on standard error.
  // Exit 1, a crash or a missing command lets the edit through.
  int refuse_status = 0;
  JsonDecision decision = {};  // the JSON form; decision_key nullptr: none
};

// A hook event through which text reaches the model's context, for the
// delivery of cards to agents. Data only: nothing installs these yet.
struct ContextEvent {
  const char* event = nullptr;
  bool plain_stdout = false;  // plain standard output counts as context too
};

// The JSON object that carries context text:
// {wrapper: {event_key: EVENT, text_key: TEXT}} or {text_key: TEXT}.
struct ContextOutput {
  const char* wrapper = nullptr;
  const char* event_key = nullptr;
  const char* text_key = nullptr;
  bool confirmed = false;  // false: known from secondary sources only
};

// What a hook event means to the inbox (the delivery of cards to agents).
enum class InboxRole {
  start,  // the session starts: its handle, then its new cards
  turn,   // before a prompt, after a tool: its new cards
  end,    // the session ends: its locks released
  wake,   // the session went idle: wait for a card and wake it (async)
};

struct InboxEvent {
  const char* event = nullptr;
  InboxRole role = InboxRole::turn;
};

// The inbox hooks setup installs: one group without a matcher per event,
// whose handler runs "brindlemar inbox HOST" (the wake: "... --wait N",
// as an asynchronous handler that wakes the session with its exit 2).
struct InboxInstall {
  ConfigFormat format = ConfigFormat::json;
  HostPath file = {};
  std::span<const InboxEvent> events = {};  // those the hook command acts on
  int timeout = 0;                          // in the host's unit
  const char* handler_name = nullptr;       // the handler's "name" member, nullptr for none
  const InboxEvent* wake = nullptr;         // nullptr: the host cannot be woken
  int wake_seconds = 0;                     // how long a wake handler waits
  // Said after installing (nullptr: nothing to say).
  const char* install_note = nullptr;
};

struct AgentHost {
  const char* id = nullptr;            // the word setup takes (and the guard's, when the same)
  const char* display_name = nullptr;  // as the host calls itself
  bool agent = false;                  // an agent host (false: git, which only has the guard)
  // How setup tells the host is installed: its program on PATH or one of
  // these paths existing (the first is the one named when neither is).
  const char* program = nullptr;
  std::span<const HostPath> markers = {};
  const McpEntry* mcp = nullptr;      // nullptr: no MCP server entry
  const HookInstall* hook = nullptr;  // nullptr: setup installs no hook
  const char* guard = nullptr;        // the guard's host word; nullptr: no guard
  const HookContract* contract = nullptr;
  std::span<const ContextEvent> context_events = {};
  ContextOutput context_output = {};
  // The inbox hooks; nullptr: their contract is not confirmed for this host.
  const InboxInstall* inbox = nullptr;
  // The names (lower case) a card may be addressed to for every session of
  // the host: its own and the short ones users commonly write.
  std::span<const char* const> agent_names = {};
  // The host's sign-in stores (tokens, keys): file tails refuse them.
  std::span<const HostPath> sign_in_files = {};
};

// Every host, agent hosts first in the order setup visits them.
std::span<const AgentHost> bm_agent_hosts();
// The host with this setup word, or nullptr.
const AgentHost* bm_agent_host(std::string_view id);
// The host whose guard has this word, or nullptr.
const AgentHost* bm_guard_host(std::string_view guard);

// The path of a host file or folder for this user.
std::string bm_host_path(const HostPath& path);

// The command a hook runs: the executable (quoted for a shell when needed)
// followed by "guard GUARD".
std::string bm_guard_command(const std::string& exe, const AgentHost& host);
// Whether a hook command is one of ours for this host's guard.
bool bm_is_our_guard_command(std::string_view command, const AgentHost& host);

// The command an inbox hook runs: "EXE inbox HOST", with a wait for the wake.
std::string bm_inbox_command(const std::string& exe, const AgentHost& host, int wait_seconds = 0);
// Whether a hook command is one of ours for this host's inbox.
bool bm_is_our_inbox_command(std::string_view command, const AgentHost& host);
// The role of a hook event for this host's inbox; nullopt when it has none.
std::optional<InboxRole> bm_inbox_role(const AgentHost& host, std::string_view event);
// The group setup puts under hooks.EVENT for an inbox event:
// {"hooks": [{"name"?, "type": "command", "command", "timeout"}]}, the wake
// handler with "async": true and "asyncRewake": true.
nlohmann::ordered_json bm_inbox_group_json(const AgentHost& host, const InboxEvent& event,
                                           const std::string& exe);

// The arguments of the host's own command that adds or removes the server.
std::vector<std::string> bm_mcp_add_args(const McpEntry& entry, const std::string& exe);
std::vector<std::string> bm_mcp_remove_args(const McpEntry& entry);
// The arguments the host starts the server with.
std::vector<std::string> bm_mcp_server_args();

// The server's entry in a JSON file: {"command", "args"}, in Claude Code's
// shape {"type": "stdio", "command", "args", "env": {}}.
nlohmann::ordered_json bm_mcp_entry_json(const McpEntry& entry, const std::string& exe);
// The matcher group setup puts under hooks.EVENT in a JSON file:
// {"matcher", "hooks": [{"name"?, "type": "command", "command", "timeout"}]}.
nlohmann::ordered_json bm_hook_group_json(const AgentHost& host, const std::string& exe);

// The same in a TOML file: the server's key lines ("command = ...",
// "args = [...]", each with its line feed) under [SERVERS.brindlemar]
// (bm_snippet_codex_toml), and the hook group [[hooks.EVENT]] with its
// matcher, then its handler [[hooks.EVENT.hooks]] (alone: handler_only).
std::vector<std::string> bm_mcp_entry_toml_lines(const std::string& exe);
std::string bm_hook_group_toml(const AgentHost& host, const std::string& exe, bool handler_only);

// The JSON refusal object of a contract, as one line.
std::string bm_hook_json_refusal(const HookContract& contract, const char* event,
                                 const std::string& reason);

// ---- Snippets: what the tray and the dashboard show ---------------------------

// The running executable's path when known and existing (a binary replaced
// on disk while running, which the kernel reports as "PATH (deleted)",
// counts by its path when a file is there again), else the installed path.
std::string bm_exe_path_for_mcp();

// Claude Code's command that registers the server.
std::string bm_snippet_claude_command(const std::string& exe_path);
// The "mcpServers" object of Cursor and hosts that read the same form.
std::string bm_snippet_mcp_servers_json(const std::string& exe_path);
// Codex's config.toml table (setup writes the same block).
std::string bm_snippet_codex_toml(const std::string& exe_path);
