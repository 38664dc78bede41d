#include "app/commands.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "app/menu_model.h"
#include "blackboard/agent_hosts.h"
#include "http/ports.h"

bool bm_handoff_card_text(const Json& card, std::string* text) {
  if (!card.is_object()) return false;
  *text = fmt::format("[{}] {} ({} -> {})\nSummary: {}\n\n{}", bm_card_field_text(card, "id"),
                      bm_card_field_text(card, "title"), bm_card_field_text(card, "from_agent"),
                      bm_card_field_text(card, "to_agent"), bm_card_field_text(card, "summary"),
                      bm_card_field_text(card, "content"));
  return true;
}

std::string bm_claude_command_text() {
  return bm_snippet_claude_command(bm_exe_path_for_mcp());
}
std::string bm_mcp_json_text() {
  return bm_snippet_mcp_servers_json(bm_exe_path_for_mcp());
}
std::string bm_codex_toml_text() {
  return bm_snippet_codex_toml(bm_exe_path_for_mcp());
}

void bm_copy_to_clipboard(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Offer every target for storing, then hand the text to the clipboard
  // manager (when one runs) so it outlives this process.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
}

void bm_open_local_dashboard() {
  GError* error = nullptr;
  // The dashboard of this process's own listener, wherever that listens.
  std::string url = fmt::format("http://127.0.0.1:{}", bm_http_port());
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    g_clear_error(&error);
  }
}
