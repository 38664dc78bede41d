#pragma once
// How setup changes an agent host's configuration file: one interface, and
// an editor of each format behind it (json_editor.h, toml_editor.h).
//
// An edit takes the file's text and adds, updates or takes out one entry of
// ours: this executable's MCP server, or a hook handler (the pre-edit guard
// or an inbox event's). Only our entries change; every other byte stays as
// the user wrote it, and taking an entry out removes what adding it put in.
// A failure leaves the text as it was, with the reason as a clause after
// the file's name ("is not valid JSON (...)"). A removal may consult the
// file as the user had it before setup first changed it (its backup,
// before_setup; null when there is none).

#include <string>
#include <string_view>

#include "base/result.h"
#include "blackboard/agent_hosts.h"

enum class EditResult { unchanged, added, updated, removed, absent };

struct Edit {
  EditResult result = EditResult::unchanged;
  std::string previous;  // updated: the command our entry ran until now, when known
};

// A hook handler of ours under one event: the host's pre-edit guard, or
// the handler of one of its inbox events (the wake among them).
struct HookEntry {
  const AgentHost& host;
  const InboxEvent* inbox = nullptr;  // nullptr: the pre-edit guard

  const char* event() const;
  // Whether a handler's command is one of ours of this kind (any guard of
  // the host's, any inbox command of the host's).
  bool ours(std::string_view command) const;
};

class HostConfigEditor {
 public:
  virtual ~HostConfigEditor() = default;

  // Whether text is a file this editor can change at all; asked once,
  // before the first edit.
  virtual Status check(const std::string& text) const = 0;

  // The host's entry for the server, running `exe --mcp-stdio`; an entry
  // with other keys keeps them.
  virtual Result<Edit> set_server(std::string* text, const AgentHost& host,
                                  const std::string& exe) const = 0;
  virtual Result<Edit> remove_server(std::string* text, const AgentHost& host,
                                     const std::string* before_setup) const = 0;

  // The hook's group under its event, running exe; a group that already
  // holds a handler of ours is brought up to date instead of added again.
  virtual Result<Edit> set_hook(std::string* text, const HookEntry& hook,
                                const std::string& exe) const = 0;
  // Takes our handlers out, with the groups they leave empty.
  virtual Result<Edit> remove_hook(std::string* text, const HookEntry& hook,
                                   const std::string* before_setup) const = 0;
};

const HostConfigEditor& bm_host_config_editor(ConfigFormat format);

// Whether an edit changed the text.
bool bm_edit_changes(const Edit& edit);
