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

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/file_io.h"
#include "store/doc_version.h"

struct ConfigText {
  bool exists = false;
  std::string text;
  std::string target;  // the file itself: the path, or where its link leads
  mode_t mode = 0600;  // the file's permission bits; 0600 for a new file
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t links = 1;
  DocVersion version;  // as read: a change since then is refused
};

// The file at path, or its absence. The error, when the path exists but
// cannot be read, is the cause ("not a regular file", "it is a symbolic
// link to a file that does not exist", ...).
Result<ConfigText> bm_config_read(const std::string& path);

// Whether old can be changed safely; the error is why not (a clause after
// the file's name).
Status bm_config_writable(const ConfigText& old);

// Writes text over the file read as old (creating missing parent folders,
// mode 0700). On failure the file is as it was, and the error's message
// names it and what failed.
Status bm_config_write(const std::string& path, const ConfigText& old, const std::string& text);

// The backup setup leaves beside the file read as old.
std::string bm_config_backup_path(const std::string& path, const ConfigText& old);

// The path with the home directory shown as "~", for messages.
std::string bm_config_display_path(const std::string& path);

// True when path exists (file or folder).
bool bm_path_exists(const std::string& path);
