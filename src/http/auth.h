#pragma once
// Who may do what: the Pairing Token check and the tests that decide
// whether a request really comes from this user's own browser or tools.
//
// The loopback exemption (dashboard, the form post, tokenless /api/*) needs
// all of: the peer is 127.0.0.1, its socket belongs to the user running
// the server, and the Host header names the loopback interface (or is
// absent). The Host test defeats DNS rebinding: a page served from a name
// the attacker controls cannot pass it. A tokenless /api/* request from a
// browser page of another origin is not exempt either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

// The Pairing Token check: a loopback request without a foreign Origin, or
// one that presents this machine's (non-empty) Pairing Token. Loads the
// configuration under the state lock; fails when it cannot be read.
Result<bool> bm_http_authorized(const HttpRequest& request);

// True when the Host header is absent or empty, or names 127.0.0.1,
// localhost or [::1] (letter case ignored), with or without a port.
bool bm_http_host_is_loopback(const std::optional<std::string>& host);

// True when there is no Origin header, or it is this server's own origin:
// http://127.0.0.1:<port> or http://localhost:<port>.
bool bm_http_origin_allowed(const std::optional<std::string>& origin, uint16_t port);

// Equality of two byte strings in time that depends only on their lengths.
bool bm_constant_time_equal(std::string_view a, std::string_view b);
