#pragma once
// Where things live on this system: the home directory, the default data
// directory, the folders searched for screenshots and for AI command-line
// tools, and the path of the running executable.

#include <string>
#include <vector>

// $HOME when set and not empty, else the password database's entry; "/"
// when neither is known.
std::string bm_platform_home_dir();

// Home directory of the named user, or an empty string when unknown.
std::string bm_platform_user_home(const std::string& user);

// The data directory used when BRINDLEMAR_DATA_DIR is unset or empty:
// $XDG_DATA_HOME/Brindlemar, by default ~/.local/share/Brindlemar.
std::string bm_platform_default_data_dir();

// Folders whose screenshots count, newest candidate of all of them wins:
// the XDG desktop folder and the Screenshots folder of the XDG pictures
// folder.
std::vector<std::string> bm_platform_screenshot_dirs();

// Folders searched, in order, for the AI command-line tools. PATH is not
// consulted on purpose: only tools installed in these places are run.
std::vector<std::string> bm_platform_cli_dirs();

// Absolute path of the running executable, or empty when unknown.
std::string bm_platform_exe_path();

// The real form of an absolute path: every symbolic link, "." and ".."
// resolved. For a path that does not exist (yet), its deepest existing
// folder is resolved and the rest appended as written, so a file about to
// be created and the same file once it exists resolve alike. Empty for a
// relative path.
std::string bm_platform_resolve_path(const std::string& absolute);
