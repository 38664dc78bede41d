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

#include <string>

#include "store/json.h"

Json bm_read_json_file(const std::string& name, const Json& fallback);
void bm_write_json_file(const std::string& name, const Json& value);
