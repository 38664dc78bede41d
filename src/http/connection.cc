#include "http/connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "http/auth.h"
#include "http/peer_owner.h"
#include "http/request.h"
#include "http/router.h"

namespace {

constexpr size_t kReceiveChunk = 4096;
constexpr size_t kInitialBuffer = 8192;
constexpr time_t kSocketTimeoutSeconds = 4;

class ConnectionFd {
 public:
  explicit ConnectionFd(int fd) : fd_(fd) {}
  ~ConnectionFd() { close(fd_); }
  ConnectionFd(const ConnectionFd&) = delete;
  ConnectionFd& operator=(const ConnectionFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One receive of up to 4 KiB appended to buf; false when the peer closed,
// the receive failed or the time-out passed.
bool receive_chunk(int fd, std::string& buf) {
  size_t old_size = buf.size();
  if (buf.capacity() < old_size + kReceiveChunk) {
    // Grow geometrically, but never past what the 4 MiB bound can need.
    size_t grown = std::max(buf.capacity() * 2, old_size + kReceiveChunk);
    buf.reserve(std::min(grown, kMaxRequestBytes + kReceiveChunk));
  }
  buf.resize(old_size + kReceiveChunk);
  ssize_t n;
  do {
    n = recv(fd, buf.data() + old_size, kReceiveChunk, 0);
  } while (n < 0 && errno == EINTR);
  buf.resize(old_size + (n > 0 ? static_cast<size_t>(n) : 0));
  return n > 0;
}

}  // namespace

void bm_http_handle_connection(int raw_fd, bool peer_is_127_0_0_1) {
  ConnectionFd conn(raw_fd);
  int fd = conn.get();
  timeval timeout{kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  // Looked up first, while the client is surely still connected.
  bool own_loopback = false;
  len = sizeof peer;
  if (peer_is_127_0_0_1 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    own_loopback = bm_is_own_loopback_client(peer, local);
  }

  std::string buf;
  buf.reserve(kInitialBuffer);
  std::optional<size_t> head_end;
  while (!head_end) {
    if (buf.size() >= kMaxRequestBytes) return;
    size_t searched = buf.size() >= 3 ? buf.size() - 3 : 0;
    if (!receive_chunk(fd, buf)) return;
    head_end = bm_http_find_head_end(buf, searched);
  }

  std::optional<HttpRequest> request =
      bm_http_parse_head(std::string_view(buf).substr(0, *head_end));
  if (!request) return;

  size_t wanted = bm_http_wanted_length(*head_end, request->content_length);
  while (buf.size() < wanted && buf.size() < kMaxRequestBytes) {
    if (!receive_chunk(fd, buf)) break;
  }
  request->body = bm_http_body(buf, *head_end, request->content_length);
  request->server_port = ntohs(local.sin_port);
  request->is_loopback = own_loopback && bm_http_host_is_loopback(request->host);
  bm_http_route(*request, fd);
}
