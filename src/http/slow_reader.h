#pragma once
// Connections whose request does not arrive at once: one thread for the
// whole process watches all of them with poll(), so a client that sends
// its request slowly (or not at all) holds no worker, and hundreds of such
// clients cannot keep the server from answering others.
//
// The rules are the connection's own: at most 4 seconds of silence, the
// 4 MiB bound, a head that never completes closed without a response.
// Besides, the connections watched here share a memory budget and a count
// limit; beyond either, the largest (for memory) or the oldest (for count)
// is closed without a response. A request completed here is answered on a
// short-lived thread of its own.

#include <cstddef>

#include "http/request_reader.h"

// Takes over the connection fd (it is closed here in the end) with what
// has been read from it so far. own_loopback: the peer is this user on
// 127.0.0.1 (checked while the client was surely still connected).
void bm_http_watch_slow_connection(int fd, bool own_loopback, RequestReader reader);

// Connections being watched or answered here.
size_t bm_http_slow_connections();
