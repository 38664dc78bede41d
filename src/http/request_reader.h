#pragma once
// Reading one request from a connection, a receive at a time. The reader
// holds the bytes received so far and knows when the request is complete:
// the head has ended (CR LF CR LF) and Content-Length bytes have followed,
// or the 4 MiB bound is reached. It does no I/O itself: the connection
// engine gives it what each receive (or TLS record) brought, plain and TLS
// connections under the same rules.
//
//   head not complete, peer closed / receive failed / silent too long:
//       dropped (the connection is closed without a response)
//   4 MiB without a blank line, or a request line of one word: dropped
//   body shorter than Content-Length when the input ends: complete, with
//       the bytes that arrived
//
// All readers of the process share one memory budget for their buffers
// beyond the first 16 KiB of each; a reader that would grow past it is
// dropped, so that many clients sending 4 MiB at once cannot make the
// server take more than that, while ordinary requests are still read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "http/request.h"

inline constexpr size_t kReceiveChunk = 4096;
inline constexpr size_t kAllRequestsBudget = 128u << 20;
inline constexpr size_t kUncountedBytes = 16u << 10;

class RequestReader {
 public:
  enum class State { kReading, kComplete, kDropped };

  RequestReader() = default;
  RequestReader(RequestReader&& other) noexcept;
  RequestReader& operator=(RequestReader&& other) noexcept;
  ~RequestReader();

  State state() const { return state_; }
  size_t buffered() const { return buf_.size(); }
  // The head has arrived whole (the body may still be on its way).
  bool head_complete() const { return head_end_.has_value(); }
  // Dropped because the input ended inside the body: the body bytes that
  // arrived and the Content-Length declared.
  struct CutShort {
    size_t received;
    int64_t declared;
  };
  std::optional<CutShort> cut_short() const { return cut_short_; }
  // True once, when the head has arrived with "Expect: 100-continue" and
  // its body has not: the client waits for "100 Continue" before sending it.
  bool take_continue();

  // Room for one receive of at most kReceiveChunk bytes; report what
  // arrived with commit() before the next prepare() (0 counts as the end
  // of input). nullptr when the memory budget is spent: the reader is
  // then dropped.
  char* prepare();
  void commit(size_t n);
  // The peer closed, a receive failed, or the connection stayed silent
  // for the whole receive time-out.
  void end_of_input();

  // Complete with exactly the bytes of one request (none beyond it) and
  // the client asked to keep the connection: it may then carry another
  // request. Ask before take_request().
  bool wants_keep_alive() const;

  // The parsed request with its body, once complete (then only once).
  HttpRequest take_request();

 private:
  void advance();
  void unprepare(size_t kept);
  void give_back();

  std::string buf_;
  State state_ = State::kReading;
  std::optional<size_t> head_end_;
  std::optional<HttpRequest> request_;
  size_t wanted_ = 0;
  bool prepared_ = false;
  bool continue_owed_ = false;
  std::optional<CutShort> cut_short_;
  size_t reserved_ = 0;  // this reader's part of the shared budget
};
