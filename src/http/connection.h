#pragma once

#include "http/request_reader.h"
#include "http/response.h"

// Serves one accepted connection: reads one request (4-second receive and
// send time-outs, 4 MiB bound), routes it and closes the socket, on every
// path exactly once. A client that pauses mid-request is handed to the
// slow-connection watcher (http/slow_reader.h), which finishes the job. A head that never completes
// or a request line of one word ends the connection without a response.
// own_loopback says whether the client is this user's on 127.0.0.1 (looked
// up at accept); the request counts as loopback only when, besides, the
// Host header names the loopback interface.
void bm_http_handle_connection(int fd, bool own_loopback);

// The response to the complete request in reader, which arrived on fd:
// sets the request's loopback flag (own_loopback and a loopback Host
// header) and local port, then routes it.
HttpResponse bm_http_answer_request(int fd, bool own_loopback, RequestReader& reader);
