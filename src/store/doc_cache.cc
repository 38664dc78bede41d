#include "store/doc_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_io.h"

namespace {

struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  time_t mtime = 0;
  long mtime_ns = 0;
  time_t ctime = 0;
  long ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

FileKey key_of(const struct stat& st) {
  return FileKey{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Unchanged for more than a second: a later change gets later times.
bool settled(const struct stat& st) {
  return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1 < time(nullptr);
}

struct Entry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const Json> value;
  std::optional<FileKey> key;  // recorded only for a settled file
};

std::mutex g_mu;
std::map<std::string, Entry>& entries() {
  static auto* kept = new std::map<std::string, Entry>;  // lives to the exit
  return *kept;
}

// Whether the open file holds exactly `text`, read in blocks so that no
// second copy of a large document is made.
bool same_bytes(int fd, const std::string& text) {
  char buf[65536];
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == text.size();
    size_t got = static_cast<size_t>(n);
    if (got > text.size() - done || std::memcmp(buf, text.data() + done, got) != 0) return false;
    done += got;
  }
}

}  // namespace

std::optional<Json> bm_doc_cache_find(const std::string& path) {
  Entry entry;
  {
    std::lock_guard lock(g_mu);
    auto it = entries().find(path);
    if (it == entries().end()) return std::nullopt;
    entry = it->second;
  }
  struct stat st {};
  if (entry.key && stat(path.c_str(), &st) == 0 && key_of(st) == *entry.key && settled(st)) {
    return *entry.value;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 ||
      st.st_size != static_cast<off_t>(entry.text->size()) || !same_bytes(fd.get(), *entry.text)) {
    return std::nullopt;
  }
  if (settled(st) && !entry.key) {
    std::lock_guard lock(g_mu);
    auto it = entries().find(path);
    if (it != entries().end() && it->second.text == entry.text) it->second.key = key_of(st);
  }
  return *entry.value;
}

void bm_doc_cache_keep(const std::string& path, std::string text, const Json& value) {
  Entry entry{std::make_shared<const std::string>(std::move(text)),
              std::make_shared<const Json>(value), std::nullopt};
  std::lock_guard lock(g_mu);
  entries()[path] = std::move(entry);
}

void bm_doc_cache_forget(const std::string& path) {
  std::lock_guard lock(g_mu);
  entries().erase(path);
}
