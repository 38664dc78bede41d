#include "store/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "store/data_dir.h"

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

bool write_all(int fd, const std::string& data) {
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
  std::string text;
  if (!read_all(bm_data_path(name), &text) || text.empty()) return fallback;
  std::optional<Json> value = bm_parse_json_container(text);
  return value ? std::move(*value) : fallback;
}

void bm_write_json_file(const std::string& name, const Json& value) {
  if (value.is_discarded()) return;
  std::string text = bm_json_pretty(value);
  text += '\n';
  std::string dir = bm_data_dir();
  remove_stale_temporaries(dir, name);
  std::string target = dir + "/" + name;
  std::string temp = dir + "/." + name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return;
  // The data must be on disk before the rename makes it the document.
  bool ok = write_all(fd, text) && fdatasync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) unlink(temp.c_str());
}
