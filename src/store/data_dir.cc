#include "store/data_dir.h"

#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace {

// mkdir -p with mode 0700 for each directory it creates.
void make_dirs(const std::string& path) {
  if (path.empty()) return;
  if (bm_file_info(path)) return;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    Status made = bm_make_dir(path.substr(0, pos), 0700);
    if (!made && made.error().code != EEXIST) return;
  }
}

}  // namespace

std::string bm_data_dir_location() {
  const char* env = std::getenv("BRINDLEMAR_DATA_DIR");
  return (env != nullptr && env[0] != '\0') ? std::string(env) : bm_platform_default_data_dir();
}

std::string bm_data_dir() {
  std::string dir = bm_data_dir_location();
  make_dirs(dir);
  return dir;
}

std::string bm_data_path(const std::string& name) {
  return bm_data_dir() + "/" + name;
}
