#pragma once
// One HTTP request as the router sees it, and the parsing of the bytes a
// client sent into it. Everything here is a pure function over bytes (no
// socket, no state), so it can be tested and fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The receive bound of one connection: no further receive is issued once
// the buffer holds this many bytes.
inline constexpr size_t kMaxRequestBytes = 4u << 20;

// (name, value) pairs of the query, percent-decoded, in order; an item
// without "=" has no value.
using QueryItems = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct HttpRequest {
  std::string method;      // first word of the request line, as sent
  std::string target;      // second word of the request line, as sent
  std::string url_path;    // percent-decoded path of target
  QueryItems query_items;  // percent-decoded query items of target
  int64_t content_length = 0;
  std::string token;  // presented Pairing Token; empty when none
  std::string body;   // at most content_length bytes; possibly fewer
  // The Host and Origin headers when present (trimmed, as sent).
  std::optional<std::string> host;
  std::optional<std::string> origin;
  // "Connection: keep-alive" was sent: the client would keep the
  // connection for another request (served so over TLS only).
  bool keep_alive = false;
  // "Expect: 100-continue" in a request of HTTP/1.1 or later: the client
  // waits for "100 Continue" before it sends the body. (An HTTP/1.0
  // client's expectation is ignored, as HTTP/1.1 asks.)
  bool expects_continue = false;
  // Set by the connection, not by parsing: the peer is this user on
  // 127.0.0.1 and the Host header names the loopback interface.
  bool is_loopback = false;
  // The local port the connection arrived on.
  uint16_t server_port = 0;
};

// Offset of the first CR LF CR LF in buffer at or after `from`, or nullopt.
std::optional<size_t> bm_http_find_head_end(std::string_view buffer, size_t from = 0);

// Parses the head (the bytes before the blank line): the request line and
// the Content-Length, Authorization, X-Brindlemar-Token, Host, Origin,
// Connection and Expect headers (names in any letter case, the colon right
// after the name; a later line replaces an earlier one). nullopt when the request line has
// fewer than two words. Body, is_loopback and server_port are left unset.
std::optional<HttpRequest> bm_http_parse_head(std::string_view head);

// The length the buffer must reach to hold the whole body: head_end + 4 +
// content_length, saturating; a negative content_length asks for nothing
// beyond the blank line.
size_t bm_http_wanted_length(size_t head_end, int64_t content_length);

// The body: the bytes after the blank line, at most content_length of them
// (none for a zero or negative content_length).
std::string bm_http_body(std::string_view buffer, size_t head_end, int64_t content_length);

// The whole request from bytes that are all there is: nullopt when the head
// is not complete or the request line has fewer than two words.
std::optional<HttpRequest> bm_http_parse_request(std::string_view bytes);
