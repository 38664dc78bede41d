#include "app/pairing_dialog.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/version.h"

namespace {

constexpr int kFieldWidth = 310;
constexpr int kFieldHeight = 24;
constexpr int kFieldGap = 8;

struct DialogCallbacks {
  GtkWidget* host_entry = nullptr;
  GtkWidget* token_entry = nullptr;
  GtkWidget* plain_choice = nullptr;
  std::function<void(const std::string&, const std::string&, bool)> on_save;
  std::function<void()> on_closed;
};

void free_callbacks(gpointer data) {
  delete static_cast<DialogCallbacks*>(data);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* callbacks = static_cast<DialogCallbacks*>(data);
  std::function<void()> closed = std::move(callbacks->on_closed);
  callbacks->on_closed = nullptr;
  if (closed) closed();
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* callbacks = static_cast<DialogCallbacks*>(data);
  if (response == GTK_RESPONSE_ACCEPT && callbacks->on_save) {
    std::string host = gtk_entry_get_text(GTK_ENTRY(callbacks->host_entry));
    std::string token = gtk_entry_get_text(GTK_ENTRY(callbacks->token_entry));
    bool allow_plain =
        gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(callbacks->plain_choice)) == TRUE;
    callbacks->on_save(host, token, allow_plain);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The callbacks live as long as the dialog; on_closed runs when it goes.
void attach(GtkWidget* dialog, DialogCallbacks* callbacks) {
  g_object_set_data_full(G_OBJECT(dialog), "bm-callbacks", callbacks, free_callbacks);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), callbacks);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), callbacks);
}

GtkWidget* message_dialog(const char* message, const std::string& informative) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", message);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", informative.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Brindlemar");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

GtkWidget* text_field(const char* placeholder, const std::string& value) {
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_size_request(entry, kFieldWidth, kFieldHeight);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
  gtk_entry_set_text(GTK_ENTRY(entry), value.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  return entry;
}

}  // namespace

GtkWidget* bm_show_pairing_dialog(
    const PairingPromptValues& values,
    std::function<void(const std::string& host, const std::string& token, bool allow_plain)>
        on_save,
    std::function<void()> on_closed) {
  GtkWidget* dialog =
      message_dialog(kPairingMessage, bm_pairing_informative_text(values.pairing_token));
  gtk_dialog_add_button(GTK_DIALOG(dialog), kPairingCancelButton, GTK_RESPONSE_CANCEL);
  GtkWidget* save =
      gtk_dialog_add_button(GTK_DIALOG(dialog), kPairingSaveButton, GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(save), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

  auto* callbacks = new DialogCallbacks;
  callbacks->host_entry = text_field(kPairingHostPlaceholder, values.peer_host);
  callbacks->token_entry = text_field(kPairingTokenPlaceholder, values.peer_token);
  // Off each time the dialog opens: an unencrypted link is chosen, never
  // remembered.
  callbacks->plain_choice = gtk_check_button_new_with_label(kPairingPlainChoice);
  callbacks->on_save = std::move(on_save);
  callbacks->on_closed = std::move(on_closed);

  // The two fields below the texts, the address above the token, then the
  // plain HTTP choice, and below them whether the link to the stored peer
  // is encrypted.
  GtkWidget* fields = gtk_box_new(GTK_ORIENTATION_VERTICAL, kFieldGap);
  gtk_box_pack_start(GTK_BOX(fields), callbacks->host_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(fields), callbacks->token_entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(fields), callbacks->plain_choice, FALSE, FALSE, 0);
  if (std::string link = bm_pairing_link_text(values); !link.empty()) {
    GtkWidget* label = gtk_label_new(link.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(fields), label, FALSE, FALSE, 0);
  }
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(area), fields, FALSE, FALSE, 0);

  attach(dialog, callbacks);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(callbacks->host_entry);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

namespace {

void on_notified(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  bm_log(LogLevel::warn, "the notification was not shown: {}", error->message);
  g_error_free(error);
}

}  // namespace

void bm_show_notification(const std::string& summary, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    bm_log(LogLevel::warn, "the notification was not shown (no session bus): {}", error->message);
    g_error_free(error);
    return;
  }
  // Notify(app_name, replaces_id, icon, summary, body, actions, hints, timeout)
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Brindlemar", 0u, "network-workgroup-symbolic",
                    summary.c_str(), body.c_str(), nullptr, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_notified, nullptr);
  g_object_unref(bus);
}

GtkWidget* bm_show_about_dialog(std::function<void()> on_closed) {
  GtkWidget* dialog = message_dialog(
      fmt::format("Brindlemar v{}", kBrindlemarVersion).c_str(),
      "Native Multi-LLM Blackboard, Cross-Agent File Lock Manager, Second-Opinion CLI Router, "
      "and Cross-Mac MCP Context Bridge.\n\nConnect Claude Code, Antigravity/Gemini, OpenAI "
      "Codex, and Cursor via built-in '--mcp-stdio' with automatic secret redaction.");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* callbacks = new DialogCallbacks;
  callbacks->on_closed = std::move(on_closed);
  attach(dialog, callbacks);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}
