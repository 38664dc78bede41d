#include "mcp/framing.h"

#include <cstring>

#include "platform/file_io.h"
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

// Follows a parse just far enough to note the text of a number given as
// the value of the top-level "id" member (the last one, as the parser keeps
// the last of duplicate keys). Numbers of other members and nested ones are
// ignored.
class RawIdFinder : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> raw;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 1 && id_next_) raw = text;
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    id_next_ = depth_ == 1 && name == "id";
    if (id_next_) raw.reset();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    raw.reset();
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) id_next_ = false;
    return true;
  }
  bool open() {
    if (depth_ == 1) id_next_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool id_next_ = false;
};

}  // namespace

std::optional<std::string> bm_raw_number_id(const std::string& body) {
  RawIdFinder finder;
  try {
    if (!Json::sax_parse(body, &finder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return finder.raw;
}

std::string bm_reply_with_raw_id(const Json& reply, const std::string& raw_id) {
  Json rest = reply;
  rest.erase("id");
  std::string text = bm_json_compact(rest);  // "{...}", never empty: a reply has members
  if (text.size() <= 2) return "{\"id\":" + raw_id + "}";
  return "{\"id\":" + raw_id + "," + text.substr(1);
}

bool MessageReader::fill() {
  if (eof_) return false;
  // Drop consumed bytes before growing, so the buffer is reused.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    Result<size_t> n = bm_read_some(fd_, chunk, sizeof chunk);
    if (n && *n > 0) {
      buf_.append(chunk, *n);
      return true;
    }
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

std::string bm_frame_reply(std::string json, Framing framing) {
  if (framing == Framing::kLength) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  }
  json += '\n';  // in place: a reply may be hundreds of kilobytes
  return json;
}
