#pragma once
// JSON values and the few loose conversions every front end shares.
//
// All JSON in the program is nlohmann::json. Parsing never throws: text that
// is not JSON, whose top level is a scalar, or that nests deeper than
// kMaxJsonDepth gives std::nullopt. The depth bound keeps hostile input (a
// peer's answer, an MCP message) from exhausting the stack when a parsed
// value is later written out or destroyed. Writing never fails: bytes that
// are not valid UTF-8 inside strings are replaced by U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 256;

// Whether the bracket nesting outside strings stays within limit. Cheap
// enough to run on any input before a real parse.
bool bm_json_nesting_within_limit(std::string_view text, int limit);
// The offset of the first bracket that goes deeper than limit; nullopt
// when none does.
std::optional<size_t> bm_json_too_deep_at(std::string_view text, int limit);

// Parses an object or an array; anything else gives nullopt.
std::optional<Json> bm_parse_json_container(std::string_view text);

// Compact (wire) and pretty (document, tool text) forms.
std::string bm_json_compact(const Json& value);
std::string bm_json_pretty(const Json& value);

// Leading decimal integer of a text: leading white space, an optional sign,
// then digits up to the first other character; no digits gives 0. Saturates
// instead of overflowing.
int64_t bm_leading_int(std::string_view text);

// Integer value of a loosely typed argument: absent or null gives 0, a
// number its integer part (toward zero), true 1 and false 0, a string its
// leading integer. Other types give 0.
int64_t bm_json_int_value(const Json* value);

// Truth value of a text: after leading white space, an optional sign and
// leading zeros, the first character is Y, y, T, t or a digit 1 to 9.
bool bm_text_truth(std::string_view text);

// Boolean value of a loosely typed argument: a boolean is itself, a number
// is true when not zero, a string by bm_text_truth. Other types are false.
bool bm_json_bool_value(const Json& value);

// Member lookup that tolerates a non-object container; nullptr when absent.
const Json* bm_json_member(const Json& object, const char* key);

// The string under key, or nullopt when it is absent or not a string.
std::optional<std::string> bm_json_string(const Json& object, const char* key);
