#include "cli/config_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace {

// The file a rewrite should replace: the target of a symbolic link, else
// the path itself.
std::string write_target(const std::string& path) {
  char real[PATH_MAX];
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      realpath(path.c_str(), real) != nullptr) {
    return real;
  }
  return path;
}

void make_parent_dirs(const std::string& path) {
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    mkdir(prefix.c_str(), 0700);
  }
}

}  // namespace

ConfigText bm_config_read(const std::string& path) {
  ConfigText out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      out.exists = true;
      out.error = std::strerror(errno);
    }
    return out;
  }
  UniqueFd owner(fd);
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      out.exists = true;
      out.error = "not a regular file";
      return out;
    }
    out.mode = st.st_mode & 07777;
  }
  out.exists = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = std::strerror(errno);
      break;
    }
  }
  return out;
}

bool bm_config_write(const std::string& path, const ConfigText& old, const std::string& text,
                     std::string* error) {
  std::string target = write_target(path);
  make_parent_dirs(target);
  if (old.exists) {
    std::string backup = target + ".brindlemar-backup";
    if (!bm_path_exists(backup) && !bm_write_file_atomically(backup, old.text, old.mode)) {
      *error = "cannot write the backup " + backup;
      return false;
    }
  }
  if (!bm_write_file_atomically(target, text, old.mode)) {
    *error = std::string("cannot write ") + target + ": " + std::strerror(errno);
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
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
