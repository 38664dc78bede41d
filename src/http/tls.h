#pragma once
// TLS on the HTTP port. A connection whose first byte is a TLS handshake
// record (0x16) is served over TLS 1.3 with this machine's key
// (blackboard/identity.h); every other connection is plain HTTP as before. Over
// both, the request is read, routed and answered the same way.
//
// The connection engine (http/listener.h) runs the handshake and the
// request on its event loop through the TLS transport
// (http/transport_tls.cc) and its memory-buffer session
// (http/tls_session.h), under the bounds of a plain client: at most 4
// seconds of silence and the shared request memory budget.

#include <memory>

#include "blackboard/identity.h"

// Loads (or makes) the key of the current data directory and the TLS
// context that serves with it. The listener calls it as it starts. false
// when TLS is unavailable (logged); TLS clients are then disconnected.
bool bm_tls_server_prepare();

// This machine's key as the TLS server uses it; prepared on first use.
// nullptr when TLS is unavailable.
std::shared_ptr<const MachineIdentity> bm_tls_server_identity();
