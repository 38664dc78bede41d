#include "cli/setup/hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cli/setup/config_file.h"
#include "cli/setup/editor.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace {

// How one change reads in the host's line.
std::string describe(const std::string& what, const Edit& o, const std::string& path,
                     bool dry_run) {
  std::string where = bm_config_display_path(path);
  switch (o.result) {
    case EditResult::added:
      return dry_run ? fmt::format("would add {} to {}", what, where)
                     : fmt::format("{} added to {}", what, where);
    case EditResult::updated: {
      std::string was = o.previous.empty() ? "" : fmt::format(" (it ran {})", o.previous);
      return dry_run ? fmt::format("would update {} in {}{}", what, where, was)
                     : fmt::format("{} updated in {}{}", what, where, was);
    }
    case EditResult::removed:
      return dry_run ? fmt::format("would remove {} from {}", what, where)
                     : fmt::format("{} removed from {}", what, where);
    case EditResult::unchanged:
      return fmt::format("{} already set in {}", what, where);
    case EditResult::absent:
      break;
  }
  return fmt::format("no {} in {}", what, where);
}

// A file setup does not change, and why.
Error left_untouched(const std::string& path, const Error& why) {
  return bm_error("{} {}; left untouched", bm_config_display_path(path), why.message);
}

// One change to a file: our server set or taken out, or a group of hook
// handlers of ours set or taken out together.
struct Step {
  std::string what;
  std::vector<HookEntry> hooks;    // none: the MCP server
  bool set = true;                 // false: taken out
  bool quiet_when_absent = false;  // a removal nobody asked for: no line when nothing was there
};

// One outcome for several hook groups set or removed together: what
// happened to the changed ones.
Edit combined(const std::vector<Edit>& edits) {
  bool any_added = false, any_updated = false, any_removed = false, all_absent = true;
  for (const Edit& o : edits) {
    any_added = any_added || o.result == EditResult::added;
    any_updated = any_updated || o.result == EditResult::updated;
    any_removed = any_removed || o.result == EditResult::removed;
    all_absent = all_absent && o.result == EditResult::absent;
  }
  if (any_removed) return {EditResult::removed, ""};
  if (any_updated ||
      (any_added && edits.size() > 1 && std::any_of(edits.begin(), edits.end(), [](const Edit& o) {
         return o.result == EditResult::unchanged;
       }))) {
    return {EditResult::updated, ""};
  }
  if (any_added) return {EditResult::added, ""};
  return {all_absent ? EditResult::absent : EditResult::unchanged, ""};
}

// Makes one step's change to text; before: the file before setup first
// changed it (null when there is no backup).
Result<Edit> apply(const Step& step, const HostConfigEditor& editor, const AgentHost& host,
                   const SetupOptions& o, std::string* text, const std::string* before) {
  if (step.hooks.empty()) {
    return step.set ? editor.set_server(text, host, o.exe)
                    : editor.remove_server(text, host, before);
  }
  std::vector<Edit> edits;
  for (const HookEntry& hook : step.hooks) {
    Result<Edit> edit =
        step.set ? editor.set_hook(text, hook, o.exe) : editor.remove_hook(text, hook, before);
    if (!edit) return edit;
    edits.push_back(std::move(*edit));
  }
  if (edits.size() == 1) return std::move(edits[0]);
  return combined(edits);
}

// Applies the steps to one file: all of them or, when one fails, none.
Result<std::string> edit_file(const AgentHost& host, const HostPath& file, ConfigFormat format,
                              const std::vector<Step>& steps, const SetupOptions& o) {
  const HostConfigEditor& editor = bm_host_config_editor(format);
  std::string path = bm_host_path(file);
  Result<ConfigText> old = bm_config_read(path);
  if (!old) return bm_error("cannot read {}: {}", bm_config_display_path(path), old.message());
  if (Status editable = editor.check(old->text); !editable) {
    return left_untouched(path, editable.error());
  }
  Result<ConfigText> backup = bm_config_read(bm_config_backup_path(path, *old));
  const std::string* before = backup && backup->exists ? &backup->text : nullptr;
  std::string text = old->text;
  bool changed = false;
  std::string line;
  for (const Step& step : steps) {
    Result<Edit> edit = apply(step, editor, host, o, &text, before);
    if (!edit) return left_untouched(path, edit.error());
    changed = changed || bm_edit_changes(*edit);
    if (step.quiet_when_absent && edit->result == EditResult::absent) continue;
    line += (line.empty() ? "" : "; ") + describe(step.what, *edit, path, o.dry_run);
  }
  if (changed) {
    if (Status writable = bm_config_writable(*old); !writable) {
      return left_untouched(path, writable.error());
    }
  }
  if (changed && !o.dry_run && text != old->text) {
    if (Status written = bm_config_write(path, *old, text); !written) {
      return std::move(written).error();
    }
  }
  return line;
}

// The line so far followed by the next part of it: a failure when that
// part failed.
Result<std::string> then(const std::string& so_far, const Result<std::string>& next) {
  if (next && next->empty()) return so_far;
  std::string line = so_far + (so_far.empty() ? "" : "; ") + (next ? *next : next.message());
  if (!next) return Error{line, next.error().code};
  return line;
}

Step server_step(const SetupOptions& o) {
  return {"MCP server", {}, !o.remove};
}

Step hook_step(const SetupOptions& o, const AgentHost& host) {
  return {"edit guard", {HookEntry{host}}, !o.remove};
}

