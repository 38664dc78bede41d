#include "platform/machine.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace {

// Undoes the shell-style quoting that /etc/machine-info allows.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

std::string bm_platform_machine_name() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      std::string name = unquote(line.substr(16));
      if (!name.empty()) return name;
    }
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return {};
}

void bm_platform_random_bytes(unsigned char* buf, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(buf + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      arc4random_buf(buf, n);
      return;
    }
    filled += static_cast<size_t>(got);
  }
}

long bm_platform_process_id() {
  return static_cast<long>(getpid());
}

size_t bm_platform_raise_descriptor_limit() {
  constexpr rlim_t kMost = 65536;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kMost : std::min(limit.rlim_max, kMost);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kMost : static_cast<size_t>(limit.rlim_cur);
}

size_t bm_platform_open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

void bm_platform_tune_allocator() {
  // Blocks of 1 MiB or more get mappings of their own, given back when
  // freed. Setting the threshold also stops glibc from raising it after
  // such a block is freed, which would put later document-sized buffers in
  // the heap, where every page they touched stays resident. Blocks this
  // large are few per call (documents are read into buffers kept for
  // reuse), so the page faults of fresh mappings cost little.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Free memory at the top of the heap is given back only beyond this: the
  // answer to a list of large cards is built from a few megabytes of
  // smaller blocks, which would otherwise be given back and faulted in again
  // on every call.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

void bm_platform_release_large_blocks(size_t bytes) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

void bm_platform_release_free_memory() {
  malloc_trim(0);
}
