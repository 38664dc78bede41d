#pragma once
// Parsed documents kept between calls of one process.
//
// Every process reads the same few documents again and again (a post reads
// handoffs.json whole), and any other process may replace them at any
// time. A kept value is returned only when the file still holds exactly the
// bytes it was parsed from: either its version (store/doc_version.h) is the
// one recorded when those bytes were last compared, and that version was
// settled then, or its bytes are read and compared again. Comparing costs a
// read, not a parse.
//
// Safe to call from several threads at once.

#include <optional>
#include <string>

#include "store/json.h"

// The value kept for path when the file holds the same bytes, else nullopt.
std::optional<Json> bm_doc_cache_find(const std::string& path);

// Whether the file at path still holds the bytes of the value kept for it,
// without copying the value.
bool bm_doc_cache_holds(const std::string& path);

// Keeps value as the parsed form of text, the bytes of the file at path.
void bm_doc_cache_keep(const std::string& path, std::string text, const Json& value);

// Drops what is kept for path.
void bm_doc_cache_forget(const std::string& path);
