#pragma once
// Inside the TLS unit: the server context shared by all TLS connections,
// and one server session that works on memory buffers. The TLS transport
// (http/transport_tls.cc) feeds a session the bytes that arrived and gives
// the loop the bytes the session has to say; the session itself touches
// no socket.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "blackboard/identity.h"
#include "http/request_reader.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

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

class TlsSession {
 public:
  enum class Progress { kWaiting, kComplete, kDropped };

  // A session with this machine's key; nullptr when TLS is unavailable
  // (logged once).
  static std::unique_ptr<TlsSession> start();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Bytes received from the client.
  void feed(const char* data, size_t n);
  // Takes the handshake and then the request into reader as far as the
  // bytes fed so far allow. kDropped: the handshake failed, a record was
  // broken, or the reader dropped the request.
  Progress advance(RequestReader& reader);
  // Encrypts plain bytes for the client; false when the session is broken.
  bool write(std::string_view plain);
  // Says close_notify (the client's is not awaited).
  void close_notify();
  // The bytes the session has to send (handshake messages, records),
  // taken out of it.
  std::string take_output();
  // Decrypted or fed bytes not yet taken by advance().
  bool has_input() const;

 private:
  TlsSession() = default;
  std::shared_ptr<const TlsServerContext> context_;  // outlives ssl_
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool handshaken_ = false;
};
