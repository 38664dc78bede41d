#include "cli/setup_hosts.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "cli/config_file.h"
#include "cli/host_config_json.h"
#include "cli/host_config_toml.h"
#include "platform/path_search.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

std::string env_dir(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? std::string(v) : std::string();
}

std::string home() {
  return bm_platform_home_dir();
}

// Claude Code keeps its files in CLAUDE_CONFIG_DIR when that is set.
std::string claude_dir() {
  std::string dir = env_dir("CLAUDE_CONFIG_DIR");
  return dir.empty() ? home() + "/.claude" : dir;
}
std::string claude_json() {
  std::string dir = env_dir("CLAUDE_CONFIG_DIR");
  return dir.empty() ? home() + "/.claude.json" : dir + "/.claude.json";
}
std::string codex_home() {
  std::string dir = env_dir("CODEX_HOME");
  return dir.empty() ? home() + "/.codex" : dir;
}

// How one change reads in the host's line.
std::string describe(const std::string& what, const EditOutcome& o, const std::string& path,
                     bool dry_run) {
  std::string where = bm_config_display_path(path);
  switch (o.result) {
    case EditResult::added:
      return dry_run ? fmt::format("would add {} to {}", what, where)
                     : fmt::format("{} added to {}", what, where);
    case EditResult::updated: {
      std::string was = o.detail.empty() ? "" : fmt::format(" (it ran {})", o.detail);
      return dry_run ? fmt::format("would update {} in {}{}", what, where, was)
                     : fmt::format("{} updated in {}{}", what, where, was);
    }
    case EditResult::removed:
      return dry_run ? fmt::format("would remove {} from {}", what, where)
                     : fmt::format("{} removed from {}", what, where);
    case EditResult::unchanged:
      return fmt::format("{} already set in {}", what, where);
    case EditResult::absent:
      return fmt::format("no {} in {}", what, where);
    case EditResult::error:
      break;
  }
  return fmt::format("{} {}; left untouched", where, o.detail);
}

bool changes(const EditOutcome& o) {
  return o.result == EditResult::added || o.result == EditResult::updated ||
         o.result == EditResult::removed;
}

// One change to a file: it edits the text and may consult the file as it
// was before setup first changed it (its backup; null when there is none).
struct Step {
  std::string what;
  std::function<EditOutcome(std::string* text, const std::string* before_setup)> edit;
};

// Applies the steps to one file: all of them or, when one fails, none.
HostReport edit_file(const std::string& path, const std::vector<Step>& steps, bool dry_run,
                     bool toml) {
  HostReport report;
  ConfigText old = bm_config_read(path);
  std::string where = bm_config_display_path(path);
  if (!old.error.empty()) return {false, fmt::format("cannot read {}: {}", where, old.error)};
  std::string error;
  if (!toml && !bm_json_config_check(old.text, &error)) {
    return {false, fmt::format("{} {}; left untouched", where, error)};
  }
  ConfigText backup = bm_config_read(bm_config_backup_path(path, old));
  const std::string* before = backup.exists && backup.error.empty() ? &backup.text : nullptr;
  std::string text = old.text;
  bool changed = false;
  std::vector<std::string> parts;
  for (const Step& step : steps) {
    EditOutcome o = step.edit(&text, before);
    if (o.result == EditResult::error) return {false, describe(step.what, o, path, dry_run)};
    changed = changed || changes(o);
    parts.push_back(describe(step.what, o, path, dry_run));
  }
  if (changed) {
    if (std::string refusal = bm_config_refusal(old); !refusal.empty()) {
      return {false, fmt::format("{} {}; left untouched", where, refusal)};
    }
  }
  if (changed && !dry_run && text != old.text && !bm_config_write(path, old, text, &error)) {
    return {false, error};
  }
  for (const std::string& p : parts) report.text += (report.text.empty() ? "" : "; ") + p;
  return report;
}

HostReport join(HostReport a, const HostReport& b) {
  if (b.text.empty()) return a;
  a.ok = a.ok && b.ok;
  a.text += (a.text.empty() ? "" : "; ") + b.text;
  return a;
}

OrderedJson hook_group(const std::string& matcher, OrderedJson handler) {
  return OrderedJson{{"matcher", matcher}, {"hooks", OrderedJson::array({std::move(handler)})}};
}

Step server_step(const SetupOptions& o, bool with_type) {
  if (o.remove) {
    return {"MCP server", [](std::string* t, const std::string* before) {
              return bm_json_remove_server(t, before);
            }};
  }
  return {"MCP server", [exe = o.exe, with_type](std::string* t, const std::string*) {
            return bm_json_set_server(t, exe, with_type);
          }};
}

Step hook_step(const SetupOptions& o, const std::string& event, const std::string& host,
               const OrderedJson& group) {
  if (o.remove) {
    return {"edit guard", [event, host](std::string* t, const std::string* before) {
              return bm_json_remove_hook(t, event, host, before);
            }};
  }
  return {"edit guard", [event, host, group](std::string* t, const std::string*) {
            return bm_json_set_hook(t, event, group, host);
          }};
}

