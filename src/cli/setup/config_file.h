#pragma once
// Reading and rewriting an agent host's configuration file in place.
//
// A symbolic link is followed: the file it names is edited and the link
// stays (dotfiles kept in a repository); a link that leads nowhere is
// refused. The file is replaced atomically with its owner, group and mode
// kept, after a one-time copy of the original beside it
// ("NAME.brindlemar-backup", same owner and mode, never replaced by later
// runs). A file with other hard links is written in place instead, so that
// every name keeps seeing it: replacing it would split the links. That
// write is not atomic, which the backup, made first, makes up for.
// Refused, untouched: a read-only file, one this user may not write, one
// owned by another user (unless running as root, which keeps the owner),
// and one that changed between reading and writing.

#include <sys/types.h>

#include <string>

#include "platform/file_io.h"

struct ConfigText {
  bool exists = false;
  std::string text;
  std::string error;   // set when the path exists but cannot be read
  std::string target;  // the file itself: the path, or where its link leads
  mode_t mode = 0600;  // the file's permission bits; 0600 for a new file
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 1;
  FileIdentity identity;
};

ConfigText bm_config_read(const std::string& path);

// Why old cannot be changed safely (a clause after the file's name), or ""
// when it can.
std::string bm_config_refusal(const ConfigText& old);

// Writes text over the file read as old (creating missing parent folders,
// mode 0700). On failure returns false with a message in *error and the
// file as it was.
bool bm_config_write(const std::string& path, const ConfigText& old, const std::string& text,
                     std::string* error);

// The backup setup leaves beside the file read as old.
std::string bm_config_backup_path(const std::string& path, const ConfigText& old);

// The path with the home directory shown as "~", for messages.
std::string bm_config_display_path(const std::string& path);

// True when path exists (file or folder).
bool bm_path_exists(const std::string& path);
