#include "blackboard/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "platform/paths.h"

namespace {

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string join_absolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::string bm_expand_tilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  std::string home = user.empty() ? bm_platform_home_dir() : bm_platform_user_home(user);
  if (home.empty()) return path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/" && !rest.empty()) return rest;
  return home + rest;
}

std::string bm_standardize_path(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> parts = split_components(path);
  if (path[0] != '/') {
    std::string out;
    for (const std::string& p : parts) {
      if (!out.empty()) out += '/';
      out += p;
    }
    return out;
  }
  // Absolute: resolve ".." against the real parent of what precedes it, so
  // "/a/link/.." leads where the link's target's parent is.
  std::vector<std::string> resolved;
  for (const std::string& p : parts) {
    if (p != "..") {
      resolved.push_back(p);
      continue;
    }
    std::string prefix = join_absolute(resolved);
    char real[PATH_MAX];
    if (realpath(prefix.c_str(), real) != nullptr) {
      resolved = split_components(real);
    }
    if (!resolved.empty()) resolved.pop_back();
  }
  return join_absolute(resolved);
}

std::string bm_lock_key(const std::string& path) {
  return bm_standardize_path(bm_expand_tilde(path));
}
