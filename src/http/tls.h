#pragma once
// TLS on the HTTP port. A connection whose first byte is a TLS handshake
// record (0x16) is served over TLS 1.3 with this machine's key
// (blackboard/identity.h); every other connection is plain HTTP as before. Over
// both, the request is read, routed and answered the same way.
//
// Bounds are those of a plain client: a worker waits briefly for the
// handshake and request, and a client that pauses is handed to a watcher
// thread shared by all TLS connections (at most 4 seconds of silence, a
// limit on their number, the shared request memory budget), so a stalled
// or failed handshake never holds a worker.

#include <cstddef>
#include <memory>
#include <optional>

#include "blackboard/identity.h"

// Whether the first byte waiting on fd is a TLS handshake record; looks
// without taking it. nullopt when nothing has arrived yet.
std::optional<bool> bm_tls_sniff(int fd);

// Loads (or makes) the key of the current data directory and the TLS
// context that serves with it. The listener calls it as it starts. false
// when TLS is unavailable (logged); TLS clients are then disconnected.
bool bm_tls_server_prepare();

// This machine's key as the TLS server uses it; prepared on first use.
// nullptr when TLS is unavailable.
std::shared_ptr<const MachineIdentity> bm_tls_server_identity();

// Serves a connection whose first byte is 0x16: handshake, one request,
// its answer, close; or, when the client asks to keep the connection, back
// to the TLS watcher, idle, for its next request (the same 4-second
// silence bound). Takes ownership of fd. Runs on the accepting worker
// while the client keeps sending; a client that pauses is handed to the
// TLS watcher.
void bm_tls_serve_connection(int fd, bool own_loopback);

// Hands such a connection straight to the TLS watcher (for the plain
// watcher, which must not wait on one client).
void bm_tls_watch_connection(int fd, bool own_loopback);

// TLS connections being watched or answered by the watcher, kept idle
// ones aside.
size_t bm_tls_watched_connections();
