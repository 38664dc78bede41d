#include "mcp/framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/json.h"

namespace {

bool starts_with_content_length(const std::string& line) {
  static const char kHeader[] = "content-length:";
  if (line.size() < 15) return false;
  for (size_t i = 0; i < 15; ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHeader[i]) return false;
  }
  return true;
}

}  // namespace

bool MessageReader::fill() {
  if (eof_) return false;
  // Drop consumed bytes before growing, so the buffer is reused.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;
    return false;
  }
}

bool MessageReader::read_line(std::string* line) {
  size_t scanned = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      line->assign(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return true;
    }
    scanned = buf_.size();
    size_t before = pos_;
    if (!fill()) {
      if (pos_ >= buf_.size()) return false;
      line->assign(buf_, pos_, std::string::npos);  // last line without a line feed
      pos_ = buf_.size();
      return true;
    }
    scanned -= before - pos_;  // fill() may have moved the unread bytes to the front
  }
}

bool MessageReader::read_exact(size_t n, std::string* out) {
  while (buf_.size() - pos_ < n) {
    if (!fill()) return false;
  }
  out->assign(buf_, pos_, n);
  pos_ += n;
  return true;
}

std::optional<FramedMessage> MessageReader::next() {
  std::string line;
  while (read_line(&line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) continue;
    if (!starts_with_content_length(line)) {
      return FramedMessage{std::move(line), Framing::kLine};
    }
    int64_t length = bm_leading_int(std::string_view(line).substr(15));
    // Skip the remaining header lines up to the blank line.
    std::string header;
    while (read_line(&header)) {
      if (header == "\n" || header == "\r\n") break;
    }
    if (length < 1 || length > static_cast<int64_t>(kMaxFramedBody)) continue;
    FramedMessage message;
    message.framing = Framing::kLength;
    if (!read_exact(static_cast<size_t>(length), &message.body)) return std::nullopt;
    return message;
  }
  return std::nullopt;
}

std::string bm_frame_reply(const std::string& json, Framing framing) {
  if (framing == Framing::kLength) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  }
  return json + "\n";
}