// The MCP server through Claude Code's own command, as its users do.
HostReport claude_server_by_cli(const SetupOptions& o, const std::string& claude) {
  std::string path = claude_json();
  std::string where = bm_config_display_path(path);
  ConfigText old = bm_config_read(path);
  std::string error;
  if (!old.error.empty()) return {false, fmt::format("cannot read {}: {}", where, old.error)};
  if (!bm_json_config_check(old.text, &error)) {
    return {false, fmt::format("{} {}; left untouched", where, error)};
  }
  // What the change would be, worked out on a copy: claude makes it.
  std::string probe = old.text;
  EditOutcome current =
      o.remove ? bm_json_remove_server(&probe, nullptr) : bm_json_set_server(&probe, o.exe, true);
  if (!changes(current))
    return {current.result != EditResult::error, describe("MCP server", current, path, false)};
  auto run = [&](std::vector<std::string> args) {
    ProcessOutcome r = bm_run_process(claude, args, std::chrono::seconds(60));
    return r.exited && r.exit_status == 0;
  };
  std::vector<std::string> remove_args{"mcp", "remove", "--scope", "user", "brindlemar"};
  std::vector<std::string> add_args{"mcp",        "add", "--scope", "user",
                                    "brindlemar", o.exe, "--",      "--mcp-stdio"};
  if (o.dry_run) {
    std::string commands =
        current.result == EditResult::added ? "" : "claude mcp remove --scope user brindlemar";
    if (!o.remove) {
      commands += (commands.empty() ? "" : " and ") +
                  fmt::format("claude mcp add --scope user brindlemar {} -- --mcp-stdio", o.exe);
    }
    return {true, describe("MCP server", current, path, true) + " (would run " + commands + ")"};
  }
  if (current.result != EditResult::added && !run(remove_args)) {
    return {false, "claude mcp remove --scope user brindlemar failed"};
  }
  if (!o.remove && !run(add_args)) return {false, "claude mcp add --scope user brindlemar failed"};
  return {true, describe("MCP server", current, path, false) + " (by claude mcp)"};
}

}  // namespace

std::string bm_guard_command(const std::string& exe, const std::string& host) {
  bool plain = !exe.empty();
  for (char c : exe) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '@';
    plain = plain && safe;
  }
  std::string quoted = exe;
  if (!plain) {
    quoted = "'";
    for (char c : exe) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
  }
  return quoted + " guard " + host;
}

bool bm_setup_host_found(const std::string& host, std::string* why_not) {
  if (host == "claude-code") {
    *why_not = "no claude on PATH, no " + bm_config_display_path(claude_json());
    return !bm_platform_find_in_path("claude").empty() || bm_path_exists(claude_json()) ||
           bm_path_exists(claude_dir());
  }
  if (host == "gemini") {
    *why_not = "no gemini on PATH, no ~/.gemini";
    return !bm_platform_find_in_path("gemini").empty() || bm_path_exists(home() + "/.gemini");
  }
  if (host == "cursor") {
    *why_not = "no ~/.cursor";
    return bm_path_exists(home() + "/.cursor");
  }
  if (host == "codex") {
    *why_not = "no codex on PATH, no " + bm_config_display_path(codex_home());
    return !bm_platform_find_in_path("codex").empty() || bm_path_exists(codex_home());
  }
  return false;
}

HostReport bm_setup_claude(const SetupOptions& o) {
  HostReport report;
  std::string claude = bm_platform_find_in_path("claude");
  if (!claude.empty()) {
    report = claude_server_by_cli(o, claude);
  } else {
    report = edit_file(claude_json(), {server_step(o, true)}, o.dry_run, false);
  }
  if (!o.hooks || !report.ok) return report;
  OrderedJson handler{
      {"type", "command"}, {"command", bm_guard_command(o.exe, "claude-code")}, {"timeout", 10}};
  Step step = hook_step(o, "PreToolUse", "claude-code",
                        hook_group("Edit|Write|MultiEdit|NotebookEdit", handler));
  return join(report, edit_file(claude_dir() + "/settings.json", {step}, o.dry_run, false));
}

HostReport bm_setup_gemini(const SetupOptions& o) {
  std::vector<Step> steps{server_step(o, false)};
  if (o.hooks) {
    OrderedJson handler{{"name", "brindlemar-guard"},
                        {"type", "command"},
                        {"command", bm_guard_command(o.exe, "gemini")},
                        {"timeout", 10000}};
    steps.push_back(
        hook_step(o, "BeforeTool", "gemini", hook_group("write_file|replace", handler)));
  }
  return edit_file(home() + "/.gemini/settings.json", steps, o.dry_run, false);
}

HostReport bm_setup_cursor(const SetupOptions& o) {
  HostReport report =
      edit_file(home() + "/.cursor/mcp.json", {server_step(o, false)}, o.dry_run, false);
  if (o.hooks && report.ok) report.text += "; no edit guard (Cursor has no pre-edit hook)";
  return report;
}

HostReport bm_setup_codex(const SetupOptions& o) {
  std::vector<Step> steps;
  if (o.remove) {
    steps.push_back({"MCP server",
                     [](std::string* t, const std::string*) { return bm_toml_remove_server(t); }});
  } else {
    steps.push_back({"MCP server", [exe = o.exe](std::string* t, const std::string*) {
                       return bm_toml_set_server(t, exe);
                     }});
  }
  if (o.hooks) {
    if (o.remove) {
      steps.push_back({"edit guard",
                       [](std::string* t, const std::string*) { return bm_toml_remove_hook(t); }});
    } else {
      std::string command = bm_guard_command(o.exe, "codex");
      steps.push_back({"edit guard", [command](std::string* t, const std::string*) {
                         return bm_toml_set_hook(t, command);
                       }});
    }
  }
  return edit_file(codex_home() + "/config.toml", steps, o.dry_run, true);
}
