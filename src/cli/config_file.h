#pragma once
// Reading and rewriting an agent host's configuration file in place.
//
// A rewrite goes to the file a symbolic link points at (so a dotfile kept
// elsewhere stays linked), replaces it atomically with its mode kept, and
// first leaves a one-time copy of the original beside it
// ("NAME.brindlemar-backup"), never replaced by later runs.

#include <sys/types.h>

#include <string>

struct ConfigText {
  bool exists = false;
  std::string text;
  mode_t mode = 0600;  // the file's permission bits; 0600 for a new file
  std::string error;   // set when the file exists but cannot be read
};

ConfigText bm_config_read(const std::string& path);

// Writes text over path (creating missing parent folders, mode 0700). On
// failure returns false with a message in *error.
bool bm_config_write(const std::string& path, const ConfigText& old, const std::string& text,
                     std::string* error);

// The path with the home directory shown as "~", for messages.
std::string bm_config_display_path(const std::string& path);

// True when path exists (file or folder).
bool bm_path_exists(const std::string& path);
