#include "http/transport.h"

namespace {

constexpr unsigned char kTlsHandshakeRecord = 0x16;

}  // namespace

std::unique_ptr<Transport> bm_transport_for(unsigned char first_byte) {
  return first_byte == kTlsHandshakeRecord ? bm_tls_transport() : bm_plain_transport();
}
