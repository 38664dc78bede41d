#include "http/response.h"

#include <fmt/format.h>

HttpResponse bm_http_response(int status, std::string_view reason, std::string_view content_type,
                              std::shared_ptr<const std::string> body) {
  HttpResponse response;
  response.status = status;
  response.reason = reason;
  response.content_type = content_type;
  response.body = body ? std::move(body) : std::make_shared<const std::string>();
  return response;
}

HttpResponse bm_http_response(int status, std::string_view reason, std::string_view content_type,
                              std::string body) {
  return bm_http_response(status, reason, content_type,
                          std::make_shared<const std::string>(std::move(body)));
}

HttpResponse bm_http_json(int status, const Json& object) {
  return bm_http_response(status, status == 200 ? "OK" : "Error", "application/json; charset=utf-8",
                          bm_json_compact(object.is_null() ? Json::object() : object));
}

std::string bm_http_response_head(const HttpResponse& response, bool keep_alive) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", response.status,
                                 response.reason, response.content_type);
  if (!response.stream) {
    head += fmt::format("Content-Length: {}\r\n", response.body ? response.body->size() : 0);
  }
  head += fmt::format("Cache-Control: no-store\r\nConnection: {}\r\n",
                      keep_alive ? "keep-alive" : "close");
  for (const auto& [name, value] : response.fields) {
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";
  return head;
}

HttpResponse bm_http_event_stream() {
  // A retry hint first: a browser that loses the stream comes back after
  // two seconds instead of its default.
  HttpResponse response = bm_http_response(200, "OK", "text/event-stream", "retry: 2000\n\n");
  response.stream = true;
  return response;
}
