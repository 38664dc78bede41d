#include "http/request_reader.h"

#include <algorithm>

namespace {

constexpr size_t kInitialBuffer = 8192;

}  // namespace

char* RequestReader::prepare() {
  size_t old_size = buf_.size();
  if (buf_.capacity() < old_size + kReceiveChunk) {
    // Grow geometrically, but never past what the 4 MiB bound can need.
    size_t grown = std::max({buf_.capacity() * 2, old_size + kReceiveChunk, kInitialBuffer});
    buf_.reserve(std::min(grown, kMaxRequestBytes + kReceiveChunk));
  }
  buf_.resize(old_size + kReceiveChunk);
  prepared_ = true;
  return buf_.data() + old_size;
}

void RequestReader::unprepare(size_t kept) {
  if (!prepared_) return;
  buf_.resize(buf_.size() - kReceiveChunk + std::min(kept, kReceiveChunk));
  prepared_ = false;
}

void RequestReader::commit(size_t n) {
  unprepare(n);
  if (n == 0) return end_of_input();
  advance();
}

void RequestReader::end_of_input() {
  unprepare(0);
  if (state_ != State::kReading) return;
  state_ = head_end_ ? State::kComplete : State::kDropped;
}

void RequestReader::advance() {
  if (state_ != State::kReading) return;
  if (!head_end_) {
    // Only the last chunk and the three bytes before it can hold a new end.
    size_t searched = buf_.size() > kReceiveChunk + 3 ? buf_.size() - kReceiveChunk - 3 : 0;
    head_end_ = bm_http_find_head_end(buf_, searched);
    if (!head_end_) {
      if (buf_.size() >= kMaxRequestBytes) state_ = State::kDropped;
      return;
    }
    request_ = bm_http_parse_head(std::string_view(buf_).substr(0, *head_end_));
    if (!request_) {
      state_ = State::kDropped;
      return;
    }
    wanted_ = bm_http_wanted_length(*head_end_, request_->content_length);
  }
  if (buf_.size() >= wanted_ || buf_.size() >= kMaxRequestBytes) state_ = State::kComplete;
}

HttpRequest RequestReader::take_request() {
  HttpRequest request = std::move(*request_);
  request.body = bm_http_body(buf_, *head_end_, request.content_length);
  buf_.clear();
  buf_.shrink_to_fit();
  return request;
}
