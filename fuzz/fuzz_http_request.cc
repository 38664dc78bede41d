// The HTTP request parser on any bytes: finding the end of the head (all at
// once and chunk by chunk, as the connection reads), the request line and
// headers, the body bounds, and target and query decoding. Then the same
// bytes go the way of a whole connection: read, parsed, token checked,
// routed and answered, in a scratch data directory; and once more behind a
// leading 0x16, through a TLS session.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/auth.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/router.h"
#include "http/tls_session.h"
#include "http/url.h"
#include "store/data_dir.h"
#include "store/documents.h"

namespace {

// The Pairing Token of the scratch directory; seeds present it so that the
// fuzzer reaches the routes behind the token check.
constexpr const char* kToken = "FUZZTOKEN0123456789ABCDE";

void check(bool condition) {
  if (!condition) abort();
}

// Searches for the end of the head the way the connection does: after each
// chunk, from three bytes before the old end of the buffer.
std::optional<size_t> head_end_in_chunks(std::string_view bytes, size_t chunk) {
  std::string buf;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    size_t searched = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.append(bytes.substr(at, chunk));
    if (std::optional<size_t> end = bm_http_find_head_end(buf, searched)) return end;
  }
  return std::nullopt;
}

std::string encode_every_byte(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

void check_parser(std::string_view bytes) {
  size_t found = bytes.find("\r\n\r\n");
  std::optional<size_t> head_end = bm_http_find_head_end(bytes);
  check(head_end ? *head_end == found : found == std::string_view::npos);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    check(head_end_in_chunks(bytes, chunk) == head_end);
  }

  std::optional<HttpRequest> whole = bm_http_parse_request(bytes);
  if (!head_end) {
    check(!whole);
    return;
  }
  std::optional<HttpRequest> request = bm_http_parse_head(bytes.substr(0, *head_end));
  check(request.has_value() == whole.has_value());
  if (!request) return;
  check(request->method.find(' ') == std::string::npos);
  check(request->target.find(' ') == std::string::npos);
  check(request->method.size() + request->target.size() < *head_end + 1);

  // The body: at most content_length bytes, exactly those after the head.
  size_t wanted = bm_http_wanted_length(*head_end, request->content_length);
  check(wanted >= *head_end + 4);
  std::string body = bm_http_body(bytes, *head_end, request->content_length);
  if (request->content_length <= 0) check(body.empty());
  check(body.size() <= bytes.size() - *head_end - 4);
  check(bytes.substr(*head_end + 4, body.size()) == body);
  if (bytes.size() >= wanted) {
    check(body.size() == wanted - *head_end - 4);
  }
  check(whole->body == body);
  check(whole->target == request->target && whole->url_path == request->url_path);

  // A target made only of unreserved characters is its own path.
  const std::string& target = request->target;
  bool plain = !target.empty() && target[0] == '/';
  for (char c : target) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-' || c == '.' || c == '_');
  }
  if (plain) {
    check(request->url_path == target);
    check(request->query_items.empty());
  }

  (void)bm_http_host_is_loopback(request->host);
  (void)bm_http_origin_allowed(request->origin, 19460);
  (void)bm_http_query_value(request->query_items, "path");
}

// The incremental reader the server uses agrees with the one-shot parser,
// whatever the sizes of the receives.
void check_reader(std::string_view bytes, size_t chunk) {
  RequestReader reader;
  for (size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::kReading;
       at += chunk) {
    std::string_view piece = bytes.substr(at, chunk);
    char* room = reader.prepare();
    check(room != nullptr);
    std::memcpy(room, piece.data(), piece.size());
    reader.commit(piece.size());
  }
  reader.end_of_input();
  std::optional<HttpRequest> expected = bm_http_parse_request(bytes);
  // A body that ends before its Content-Length is never handed on (unless
  // the 4 MiB bound cut it).
  bool cut_short = expected && expected->content_length > 0 &&
                   expected->body.size() < static_cast<uint64_t>(expected->content_length) &&
                   bytes.size() < kMaxRequestBytes;
  if (!expected || cut_short) {
    check(reader.state() == RequestReader::State::kDropped);
    check(reader.cut_short().has_value() == cut_short);
    return;
  }
  check(reader.state() == RequestReader::State::kComplete);
  HttpRequest got = reader.take_request();
  check(got.method == expected->method && got.target == expected->target);
  check(got.url_path == expected->url_path && got.query_items == expected->query_items);
  check(got.content_length == expected->content_length && got.token == expected->token);
  check(got.host == expected->host && got.origin == expected->origin);
  check(got.body == expected->body);
}

// Decoding undoes encoding, in the path and in a query value, for any bytes.
void check_decoding(std::string_view bytes) {
  std::string encoded = encode_every_byte(bytes);
  check(bm_percent_decode(encoded) == std::string(bytes));
  (void)bm_percent_decode(bytes);
  std::string path;
  QueryItems items;
  bm_http_split_target("/" + encoded + "?v=" + encoded + "&" + encoded, path, items);
  check(path == "/" + std::string(bytes));
  check(items.size() == (bytes.empty() ? 1u : 2u));
  check(items[0].first == "v" && items[0].second == std::string(bytes));
  if (!bytes.empty()) check(items[1].first == bytes && !items[1].second);
  bm_http_split_target(bytes, path, items);
}

// The bytes as one whole connection does with them: read until they end,
// then routed and answered (token check, routes, the answer's head); and
// behind a leading 0x16 through a TLS session, as the engine feeds it
// (a handshake on any bytes, its alert or records taken out).
void check_connection(std::string_view bytes, bool own_loopback) {
  RequestReader reader;
  if (!bytes.empty() && bytes[0] == '\x16') {
    std::unique_ptr<TlsSession> tls = TlsSession::start();
    if (!tls) return;
    tls->feed(bytes.data(), bytes.size());
    (void)tls->advance(reader);
    (void)tls->take_output();
    return;
  }
  for (size_t at = 0; at < bytes.size() && reader.state() == RequestReader::State::kReading;
       at += kReceiveChunk) {
    std::string_view piece = bytes.substr(at, kReceiveChunk);
    char* room = reader.prepare();
    if (room == nullptr) return;
    std::memcpy(room, piece.data(), piece.size());
    reader.commit(piece.size());
  }
  reader.end_of_input();
  if (reader.state() != RequestReader::State::kComplete) return;
  HttpRequest request = reader.take_request();
  request.server_port = 19460;
  request.is_loopback = own_loopback && bm_http_host_is_loopback(request.host);
  HttpResponse response = bm_http_route(request);
  std::string head = bm_http_response_head(response, false);
  check(head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 4 &&
        head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
  check(response.body != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch_dir();
  (void)bm_write_json_file("config.json", Json{{"pairingToken", kToken}, {"nextSeq", 1001}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_parser(bytes);
  for (size_t chunk : {size_t{1}, size_t{7}, kReceiveChunk}) check_reader(bytes, chunk);
  check_decoding(bytes.substr(0, 256));
  // Every input starts from an empty card list, so runs do not slow down.
  unlink(bm_data_path("handoffs.json").c_str());
  check_connection(bytes, false);
  check_connection(bytes, true);
  // The same bytes behind a TLS record type, so every input also takes the
  // TLS branch (a handshake on any bytes).
  if (bytes.empty() || bytes[0] != '\x16') check_connection("\x16" + std::string(bytes), false);
  return 0;
}
