#include "blackboard/agent_hosts.h"

#include <cstdlib>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "store/json.h"

namespace {

bool is_file(const std::string& path) {
  if (path.empty()) return false;
  Result<FileInfo> info = bm_file_info(path);
  return info && info->kind == FileKind::regular;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- The table --------------------------------------------------------------

// Every host's tools name the edited file by one of these.
constexpr const char* kToolPathKeys[] = {"file_path", "notebook_path", "path", "absolute_path"};
// The file lines of Codex's patch text.
constexpr const char* kPatchPrefixes[] = {
    "*** Update File: ", "*** Add File: ", "*** Delete File: ", "*** Move to: "};
constexpr const char* kGitStagedArgs[] = {"diff", "--cached", "--name-status", "-M", "-z"};

constexpr JsonDecision kPermissionDecision{.wrapper = "hookSpecificOutput",
                                           .event_key = "hookEventName",
                                           .decision_key = "permissionDecision",
                                           .deny = "deny",
                                           .reason_key = "permissionDecisionReason"};
constexpr ContextOutput kAdditionalContext{.wrapper = "hookSpecificOutput",
                                           .event_key = "hookEventName",
                                           .text_key = "additionalContext",
                                           .confirmed = true};

// Claude Code: CLAUDE_CONFIG_DIR holds both .claude.json and what ~/.claude
// holds. It registers servers with its own command.
constexpr HostPath kClaudeJson{.env = "CLAUDE_CONFIG_DIR", .home_dir = "", .name = ".claude.json"};
constexpr HostPath kClaudeDir{.env = "CLAUDE_CONFIG_DIR", .home_dir = ".claude"};
constexpr HostPath kClaudeMarkers[] = {kClaudeJson, kClaudeDir};
constexpr const char* kClaudeAdd[] = {"mcp", "add", "--scope", "user"};
constexpr const char* kClaudeRemove[] = {"mcp", "remove", "--scope", "user"};
constexpr McpEntry kClaudeMcp{.format = ConfigFormat::json,
                              .file = kClaudeJson,
                              .servers_key = "mcpServers",
                              .with_type = true,
                              .program = "claude",
                              .add_words = kClaudeAdd,
                              .remove_words = kClaudeRemove};
constexpr HookInstall kClaudeHook{
    .format = ConfigFormat::json,
    .file = {.env = "CLAUDE_CONFIG_DIR", .home_dir = ".claude", .name = "settings.json"},
    .event = "PreToolUse",
    .matcher = "Edit|Write|MultiEdit|NotebookEdit",
    .timeout = 10};
constexpr HookContract kClaudeContract{.input = HookInput::tool_json,
                                       .path_keys = kToolPathKeys,
                                       .refuse_status = 2,
                                       .decision = kPermissionDecision};
constexpr ContextEvent kClaudeContext[] = {
    {"SessionStart", true}, {"UserPromptSubmit", true}, {"PostToolUse", false}};
// The wake handler starts when a turn ends (Stop) and the session goes idle.
constexpr InboxEvent kClaudeInboxEvents[] = {{"SessionStart", InboxRole::start},
                                             {"UserPromptSubmit", InboxRole::turn},
                                             {"PostToolUse", InboxRole::turn},
                                             {"SessionEnd", InboxRole::end}};
constexpr InboxEvent kClaudeWake{"Stop", InboxRole::wake};
constexpr InboxInstall kClaudeInbox{
    .format = ConfigFormat::json,
    .file = {.env = "CLAUDE_CONFIG_DIR", .home_dir = ".claude", .name = "settings.json"},
    .events = kClaudeInboxEvents,
    .timeout = 10,
    .wake = &kClaudeWake,
    .wake_seconds = 1800};

// Gemini CLI: one settings file for servers and hooks; times in milliseconds.
constexpr HostPath kGeminiSettings{.home_dir = ".gemini", .name = "settings.json"};
constexpr HostPath kGeminiMarkers[] = {{.home_dir = ".gemini"}};
constexpr McpEntry kGeminiMcp{
    .format = ConfigFormat::json, .file = kGeminiSettings, .servers_key = "mcpServers"};
constexpr HookInstall kGeminiHook{.format = ConfigFormat::json,
                                  .file = kGeminiSettings,
                                  .event = "BeforeTool",
                                  .matcher = "write_file|replace",
                                  .timeout = 10000,
                                  .handler_name = "brindlemar-guard"};
constexpr HookContract kGeminiContract{
    .input = HookInput::tool_json,
    .path_keys = kToolPathKeys,
    .refuse_status = 2,
    .decision = {.decision_key = "decision", .deny = "deny", .reason_key = "reason"}};
constexpr ContextEvent kGeminiContext[] = {
    {"SessionStart", false}, {"BeforeAgent", false}, {"AfterTool", false}};
constexpr InboxEvent kGeminiInboxEvents[] = {{"SessionStart", InboxRole::start},
                                             {"BeforeAgent", InboxRole::turn},
                                             {"AfterTool", InboxRole::turn},
                                             {"SessionEnd", InboxRole::end}};
constexpr InboxInstall kGeminiInbox{.format = ConfigFormat::json,
                                    .file = kGeminiSettings,
                                    .events = kGeminiInboxEvents,
                                    .timeout = 10000,
                                    .handler_name = "brindlemar-inbox"};

// Cursor: an MCP file and no pre-edit hook; its context hooks are known
// from secondary sources only.
constexpr HostPath kCursorMarkers[] = {{.home_dir = ".cursor"}};
constexpr McpEntry kCursorMcp{.format = ConfigFormat::json,
                              .file = {.home_dir = ".cursor", .name = "mcp.json"},
                              .servers_key = "mcpServers"};
constexpr ContextEvent kCursorContext[] = {{"sessionStart", false}, {"postToolUse", false}};

// Codex: CODEX_HOME moves ~/.codex; servers and hooks in config.toml. The
// patch tool's edits arrive as patch text.
constexpr HostPath kCodexConfig{.env = "CODEX_HOME", .home_dir = ".codex", .name = "config.toml"};
constexpr HostPath kCodexMarkers[] = {{.env = "CODEX_HOME", .home_dir = ".codex"}};
constexpr McpEntry kCodexMcp{
    .format = ConfigFormat::toml, .file = kCodexConfig, .servers_key = "mcp_servers"};
constexpr HookInstall kCodexHook{.format = ConfigFormat::toml,
                                 .file = kCodexConfig,
                                 .event = "PreToolUse",
                                 .matcher = "apply_patch",
                                 .timeout = 10};
constexpr HookContract kCodexContract{.input = HookInput::tool_json,
                                      .path_keys = kToolPathKeys,
                                      .patch_key = "command",
                                      .patch_prefixes = kPatchPrefixes,
                                      .refuse_status = 2,
                                      .decision = kPermissionDecision};
constexpr ContextEvent kCodexContext[] = {
    {"SessionStart", true}, {"UserPromptSubmit", true}, {"PostToolUse", false}};
// The inbox hooks go in hooks.json beside config.toml: the same form as
// Claude Code's, and Codex runs the hooks of both files.
constexpr InboxEvent kCodexInboxEvents[] = {{"SessionStart", InboxRole::start},
                                            {"UserPromptSubmit", InboxRole::turn},
                                            {"PostToolUse", InboxRole::turn},
                                            {"SessionEnd", InboxRole::end}};
constexpr InboxInstall kCodexInbox{
    .format = ConfigFormat::json,
    .file = {.env = "CODEX_HOME", .home_dir = ".codex", .name = "hooks.json"},
    .events = kCodexInboxEvents,
    .timeout = 10,
    .install_note =
        "Codex runs new or changed hooks only after you approve them: open /hooks in "
        "Codex and approve the brindlemar inbox hooks"};

// Git: the pre-commit hook, which sees the staged files.
constexpr HookContract kGitContract{
    .input = HookInput::git_staged, .git_args = kGitStagedArgs, .refuse_status = 2};

// Sign-in stores. Claude Code's .claude.json can hold an API key; Gemini
// CLI keeps its folder in GEMINI_CLI_HOME (in place of the home folder)
// when that is set.
constexpr HostPath kClaudeSignIn[] = {
    {.env = "CLAUDE_CONFIG_DIR", .home_dir = ".claude", .name = ".credentials.json"}, kClaudeJson};
constexpr HostPath kCodexSignIn[] = {
    {.env = "CODEX_HOME", .home_dir = ".codex", .name = "auth.json"},
    {.env = "CODEX_HOME", .home_dir = ".codex", .name = ".credentials.json"}};
constexpr HostPath kGeminiSignIn[] = {
    {.env = "GEMINI_CLI_HOME", .home_dir = "", .name = ".gemini/oauth_creds.json"},
    {.env = "GEMINI_CLI_HOME", .home_dir = "", .name = ".gemini/google_accounts.json"},
    {.env = "GEMINI_CLI_HOME", .home_dir = "", .name = ".gemini/mcp-oauth-tokens.json"},
    {.env = "GEMINI_CLI_HOME", .home_dir = "", .name = ".gemini/mcp-oauth-tokens-v2.json"},
    {.env = "GEMINI_CLI_HOME", .home_dir = "", .name = ".gemini/.env"}};
constexpr HostPath kCursorSignIn[] = {
    {.env = "XDG_CONFIG_HOME",
     .home_dir = ".config",
     .name = "Cursor/User/globalStorage/state.vscdb"},
    {.env = "XDG_CONFIG_HOME", .home_dir = ".config", .name = "cursor/auth.json"}};

// The names cards are addressed to each host by.
constexpr const char* kClaudeNames[] = {"claude-code", "claude", "claude code", "claudecode"};
constexpr const char* kGeminiNames[] = {"gemini", "gemini-cli", "gemini cli"};
constexpr const char* kCursorNames[] = {"cursor"};
constexpr const char* kCodexNames[] = {"codex", "openai-codex", "codex-cli"};

constexpr AgentHost kHosts[] = {
    {.id = "claude-code",
     .display_name = "Claude Code",
     .agent = true,
     .program = "claude",
     .markers = kClaudeMarkers,
     .mcp = &kClaudeMcp,
     .hook = &kClaudeHook,
     .guard = "claude-code",
     .contract = &kClaudeContract,
     .context_events = kClaudeContext,
     .context_output = kAdditionalContext,
     .inbox = &kClaudeInbox,
     .agent_names = kClaudeNames,
     .sign_in_files = kClaudeSignIn},
    {.id = "gemini",
     .display_name = "Gemini CLI",
     .agent = true,
     .program = "gemini",
     .markers = kGeminiMarkers,
     .mcp = &kGeminiMcp,
     .hook = &kGeminiHook,
     .guard = "gemini",
     .contract = &kGeminiContract,
     .context_events = kGeminiContext,
     .context_output = kAdditionalContext,
     .inbox = &kGeminiInbox,
     .agent_names = kGeminiNames,
     .sign_in_files = kGeminiSignIn},
    {.id = "cursor",
     .display_name = "Cursor",
     .agent = true,
     .markers = kCursorMarkers,
     .mcp = &kCursorMcp,
     .context_events = kCursorContext,
     .context_output = {.text_key = "additional_context", .confirmed = false},
     .agent_names = kCursorNames,
     .sign_in_files = kCursorSignIn},
    {.id = "codex",
     .display_name = "Codex",
     .agent = true,
     .program = "codex",
     .markers = kCodexMarkers,
     .mcp = &kCodexMcp,
     .hook = &kCodexHook,
     .guard = "codex",
     .contract = &kCodexContract,
     .context_events = kCodexContext,
     .context_output = kAdditionalContext,
     .inbox = &kCodexInbox,
     .agent_names = kCodexNames,
     .sign_in_files = kCodexSignIn},
    {.id = "git",
     .display_name = "Git",
     .agent = false,
     .program = "git",
     .guard = "git-pre-commit",
     .contract = &kGitContract},
};

}  // namespace

std::string bm_quote_shell(std::string_view text, ShellQuoting style) {
  if (style == ShellQuoting::when_needed) {
    bool plain = !text.empty();
    for (char c : text) {
      bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@';
      plain = plain && safe;
    }
    return plain ? std::string(text) : single_quoted(text);
  }
  // Inside double quotes a shell still expands $ and `, ends the word at ",
  // takes \ as an escape, and an interactive bash expands !.
  if (text.find_first_of("\"\\$`!") == std::string_view::npos) {
    return "\"" + std::string(text) + "\"";
  }
  return single_quoted(text);
}

std::string bm_quote_json(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string bm_quote_toml(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::span<const AgentHost> bm_agent_hosts() {
  return kHosts;
}

const AgentHost* bm_agent_host(std::string_view id) {
  for (const AgentHost& h : kHosts) {
    if (id == h.id) return &h;
  }
  return nullptr;
}

const AgentHost* bm_guard_host(std::string_view guard) {
  for (const AgentHost& h : kHosts) {
    if (h.guard != nullptr && guard == h.guard) return &h;
  }
  return nullptr;
}

std::string bm_host_path(const HostPath& path) {
  const char* env = path.env != nullptr ? std::getenv(path.env) : nullptr;
  std::string dir;
  if (env != nullptr && env[0] != '\0') {
    dir = env;
  } else {
    dir = bm_platform_home_dir();
    if (path.home_dir[0] != '\0') dir += std::string("/") + path.home_dir;
  }
  return path.name[0] == '\0' ? dir : dir + "/" + path.name;
}

std::string bm_guard_command(const std::string& exe, const AgentHost& host) {
  return bm_quote_shell(exe, ShellQuoting::when_needed) + " guard " + host.guard;
}

bool bm_is_our_guard_command(std::string_view command, const AgentHost& host) {
  return command.find(kMcpServerName) != std::string_view::npos &&
         command.find(std::string(" guard ") + host.guard) != std::string_view::npos;
}

std::string bm_inbox_command(const std::string& exe, const AgentHost& host, int wait_seconds) {
  std::string out = bm_quote_shell(exe, ShellQuoting::when_needed) + " inbox " + host.id;
  if (wait_seconds > 0) out += " --wait " + std::to_string(wait_seconds);
  return out;
}

bool bm_is_our_inbox_command(std::string_view command, const AgentHost& host) {
  std::string ours = std::string(" inbox ") + host.id;
  size_t at = command.find(ours);
  if (command.find(kMcpServerName) == std::string_view::npos || at == std::string_view::npos) {
    return false;
  }
  // "inbox claude-code", not the start of a longer word.
  size_t end = at + ours.size();
  return end == command.size() || command[end] == ' ';
}

std::optional<InboxRole> bm_inbox_role(const AgentHost& host, std::string_view event) {
  if (host.inbox == nullptr) return std::nullopt;
  for (const InboxEvent& e : host.inbox->events) {
    if (event == e.event) return e.role;
  }
  return std::nullopt;
}

nlohmann::ordered_json bm_inbox_group_json(const AgentHost& host, const InboxEvent& event,
                                           const std::string& exe) {
  const InboxInstall& inbox = *host.inbox;
  bool wake = event.role == InboxRole::wake;
  nlohmann::ordered_json handler = nlohmann::ordered_json::object();
  if (inbox.handler_name != nullptr) handler["name"] = inbox.handler_name;
  handler["type"] = "command";
  handler["command"] = bm_inbox_command(exe, host, wake ? inbox.wake_seconds : 0);
  // The wake handler lives as long as it waits, and a little longer.
  handler["timeout"] = wake ? inbox.wake_seconds + 30 : inbox.timeout;
  if (wake) {
    handler["async"] = true;
    handler["asyncRewake"] = true;
  }
  return nlohmann::ordered_json{{"hooks", nlohmann::ordered_json::array({std::move(handler)})}};
}

std::vector<std::string> bm_mcp_server_args() {
  return {kMcpStdioArg};
}

std::vector<std::string> bm_mcp_add_args(const McpEntry& entry, const std::string& exe) {
  std::vector<std::string> args(entry.add_words.begin(), entry.add_words.end());
  args.insert(args.end(), {kMcpServerName, exe, "--"});
  for (std::string& a : bm_mcp_server_args()) args.push_back(std::move(a));
  return args;
}

std::vector<std::string> bm_mcp_remove_args(const McpEntry& entry) {
  std::vector<std::string> args(entry.remove_words.begin(), entry.remove_words.end());
  args.emplace_back(kMcpServerName);
  return args;
}

nlohmann::ordered_json bm_mcp_entry_json(const McpEntry& entry, const std::string& exe) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (entry.with_type) out["type"] = "stdio";
  out["command"] = exe;
  out["args"] = bm_mcp_server_args();
  if (entry.with_type) out["env"] = nlohmann::ordered_json::object();
  return out;
}

nlohmann::ordered_json bm_hook_group_json(const AgentHost& host, const std::string& exe) {
  nlohmann::ordered_json handler = nlohmann::ordered_json::object();
  if (host.hook->handler_name != nullptr) handler["name"] = host.hook->handler_name;
  handler["type"] = "command";
  handler["command"] = bm_guard_command(exe, host);
  handler["timeout"] = host.hook->timeout;
  return nlohmann::ordered_json{{"matcher", host.hook->matcher},
                                {"hooks", nlohmann::ordered_json::array({std::move(handler)})}};
}

std::vector<std::string> bm_mcp_entry_toml_lines(const std::string& exe) {
  std::string args;
  for (const std::string& a : bm_mcp_server_args()) {
    args += (args.empty() ? "" : ", ") + bm_quote_toml(a);
  }
  return {"command = " + bm_quote_toml(exe) + "\n", "args = [" + args + "]\n"};
}

std::string bm_hook_group_toml(const AgentHost& host, const std::string& exe, bool handler_only) {
  std::string event = std::string("hooks.") + host.hook->event;
  std::string handler = "[[" + event + ".hooks]]\ntype = \"command\"\ncommand = " +
                        bm_quote_toml(bm_guard_command(exe, host)) +
                        "\ntimeout = " + std::to_string(host.hook->timeout) + "\n";
  if (handler_only) return handler;
  return "[[" + event + "]]\nmatcher = " + bm_quote_toml(host.hook->matcher) + "\n\n" + handler;
}

std::string bm_hook_json_refusal(const HookContract& contract, const char* event,
                                 const std::string& reason) {
  const JsonDecision& d = contract.decision;
  if (d.decision_key == nullptr) return "";
  Json inner = Json::object();
  if (d.event_key != nullptr) inner[d.event_key] = event;
  inner[d.decision_key] = d.deny;
  inner[d.reason_key] = reason;
  Json out = d.wrapper != nullptr ? Json{{d.wrapper, inner}} : inner;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string bm_exe_path_for_mcp() {
  std::string path = bm_platform_exe_path();
  if (is_file(path)) return path;
  // An upgrade replaced the running binary: the new one at the same path is
  // the one to name.
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
    if (is_file(path)) return path;
  }
  return kFallbackExePath;
}

std::string bm_snippet_claude_command(const std::string& exe_path) {
  const McpEntry& entry = *bm_agent_host("claude-code")->mcp;
  std::string out = entry.program;
  std::vector<std::string> args = bm_mcp_add_args(entry, exe_path);
  for (size_t i = 0; i < args.size(); ++i) {
    // The path (after the words and the server's name) in double quotes, as
    // the snippet has always shown it.
    bool path = i == entry.add_words.size() + 1;
    out += " " +
           bm_quote_shell(args[i], path ? ShellQuoting::double_quoted : ShellQuoting::when_needed);
  }
  return out;
}

std::string bm_snippet_mcp_servers_json(const std::string& exe_path) {
  const McpEntry& entry = *bm_agent_host("cursor")->mcp;
  std::string args;
  for (const std::string& a : bm_mcp_server_args()) {
    args += (args.empty() ? "" : ", ") + bm_quote_json(a);
  }
  return "{\n  " + bm_quote_json(entry.servers_key) + ": {\n    " + bm_quote_json(kMcpServerName) +
         ": {\n      \"command\": " + bm_quote_json(exe_path) + ",\n      \"args\": [" + args +
         "]\n    }\n  }\n}";
}

std::string bm_snippet_codex_toml(const std::string& exe_path) {
  const McpEntry& entry = *bm_agent_host("codex")->mcp;
  std::string out = std::string("[") + entry.servers_key + "." + kMcpServerName + "]\n";
  for (const std::string& line : bm_mcp_entry_toml_lines(exe_path)) out += line;
  return out;
}
