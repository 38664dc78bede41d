#include "cli/setup/hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "cli/setup/config_file.h"
#include "cli/setup/json_editor.h"
#include "cli/setup/toml_editor.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace {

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
  bool quiet_when_absent = false;  // a removal nobody asked for: no line when nothing was there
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
    if (step.quiet_when_absent && o.result == EditResult::absent) continue;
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

Step server_step(const SetupOptions& o, const McpEntry& mcp) {
  if (mcp.format == ConfigFormat::toml) {
    if (o.remove) {
      return {"MCP server",
              [](std::string* t, const std::string*) { return bm_toml_remove_server(t); }};
    }
    return {"MCP server", [exe = o.exe](std::string* t, const std::string*) {
              return bm_toml_set_server(t, exe);
            }};
  }
  if (o.remove) {
    return {"MCP server", [&mcp](std::string* t, const std::string* before) {
              return bm_json_remove_server(t, mcp, before);
            }};
  }
  return {"MCP server", [exe = o.exe, &mcp](std::string* t, const std::string*) {
            return bm_json_set_server(t, mcp, exe);
          }};
}

Step hook_step(const SetupOptions& o, const AgentHost& host) {
  if (host.hook->format == ConfigFormat::toml) {
    if (o.remove) {
      return {"edit guard",
              [](std::string* t, const std::string*) { return bm_toml_remove_hook(t); }};
    }
    return {"edit guard",
            [exe = o.exe](std::string* t, const std::string*) { return bm_toml_set_hook(t, exe); }};
  }
  if (o.remove) {
    return {"edit guard", [&host](std::string* t, const std::string* before) {
              return bm_json_remove_hook(t, host, before);
            }};
  }
  return {"edit guard", [exe = o.exe, &host](std::string* t, const std::string*) {
            return bm_json_set_hook(t, host, exe);
          }};
}

// One outcome for several groups set or removed together: an error if one
// failed, otherwise what happened to the changed ones.
EditOutcome combined(const std::vector<EditOutcome>& outcomes) {
  bool any_added = false, any_updated = false, any_removed = false, all_absent = true;
  for (const EditOutcome& o : outcomes) {
    if (o.result == EditResult::error) return o;
    any_added = any_added || o.result == EditResult::added;
    any_updated = any_updated || o.result == EditResult::updated;
    any_removed = any_removed || o.result == EditResult::removed;
    all_absent = all_absent && o.result == EditResult::absent;
  }
  if (any_removed) return {EditResult::removed, ""};
  if (any_updated || (any_added && outcomes.size() > 1 &&
                      std::any_of(outcomes.begin(), outcomes.end(), [](const EditOutcome& o) {
                        return o.result == EditResult::unchanged;
                      }))) {
    return {EditResult::updated, ""};
  }
  if (any_added) return {EditResult::added, ""};
  return {all_absent ? EditResult::absent : EditResult::unchanged, ""};
}

// The inbox hooks of a host: its delivery events, and its wake handler
// when asked (otherwise one installed earlier is taken out).
std::vector<Step> inbox_steps(const SetupOptions& o, const AgentHost& host) {
  const InboxInstall& inbox = *host.inbox;
  std::string names;
  for (const InboxEvent& e : inbox.events)
    names += (names.empty() ? "" : ", ") + std::string(e.event);
  std::vector<Step> steps;
  steps.push_back({"inbox hooks (" + names + ")",
                   [&host, o](std::string* t, const std::string* before) {
                     std::vector<EditOutcome> outcomes;
                     for (const InboxEvent& e : host.inbox->events) {
                       HookGroup g = bm_inbox_hook_group(host, e, o.remove ? "" : o.exe);
                       outcomes.push_back(o.remove ? bm_json_remove_hook_group(t, g, before)
                                                   : bm_json_set_hook_group(t, g));
                       if (outcomes.back().result == EditResult::error) break;
                     }
                     return combined(outcomes);
                   },
                   o.remove && !o.inbox});
  if (inbox.wake != nullptr) {
    bool set = o.wake && !o.remove;
    steps.push_back({std::string("wake hook (") + inbox.wake->event + ")",
                     [&host, set, exe = o.exe](std::string* t, const std::string* before) {
                       HookGroup g = bm_inbox_hook_group(host, *host.inbox->wake, set ? exe : "");
                       return set ? bm_json_set_hook_group(t, g)
                                  : bm_json_remove_hook_group(t, g, before);
                     },
                     !o.wake});
  }
  return steps;
}

// A command line as a shell would take it, for messages.
std::string shell_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& a : args) line += " " + bm_quote_shell(a, ShellQuoting::when_needed);
  return line;
}

