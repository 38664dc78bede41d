#include "platform/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool bm_write_all(int fd, std::string_view data) {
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

bool bm_write_file_atomically(const std::string& path, std::string_view data, mode_t mode) {
  return bm_write_file_atomically_with(path, mode, [&](int fd) { return bm_write_all(fd, data); });
}

bool bm_write_file_atomically_with(const std::string& path, mode_t mode,
                                   const std::function<bool(int fd)>& write) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return false;
  // The data must be on disk before the rename makes it the file.
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && write(fd) && fdatasync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    int cause = errno;  // kept for the caller's report
    unlink(temp.c_str());
    errno = cause;
    return false;
  }
  return true;
}

MappedFile::~MappedFile() {
  if (map_ != nullptr) munmap(map_, mapped_);
}

FileIdentity bm_file_identity(const struct stat& st) {
  return FileIdentity{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool bm_file_settled(const struct stat& st, time_t now) {
  return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1 < now;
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

bool bm_map_file(int fd, MappedFile* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (st.st_size == 0) return true;
  size_t size = static_cast<size_t>(st.st_size);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t mapped = (size + page - 1) / page * page;
  void* map = mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  out->map_ = map;
  out->data_ = static_cast<const char*>(map);
  out->size_ = size;
  out->mapped_ = mapped;
  return true;
}

std::string bm_platform_real_path(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

bool bm_platform_stat(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0;
}

int bm_platform_open_read(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool bm_platform_fstat(int fd, struct stat* st) {
  return fstat(fd, st) == 0;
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
