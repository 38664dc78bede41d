#include "store/doc_cache.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_io.h"
#include "store/doc_version.h"

namespace {

struct Entry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const Json> value;
  std::optional<DocVersion> version;  // recorded only when settled
};

std::mutex g_mu;
std::map<std::string, Entry>& entries() {
  static auto* kept = new std::map<std::string, Entry>;  // lives to the exit
  return *kept;
}

// The entry kept for path when the file still holds its bytes.
std::optional<Entry> current_entry(const std::string& path) {
  Entry entry;
  {
    std::lock_guard lock(g_mu);
    auto it = entries().find(path);
    if (it == entries().end()) return std::nullopt;
    entry = it->second;
  }
  if (entry.version) {
    Result<DocVersion> now = bm_doc_version(path);
    if (now && *now == *entry.version && bm_doc_version_settled(*now, time(nullptr))) return entry;
  }
  Result<UniqueFd> fd = bm_platform_open_readonly(path);
  if (!fd) return std::nullopt;
  Result<FileInfo> info = bm_file_info(fd->get());
  if (!info || info->size != static_cast<int64_t>(entry.text->size()) ||
      !bm_file_holds(fd->get(), *entry.text)) {
    return std::nullopt;
  }
  DocVersion version = bm_doc_version_of(*info);
  if (bm_doc_version_settled(version, time(nullptr)) && !entry.version) {
    std::lock_guard lock(g_mu);
    auto it = entries().find(path);
    if (it != entries().end() && it->second.text == entry.text) it->second.version = version;
  }
  return entry;
}

}  // namespace

std::optional<Json> bm_doc_cache_find(const std::string& path) {
  std::optional<Entry> entry = current_entry(path);
  if (!entry) return std::nullopt;
  return *entry->value;
}

bool bm_doc_cache_holds(const std::string& path) {
  return current_entry(path).has_value();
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
