#pragma once

// Serves one accepted connection: reads one request (4-second receive and
// send time-outs, 4 MiB bound), routes it and closes the socket, on every
// path exactly once. A head that never completes or a request line of one
// word ends the connection without a response. peer_is_127_0_0_1 says
// whether the peer address is 127.0.0.1; the request counts as loopback
// only when the client socket is also this user's and the Host header
// names the loopback interface.
void bm_http_handle_connection(int fd, bool peer_is_127_0_0_1);
