// Plain HTTP: the bytes that arrive are the request's, the answer's bytes
// go out as they are, and a connection carries one request.

#include <algorithm>
#include <cstring>

#include "http/transport.h"

namespace {

class PlainTransport final : public Transport {
 public:
  bool receive(const char* data, size_t n, RequestReader& reader, Outgoing&) override {
    while (n > 0 && reader.state() == RequestReader::State::kReading) {
      char* room = reader.prepare();
      if (room == nullptr) break;  // over the memory budget: dropped
      size_t chunk = std::min(n, kReceiveChunk);
      std::memcpy(room, data, chunk);
      reader.commit(chunk);
      data += chunk;
      n -= chunk;
    }
    return true;
  }
  void hold(const char*, size_t) override {}
  bool has_input() const override { return false; }
  std::optional<Outgoing> wrap(std::string head, std::shared_ptr<const std::string> body,
                               bool) override {
    return Outgoing{std::move(head), std::move(body)};
  }
  bool keeps_connections() const override { return false; }
  bool sends_at_once() const override { return false; }
};

}  // namespace

std::unique_ptr<Transport> bm_plain_transport() {
  return std::make_unique<PlainTransport>();
}
