#include "platform/path_search.h"

#include <cstdlib>

#include "platform/process.h"

std::string bm_platform_find_in_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry means the current folder.
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(".");
    candidate.push_back('/');
    candidate.append(name);
    if (bm_is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}
