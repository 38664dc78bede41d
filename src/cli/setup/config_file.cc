#include "cli/setup/config_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

Result<ConfigText> bm_config_read(const std::string& path) {
  ConfigText out;
  Result<LinkTarget> link = bm_resolve_link(path);
  if (!link) {
    int code = link.error().code;
    if (code == ENOENT) {
      return bm_errno_error(code, "it is a symbolic link to a file that does not exist");
    }
    return bm_errno_error(code, "it is a symbolic link that leads nowhere ({})",
                          std::strerror(code));
  }
  out.target = std::move(link->path);
  Result<RegularFile> file = bm_read_regular_file(out.target);
  if (!file) {
    int code = file.error().code;
    if (code == ENOENT) return out;
    if (code == EINVAL) return bm_errno_error(code, "not a regular file");
    return bm_errno_error(code, "{}", std::strerror(code));
  }
  out.text = std::move(file->text);
  const FileInfo& info = file->info;
  out.exists = true;
  out.mode = info.mode;
  out.uid = info.uid;
  out.gid = info.gid;
  out.links = info.links;
  out.version = bm_doc_version_of(info);
  return out;
}

Status bm_config_writable(const ConfigText& old) {
  if (!old.exists) return {};
  if ((old.mode & 0222) == 0) {
    return bm_error("is read-only (mode {:04o}); make it writable if setup should change it",
                    old.mode);
  }
  if (!bm_path_writable(old.target)) {
    return bm_errno_error(errno, "cannot be written ({})", std::strerror(errno));
  }
  uid_t me = bm_effective_uid();
  if (me != 0 && old.uid != me) {
    return bm_error("belongs to another user (uid {}); run setup as that user", old.uid);
  }
  return {};
}

std::string bm_config_backup_path(const std::string& path, const ConfigText& old) {
  return (old.exists ? old.target : path) + ".brindlemar-backup";
}

Status bm_config_write(const std::string& path, const ConfigText& old, const std::string& text) {
  std::string target = old.exists ? old.target : path;
  std::string where = bm_config_display_path(target);
  if (!old.exists) {
    if (Status made = bm_make_parent_dirs(target, 0700); !made) {
      int code = made.error().code;
      return bm_errno_error(code, "cannot create the folder of {}: {}", where, std::strerror(code));
    }
    if (Status written = bm_write_file_atomically(target, text, 0600); !written) {
      int code = written.error().code;
      return bm_errno_error(code, "cannot write {}: {}", where, std::strerror(code));
    }
    return {};
  }
  if (Status writable = bm_config_writable(old); !writable) {
    return bm_error("{} {}; left untouched", where, writable.message());
  }
  Result<DocVersion> now = bm_doc_version(target);
  if (!now || *now != old.version) {
    return bm_error("{} changed while setup ran; left untouched, run setup again", where);
  }
  std::string backup = bm_config_backup_path(path, old);
  if (!bm_path_exists(backup)) {
    if (Status kept = bm_replace_file_as(backup, old.text, old.mode, old.uid, old.gid); !kept) {
      int code = kept.error().code;
      return bm_errno_error(code, "cannot write the backup {}: {}", bm_config_display_path(backup),
                            std::strerror(code));
    }
  }
  auto still_as_read = [&old](const FileInfo& info) {
    return bm_doc_version_of(info) == old.version;
  };
  Status written = old.links > 1 ? bm_rewrite_file_in_place(target, text, old.text, still_as_read)
                                 : bm_replace_file_as(target, text, old.mode, old.uid, old.gid);
  if (!written) {
    int code = written.error().code;
    if (code == ESTALE) {
      return bm_errno_error(code, "{} changed while setup ran; left untouched, run setup again",
                            where);
    }
    return bm_errno_error(code, "cannot write {}: {}", where, std::strerror(code));
  }
  return {};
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
  return bm_file_info(path).ok();
}
