#pragma once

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
