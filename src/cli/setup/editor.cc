#include "cli/setup/editor.h"

#include "cli/setup/json_editor.h"
#include "cli/setup/toml_editor.h"

const char* HookEntry::event() const {
  return inbox != nullptr ? inbox->event : host.hook->event;
}

bool HookEntry::ours(std::string_view command) const {
  return inbox != nullptr ? bm_is_our_inbox_command(command, host)
                          : bm_is_our_guard_command(command, host);
}

const HostConfigEditor& bm_host_config_editor(ConfigFormat format) {
  return format == ConfigFormat::toml ? bm_toml_config_editor() : bm_json_config_editor();
}

bool bm_edit_changes(const Edit& edit) {
  return edit.result == EditResult::added || edit.result == EditResult::updated ||
         edit.result == EditResult::removed;
}
