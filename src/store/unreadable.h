#pragma once
// Documents that exist but do not parse, and the copies of their bytes.
//
// A document whose bytes are not JSON, or whose top level is not what the
// document holds (handoffs.json and locks.json: an array; config.json: an
// object; any other: an object or an array), is never replaced or removed
// before its bytes are kept beside it as "<name>.unreadable-YYYYMMDDTHHMMSSZ"
// (UTC; "-2", "-3" ... appended when that name is taken), mode 0600,
// written atomically. Bytes already kept under another copy of the same
// document are not kept twice. At most kMaxUnreadableCopies copies of a
// document stay; keeping one more drops the oldest. An empty file, or one
// holding only white space, has nothing to lose and is no such document.
//
// The notices (status, dashboard, tray menu) are made from the copies found
// in the data directory, so deleting a copy dismisses its notice.
// Callers hold the state lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/json.h"

inline constexpr size_t kMaxUnreadableCopies = 5;

enum class DocumentShape { any_container, array, object };

// The top level a document of this name must have.
DocumentShape bm_document_shape(std::string_view name);

// Where and why text fails to be a document of `shape`. The description
// never quotes the text (documents hold tokens and card text).
struct ParseFailure {
  size_t line = 1;    // 1-based
  size_t column = 1;  // 1-based, in bytes
  std::string what;
  std::string where() const;  // "line L, column C: what"
};

// Whether a parsed value has the top level the document `name` must have.
bool bm_document_fits(std::string_view name, const Json& value);

// nullopt when text is a document of `shape`, or empty, or only white space.
std::optional<ParseFailure> bm_document_parse_failure(std::string_view text, DocumentShape shape);

// Only white space (or nothing): a document with nothing to lose.
bool bm_blank_document(std::string_view text);

// A document found unreadable, after its bytes were kept (or not).
struct UnreadableRead {
  ParseFailure failure;
  // The copy's file name, or why the copy could not be made.
  Result<std::string> kept = std::string();
  std::string text;  // the document's bytes, for a caller that salvages them
  // "<name> cannot be read (line L, column C: what)".
  std::string describe(std::string_view name) const;
  // Success when the bytes are kept; otherwise the refusal of a write that
  // would replace the document.
  Status kept_aside(std::string_view name) const;
};

// Keeps the bytes of the unreadable document `name` aside (unless a copy
// holding them exists) and logs it at error level, once per process for
// the same bytes.
UnreadableRead bm_note_unreadable(const std::string& name, std::string_view text,
                                  const ParseFailure& failure);

// The same for text that is known not to be a document of its name's
// shape (parsed by the caller), finding where it fails first.
UnreadableRead bm_note_unreadable(const std::string& name, std::string_view text);

// Checks text as the document `name`: nullopt when it can be read (or is
// blank), otherwise what bm_note_unreadable gives.
std::optional<UnreadableRead> bm_check_document(const std::string& name, std::string_view text);

// A document with kept copies, as the notices show it.
struct UnreadableDocument {
  std::string document;  // e.g. "handoffs.json"
  std::string kept_as;   // the newest copy
  size_t copies = 0;
  bool operator==(const UnreadableDocument&) const = default;
};

// The documents with copies in the data directory, by document name. Lists
// the directory: for status views, not for every operation.
std::vector<UnreadableDocument> bm_unreadable_documents();

// [{"document": ..., "kept_as": ..., "copies": n}, ...]
Json bm_unreadable_documents_json(const std::vector<UnreadableDocument>& documents);

// One sentence for a document: that it could not be read, where its bytes
// are, and how to dismiss the notice.
std::string bm_unreadable_sentence(const UnreadableDocument& document);
