#pragma once

#include <optional>
#include <string>

#include "store/config.h"
#include "store/json.h"

// One JSON request to the paired peer's HTTP API.
//
// host is a host name or address with an optional ":port" and an optional
// "http://" or "https://" scheme; without a port, 19460 is used. The token
// goes out as "Authorization: Bearer <token>". Blocks for at most about 4
// seconds. Every failure (no host or token, bad URL, network error,
// time-out, non-2xx status, empty body, body that is not a JSON object or
// array) gives nullopt. Never call it while holding the state lock.
//
// With a pin (peerKeySha256), the request goes over TLS 1.3 only, to the
// same host and port, and only to a server holding the pinned key: a
// different key, a failed handshake or a malformed pin is a failure like
// any other (logged), never a fall-back to plain HTTP. Without a pin the
// request is plain HTTP (or HTTPS when host names that scheme), as always.
std::optional<Json> bm_peer_http_json(const std::string& host, const std::string& token,
                                      const std::string& method, const std::string& path,
                                      const Json* body, const std::string& pin = "");

// One JSON request to the paired peer of the stored settings, as
// bm_peer_http_json makes it with their host, token and pin. A stored pin
// that is not a key pin (peer.pin_error) refuses the request before any
// connection: logged with the reason, nullopt.
std::optional<Json> bm_peer_request(const PeerSettings& peer, const std::string& method,
                                    const std::string& path, const Json* body);

// The URL a request goes to, or nullopt when it would not be valid; exposed
// for tests. tls: the scheme becomes https whatever host says.
std::optional<std::string> bm_peer_request_url(const std::string& host, const std::string& path,
                                               bool tls = false);

// The full outcome of one request, for pairing, which must tell apart what
// bm_peer_http_json folds into nullopt.
struct PeerExchange {
  bool transferred = false;   // an HTTP answer arrived
  bool key_mismatch = false;  // TLS: the server's key is not the pinned one
  int curl_code = 0;          // libcurl's result when nothing arrived
  long status = 0;
  std::string body;
  std::string certificate_pem;  // TLS with capture: the server's certificate
};

struct PeerRequestOptions {
  bool tls = false;  // TLS 1.3, no certificate authority check
  std::string pin;   // with tls: the key the server must hold
  bool capture_certificate = false;
};

// One request as bm_peer_http_json makes it, with the same time limits; an
// empty token sends no Authorization header.
PeerExchange bm_peer_exchange(const std::string& host, const std::string& token,
                              const std::string& method, const std::string& path, const Json* body,
                              const PeerRequestOptions& options);
