#pragma once
// The owner of the other end of a loopback TCP connection. On a shared
// machine another user's process can connect to 127.0.0.1 as well; only
// connections from this user's own processes count as loopback.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

// The user id owning the client socket of the accepted IPv4 connection fd
// (both ends on this machine), from the kernel's socket diagnostics, or
// from /proc/net/tcp when those are unavailable. nullopt when it cannot be
// found, or when the client socket is no longer held by any process (the
// kernel reports such sockets without their owner).
std::optional<uid_t> bm_socket_peer_uid(int fd);

// The uid column of the /proc/net/tcp line whose local end is
// local_addr:local_port and remote end remote_addr:remote_port (addresses
// as in sockaddr_in, in network byte order; ports in host byte order), or
// nullopt when there is no such line or its socket is no longer held by
// any process (inode 0: closed, or waiting out TIME_WAIT).
std::optional<uid_t> bm_proc_net_tcp_uid(std::string_view table, uint32_t local_addr,
                                         uint16_t local_port, uint32_t remote_addr,
                                         uint16_t remote_port);

// True when the peer of fd is 127.0.0.1 and its socket belongs to the
// effective user of this process.
bool bm_connection_is_own_loopback(int fd);

// The same two answers for a connection whose ends are already known:
// client is the peer's address, server the local one.
std::optional<uid_t> bm_tcp_client_uid(const sockaddr_in& client, const sockaddr_in& server);
bool bm_is_own_loopback_client(const sockaddr_in& client, const sockaddr_in& server);
