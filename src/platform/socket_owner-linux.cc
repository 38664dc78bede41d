#include "platform/socket_owner.h"

// The lookup asks the kernel for the one socket with the client's exact
// address and port (an exact-match socket diagnostics query, answered from
// the kernel's connection table without a dump), so its cost does not grow
// with the number of connections on the machine. /proc/net/tcp is read
// only where the query is refused.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_io.h"

namespace {

constexpr uint32_t kLoopbackAddr = 0x7F000001;  // 127.0.0.1, host byte order

enum class Lookup { kFound, kNotFound, kUnavailable };

// One netlink socket per thread, kept for the thread's life: each event
// loop of the HTTP port asks once per loopback connection. One that could
// not be opened (the process was out of descriptors) is tried again at the
// next question.
class DiagSocket {
 public:
  DiagSocket() = default;
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int get() {
    if (fd_ < 0) {
      fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      timeval tv{1, 0};
      if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd_;
  }
  uint32_t next_sequence() { return ++sequence_; }

 private:
  int fd_ = -1;
  uint32_t sequence_ = 0;
};

// The exact-match socket diagnostics query for the socket whose local end
// is client and whose remote end is server.
Lookup diag_lookup(const sockaddr_in& client, const sockaddr_in& server, uid_t& uid) {
  thread_local DiagSocket nl;
  if (nl.get() < 0) return Lookup::kUnavailable;
  uint32_t sequence = nl.next_sequence();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = client.sin_port;
  message.request.id.idiag_dport = server.sin_port;
  message.request.id.idiag_src[0] = client.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = server.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return Lookup::kUnavailable;
  }

  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    ssize_t n = recv(nl.get(), reply, sizeof reply, 0);
    if (n < 0) return Lookup::kUnavailable;
    auto* header = reinterpret_cast<nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return Lookup::kUnavailable;
    if (header->nlmsg_seq != sequence) continue;  // a late answer to an earlier query
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      return error->error == -ENOENT ? Lookup::kNotFound : Lookup::kUnavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return Lookup::kUnavailable;
    }
    auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
    // A socket no process holds any more is reported with owner 0.
    if (found->idiag_inode == 0) return Lookup::kNotFound;
    uid = found->idiag_uid;
    return Lookup::kFound;
  }
}

std::string read_proc_net_tcp() {
  std::string text;
  UniqueFd fd(open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<uid_t> bm_proc_net_tcp_uid(std::string_view table, uint32_t local_addr,
                                         uint16_t local_port, uint32_t remote_addr,
                                         uint16_t remote_port) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", local_addr, local_port);
  std::snprintf(remote, sizeof remote, "%08X:%04X", remote_addr, remote_port);
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string line(table.substr(pos, end - pos));
    pos = end + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    char sl[16], loc[32], rem[32], st[8], queues[32], timer[32], retr[16];
    unsigned long uid = 0, timeout = 0, inode = 0;
    int fields = std::sscanf(line.c_str(), "%15s %31s %31s %7s %31s %31s %15s %lu %lu %lu", sl, loc,
                             rem, st, queues, timer, retr, &uid, &timeout, &inode);
    if (fields != 10) continue;
    if (std::strcmp(loc, local) != 0 || std::strcmp(rem, remote) != 0) continue;
    if (inode == 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> bm_tcp_client_uid(const sockaddr_in& client, const sockaddr_in& server) {
  uid_t uid = 0;
  switch (diag_lookup(client, server, uid)) {
    case Lookup::kFound:
      return uid;
    case Lookup::kNotFound:
      return std::nullopt;
    case Lookup::kUnavailable:
      break;
  }
  return bm_proc_net_tcp_uid(read_proc_net_tcp(), client.sin_addr.s_addr, ntohs(client.sin_port),
                             server.sin_addr.s_addr, ntohs(server.sin_port));
}

bool bm_is_own_loopback_client(const sockaddr_in& client, const sockaddr_in& server) {
  if (client.sin_family != AF_INET || ntohl(client.sin_addr.s_addr) != kLoopbackAddr) {
    return false;
  }
  // This program never changes its effective user: looked up once.
  static const uid_t kEffectiveUser = geteuid();
  std::optional<uid_t> owner = bm_tcp_client_uid(client, server);
  return owner && *owner == kEffectiveUser;
}

namespace {

bool socket_ends(int fd, sockaddr_in& client, sockaddr_in& server) {
  socklen_t len = sizeof client;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&client), &len) != 0 ||
      client.sin_family != AF_INET) {
    return false;
  }
  len = sizeof server;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&server), &len) == 0;
}

}  // namespace

std::optional<uid_t> bm_socket_peer_uid(int fd) {
  sockaddr_in client{}, server{};
  if (!socket_ends(fd, client, server)) return std::nullopt;
  return bm_tcp_client_uid(client, server);
}

bool bm_connection_is_own_loopback(int fd) {
  sockaddr_in client{}, server{};
  return socket_ends(fd, client, server) && bm_is_own_loopback_client(client, server);
}
