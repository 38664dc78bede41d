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

#include "base/result.h"
#include "store/json.h"
#include "store/unreadable.h"

// A document as read. The error of a document that could not be read is
// "Could not read <name>: <cause>".
struct Document {
  Json value;  // the document, or the caller's default
  // Set when the document exists but does not parse: value is the default,
  // and this says where it fails and where its bytes are kept.
  std::optional<UnreadableRead> unreadable = std::nullopt;
};

Result<Document> bm_read_json_file(const std::string& name, const Json& fallback);

// The error says what failed.
Status bm_write_json_file(const std::string& name, const Json& value);

// The bytes of a document, for readers that parse it themselves, with the
// same rule: a file that exists but cannot be read whole (no descriptor
// left, no permission, an I/O error, fewer bytes than its size) is a
// failure of its own, never taken for an absent document: an error whose
// message is the cause alone (errno's text, or "short read"; code: errno, 0
// for a short read).
struct DocumentBytes {
  bool absent = true;  // no such file, or an empty one
  std::string data;    // the bytes followed by `padding` zero bytes
  size_t size = 0;     // the number of bytes of the document
  std::string_view text() const { return {data.data(), size}; }
};
// The bytes are read into `buffer` (its contents do not matter), so that a
// caller can reuse one; it comes back as the result's data unless the read
// failed.
Result<DocumentBytes> bm_read_document_bytes(const std::string& name, size_t padding,
                                             std::string buffer = {});

// Replaces a document with text (already in the stored format) the way
// bm_write_json_file does, without looking at the bytes it replaces: the
// caller has read them and kept them aside when they do not parse
// (bm_check_document). A cache, a document made again from elsewhere
// whenever it is lost, is not flushed before its rename (a power loss may
// leave it empty, which reads as absent).
enum class DocumentKind { kept, cache };
Status bm_write_document_text(const std::string& name, std::string_view text,
                              DocumentKind kind = DocumentKind::kept);

// The same with the text written piece by piece by `write` to the new
// file's descriptor, so that a large document is never whole in memory.
// write returns false when a write failed, or when it sets *gave_up: then
// the document is left as it was, nothing is logged, and the result is an
// error ("gave up") as well.
using DocumentWriter = std::function<bool(int fd, bool* gave_up)>;
Status bm_write_document_with(const std::string& name, const DocumentWriter& write, bool* gave_up);
