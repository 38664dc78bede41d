#include "store/doc_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

Result<DocVersion> bm_doc_version(const std::string& path) {
  Result<FileInfo> info = bm_file_info(path);
  if (info) return bm_doc_version_of(*info);
  int code = info.error().code;
  if (code == ENOENT || code == ENOTDIR) return DocVersion{};
  return std::move(info).error();
}

DocVersion bm_doc_version_of(const FileInfo& info) {
  return DocVersion{true, info.id, info.size, info.modified, info.changed};
}

bool bm_doc_version_settled(const DocVersion& version, int64_t now) {
  return !version.present || std::max(version.modified.sec, version.changed.sec) + 1 < now;
}

std::string bm_doc_version_text(const DocVersion& v) {
  if (!v.present) return "absent";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", v.id.device, v.id.inode, v.size, v.modified.sec,
                     v.modified.nsec, v.changed.sec, v.changed.nsec);
}
