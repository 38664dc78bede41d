#include "http/url.h"

// Percent-decoding of the request target. Only the origin form that
// browsers and our peer client send ("/path?query") is taken apart; any
// other target stays whole and so matches no route.

#include <string_view>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII other than the characters a URL may not carry unencoded.
bool allowed_in_url(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_reference(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  for (size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (!allowed_in_url(c)) return false;
    if (c == '%' &&
        (i + 2 >= target.size() || hex_value(target[i + 1]) < 0 || hex_value(target[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> bm_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void bm_http_split_target(std::string_view target, std::string& url_path, QueryItems& query_items) {
  query_items.clear();
  if (!valid_reference(target)) {
    url_path.assign(target);
    return;
  }
  std::string_view rest = target.substr(0, target.find('#'));
  size_t question = rest.find('?');
  // The checks above guarantee every escape is well formed.
  url_path = *bm_percent_decode(rest.substr(0, question));
  if (question == std::string_view::npos) return;
  std::string_view query = rest.substr(question + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name = *bm_percent_decode(item.substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string_view::npos) value = *bm_percent_decode(item.substr(eq + 1));
    query_items.emplace_back(std::move(name), std::move(value));
  }
}

std::optional<std::string> bm_http_query_value(const QueryItems& items, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [item_name, value] : items) {
    if (item_name == name && value) found = value;
  }
  return found;
}
