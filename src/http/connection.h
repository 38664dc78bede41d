#pragma once

#include "http/request_reader.h"

// Serves one accepted connection: reads one request (4-second receive and
// send time-outs, 4 MiB bound), routes it and closes the socket, on every
// path exactly once. A client that pauses mid-request is handed to the
// slow-connection watcher (http/slow_reader.h), which finishes the job. A head that never completes
// or a request line of one word ends the connection without a response. peer_is_127_0_0_1 says
// whether the peer address is 127.0.0.1; the request counts as loopback
// only when the client socket is also this user's and the Host header
// names the loopback interface.
void bm_http_handle_connection(int fd, bool peer_is_127_0_0_1);

// Answers the complete request in reader on fd (does not close fd): sets
// the request's loopback flag (own_loopback and a loopback Host header)
// and local port, then routes it.
void bm_http_answer_request(int fd, bool own_loopback, RequestReader& reader);
