#pragma once
// A TLS 1.3 client for the tests of the port, on a connected socket: it
// checks nothing of the server's key (the tests of the paired link do
// that). Header-only, for the test executables that link OpenSSL.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace tls_client {

// A blocking handshake and request on fd.
class TlsClient {
 public:
  explicit TlsClient(int fd) : ctx_(SSL_CTX_new(TLS_client_method())) {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Says close_notify: the end of what this client sends.
  void close_notify() { SSL_shutdown(ssl_); }
  // One whole answer: its head, and as many body bytes as it announces.
  std::string read_answer() {
    std::string got = read_until("\r\n\r\n");
    size_t head_end = got.find("\r\n\r\n");
    size_t length_at = got.find("Content-Length: ");
    if (head_end == std::string::npos || length_at == std::string::npos) return got;
    size_t want = head_end + 4 + std::stoul(got.substr(length_at + 16));
    char buf[4096];
    while (got.size() < want) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Decrypted bytes until `text` is among them or the server ends.
  std::string read_until(const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

// The first flight of a TLS 1.3 client (its hello), made in memory: for a
// client that starts a handshake and never finishes it.
inline std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);  // wants the server's answer
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, n > 0 ? static_cast<size_t>(n) : 0);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

}  // namespace tls_client
