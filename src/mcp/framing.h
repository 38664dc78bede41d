#pragma once
// MCP message framing on a byte stream.
//
// Each message is either one line of JSON (line-framed) or a
// "Content-Length: N" header block followed by exactly N bytes
// (length-framed). The framing of each request decides the framing of its
// reply. Lines have no length limit; a length-framed body must be 1 to
// 4 MiB, otherwise it is dropped without reading its bytes.

#include <cstddef>
#include <optional>
#include <string>

#include "store/json.h"

inline constexpr size_t kMaxFramedBody = 4194304;

enum class Framing { kLine, kLength };

struct FramedMessage {
  std::string body;
  Framing framing = Framing::kLine;
};

// Buffered reader over a file descriptor.
class MessageReader {
 public:
  explicit MessageReader(int fd) : fd_(fd) {}

  // The next message whose body should be parsed, or nullopt at end of
  // input. Empty lines and dropped frames are skipped internally.
  std::optional<FramedMessage> next();

 private:
  bool fill();                        // reads more bytes; false at end of input
  bool read_line(std::string* line);  // through "\n" (or end of input); false at EOF
  bool read_exact(size_t n, std::string* out);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The bytes to write for a reply in the given framing.
std::string bm_frame_reply(std::string json, Framing framing);

// The text of the top-level "id" of a request body when it is a number that
// does not survive a round trip through a double or a 64-bit integer
// unchanged in form (1.0, 1e3, 18446744073709551616): the number's text
// exactly as it arrived. nullopt for any other id or body.
std::optional<std::string> bm_raw_number_id(const std::string& body);

// The compact reply with its "id" member written as the given raw number
// text instead of the value the reply holds.
std::string bm_reply_with_raw_id(const Json& reply, const std::string& raw_id);
