#pragma once
// The pairing dialog (GTK): this machine's token, the peer's address, the
// peer's token and the choice to accept plain HTTP (off at first). It does
// not block: the answer arrives through on_save (only for "Save Pairing",
// with the two fields' texts as typed and the choice) and on_closed
// (always, once, after the dialog is gone).

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/pairing.h"

GtkWidget* bm_show_pairing_dialog(
    const PairingPromptValues& values,
    std::function<void(const std::string& host, const std::string& token, bool allow_plain)>
        on_save,
    std::function<void()> on_closed);

// A desktop notification (org.freedesktop.Notifications on the session
// bus), for results that arrive after their dialog has gone; sent without
// waiting, and a failure (no notification service) is only logged.
void bm_show_notification(const std::string& summary, const std::string& body);

// The About box: "Brindlemar v1.0.0", the description and one "OK" button.
// on_closed runs once when it is gone.
GtkWidget* bm_show_about_dialog(std::function<void()> on_closed);
