#pragma once
// Whole-document reading and writing in the data directory.
//
// Reading never fails: a missing, unreadable, empty or unparsable document,
// or one whose top level is a scalar, gives the caller's default. Writing
// replaces the document atomically (a 0600 temporary file in the same
// directory, fsync'd, then renamed over the old one), so a reader, a crash or
// a power loss sees either the old or the new document, never part of one.
// Write failures are not reported. What was last read or written is kept
// parsed in the process (store/doc_cache.h) and used again while the file
// holds the same bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "store/json.h"

Json bm_read_json_file(const std::string& name, const Json& fallback);
void bm_write_json_file(const std::string& name, const Json& value);

// The bytes of a document, for readers that parse it themselves. Unlike
// bm_read_json_file, a file that exists but cannot be read whole (no fd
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
DocumentBytes bm_read_document_bytes(const std::string& name, size_t padding);

// Replaces a document with text (already in the stored format) the way
// bm_write_json_file does; false when it could not be written.
bool bm_write_document_text(const std::string& name, std::string_view text);
