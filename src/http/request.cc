#include "http/request.h"

// Request parsing. The head is read byte for byte (each byte one
// character), split into lines at CR LF; only seven headers matter and all
// others are read past. Header names match in any letter case, but only at
// the very start of a line with the colon right after the name, and values
// keep their case.

#include <limits>

#include "http/url.h"
#include "store/json.h"

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when line starts with name (given in lower case) in any letter case.
bool starts_with_ci(std::string_view line, std::string_view lower_name) {
  if (line.size() < lower_name.size()) return false;
  for (size_t i = 0; i < lower_name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[i]) return false;
  }
  return true;
}

// True when the comma-separated list holds token (given in lower case) in
// any letter case.
bool has_token_ci(std::string_view list, std::string_view lower_token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (item.size() == lower_token.size() && starts_with_ci(item, lower_token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void apply_header(std::string_view line, HttpRequest& request) {
  constexpr std::string_view kContentLength = "content-length:";
  constexpr std::string_view kAuthorization = "authorization:";
  constexpr std::string_view kTokenHeader = "x-brindlemar-token:";
  constexpr std::string_view kHost = "host:";
  constexpr std::string_view kOrigin = "origin:";
  constexpr std::string_view kConnection = "connection:";
  constexpr std::string_view kExpect = "expect:";
  if (starts_with_ci(line, kContentLength)) {
    request.content_length = bm_leading_int(trim(line.substr(kContentLength.size())));
  } else if (starts_with_ci(line, kAuthorization)) {
    std::string_view value = trim(line.substr(kAuthorization.size()));
    // Only the bearer scheme presents a token; any other leaves it as it was.
    if (starts_with_ci(value, "bearer ")) request.token = trim(value.substr(7));
  } else if (starts_with_ci(line, kTokenHeader)) {
    request.token = trim(line.substr(kTokenHeader.size()));
  } else if (starts_with_ci(line, kHost)) {
    request.host = std::string(trim(line.substr(kHost.size())));
  } else if (starts_with_ci(line, kOrigin)) {
    request.origin = std::string(trim(line.substr(kOrigin.size())));
  } else if (starts_with_ci(line, kConnection)) {
    request.keep_alive = has_token_ci(line.substr(kConnection.size()), "keep-alive");
  } else if (starts_with_ci(line, kExpect)) {
    request.expects_continue = has_token_ci(line.substr(kExpect.size()), "100-continue");
  }
}

}  // namespace

std::optional<size_t> bm_http_find_head_end(std::string_view buffer, size_t from) {
  if (from >= buffer.size()) return std::nullopt;
  size_t at = buffer.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<HttpRequest> bm_http_parse_head(std::string_view head) {
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);

  // Split at every single space: "GET  /" has an empty second word.
  size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  HttpRequest request;
  request.method = request_line.substr(0, first_space);
  std::string_view after = request_line.substr(first_space + 1);
  size_t second_space = after.find(' ');
  request.target = after.substr(0, second_space);
  bm_http_split_target(request.target, request.url_path, request.query_items);
  // The version word: only HTTP/1.0 and older are told apart (no interim
  // answers for them); anything else counts as HTTP/1.1.
  std::string_view version =
      second_space == std::string_view::npos ? "" : after.substr(second_space + 1);
  bool before_1_1 = version == "HTTP/1.0" || version == "HTTP/0.9";

  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    apply_header(head.substr(0, line_end), request);
  }
  if (before_1_1) request.expects_continue = false;
  return request;
}

size_t bm_http_wanted_length(size_t head_end, int64_t content_length) {
  size_t body_start = head_end + 4;
  if (content_length <= 0) return body_start;
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  auto length = static_cast<uint64_t>(content_length);
  return length > kMax - body_start ? kMax : body_start + static_cast<size_t>(length);
}

std::string bm_http_body(std::string_view buffer, size_t head_end, int64_t content_length) {
  size_t body_start = head_end + 4;
  if (content_length <= 0 || body_start >= buffer.size()) return {};
  size_t available = buffer.size() - body_start;
  size_t take = static_cast<uint64_t>(content_length) < available
                    ? static_cast<size_t>(content_length)
                    : available;
  return std::string(buffer.substr(body_start, take));
}

std::optional<HttpRequest> bm_http_parse_request(std::string_view bytes) {
  std::optional<size_t> head_end = bm_http_find_head_end(bytes);
  if (!head_end) return std::nullopt;
  std::optional<HttpRequest> request = bm_http_parse_head(bytes.substr(0, *head_end));
  if (request) request->body = bm_http_body(bytes, *head_end, request->content_length);
  return request;
}
