#include "http/tls_session.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "platform/openssl_api.h"

std::unique_ptr<TlsSession> TlsSession::start() {
  std::shared_ptr<const TlsServerContext> context = bm_tls_server_context();
  if (!context) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      bm_log(LogLevel::warn, "a TLS client was turned away: TLS is unavailable on this machine");
    });
    return nullptr;
  }
  const OpenSslApi& api = *bm_openssl();
  std::unique_ptr<TlsSession> session(new TlsSession);
  session->context_ = std::move(context);
  session->ssl_ = api.SSL_new(session->context_->ctx);
  BIO* in = api.BIO_new(api.BIO_s_mem());
  BIO* out = api.BIO_new(api.BIO_s_mem());
  if (session->ssl_ == nullptr || in == nullptr || out == nullptr) {
    if (in != nullptr) api.BIO_free(in);
    if (out != nullptr) api.BIO_free(out);
    api.ERR_clear_error();
    return nullptr;
  }
  // An empty input buffer means "wait for more", never the end of input.
  api.BIO_ctrl(in, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  api.SSL_set_bio(session->ssl_, in, out);
  session->in_ = in;
  session->out_ = out;
  return session;
}

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) bm_openssl()->SSL_free(ssl_);  // frees both buffers
}

void TlsSession::feed(const char* data, size_t n) {
  const OpenSslApi& api = *bm_openssl();
  while (n > 0) {
    int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    int written = api.BIO_write(in_, data, chunk);
    if (written <= 0) return;  // out of memory: the handshake or record fails later
    data += written;
    n -= static_cast<size_t>(written);
  }
}

TlsSession::Progress TlsSession::advance(RequestReader& reader) {
  const OpenSslApi& api = *bm_openssl();
  api.ERR_clear_error();
  auto wait_or_drop = [&](int result) {
    if (api.SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) return Progress::kWaiting;
    api.ERR_clear_error();
    return Progress::kDropped;
  };
  if (!handshaken_) {
    int result = api.SSL_accept(ssl_);
    if (result != 1) return wait_or_drop(result);
    handshaken_ = true;
  }
  char chunk[kReceiveChunk];
  while (reader.state() == RequestReader::State::kReading) {
    int n = api.SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
      if (wait_or_drop(n) == Progress::kWaiting) return Progress::kWaiting;
      reader.end_of_input();  // close_notify, or a broken record
      break;
    }
    char* room = reader.prepare();
    if (room == nullptr) break;  // over the memory budget: dropped
    std::memcpy(room, chunk, static_cast<size_t>(n));
    reader.commit(static_cast<size_t>(n));
  }
  return reader.state() == RequestReader::State::kComplete ? Progress::kComplete
                                                           : Progress::kDropped;
}

bool TlsSession::write(std::string_view plain) {
  const OpenSslApi& api = *bm_openssl();
  while (!plain.empty()) {
    int n = api.SSL_write(ssl_, plain.data(),
                          static_cast<int>(std::min<size_t>(plain.size(), INT_MAX)));
    if (n <= 0) {
      api.ERR_clear_error();
      return false;
    }
    plain.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void TlsSession::close_notify() {
  const OpenSslApi& api = *bm_openssl();
  api.SSL_shutdown(ssl_);
  api.ERR_clear_error();
}

std::string TlsSession::take_output() {
  const OpenSslApi& api = *bm_openssl();
  std::string bytes;
  size_t pending = static_cast<size_t>(api.BIO_ctrl(out_, BIO_CTRL_PENDING, 0, nullptr));
  if (pending == 0) return bytes;
  bytes.resize(pending);
  int n = api.BIO_read(out_, bytes.data(), static_cast<int>(std::min<size_t>(pending, INT_MAX)));
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

bool TlsSession::has_input() const {
  const OpenSslApi& api = *bm_openssl();
  return api.SSL_pending(ssl_) > 0 || api.BIO_ctrl(in_, BIO_CTRL_PENDING, 0, nullptr) > 0;
}
