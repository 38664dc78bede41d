#pragma once
// A response as a value: the routes make one, the connection engine writes
// it (through the connection's transport, plain or TLS). Every response has
// the same head fields in the same order; the connection is closed
// afterwards, except a TLS connection whose client asked to keep it, and an
// event stream, which stays open for the events that follow its head.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/json.h"

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::shared_ptr<const std::string> body;  // never null; may be shared with a cache
  // Head fields after the fixed ones, in this order.
  std::vector<std::pair<std::string, std::string>> fields;
  // An event stream: the head has no Content-Length, the body is the
  // stream's first bytes, and the connection stays open for events.
  bool stream = false;
  // The request passed the Pairing Token check: a client of another
  // address or user showed the token (the engine then no longer counts its
  // kept connection among those of strangers).
  bool authorized = false;
};

// A response with the given body.
HttpResponse bm_http_response(int status, std::string_view reason, std::string_view content_type,
                              std::string body);
HttpResponse bm_http_response(int status, std::string_view reason, std::string_view content_type,
                              std::shared_ptr<const std::string> body);

// Compact JSON with "application/json; charset=utf-8"; null is sent as {}.
// The reason phrase is "OK" for 200 and "Error" for every other status.
HttpResponse bm_http_json(int status, const Json& object);

// The head of a response: status line, Content-Type, Content-Length (not
// for a stream), Cache-Control: no-store, Connection: close (keep-alive when
// the connection stays open), the extra fields, blank line.
std::string bm_http_response_head(const HttpResponse& response, bool keep_alive);

// The head of an event stream (text/event-stream) for this machine's
// browser; the engine keeps the connection and sends it the changes.
HttpResponse bm_http_event_stream();
