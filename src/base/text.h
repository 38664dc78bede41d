#pragma once
// Small text helpers shared across units.

#include <cstddef>
#include <string>
#include <string_view>

// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool bm_valid_utf8(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
std::string bm_ascii_lower(std::string_view s);

// The bytes as hexadecimal digits, two a byte, lower or upper case.
std::string bm_hex(const unsigned char* data, size_t size, bool upper = false);

// Encodes one query value (or name) strictly: every byte except the RFC 3986
// unreserved characters A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex),
// so "&", "=", "#", "+", "?", "%", a space and non-ASCII bytes all reach
// bm_percent_decode (http/url.h) exactly as given.
std::string bm_percent_encode_query_value(std::string_view text);