// The MCP server through the host's own command, as its users do.
HostReport server_by_cli(const SetupOptions& o, const McpEntry& mcp, const std::string& program) {
  std::string path = bm_host_path(mcp.file);
  std::string where = bm_config_display_path(path);
  ConfigText old = bm_config_read(path);
  std::string error;
  if (!old.error.empty()) return {false, fmt::format("cannot read {}: {}", where, old.error)};
  if (!bm_json_config_check(old.text, &error)) {
    return {false, fmt::format("{} {}; left untouched", where, error)};
  }
  // What the change would be, worked out on a copy: the host's command makes it.
  std::string probe = old.text;
  EditOutcome current = o.remove ? bm_json_remove_server(&probe, mcp, nullptr)
                                 : bm_json_set_server(&probe, mcp, o.exe);
  if (!changes(current))
    return {current.result != EditResult::error, describe("MCP server", current, path, false)};
  auto run = [&](const std::vector<std::string>& args) {
    ProcessOutcome r = bm_run_process(program, args, std::chrono::seconds(60));
    return r.exited && r.exit_status == 0;
  };
  std::vector<std::string> remove_args = bm_mcp_remove_args(mcp);
  std::vector<std::string> add_args = bm_mcp_add_args(mcp, o.exe);
  std::string remove_line = shell_line(mcp.program, remove_args);
  std::string add_line = shell_line(mcp.program, add_args);
  if (o.dry_run) {
    std::string commands = current.result == EditResult::added ? "" : remove_line;
    if (!o.remove) commands += (commands.empty() ? "" : " and ") + add_line;
    return {true, describe("MCP server", current, path, true) + " (would run " + commands + ")"};
  }
  if (current.result != EditResult::added && !run(remove_args)) {
    return {false, remove_line + " failed"};
  }
  if (!o.remove && !run(add_args)) {
    std::vector<std::string> add_words(mcp.add_words.begin(), mcp.add_words.end());
    add_words.emplace_back(kMcpServerName);
    return {false, shell_line(mcp.program, add_words) + " failed"};
  }
  return {true, describe("MCP server", current, path, false) + " (by " + mcp.program + " " +
                    mcp.add_words[0] + ")"};
}

// A path for the host's "not found" line: one the environment cannot move
// in its "~/" form.
std::string shown_path(const HostPath& p) {
  if (p.env != nullptr) return bm_config_display_path(bm_host_path(p));
  std::string shown = "~";
  if (p.home_dir[0] != '\0') shown += std::string("/") + p.home_dir;
  if (p.name[0] != '\0') shown += std::string("/") + p.name;
  return shown;
}

bool same_file(const HostPath& a, const HostPath& b) {
  return bm_host_path(a) == bm_host_path(b);
}

}  // namespace

bool bm_setup_host_found(const AgentHost& host, std::string* why_not) {
  *why_not = host.program != nullptr ? fmt::format("no {} on PATH, ", host.program) : "";
  *why_not += "no " + shown_path(host.markers[0]);
  if (host.program != nullptr && !bm_platform_find_in_path(host.program).empty()) return true;
  for (const HostPath& marker : host.markers) {
    if (bm_path_exists(bm_host_path(marker))) return true;
  }
  return false;
}

HostReport bm_setup_host(const AgentHost& host, const SetupOptions& o) {
  const McpEntry& mcp = *host.mcp;
  std::string mcp_path = bm_host_path(mcp.file);
  bool toml = mcp.format == ConfigFormat::toml;
  std::vector<Step> steps;
  HostReport report;
  // The server by the host's own command when it is installed, else by
  // editing its file (with the hook, when that lives in the same file).
  std::string program = mcp.program != nullptr ? bm_platform_find_in_path(mcp.program) : "";
  if (!program.empty()) {
    report = server_by_cli(o, mcp, program);
  } else {
    steps.push_back(server_step(o, mcp));
  }
  bool hook_here = o.hooks && host.hook != nullptr && same_file(host.hook->file, mcp.file);
  if (hook_here) steps.push_back(hook_step(o, host));
  if (!steps.empty() && report.ok)
    report = join(report, edit_file(mcp_path, steps, o.dry_run, toml));
  if (o.hooks && report.ok) {
    if (host.hook == nullptr) {
      report.text += fmt::format("; no edit guard ({} has no pre-edit hook)", host.display_name);
    } else if (!hook_here) {
      report = join(report, edit_file(bm_host_path(host.hook->file), {hook_step(o, host)},
                                      o.dry_run, host.hook->format == ConfigFormat::toml));
    }
  }
  // --remove takes the inbox hooks out too (saying so only when asked).
  if (!(o.inbox || o.remove) || !report.ok) return report;
  if (host.inbox == nullptr) {
    // Nothing to take out where nothing can have been put in.
    if (!o.remove) {
      report.text +=
          fmt::format("; no inbox hooks ({}'s hook contract is not confirmed; not supported yet)",
                      host.display_name);
    }
    return report;
  }
  if (o.wake && !o.remove && host.inbox->wake == nullptr) {
    report.text += fmt::format("; no wake hook ({} cannot be woken by a hook)", host.display_name);
  }
  report = join(report, edit_file(bm_host_path(host.inbox->file), inbox_steps(o, host), o.dry_run,
                                  host.inbox->format == ConfigFormat::toml));
  if (report.ok && !o.remove && host.inbox->install_note != nullptr) {
    report.text += std::string("; ") + host.inbox->install_note;
  }
  return report;
}
