#pragma once
// Serialisation of Json values, byte for byte the text of nlohmann's dump()
// with error_handler_t::replace and no ASCII escaping (the format every
// stored document has always had), at a fraction of its cost: plain runs of
// a string are copied whole. Rare cases (floating-point numbers, strings
// that are not valid UTF-8, binary values) are handed to dump() itself.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/json.h"

// indent < 0: compact; otherwise pretty with that many spaces per level.
void bm_json_append(std::string& out, const Json& value, int indent);

// The same, for a value nested `level` deep in a pretty-printed document.
void bm_json_append_at(std::string& out, const Json& value, int indent, int level);

// Appends text as a JSON string the way dump() writes it; false when text is
// not valid UTF-8 (out is then partly written).
bool bm_json_append_utf8_string(std::string& out, std::string_view text);

// The pieces both this writer and the simdjson one share: an integer as
// dump() writes it, and a line break with `level` indents of `indent`.
void bm_json_append_integer(std::string& out, int64_t value);
void bm_json_append_integer(std::string& out, uint64_t value);
void bm_json_newline_indent(std::string& out, int indent, int level);
