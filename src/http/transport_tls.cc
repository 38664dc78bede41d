// TLS: the bytes that arrive are records of a memory-buffer session
// (http/tls_session.h), and so is every byte sent. A connection may carry
// several requests; bytes of the next one that arrive while an answer is
// made wait in the session.
//
// The session (some 47 KiB) is made only once the client's first record,
// its hello, has arrived whole: until then the connection holds just the
// bytes sent, however slowly they trickle in.

#include <utility>

#include "http/tls_session.h"
#include "http/transport.h"

namespace {

// A TLS record's header, and the largest record a hello may come in.
constexpr size_t kTlsRecordHeader = 5;
constexpr size_t kTlsLargestRecord = (1u << 14) + 2048;

class TlsTransport final : public Transport {
 public:
  bool receive(const char* data, size_t n, RequestReader& reader, Outgoing& out) override {
    std::string hello;
    if (!session_) {
      hello_.append(data, n);
      if (hello_.size() < kTlsRecordHeader) return true;
      size_t length = (static_cast<size_t>(static_cast<unsigned char>(hello_[3])) << 8) |
                      static_cast<unsigned char>(hello_[4]);
      if (length > kTlsLargestRecord) return false;
      if (hello_.size() < kTlsRecordHeader + length) return true;
      session_ = TlsSession::start();
      if (!session_) return false;
      hello = std::exchange(hello_, std::string());
      data = hello.data();
      n = hello.size();
    }
    session_->feed(data, n);
    TlsSession::Progress progress = session_->advance(reader);
    // Handshake messages (and session tickets) go out as they are made.
    out.head = session_->take_output();
    // A failed handshake or a broken record; a request the reader dropped
    // is the loop's to see.
    return progress != TlsSession::Progress::kDropped ||
           reader.state() == RequestReader::State::kDropped;
  }
  void hold(const char* data, size_t n) override {
    if (session_) session_->feed(data, n);
  }
  bool has_input() const override { return session_ && session_->has_input(); }
  std::optional<Outgoing> wrap(std::string head, std::shared_ptr<const std::string> body,
                               bool last) override {
    if (!session_ || !session_->write(head) || (body && !session_->write(*body))) {
      return std::nullopt;
    }
    if (last) session_->close_notify();
    return Outgoing{session_->take_output(), nullptr};
  }
  bool keeps_connections() const override { return true; }
  bool sends_at_once() const override { return true; }

 private:
  std::string hello_;  // the first record, gathered until it is whole
  std::unique_ptr<TlsSession> session_;
};

}  // namespace

std::unique_ptr<Transport> bm_tls_transport() {
  return std::make_unique<TlsTransport>();
}
