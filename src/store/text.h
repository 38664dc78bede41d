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
