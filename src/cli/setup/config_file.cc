#include "cli/setup/config_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

ConfigText bm_config_read(const std::string& path) {
  ConfigText out;
  Result<LinkTarget> link = bm_resolve_link(path);
  if (!link) {
    int code = link.error().code;
    out.exists = true;
    out.error = code == ENOENT ? std::string("it is a symbolic link to a file that does not exist")
                               : fmt::format("it is a symbolic link that leads nowhere ({})",
                                             std::strerror(code));
    return out;
  }
  out.target = std::move(link->path);
  Result<RegularFile> file = bm_read_regular_file(out.target);
  if (!file) {
    int code = file.error().code;
    if (code == ENOENT) return out;
    out.exists = true;
    out.error = code == EINVAL ? std::string("not a regular file") : std::strerror(code);
    return out;
  }
  out.text = std::move(file->text);
  const struct stat& st = file->st;
  out.exists = true;
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.links = st.st_nlink;
  out.identity = bm_file_identity(st);
  return out;
}

std::string bm_config_refusal(const ConfigText& old) {
  if (!old.exists) return "";
  if ((old.mode & 0222) == 0) {
    return fmt::format("is read-only (mode {:04o}); make it writable if setup should change it",
                       old.mode);
  }
  if (!bm_path_writable(old.target)) {
    return fmt::format("cannot be written ({})", std::strerror(errno));
  }
  uid_t me = bm_effective_uid();
  if (me != 0 && old.uid != me) {
    return fmt::format("belongs to another user (uid {}); run setup as that user", old.uid);
  }
  return "";
}

std::string bm_config_backup_path(const std::string& path, const ConfigText& old) {
  return (old.exists ? old.target : path) + ".brindlemar-backup";
}

bool bm_config_write(const std::string& path, const ConfigText& old, const std::string& text,
                     std::string* error) {
  std::string target = old.exists ? old.target : path;
  std::string where = bm_config_display_path(target);
  if (!old.exists) {
    if (Status made = bm_make_parent_dirs(target, 0700); !made) {
      *error = fmt::format("cannot create the folder of {}: {}", where,
                           std::strerror(made.error().code));
      return false;
    }
    if (Status written = bm_write_file_atomically(target, text, 0600); !written) {
      *error = fmt::format("cannot write {}: {}", where, std::strerror(written.error().code));
      return false;
    }
    return true;
  }
  if (std::string refusal = bm_config_refusal(old); !refusal.empty()) {
    *error = fmt::format("{} {}; left untouched", where, refusal);
    return false;
  }
  Result<struct stat> now = bm_stat_path(target);
  if (!now || !(bm_file_identity(*now) == old.identity)) {
    *error = fmt::format("{} changed while setup ran; left untouched, run setup again", where);
    return false;
  }
  std::string backup = bm_config_backup_path(path, old);
  if (!bm_path_exists(backup)) {
    if (Status kept = bm_replace_file_as(backup, old.text, old.mode, old.uid, old.gid); !kept) {
      *error = fmt::format("cannot write the backup {}: {}", bm_config_display_path(backup),
                           std::strerror(kept.error().code));
      return false;
    }
  }
  Status written = old.links > 1 ? bm_rewrite_file_in_place(target, text, old.text, old.identity)
                                 : bm_replace_file_as(target, text, old.mode, old.uid, old.gid);
  if (!written) {
    int code = written.error().code;
    *error = code == ESTALE
                 ? fmt::format("{} changed while setup ran; left untouched, run setup again", where)
                 : fmt::format("cannot write {}: {}", where, std::strerror(code));
    return false;
  }
  return true;
}

std::string bm_config_display_path(const std::string& path) {
  std::string home = bm_platform_home_dir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() > 1 && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      path[home.size()] == '/') {
    std::string shown(1, '~');
    shown.append(path, home.size(), std::string::npos);
    return shown;
  }
  return path;
}

bool bm_path_exists(const std::string& path) {
  return bm_stat_path(path).ok();
}
