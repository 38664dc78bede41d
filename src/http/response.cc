#include "http/response.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace {

// Writes all of the given pieces, resuming after partial writes, until
// everything is written or the socket reports an error or its time-out.
void send_all(int fd, iovec* pieces, int count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL: a peer that hung up gives EPIPE, never SIGPIPE.
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto written = static_cast<size_t>(n);
    while (count > 0 && written >= pieces->iov_len) {
      written -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= written;
    }
  }
}

}  // namespace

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
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: {}\r\n",
      response.status, response.reason, response.content_type,
      response.body ? response.body->size() : 0, keep_alive ? "keep-alive" : "close");
  for (const auto& [name, value] : response.fields) {
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";
  return head;
}

void bm_http_write_response(int fd, const HttpResponse& response) {
  std::string head = bm_http_response_head(response, false);
  const std::string& body = *response.body;
  // Head and body leave in one gathered write, so a small response is one
  // segment and never waits on the peer's delayed acknowledgement.
  iovec pieces[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  send_all(fd, pieces, body.empty() ? 1 : 2);
}
