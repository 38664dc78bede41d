#include "store/doc_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/file_io.h"

namespace {

struct Entry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const Json> value;
  std::optional<FileIdentity> key;  // recorded only for a settled file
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
  if (entry.key) {
    Result<struct stat> now = bm_stat_path(path);
    if (now && bm_file_identity(*now) == *entry.key && bm_file_settled(*now, time(nullptr))) {
      return entry;
    }
  }
  Result<UniqueFd> fd = bm_platform_open_readonly(path);
  if (!fd) return std::nullopt;
  Result<struct stat> status = bm_platform_fstat(fd->get());
  if (!status || status->st_size != static_cast<off_t>(entry.text->size()) ||
      !bm_file_holds(fd->get(), *entry.text)) {
    return std::nullopt;
  }
  const struct stat& st = *status;
  if (bm_file_settled(st, time(nullptr)) && !entry.key) {
    std::lock_guard lock(g_mu);
    auto it = entries().find(path);
    if (it != entries().end() && it->second.text == entry.text)
      it->second.key = bm_file_identity(st);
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
