#pragma once

#include <optional>
#include <string>

#include "store/json.h"

// One JSON request to the paired peer's HTTP API.
//
// host is a host name or address with an optional ":port" and an optional
// "http://" or "https://" scheme; without a port, 19460 is used. The token
// goes out as "Authorization: Bearer <token>". Blocks for at most about 4
// seconds. Every failure (no host or token, bad URL, network error,
// time-out, non-2xx status, empty body, body that is not a JSON object or
// array) gives nullopt. Never call it while holding the state lock.
std::optional<Json> bm_peer_http_json(const std::string& host, const std::string& token,
                                      const std::string& method, const std::string& path,
                                      const Json* body);

// The URL a request goes to, or nullopt when it would not be valid; exposed
// for tests.
std::optional<std::string> bm_peer_request_url(const std::string& host, const std::string& path);