// The inbox hooks of a host: its delivery events, and its wake handler
// when asked (otherwise one installed earlier is taken out).
std::vector<Step> inbox_steps(const SetupOptions& o, const AgentHost& host) {
  const InboxInstall& inbox = *host.inbox;
  std::string names;
  std::vector<HookEntry> events;
  for (const InboxEvent& e : inbox.events) {
    names += (names.empty() ? "" : ", ") + std::string(e.event);
    events.push_back(HookEntry{host, &e});
  }
  std::vector<Step> steps;
  steps.push_back(
      {"inbox hooks (" + names + ")", std::move(events), !o.remove, o.remove && !o.inbox});
  if (inbox.wake != nullptr) {
    steps.push_back({std::string("wake hook (") + inbox.wake->event + ")",
                     {HookEntry{host, inbox.wake}},
                     o.wake && !o.remove,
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
Result<std::string> server_by_cli(const SetupOptions& o, const AgentHost& host,
                                  const std::string& program) {
  const McpEntry& mcp = *host.mcp;
  const HostConfigEditor& editor = bm_host_config_editor(mcp.format);
  std::string path = bm_host_path(mcp.file);
  Result<ConfigText> old = bm_config_read(path);
  if (!old) return bm_error("cannot read {}: {}", bm_config_display_path(path), old.message());
  if (Status editable = editor.check(old->text); !editable) {
    return left_untouched(path, editable.error());
  }
  // What the change would be, worked out on a copy: the host's command makes it.
  std::string probe = old->text;
  Result<Edit> current = o.remove ? editor.remove_server(&probe, host, nullptr)
                                  : editor.set_server(&probe, host, o.exe);
  if (!current) return left_untouched(path, current.error());
  if (!bm_edit_changes(*current)) return describe("MCP server", *current, path, false);
  auto run = [&](const std::vector<std::string>& args) {
    ProcessOutcome r = bm_run_process(program, args, std::chrono::seconds(60));
    return r.exited && r.exit_status == 0;
  };
  std::vector<std::string> remove_args = bm_mcp_remove_args(mcp);
  std::vector<std::string> add_args = bm_mcp_add_args(mcp, o.exe);
  std::string remove_line = shell_line(mcp.program, remove_args);
  std::string add_line = shell_line(mcp.program, add_args);
  if (o.dry_run) {
    std::string commands = current->result == EditResult::added ? "" : remove_line;
    if (!o.remove) commands += (commands.empty() ? "" : " and ") + add_line;
    return describe("MCP server", *current, path, true) + " (would run " + commands + ")";
  }
  if (current->result != EditResult::added && !run(remove_args)) {
    return bm_error("{} failed", remove_line);
  }
  if (!o.remove && !run(add_args)) {
    std::vector<std::string> add_words(mcp.add_words.begin(), mcp.add_words.end());
    add_words.emplace_back(kMcpServerName);
    return bm_error("{} failed", shell_line(mcp.program, add_words));
  }
  return describe("MCP server", *current, path, false) + " (by " + mcp.program + " " +
         mcp.add_words[0] + ")";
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

Status bm_setup_host_found(const AgentHost& host) {
  if (host.program != nullptr && !bm_platform_find_in_path(host.program).empty()) return {};
  for (const HostPath& marker : host.markers) {
    if (bm_path_exists(bm_host_path(marker))) return {};
  }
  std::string no_program =
      host.program != nullptr ? fmt::format("no {} on PATH, ", host.program) : "";
  return bm_error("{}no {}", no_program, shown_path(host.markers[0]));
}

Result<std::string> bm_setup_host(const AgentHost& host, const SetupOptions& o) {
  const McpEntry& mcp = *host.mcp;
  std::vector<Step> steps;
  Result<std::string> line = std::string();
  // The server by the host's own command when it is installed, else by
  // editing its file (with the hook, when that lives in the same file).
  std::string program = mcp.program != nullptr ? bm_platform_find_in_path(mcp.program) : "";
  if (!program.empty()) {
    line = server_by_cli(o, host, program);
  } else {
    steps.push_back(server_step(o));
  }
  bool hook_here = o.hooks && host.hook != nullptr && same_file(host.hook->file, mcp.file);
  if (hook_here) steps.push_back(hook_step(o, host));
  if (!steps.empty() && line) line = then(*line, edit_file(host, mcp.file, mcp.format, steps, o));
  if (o.hooks && line) {
    if (host.hook == nullptr) {
      *line += fmt::format("; no edit guard ({} has no pre-edit hook)", host.display_name);
    } else if (!hook_here) {
      line =
          then(*line, edit_file(host, host.hook->file, host.hook->format, {hook_step(o, host)}, o));
    }
  }
  // --remove takes the inbox hooks out too (saying so only when asked).
  if (!(o.inbox || o.remove) || !line) return line;
  if (host.inbox == nullptr) {
    // Nothing to take out where nothing can have been put in.
    if (!o.remove) {
      *line +=
          fmt::format("; no inbox hooks ({}'s hook contract is not confirmed; not supported yet)",
                      host.display_name);
    }
    return line;
  }
  if (o.wake && !o.remove && host.inbox->wake == nullptr) {
    *line += fmt::format("; no wake hook ({} cannot be woken by a hook)", host.display_name);
  }
  line =
      then(*line, edit_file(host, host.inbox->file, host.inbox->format, inbox_steps(o, host), o));
  if (line && !o.remove && host.inbox->install_note != nullptr) {
    *line += std::string("; ") + host.inbox->install_note;
  }
  return line;
}
