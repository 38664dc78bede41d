#pragma once
// Values of a document parsed by simdjson, turned into what the nlohmann
// path makes of the same text: the stored (pretty) format, or a Json value.
//
// Both agree with nlohmann's parse byte for byte: members are written in
// sorted key order, of a repeated key the last one counts, non-negative
// integers are unsigned, and floating-point numbers are formatted by
// nlohmann itself (simdjson gives a double only for text with a fraction or
// an exponent; "-0" is an integer to both).

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/json.h"

// Typed views of an element already known to be of that type (read into a
// named value: g++ warns about simdjson's result temporaries otherwise).
template <typename T>
T bm_dom_as(simdjson::dom::element value) {
  T out{};
  simdjson::error_code unused = value.get(out);
  (void)unused;
  return out;
}

using DomMembers = std::vector<std::pair<std::string_view, simdjson::dom::element>>;

// The members of an object in sorted key order, each key once (its last
// value).
DomMembers bm_dom_sorted_members(simdjson::dom::object object);

// Appends value as it is written `level` deep in a document pretty-printed
// with `indent` spaces; false when a string is not valid UTF-8.
bool bm_dom_append(std::string& out, simdjson::dom::element value, int indent, int level);

// The Json value nlohmann's parse gives for the same text.
Json bm_dom_to_json(simdjson::dom::element value);
