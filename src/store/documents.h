#pragma once
// Whole-document reading and writing in the data directory.
//
// A document that is absent, empty or only white space reads as the
// caller's default: there is nothing in it to lose. A document that exists
// but does not parse, or whose top level is not what it should be
// (store/unreadable.h), also reads as the default, and says so: before
// anything else happens its bytes are kept beside it as
// "<name>.unreadable-<UTC time>" and the failure is logged with its line
// and column. A write never replaces such a document unless its bytes are
// kept: when they cannot be kept, the write is refused with an error that
// names the document. A document that exists but cannot be opened or read
// whole (too many open files, permission, I/O error, a short read) is a
// failure, never the default: a caller that took it for absent would write
// a fresh document over the real one. Writing replaces the document
// atomically (a 0600 temporary file in the same directory, fsync'd, then
// renamed over the old one), so a reader, a crash or a power loss sees
// either the old or the new document, never part of one. Every failure is
// logged (the document's name and the cause, never its content). What was
// last read or written is kept parsed in the process (store/doc_cache.h)
// and used again while the file holds the same bytes; a write checks the
// bytes it replaces only when they are not the ones kept.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/json.h"
#include "store/unreadable.h"

struct DocumentRead {
  Json value;         // the document, or the caller's default
  std::string error;  // set when the document could not be read; value is then the default
  // Set when the document exists but does not parse: value is the default
  // (error stays empty), and this says where it fails and where its bytes
  // are kept.
  std::optional<UnreadableRead> unreadable = std::nullopt;
  bool ok() const { return error.empty(); }
};

DocumentRead bm_read_json_file(const std::string& name, const Json& fallback);

// Empty on success, otherwise a message saying what failed.
std::string bm_write_json_file(const std::string& name, const Json& value);

// The bytes of a document, for readers that parse it themselves, with the
// same rule: a file that exists but cannot be read whole (no descriptor
// left, no permission, an I/O error, fewer bytes than its size) is a
// failure of its own, never taken for an absent document.
struct DocumentBytes {
  enum class Status { ok, absent, failed };
  Status status = Status::absent;
  int error = 0;     // errno of a failure; 0 for a short read
  std::string data;  // the bytes followed by `padding` zero bytes
  size_t size = 0;   // the number of bytes of the document
  std::string_view text() const { return {data.data(), size}; }
};
// The bytes are read into `buffer` (its contents do not matter), so that a
// caller can reuse one; it comes back as the result's data unless the read
// failed.
DocumentBytes bm_read_document_bytes(const std::string& name, size_t padding,
                                     std::string buffer = {});

// Replaces a document with text (already in the stored format) the way
// bm_write_json_file does, without looking at the bytes it replaces: the
// caller has read them and kept them aside when they do not parse
// (bm_check_document). Empty on success, otherwise the error.
std::string bm_write_document_text(const std::string& name, std::string_view text);

// The same with the text written piece by piece by `write` to the new
// file's descriptor, so that a large document is never whole in memory.
// write returns false when a write failed, or when it sets *gave_up: then
// the document is left as it was, nothing is logged, and the result is not
// empty either.
using DocumentWriter = std::function<bool(int fd, bool* gave_up)>;
std::string bm_write_document_with(const std::string& name, const DocumentWriter& write,
                                   bool* gave_up);
