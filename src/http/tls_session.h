#pragma once
// Inside the TLS unit: the server context shared by all TLS connections.

#include <memory>

#include "blackboard/identity.h"

typedef struct ssl_ctx_st SSL_CTX;

struct TlsServerContext {
  SSL_CTX* ctx = nullptr;
  std::shared_ptr<const MachineIdentity> identity;
  TlsServerContext() = default;
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  ~TlsServerContext();
};

// The context of the last bm_tls_server_prepare(), prepared now when there
// is none; nullptr when TLS is unavailable.
std::shared_ptr<const TlsServerContext> bm_tls_server_context();
