#include "store/documents.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "platform/file_io.h"
#include "store/data_dir.h"
#include "store/doc_cache.h"

namespace {

enum class ReadOutcome { kRead, kAbsent, kFailed, kDirectory };

// Reads the whole file. kAbsent only when the file does not exist;
// kDirectory for a directory in its place; every other failure, and a read
// that ends before the size the file had when it was opened, is kFailed
// with errno-like detail in *cause.
ReadOutcome read_all(const std::string& path, std::string* out, std::string* cause) {
  Result<UniqueFd> fd = bm_platform_open_readonly(path);
  if (!fd) {
    // No such file, or a data directory that cannot exist (a path below a
    // regular file): the document is absent.
    int code = fd.error().code;
    if (code == ENOENT || code == ENOTDIR) return ReadOutcome::kAbsent;
    *cause = fd.message();
    return ReadOutcome::kFailed;
  }
  Result<FileInfo> info = bm_file_info(fd->get());
  if (!info) {
    *cause = info.message();
    return ReadOutcome::kFailed;
  }
  if (info->kind == FileKind::directory) {
    *cause = std::strerror(EISDIR);
    return ReadOutcome::kDirectory;
  }
  char buf[65536];
  for (;;) {
    Result<size_t> n = bm_read_some(fd->get(), buf, sizeof buf);
    if (!n) {
      *cause = n.message();
      return ReadOutcome::kFailed;
    }
    if (*n == 0) break;
    out->append(buf, *n);
  }
  // Documents are replaced by rename, never changed in place, so the file
  // that was opened keeps its size: fewer bytes mean a failed read.
  if (info->kind == FileKind::regular && out->size() < static_cast<size_t>(info->size)) {
    *cause = "short read";
    return ReadOutcome::kFailed;
  }
  return ReadOutcome::kRead;
}

// Removes the temporary files of earlier writes of this document that never
// reached their rename: the writer was killed in between. Writers hold the
// state lock, so no other write of the document is under way.
void remove_stale_temporaries(const std::string& dir, const std::string& name) {
  Result<std::vector<std::string>> files = bm_list_directory(dir);
  if (!files) return;
  std::string prefix = "." + name + ".";
  for (const std::string& file : *files) {
    if (file.size() == prefix.size() + 6 && file.compare(0, prefix.size(), prefix) == 0) {
      (void)bm_remove_file(dir + "/" + file);  // a leftover; the next write tries again
    }
  }
}

}  // namespace

Result<Document> bm_read_json_file(const std::string& name, const Json& fallback) {
  std::string path = bm_data_path(name);
  if (std::optional<Json> kept = bm_doc_cache_find(path)) return Document{std::move(*kept)};
  std::string text, cause;
  switch (read_all(path, &text, &cause)) {
    case ReadOutcome::kAbsent:
      return Document{fallback};
    case ReadOutcome::kFailed:
    case ReadOutcome::kDirectory: {
      Error error = bm_error("Could not read {}: {}", name, cause);
      bm_log(LogLevel::error, "{}", error.message);
      return error;
    }
    case ReadOutcome::kRead:
      break;
  }
  std::optional<Json> value = bm_parse_json_container(text);
  if (!value || !bm_document_fits(name, *value)) {
    if (bm_blank_document(text)) return Document{fallback};
    return Document{fallback, bm_note_unreadable(name, text)};
  }
  bm_doc_cache_keep(path, std::move(text), *value);
  return Document{std::move(*value)};
}

namespace {

// "Could not write <name>: <cause>", logged.
Error write_failure(const std::string& name, const Error& cause) {
  Error error = bm_errno_error(cause.code, "Could not write {}: {}", name,
                               cause.code != 0 ? std::strerror(cause.code) : "unknown error");
  bm_log(LogLevel::error, "{}", error.message);
  return error;
}

// Replaces the document with text.
Status write_text(const std::string& name, std::string_view text, bool flush = true) {
  std::string dir = bm_data_dir();
  remove_stale_temporaries(dir, name);
  errno = 0;
  Status written = bm_write_file_atomically(dir + "/" + name, text, 0600, flush);
  if (!written) return write_failure(name, written.error());
  return {};
}

}  // namespace

