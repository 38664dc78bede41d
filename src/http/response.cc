#include "http/response.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace {

thread_local ScopedResponseWriter::Write t_write = nullptr;
thread_local void* t_write_context = nullptr;
thread_local bool t_keep_alive = false;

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

ScopedResponseWriter::ScopedResponseWriter(Write write, void* context, bool keep_alive)
    : saved_write_(t_write), saved_context_(t_write_context), saved_keep_alive_(t_keep_alive) {
  t_write = write;
  t_write_context = context;
  t_keep_alive = keep_alive;
}

ScopedResponseWriter::~ScopedResponseWriter() {
  t_write = saved_write_;
  t_write_context = saved_context_;
  t_keep_alive = saved_keep_alive_;
}

std::string bm_http_response_head(int status, std::string_view reason,
                                  std::string_view content_type, size_t body_length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: {}\r\n\r\n",
      status, reason, content_type, body_length, t_keep_alive ? "keep-alive" : "close");
}

void bm_send_http(int fd, int status, std::string_view reason, std::string_view content_type,
                  std::string_view body) {
  std::string head = bm_http_response_head(status, reason, content_type, body.size());
  if (t_write != nullptr) {
    head.append(body);
    t_write(t_write_context, head);
    return;
  }
  // Head and body leave in one gathered write, so a small response is one
  // segment and never waits on the peer's delayed acknowledgement.
  iovec pieces[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  send_all(fd, pieces, body.empty() ? 1 : 2);
}

void bm_send_json(int fd, int status, const Json& object) {
  std::string body = bm_json_compact(object.is_null() ? Json::object() : object);
  bm_send_http(fd, status, status == 200 ? "OK" : "Error", "application/json; charset=utf-8", body);
}
