#pragma once
// Writing the response to a request. Every response has the same head
// fields in the same order; the connection is closed afterwards, except a
// TLS connection whose client asked to keep it (see ScopedResponseWriter).

#include <string>
#include <string_view>

#include "store/json.h"

// The head of a response: status line, Content-Type, Content-Length,
// Cache-Control: no-store, Connection: close (keep-alive inside a
// ScopedResponseWriter that keeps the connection), blank line.
std::string bm_http_response_head(int status, std::string_view reason,
                                  std::string_view content_type, size_t body_length);

// Writes head and body. A failed or partial write (peer gone, 4-second send
// time-out) is not reported; the connection is closed by its owner anyway.
void bm_send_http(int fd, int status, std::string_view reason, std::string_view content_type,
                  std::string_view body);

// While one of these lives, responses written on this thread go to
// `write` instead of the socket: the TLS layer answers a request through
// its session this way. write gets the whole response at once. With
// keep_alive the head says "Connection: keep-alive": the caller keeps the
// connection open for another request when write saw exactly one response.
class ScopedResponseWriter {
 public:
  using Write = void (*)(void* context, std::string_view response);
  ScopedResponseWriter(Write write, void* context, bool keep_alive = false);
  ~ScopedResponseWriter();
  ScopedResponseWriter(const ScopedResponseWriter&) = delete;
  ScopedResponseWriter& operator=(const ScopedResponseWriter&) = delete;

 private:
  Write saved_write_;
  void* saved_context_;
  bool saved_keep_alive_;
};

// Compact JSON with "application/json; charset=utf-8"; null is sent as {}.
// The reason phrase is "OK" for 200 and "Error" for every other status.
void bm_send_json(int fd, int status, const Json& object);
