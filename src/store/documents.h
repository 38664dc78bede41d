#pragma once
// Whole-document reading and writing in the data directory.
//
// A document that is absent, empty or unparsable (or whose top level is a
// scalar) reads as the caller's default. A document that exists but cannot
// be opened or read whole (too many open files, permission, I/O error, a
// short read) is a failure, never the default: a caller that took it for
// absent would write a fresh document over the real one. Writing replaces
// the document atomically (a 0600 temporary file in the same directory,
// fsync'd, then renamed over the old one), so a reader, a crash or a power
// loss sees either the old or the new document, never part of one. Every
// failure is logged (the document's name and the cause, never its content).

#include <string>

#include "store/json.h"

struct DocumentRead {
  Json value;         // the document, or the caller's default
  std::string error;  // set when the document could not be read; value is then the default
  bool ok() const { return error.empty(); }
};

DocumentRead bm_read_json_file(const std::string& name, const Json& fallback);

// Empty on success, otherwise a message saying what failed.
std::string bm_write_json_file(const std::string& name, const Json& value);
