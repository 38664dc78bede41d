#pragma once
// The menu commands that copy text, open the dashboard and release locks.
// The texts are plain functions; the clipboard and the browser go through
// the desktop's own facilities (GTK and GIO).

#include <string>

#include "store/json.h"

// Sets text to "[ID] TITLE (FROM -> TO)\nSummary: SUMMARY\n\nCONTENT" with
// absent fields as empty text; false, leaving text alone, for anything but
// an object.
bool bm_handoff_card_text(const Json& card, std::string* text);

// The three setup snippets for this executable.
std::string bm_claude_command_text();
std::string bm_mcp_json_text();
std::string bm_codex_toml_text();

// Replaces the CLIPBOARD selection's content with text and asks a running
// clipboard manager to keep it after the application has quit. Needs GTK.
void bm_copy_to_clipboard(const std::string& text);

// Opens the local dashboard in the desktop's default browser; failures are
// not reported.
void bm_open_local_dashboard();
