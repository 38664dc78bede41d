#pragma once
// The request target: its path and query, percent-decoded by our server
// (base/text.h encodes them for the peer client).

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

// Decodes every %XX (two hex digits, either case) to its byte; "+" stays
// "+". nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> bm_percent_decode(std::string_view text);

// Splits an origin-form target ("/path?query#fragment") into its decoded
// path and query items. A target that is not a valid URL reference (not
// starting with "/", a byte outside printable ASCII or one of " < > \ ^ `
// { | }, or a bad "%" escape) keeps the target as sent as its path and has
// no query items. A fragment ("#...") is dropped; empty query items
// ("a&&b") are skipped. Decoded bytes are kept as they are (a file name
// need not be UTF-8).
void bm_http_split_target(std::string_view target, std::string& url_path, QueryItems& query_items);

// The value of the last item named `name` that has a value, or nullopt.
std::optional<std::string> bm_http_query_value(const QueryItems& items, std::string_view name);
