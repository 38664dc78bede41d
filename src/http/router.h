#pragma once

#include <optional>

#include "http/request.h"
#include "http/response.h"

// The response to one request.
//
//   GET  / or /dashboard   loopback: the dashboard; others: 403
//   GET  /api/events       loopback: the stream of changes; others: 403
//   POST /api/local-post   loopback: post a card (mirrored to the peer);
//                          403 when the Origin is another site's
//   GET  /api/pair-proof   the pairing proof for ?nonce= (no token asked)
//   anything else          token check (401), then:
//   GET  /api/ping         this machine's name and version
//   GET  /api/handoffs     the 30 newest local cards
//   POST /api/handoffs     store a card the peer sent (never mirrored back;
//                          it cannot replace a card posted here)
//   GET  /api/context      a context snapshot (kind, path, lines)
//   otherwise              404
HttpResponse bm_http_route(const HttpRequest& request);

// The same response when it can be made without reading a file or asking
// a peer (refusals, the event stream's head, this machine's own ping while
// its name is freshly known, its own card list while it is kept), for the
// connection engine to answer on its loop; nullopt when the request needs
// bm_http_route on a worker.
std::optional<HttpResponse> bm_http_route_from_memory(const HttpRequest& request);
