#include "http/events.h"

std::string bm_sse_event(const BoardChange& change) {
  std::string out = "event: ";
  for (char c : change.event) {
    if (c != '\n' && c != '\r') out += c;
  }
  out += "\ndata: ";
  // Compact JSON has no line break outside strings and escapes those
  // inside, so the data is one field of one line.
  out += bm_json_compact(change.data);
  out += "\n\n";
  return out;
}

std::string bm_sse_comment() {
  return ": keep-alive\n\n";
}
