#pragma once

#include <cstdint>

inline constexpr uint16_t kSelftestPort = 29460;

// --test-http-loopback: starts a listener on 127.0.0.1:29460, pings it,
// posts a card carrying a fake API key and lists the cards, all through the
// peer client with this machine's Pairing Token. Prints
// "BRINDLEMAR_HTTP_SELFTEST_OK scrubbed=1 cards=N" and returns 0 when the
// server answered, stored the card with the key scrubbed and listed it;
// otherwise prints "BRINDLEMAR_HTTP_SELFTEST_FAIL" on standard error and
// returns 2. The card stays on the Blackboard.
int bm_http_loopback_selftest();
