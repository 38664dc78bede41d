#include "store/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/file_io.h"
#include "store/data_dir.h"
#include "store/doc_cache.h"

namespace {

bool read_all(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// Removes the temporary files of earlier writes of this document that never
// reached their rename: the writer was killed in between. Writers hold the
// state lock, so no other write of the document is under way.
void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::string prefix = "." + name + ".";
  while (dirent* entry = readdir(d)) {
    std::string_view file = entry->d_name;
    if (file.size() == prefix.size() + 6 && file.substr(0, prefix.size()) == prefix) {
      unlinkat(dirfd(d), entry->d_name, 0);
    }
  }
  closedir(d);
}

}  // namespace

Json bm_read_json_file(const std::string& name, const Json& fallback) {
  std::string path = bm_data_path(name);
  if (std::optional<Json> kept = bm_doc_cache_find(path)) return std::move(*kept);
  std::string text;
  if (!read_all(path, &text) || text.empty()) return fallback;
  std::optional<Json> value = bm_parse_json_container(text);
  if (!value) return fallback;
  bm_doc_cache_keep(path, std::move(text), *value);
  return std::move(*value);
}

void bm_write_json_file(const std::string& name, const Json& value) {
  if (value.is_discarded()) return;
  std::string dir = bm_data_dir();
  std::string path = dir + "/" + name;
  // What is kept for the old document is of no further use: freeing it
  // first keeps the peak memory of a large write down.
  bm_doc_cache_forget(path);
  std::string text = bm_json_pretty(value);
  text += '\n';
  remove_stale_temporaries(dir, name);
  if (bm_write_file_atomically(path, text, 0600)) bm_doc_cache_keep(path, std::move(text), value);
}

DocumentBytes bm_read_document_bytes(const std::string& name, size_t padding) {
  DocumentBytes bytes;
  UniqueFd fd(open(bm_data_path(name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    bytes.error = errno;
    bytes.status = (bytes.error == ENOENT || bytes.error == ENOTDIR)
                       ? DocumentBytes::Status::absent
                       : DocumentBytes::Status::failed;
    return bytes;
  }
  // Documents are replaced by rename, never rewritten in place, so the open
  // file keeps its size; one byte more is asked for to see its end.
  const size_t size = static_cast<size_t>(st.st_size);
  bytes.data.resize(size + 1 + padding);
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd.get(), bytes.data.data() + done, size + 1 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.error = errno;
      bytes.status = DocumentBytes::Status::failed;
      bytes.data = std::string();
      return bytes;
    }
    if (n == 0 || (done += static_cast<size_t>(n)) > size) break;
  }
  if (done != size) {  // shorter or longer than its size: not read whole
    bytes.status = DocumentBytes::Status::failed;
    bytes.data = std::string();
    return bytes;
  }
  bytes.data[size] = '\0';
  bytes.size = size;
  bytes.status = size == 0 ? DocumentBytes::Status::absent : DocumentBytes::Status::ok;
  return bytes;
}

bool bm_write_document_text(const std::string& name, std::string_view text) {
  std::string dir = bm_data_dir();
  std::string path = dir + "/" + name;
  bm_doc_cache_forget(path);
  remove_stale_temporaries(dir, name);
  return bm_write_file_atomically(path, text, 0600);
}
