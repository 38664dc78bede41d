#include "http/request_reader.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace {

constexpr size_t kInitialBuffer = 8192;

std::atomic<size_t> g_reserved{0};

// Takes n more bytes of the shared budget; false when they are not there.
bool reserve_shared(size_t n) {
  size_t now = g_reserved.load();
  do {
    if (now + n > kAllRequestsBudget) return false;
  } while (!g_reserved.compare_exchange_weak(now, now + n));
  return true;
}

}  // namespace

RequestReader::RequestReader(RequestReader&& other) noexcept
    : buf_(std::move(other.buf_)),
      state_(other.state_),
      head_end_(other.head_end_),
      request_(std::move(other.request_)),
      wanted_(other.wanted_),
      prepared_(other.prepared_),
      continue_owed_(other.continue_owed_),
      cut_short_(other.cut_short_),
      reserved_(std::exchange(other.reserved_, 0)) {}

RequestReader& RequestReader::operator=(RequestReader&& other) noexcept {
  if (this != &other) {
    give_back();
    buf_ = std::move(other.buf_);
    state_ = other.state_;
    head_end_ = other.head_end_;
    request_ = std::move(other.request_);
    wanted_ = other.wanted_;
    prepared_ = other.prepared_;
    continue_owed_ = other.continue_owed_;
    cut_short_ = other.cut_short_;
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

RequestReader::~RequestReader() {
  give_back();
}

void RequestReader::give_back() {
  g_reserved.fetch_sub(reserved_);
  reserved_ = 0;
}

char* RequestReader::prepare() {
  size_t old_size = buf_.size();
  if (buf_.capacity() < old_size + kReceiveChunk) {
    // Grow geometrically, but never past what the 4 MiB bound can need.
    size_t grown = std::max({buf_.capacity() * 2, old_size + kReceiveChunk, kInitialBuffer});
    size_t capacity = std::min(grown, kMaxRequestBytes + kReceiveChunk);
    // The first kUncountedBytes of every request stay outside the budget,
    // so that ordinary requests are still read while large ones have
    // spent it.
    size_t counted = capacity > kUncountedBytes ? capacity - kUncountedBytes : 0;
    if (counted > reserved_ && !reserve_shared(counted - reserved_)) {
      state_ = State::kDropped;
      return nullptr;
    }
    reserved_ = std::max(reserved_, counted);
    buf_.reserve(capacity);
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
  state_ = State::kDropped;
  if (head_end_) {
    // advance() completes the request as soon as its body is whole, so a
    // reader still reading has a head whose body is not.
    size_t body_start = *head_end_ + 4;
    cut_short_ =
        CutShort{buf_.size() - std::min(buf_.size(), body_start), request_->content_length};
  }
  continue_owed_ = false;
}

bool RequestReader::take_continue() {
  return std::exchange(continue_owed_, false);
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
    continue_owed_ = request_->expects_continue && buf_.size() < wanted_;
  }
  if (buf_.size() >= wanted_ || buf_.size() >= kMaxRequestBytes) {
    state_ = State::kComplete;
    continue_owed_ = false;
  }
}

bool RequestReader::wants_keep_alive() const {
  return state_ == State::kComplete && request_ && request_->keep_alive && !prepared_ &&
         buf_.size() == wanted_;
}

HttpRequest RequestReader::take_request() {
  HttpRequest request = std::move(*request_);
  // The body is the buffer itself with the head cut off, not a copy: a
  // request of 4 MiB costs 4 MiB once.
  size_t body_start = *head_end_ + 4;
  if (request.content_length > 0 && body_start < buf_.size()) {
    buf_.erase(0, body_start);
    if (static_cast<uint64_t>(request.content_length) < buf_.size()) {
      buf_.resize(static_cast<size_t>(request.content_length));
    }
    request.body = std::move(buf_);
  }
  buf_ = std::string();
  // The budget stays taken until the reader goes, after the answer: the
  // body still holds the bytes while the request is routed.
  return request;
}
