#pragma once
// Whether a document has changed since it was last seen.
//
// Every write of a document replaces the file (a new file renamed over the
// old one), so its identity and times change with its bytes, and a value
// made from the bytes can be kept as long as the version stays the same.
// File times are coarser than writes can be, though: two writes within one
// tick of the file system's clock may leave a file with the same size and
// times, and a freed inode is given out again. A version is therefore
// trusted alone only once it is settled, unchanged for more than a second,
// when any later write gets later times; until then the bytes themselves
// must be compared.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/file_io.h"

// One version of the file at a path: which file it is, its size, and when
// its bytes and its status last changed. Nothing at the path is a version
// of its own, equal only to itself.
struct DocVersion {
  bool present = false;
  FileIdentity id;
  int64_t size = 0;
  FileTime modified;
  FileTime changed;
  bool operator==(const DocVersion&) const = default;
};

// The version of the file at path (following links). A path where nothing
// is, or that runs through a file, gives the absent version; an error only
// when the path cannot be examined (code: its errno).
Result<DocVersion> bm_doc_version(const std::string& path);

// The version described by what the system tells of a file (one already
// open, so that the version is that of the bytes read from it).
DocVersion bm_doc_version_of(const FileInfo& info);

// Whether the version had been unchanged for more than a second at `now`
// (Unix seconds), so that a later change gives a different version. The
// absent version is always settled.
bool bm_doc_version_settled(const DocVersion& version, int64_t now);

// The version as text, to be stored and compared later: equal texts for
// equal versions, "absent" for the absent one.
std::string bm_doc_version_text(const DocVersion& version);
