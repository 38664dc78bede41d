#include "store/unreadable.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "platform/file_io.h"
#include "store/card_store.h"
#include "store/data_dir.h"

namespace {

constexpr std::string_view kCopyMark = ".unreadable-";
constexpr size_t kStampSize = 16;  // YYYYMMDDTHHMMSSZ

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Line and column (1-based, bytes) of a byte offset.
ParseFailure failure_at(std::string_view text, size_t offset, std::string what) {
  offset = std::min(offset, text.size());
  ParseFailure failure;
  std::string_view before = text.substr(0, offset);
  failure.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  failure.column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  failure.what = std::move(what);
  return failure;
}

// Records where a parse stops and what the top level is; builds nothing.
struct Diagnosis {
  enum class Top { none, object, array, scalar };
  Top top = Top::none;
  int depth = 0;
  bool failed = false;
  size_t size = 0;      // of the text
  size_t position = 0;  // 1-based offset of the byte the parser stopped at
  std::string what;

  bool value() {
    if (depth == 0 && top == Top::none) top = Top::scalar;
    return true;
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (depth++ == 0 && top == Top::none) top = Top::object;
    return true;
  }
  bool key(std::string&) { return true; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth++ == 0 && top == Top::none) top = Top::array;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  // The parser's message quotes the text it read, which may be a token:
  // only its kind is taken.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& error) {
    failed = true;
    position = at;
    std::string_view message = error.what();
    const bool at_end = at > size;
    if (message.find("missing closing quote") != std::string_view::npos && at_end) {
      what = "the text ends inside a string (cut short?)";
    } else if (message.find("unexpected end of input") != std::string_view::npos) {
      // The parser also stops at a zero byte.
      what = at_end ? "the text ends before the document does (cut short?)"
                    : "a zero byte where a value should be";
    } else if (message.find("expected end of input") != std::string_view::npos) {
      what = "more text follows the end of the document";
    } else if (message.find("invalid string") != std::string_view::npos) {
      what = "a string holds a control character or bytes that are not UTF-8";
    } else {
      what = "not valid JSON here (a stray, missing or extra character such as a trailing comma)";
    }
    return false;
  }
};

const char* shape_name(DocumentShape shape) {
  switch (shape) {
    case DocumentShape::array:
      return "an array";
    case DocumentShape::object:
      return "an object";
    case DocumentShape::any_container:
      break;
  }
  return "an object or an array";
}

ParseFailure diagnose(std::string_view text, DocumentShape shape) {
  if (std::optional<size_t> at = bm_json_too_deep_at(text, kMaxJsonDepth)) {
    return failure_at(text, *at, fmt::format("nested deeper than {} levels", kMaxJsonDepth));
  }
  Diagnosis d;
  d.size = text.size();
  Json::sax_parse(text.begin(), text.end(), &d);
  if (d.failed) return failure_at(text, d.position == 0 ? 0 : d.position - 1, d.what);
  size_t first = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") first = 3;
  while (first < text.size() && is_space(text[first])) ++first;
  const char* found = d.top == Diagnosis::Top::object  ? "an object"
                      : d.top == Diagnosis::Top::array ? "an array"
                                                       : "a single value";
  return failure_at(text, first,
                    fmt::format("the top level is {}, not {}", found, shape_name(shape)));
}

bool has_shape(const Json& value, DocumentShape shape) {
  switch (shape) {
    case DocumentShape::array:
      return value.is_array();
    case DocumentShape::object:
      return value.is_object();
    case DocumentShape::any_container:
      break;
  }
  return value.is_array() || value.is_object();
}

// A copy's name split up: "<document>.unreadable-<stamp>[-<n>]".
struct CopyName {
  std::string document;
  std::string stamp;
  unsigned long n = 1;  // 1 for the name without a suffix
  std::string file;
  bool operator<(const CopyName& other) const {
    return std::tie(stamp, n, file) < std::tie(other.stamp, other.n, other.file);
  }
};

std::optional<CopyName> parse_copy_name(const std::string& file) {
  if (file.empty() || file[0] == '.') return std::nullopt;  // a temporary file
  size_t mark = file.rfind(kCopyMark);
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  std::string_view rest = std::string_view(file).substr(mark + kCopyMark.size());
  if (rest.size() < kStampSize) return std::nullopt;
  std::string_view stamp = rest.substr(0, kStampSize);
  for (size_t i = 0; i < kStampSize; ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (i == 8 ? stamp[i] != 'T' : i == 15 ? stamp[i] != 'Z' : !digit) return std::nullopt;
  }
  CopyName name{file.substr(0, mark), std::string(stamp), 1, file};
  std::string_view suffix = rest.substr(kStampSize);
  if (!suffix.empty()) {
    if (suffix.size() < 2 || suffix.size() > 10 || suffix[0] != '-') return std::nullopt;
    unsigned long n = 0;
    for (char c : suffix.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n < 2) return std::nullopt;
    name.n = n;
  }
  return name;
}

