#pragma once
// Launch at login: an XDG autostart entry naming this executable. The
// entry's presence is the setting; toggling only writes or removes it.

#include <string>

inline constexpr const char* kAutostartLabel = "com.tarnwick.brindlemar";

// $XDG_CONFIG_HOME/autostart/com.tarnwick.brindlemar.desktop, where an
// unset, empty or relative XDG_CONFIG_HOME means ~/.config.
std::string bm_autostart_entry_path();

// True exactly when a file exists at bm_autostart_entry_path().
bool bm_autostart_installed();

// The entry's text for the given program path: the label, the program (the
// only word of Exec, quoted as desktop entries require) and start at login.
std::string bm_autostart_entry_text(const std::string& program);

// Removes the entry when it exists, else writes it (missing parent folders
// are created; the file is replaced atomically) for bm_exe_path_for_mcp().
// Failures are ignored. Returns whether the setting is now on, which is
// what the menu's check mark shows.
bool bm_toggle_autostart();
