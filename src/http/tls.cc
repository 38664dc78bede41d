#include "http/tls.h"

#include <mutex>
#include <string>

#include "base/log.h"
#include "http/tls_session.h"
#include "platform/openssl_api.h"
#include "platform/process.h"

namespace {

std::mutex g_mutex;
std::shared_ptr<const TlsServerContext> g_context;  // guarded by g_mutex

std::shared_ptr<const TlsServerContext> make_context() {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return nullptr;
  std::shared_ptr<const MachineIdentity> identity = bm_load_or_create_identity();
  if (!identity) return nullptr;
  SSL_CTX* ctx = ssl->SSL_CTX_new(ssl->TLS_server_method());
  if (ctx == nullptr) return nullptr;
  auto context = std::make_shared<TlsServerContext>();
  context->ctx = ctx;
  context->identity = identity;
  ssl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_3_VERSION, nullptr);
  // Buffers go back while a connection waits. Every connection carries one
  // request, so a paired peer that comes back often resumes with a session
  // ticket (stateless: the server keeps nothing per client) instead of a
  // full handshake; one ticket per connection is enough for that.
  ssl->SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
  ssl->SSL_CTX_set_num_tickets(ctx, 1);
  ssl->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
  ssl->SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (ssl->SSL_CTX_use_certificate(ctx, identity->certificate) != 1 ||
      ssl->SSL_CTX_use_PrivateKey(ctx, identity->key) != 1) {
    ssl->ERR_clear_error();
    bm_log(LogLevel::error, "the TLS context cannot use the machine key; TLS is unavailable");
    return nullptr;
  }
  return context;
}

}  // namespace

TlsServerContext::~TlsServerContext() {
  if (ctx != nullptr) bm_openssl()->SSL_CTX_free(ctx);
}

bool bm_tls_server_prepare() {
  // OpenSSL writes to sockets with write(2): a client that hung up must
  // give an error, not end the process. The server roles ignore the
  // signal anyway.
  bm_platform_ignore_sigpipe();
  std::shared_ptr<const TlsServerContext> context = make_context();
  std::lock_guard lock(g_mutex);
  g_context = context;
  return context != nullptr;
}

std::shared_ptr<const TlsServerContext> bm_tls_server_context() {
  {
    std::lock_guard lock(g_mutex);
    if (g_context) return g_context;
  }
  bm_tls_server_prepare();
  std::lock_guard lock(g_mutex);
  return g_context;
}

std::shared_ptr<const MachineIdentity> bm_tls_server_identity() {
  std::shared_ptr<const TlsServerContext> context = bm_tls_server_context();
  return context ? context->identity : nullptr;
}
