#include "http/connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "http/auth.h"
#include "http/request.h"
#include "http/router.h"
#include "http/slow_reader.h"
#include "http/tls.h"
#include "platform/file_io.h"

namespace {

constexpr time_t kSocketTimeoutSeconds = 4;
// How long a worker waits for more of a request before it hands the
// connection to the slow-connection watcher. Clients send a head in one
// piece, so only a slow or stalled client waits this long.
constexpr int kPatienceMillis = 50;

uint16_t local_port(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace

void bm_http_handle_connection(int raw_fd, bool own_loopback) {
  UniqueFd conn(raw_fd);
  int fd = conn.get();
  timeval timeout{kSocketTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  // Reads while the client keeps sending; a client that pauses is handed
  // to the watcher, so that a slow or silent client holds no worker.
  RequestReader reader;
  while (reader.state() == RequestReader::State::kReading) {
    pollfd readable{fd, POLLIN, 0};
    int ready = poll(&readable, 1, kPatienceMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      bm_http_watch_slow_connection(conn.release(), own_loopback, std::move(reader));
      return;
    }
    // A connection that opens with a TLS handshake is served over TLS.
    if (reader.buffered() == 0 && bm_tls_sniff(fd) == true) {
      return bm_tls_serve_connection(conn.release(), own_loopback);
    }
    char* room = reader.prepare();
    if (room == nullptr) break;  // over the memory budget: dropped
    ssize_t n;
    do {
      n = recv(fd, room, kReceiveChunk, 0);
    } while (n < 0 && errno == EINTR);
    reader.commit(n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (reader.state() == RequestReader::State::kComplete) {
    bm_http_write_response(fd, bm_http_answer_request(fd, own_loopback, reader));
  }
}

HttpResponse bm_http_answer_request(int fd, bool own_loopback, RequestReader& reader) {
  HttpRequest request = reader.take_request();
  request.server_port = local_port(fd);
  request.is_loopback = own_loopback && bm_http_host_is_loopback(request.host);
  return bm_http_route(request);
}
