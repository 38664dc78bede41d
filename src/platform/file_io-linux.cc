#include "platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The error of the system call that just failed: what was done, on which
// path, and errno's text; the code is errno (0 when it was not set).
Error failed(const char* what, const std::string& path) {
  int code = errno;
  return bm_errno_error(code, "cannot {} {}: {}", what, path,
                        code != 0 ? std::strerror(code) : "unknown error");
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.id = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info.kind = kind_of(st.st_mode);
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.size = static_cast<int64_t>(st.st_size);
  info.modified = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  info.changed = FileTime{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return info;
}

}  // namespace

Result<FileInfo> bm_file_info(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return failed("examine", path);
  return info_of(st);
}

Result<FileInfo> bm_file_info_nofollow(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return failed("examine", path);
  return info_of(st);
}

Result<FileInfo> bm_file_info(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error{std::strerror(errno), errno};
  return info_of(st);
}

bool bm_file_equals(const std::string& path, std::string_view bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != bytes.size()) {
    return false;
  }
  return bm_file_holds(fd.get(), bytes);
}

namespace {

bool write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Status bm_write_all(int fd, std::string_view data) {
  if (write_all(fd, data)) return {};
  int code = errno;
  return bm_errno_error(code, "cannot write: {}", std::strerror(code));
}

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
};

Status replace_file(const std::string& path, mode_t mode, const Owner* owner,
                    const std::function<bool(int fd)>& write, bool flush = true) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return failed("write", path);
  bool ok = true;
  if (owner != nullptr) {
    struct stat st {};
    ok = fstat(fd, &st) == 0 && ((st.st_uid == owner->uid && st.st_gid == owner->gid) ||
                                 fchown(fd, owner->uid, owner->gid) == 0);
  }
  // The data must be on disk before the rename makes it the file, unless
  // the caller can do without.
  ok = ok && (mode == 0600 || fchmod(fd, mode) == 0) && write(fd) && (!flush || fdatasync(fd) == 0);
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    Error error = failed("write", path);
    unlink(temp.c_str());
    return error;
  }
  return {};
}

bool write_at_start(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ftruncate(fd, static_cast<off_t>(data.size())) == 0 && fdatasync(fd) == 0;
}

}  // namespace

Result<UniqueFd> bm_open_regular_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Error{std::strerror(errno), errno};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error{std::strerror(errno), errno};
  if (!S_ISREG(st.st_mode)) return Error{"not a regular file", EINVAL};
  return fd;
}

Status bm_write_file_atomically_with(const std::string& path, mode_t mode,
                                     const std::function<bool(int fd)>& write) {
  return replace_file(path, mode, nullptr, write);
}

Status bm_write_file_atomically(const std::string& path, std::string_view data, mode_t mode,
                                bool flush) {
  return replace_file(
      path, mode, nullptr, [&](int fd) { return write_all(fd, data); }, flush);
}

Status bm_replace_file_as(const std::string& path, std::string_view data, mode_t mode, uid_t uid,
                          gid_t gid) {
  Owner owner{uid, gid};
  return replace_file(path, mode, &owner, [&](int fd) { return write_all(fd, data); });
}

Status bm_rewrite_file_in_place(const std::string& path, std::string_view data,
                                std::string_view old,
                                const std::function<bool(const FileInfo&)>& still_as_read) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return failed("write", path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed("write", path);
  if (!still_as_read(info_of(st))) {
    return bm_errno_error(ESTALE, "{} changed since it was read", path);
  }
  if (write_at_start(fd.get(), data)) return {};
  Error error = failed("write", path);
  write_at_start(fd.get(), old);  // best effort: the caller reports the first failure
  return error;
}

Result<LinkTarget> bm_resolve_link(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return LinkTarget{path, false};
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return failed("follow the link", path);
  LinkTarget target{real, true};
  free(real);
  return target;
}

Result<RegularFile> bm_read_regular_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return failed("open", path);
  RegularFile file;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failed("read", path);
  if (!S_ISREG(st.st_mode)) return bm_errno_error(EINVAL, "{} is not a regular file", path);
  file.info = info_of(st);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      file.text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return file;
    } else if (errno != EINTR) {
      return failed("read", path);
    }
  }
}

Result<size_t> bm_read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error{std::strerror(errno), errno};
  }
}