std::string stamp_now() {
  std::time_t now = static_cast<std::time_t>(bm_unix_now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps text as a copy of document `name`, or finds the copy that holds it:
// the copy's file name.
Result<std::string> keep_copy(const std::string& name, std::string_view text) {
  std::string dir = bm_data_dir();
  Result<std::vector<std::string>> files = bm_list_directory(dir);
  if (!files) {
    int code = files.error().code;
    return bm_errno_error(code, "cannot list {}: {}", dir, std::strerror(code));
  }
  std::vector<CopyName> copies;
  for (const std::string& file : *files) {
    std::optional<CopyName> copy = parse_copy_name(file);
    if (copy && copy->document == name) copies.push_back(std::move(*copy));
  }
  std::sort(copies.begin(), copies.end());
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    if (bm_file_equals(dir + "/" + it->file, text)) return it->file;
  }
  std::string base = name + std::string(kCopyMark) + stamp_now();
  std::string file = base;
  std::set<std::string> taken(files->begin(), files->end());
  for (unsigned long n = 2; taken.count(file) != 0; ++n) file = fmt::format("{}-{}", base, n);
  if (Status written = bm_write_file_atomically(dir + "/" + file, text, 0600); !written) {
    int code = written.error().code;
    return bm_errno_error(code, "cannot write {}: {}", file,
                          code != 0 ? std::strerror(code) : "unknown error");
  }
  // The oldest of the others go (the new one stays even when the clock
  // went back), so that with the new one there are at most the maximum.
  for (size_t i = 0; i + kMaxUnreadableCopies <= copies.size(); ++i) {
    if (Status removed = bm_remove_file(dir + "/" + copies[i].file); !removed) {
      bm_log(LogLevel::warn, "could not remove the old copy {}: {}", copies[i].file,
             std::strerror(removed.error().code));
    }
  }
  return file;
}

// Whether this process has logged these bytes of this document already.
bool first_report(const std::string& name, std::string_view text) {
  static std::mutex mu;
  static auto* seen = new std::set<std::pair<std::string, size_t>>;  // lives to the exit
  std::lock_guard lock(mu);
  return seen->emplace(name, std::hash<std::string_view>()(text)).second;
}

}  // namespace

DocumentShape bm_document_shape(std::string_view name) {
  if (name == kHandoffsDocument || name == "locks.json") return DocumentShape::array;
  if (name == "config.json") return DocumentShape::object;
  return DocumentShape::any_container;
}

std::string ParseFailure::where() const {
  return fmt::format("line {}, column {}: {}", line, column, what);
}

bool bm_document_fits(std::string_view name, const Json& value) {
  return has_shape(value, bm_document_shape(name));
}

bool bm_blank_document(std::string_view text) {
  return std::all_of(text.begin(), text.end(), is_space);
}

std::optional<ParseFailure> bm_document_parse_failure(std::string_view text, DocumentShape shape) {
  if (bm_blank_document(text)) return std::nullopt;
  std::optional<Json> value = bm_parse_json_container(text);
  if (value && has_shape(*value, shape)) return std::nullopt;
  return diagnose(text, shape);
}

std::string UnreadableRead::describe(std::string_view name) const {
  return fmt::format("{} cannot be read ({})", name, failure.where());
}

Status UnreadableRead::kept_aside(std::string_view name) const {
  if (kept) return {};
  return bm_error("{} and its bytes could not be kept aside ({}); nothing was written",
                  describe(name), kept.message());
}

UnreadableRead bm_note_unreadable(const std::string& name, std::string_view text,
                                  const ParseFailure& failure) {
  UnreadableRead read;
  read.failure = failure;
  read.text = std::string(text);
  read.kept = keep_copy(name, text);
  if (first_report(name, text)) {
    if (read.kept) {
      bm_log(LogLevel::error, "{}; its bytes are kept as {} in the data directory",
             read.describe(name), *read.kept);
    } else {
      bm_log(LogLevel::error, "{}; its bytes could not be kept aside ({}), so it is not replaced",
             read.describe(name), read.kept.message());
    }
  }
  return read;
}

UnreadableRead bm_note_unreadable(const std::string& name, std::string_view text) {
  return bm_note_unreadable(name, text, diagnose(text, bm_document_shape(name)));
}

std::optional<UnreadableRead> bm_check_document(const std::string& name, std::string_view text) {
  std::optional<ParseFailure> failure = bm_document_parse_failure(text, bm_document_shape(name));
  if (!failure) return std::nullopt;
  return bm_note_unreadable(name, text, *failure);
}

std::vector<UnreadableDocument> bm_unreadable_documents() {
  Result<std::vector<std::string>> files = bm_list_directory(bm_data_dir_location());
  if (!files) return {};
  std::map<std::string, std::vector<CopyName>> by_document;
  for (const std::string& file : *files) {
    if (std::optional<CopyName> copy = parse_copy_name(file)) {
      by_document[copy->document].push_back(std::move(*copy));
    }
  }
  std::vector<UnreadableDocument> documents;
  for (auto& [document, copies] : by_document) {
    const CopyName& newest = *std::max_element(copies.begin(), copies.end());
    documents.push_back({document, newest.file, copies.size()});
  }
  return documents;
}

Json bm_unreadable_documents_json(const std::vector<UnreadableDocument>& documents) {
  Json out = Json::array();
  for (const UnreadableDocument& d : documents) {
    out.push_back(Json{{"document", d.document}, {"kept_as", d.kept_as}, {"copies", d.copies}});
  }
  return out;
}

std::string bm_unreadable_sentence(const UnreadableDocument& document) {
  std::string older =
      document.copies > 1 ? fmt::format(" (and {} older copies)", document.copies - 1) : "";
  return fmt::format(
      "{} could not be read; its bytes are kept as {}{} in the data directory. Delete the "
      "copies once dealt with to dismiss this notice.",
      document.document, document.kept_as, older);
}