namespace {

// Success when the document may be replaced: the file holds the bytes last
// read or written here, or is absent or blank, or parses, or its bytes are
// kept aside now. Otherwise why the write is refused.
Status check_replaced(const std::string& name, const std::string& path) {
  if (bm_doc_cache_holds(path)) return {};
  std::string text, cause;
  switch (read_all(path, &text, &cause)) {
    case ReadOutcome::kAbsent:
    case ReadOutcome::kDirectory:  // no bytes to lose; the rename will fail
      return {};
    case ReadOutcome::kFailed: {
      Error error = bm_error("Could not read {} before replacing it: {}", name, cause);
      bm_log(LogLevel::error, "{}", error.message);
      return error;
    }
    case ReadOutcome::kRead:
      break;
  }
  std::optional<UnreadableRead> unreadable = bm_check_document(name, text);
  if (!unreadable) return {};
  return unreadable->kept_aside(name);
}

}  // namespace

Status bm_write_json_file(const std::string& name, const Json& value) {
  if (value.is_discarded()) return {};
  std::string path = bm_data_path(name);
  if (Status allowed = check_replaced(name, path); !allowed) return allowed;
  // What is kept for the old document is of no further use: freeing it
  // first keeps the peak memory of a large write down.
  bm_doc_cache_forget(path);
  std::string text = bm_json_pretty(value);
  text += '\n';
  Status written = write_text(name, text);
  if (written) bm_doc_cache_keep(path, std::move(text), value);
  return written;
}

Result<DocumentBytes> bm_read_document_bytes(const std::string& name, size_t padding,
                                             std::string buffer) {
  DocumentBytes bytes;
  bytes.data = std::move(buffer);
  Result<UniqueFd> fd = bm_platform_open_readonly(bm_data_path(name));
  Result<FileInfo> info = fd ? bm_file_info(fd->get()) : Result<FileInfo>(fd.error());
  if (!info) {
    int cause = info.error().code;
    if (cause == ENOENT || cause == ENOTDIR) return bytes;
    return std::move(info).error();
  }
  // Documents are replaced by rename, never rewritten in place, so the open
  // file keeps its size; one byte more is asked for to see its end.
  // A buffer given in is resized, not cleared: only bytes it did not hold
  // yet are filled before the read.
  const size_t size = static_cast<size_t>(info->size);
  bytes.data.resize(size + 1 + padding);
  size_t done = 0;
  for (;;) {
    Result<size_t> n = bm_read_some(fd->get(), bytes.data.data() + done, size + 1 - done);
    if (!n) return std::move(n).error();
    if (*n == 0 || (done += *n) > size) break;
  }
  // Shorter or longer than its size: not read whole.
  if (done != size) return Error{"short read", 0};
  std::memset(bytes.data.data() + size, 0, 1 + padding);
  bytes.size = size;
  bytes.absent = size == 0;
  return bytes;
}

Status bm_write_document_text(const std::string& name, std::string_view text, DocumentKind kind) {
  bm_doc_cache_forget(bm_data_path(name));
  return write_text(name, text, kind == DocumentKind::kept);
}

Status bm_write_document_with(const std::string& name, const DocumentWriter& write, bool* gave_up) {
  *gave_up = false;
  bm_doc_cache_forget(bm_data_path(name));
  std::string dir = bm_data_dir();
  remove_stale_temporaries(dir, name);
  errno = 0;
  Status written = bm_write_file_atomically_with(dir + "/" + name, 0600,
                                                 [&](int fd) { return write(fd, gave_up); });
  if (written) return {};
  if (*gave_up) return Error{"gave up"};
  return write_failure(name, written.error());
}