bool bm_path_writable(const std::string& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

uid_t bm_effective_uid() {
  return geteuid();
}

Status bm_make_parent_dirs(const std::string& path, mode_t mode) {
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) == 0) continue;
    int cause = errno;
    struct stat st {};
    if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = cause;
      return failed("create the folder", prefix);
    }
  }
  return {};
}

MappedFile::~MappedFile() {
  if (map_ != nullptr) munmap(map_, mapped_);
}

bool bm_file_holds(int fd, std::string_view bytes) {
  char buf[65536];
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == bytes.size();
    size_t got = static_cast<size_t>(n);
    if (got > bytes.size() - done || std::memcmp(buf, bytes.data() + done, got) != 0) return false;
    done += got;
  }
}

Status bm_map_file(int fd, MappedFile* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error{std::strerror(errno), errno};
  if (!S_ISREG(st.st_mode)) return Error{std::strerror(EINVAL), EINVAL};
  if (st.st_size == 0) return {};
  size_t size = static_cast<size_t>(st.st_size);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t mapped = (size + page - 1) / page * page;
  void* map = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return Error{std::strerror(errno), errno};
  out->map_ = map;
  out->data_ = static_cast<const char*>(map);
  out->size_ = size;
  out->mapped_ = mapped;
  return {};
}

Result<std::vector<std::string>> bm_list_directory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return failed("list", dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int cause = errno;
  closedir(d);
  if (cause != 0) {
    errno = cause;
    return failed("list", dir);
  }
  return names;
}

Status bm_remove_file(const std::string& path) {
  if (unlink(path.c_str()) != 0) return failed("remove", path);
  return {};
}

Status bm_rename_path(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return failed("rename", from);
  return {};
}

Status bm_make_dir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) return failed("make", path);
  return {};
}

Result<std::string> bm_platform_real_path(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return failed("resolve", path);
  return std::string(real);
}

Result<UniqueFd> bm_platform_open_read(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failed("open", path);
  return fd;
}

Result<UniqueFd> bm_platform_open_readonly(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error{std::strerror(errno), errno};
  return fd;
}

namespace {

// flock(2), waiting through signals; false when the lock cannot be had.
bool lock_exclusively(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void FileLock::unlock() {
  if (file_.get() >= 0) flock(file_.get(), LOCK_UN);
  if (dir_.get() >= 0) flock(dir_.get(), LOCK_UN);
  file_.reset();
  dir_.reset();
}

Result<FileLock> bm_platform_lock_file(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir_path = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Error{std::strerror(errno), errno};
  if (!lock_exclusively(dir.get())) dir.reset();  // the file's lock alone, then
  constexpr int kAttempts = 100000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) return Error{std::strerror(errno), errno};
    if (!lock_exclusively(file.get())) return FileLock(std::move(dir), std::move(file));
    struct stat held {};
    struct stat named {};
    if (fstat(file.get(), &held) != 0) return Error{std::strerror(errno), errno};
    if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return FileLock(std::move(dir), std::move(file));
    }
    flock(file.get(), LOCK_UN);
  }
  return Error{"the lock file keeps being replaced", EAGAIN};
}

Result<UniqueFd> bm_platform_try_lock_file(const std::string& path, const std::string& holder,
                                           std::string* held_by) {
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (file.get() < 0) return Error{std::strerror(errno), errno};
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error{std::strerror(errno), errno};
    *held_by = bm_platform_read_at(file.get(), 0, 256);
    return UniqueFd();
  }
  if (ftruncate(file.get(), 0) != 0 || pwrite(file.get(), holder.data(), holder.size(), 0) < 0) {
    return Error{std::strerror(errno), errno};
  }
  return file;
}

bool bm_platform_lock_file_held(const std::string& path, std::string* holder) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return false;
  if (flock(file.get(), LOCK_SH | LOCK_NB) == 0) return false;  // released with the descriptor
  *holder = bm_platform_read_at(file.get(), 0, 256);
  return true;
}

std::string bm_platform_fd_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string bm_platform_read_at(int fd, off_t offset, size_t max) {
  std::string out(max, '\0');
  size_t done = 0;
  while (done < max) {
    ssize_t n = pread(fd, out.data() + done, max - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

std::string bm_platform_read_from(int fd, off_t offset, size_t max) {
  if (offset > 0) lseek(fd, offset, SEEK_SET);
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}
