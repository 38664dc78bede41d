#pragma once
// How a connection's bytes travel: plainly, or inside a TLS session. The
// event loop (http/event_loop.h) reads and writes the socket and speaks
// HTTP; what lies between the socket's bytes and the request's or the
// answer's is the transport's. The loop picks one by the client's first
// byte (bm_transport_for) and from then on calls through it, never asking
// which it is.
//
// Invariants: a transport touches no socket; it takes the bytes that
// arrived and gives back the bytes to send. Plain bodies are passed on
// unchanged (shared, not copied); over TLS every byte sent is a record of
// the session. A transport that reports a failure is not used again: the
// loop closes its connection.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/request_reader.h"

// Bytes for the socket: a piece of the transport's own, then a body that
// may be shared with other connections or a kept answer (either may be
// empty or null).
struct Outgoing {
  std::string head;
  std::shared_ptr<const std::string> body;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Bytes that arrived while a request is read: what they carry of the
  // request goes into reader, what the transport must answer at once (a
  // handshake's messages) into out. false: the connection must close (out
  // is still sent first). A request the reader dropped is not a failure
  // here: the loop sees it in the reader.
  virtual bool receive(const char* data, size_t n, RequestReader& reader, Outgoing& out) = 0;
  // Bytes that arrived while an answer is made: kept for the next request
  // where the transport keeps connections, else let go.
  virtual void hold(const char* data, size_t n) = 0;
  // Bytes held that the next receive() takes (with none new).
  virtual bool has_input() const = 0;

  // Head and body for the client, as they go on the wire; last: nothing
  // follows on this connection. nullopt when the transport is broken.
  virtual std::optional<Outgoing> wrap(std::string head, std::shared_ptr<const std::string> body,
                                       bool last) = 0;

  // Whether a connection may carry more than one request.
  virtual bool keeps_connections() const = 0;
  // Whether small writes should leave at once (Nagle off): the answer of
  // a transport that frames it comes in several records.
  virtual bool sends_at_once() const = 0;
};

// The transport for a connection whose first byte is this one: TLS for a
// handshake record, else plain.
std::unique_ptr<Transport> bm_transport_for(unsigned char first_byte);

// Made by their own units, one per kind.
std::unique_ptr<Transport> bm_plain_transport();
std::unique_ptr<Transport> bm_tls_transport();
