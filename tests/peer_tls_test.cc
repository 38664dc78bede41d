// The encrypted link between two paired instances: pairing from the
// terminal, pinned TLS for every peer request, relays in between, hostile
// TLS clients, and the machine key's life cycle.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "blackboard/identity.h"
#include "blackboard/peer_client.h"
#include "http_support.h"
#include "store/json.h"
#include "test_support.h"
#include "tiny_http.h"

namespace peer_tls_test {
namespace {

using http_support::HeadlessServer;
using testing_support::Child;
using testing_support::HttpAnswer;
using testing_support::HttpExchange;
using testing_support::read_file;
using testing_support::run_capture;
using testing_support::ScopedEnv;
using testing_support::ScratchHome;
using testing_support::TempDir;
using testing_support::TinyHttpServer;
using testing_support::write_file;

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool kPrivateNetwork =
    (http_support::register_private_network_environment(), true);

// The server's address as the other machine sees it: not 127.0.0.1, so
// every request must carry the token.
constexpr const char* kServerAddress = "10.77.0.1";

int connect_to(const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Listens on kServerAddress at an ephemeral port and serves each
// connection on a thread of its own with `serve(client_fd)`.
class Relay {
 public:
  explicit Relay(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, kServerAddress, &at.sin_addr);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    listen(listener_, 64);
    socklen_t len = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        workers_.emplace_back([this, fd] {
          serve_(fd);
          close(fd);
        });
      }
    });
  }
  ~Relay() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  std::string host() const { return std::string(kServerAddress) + ":" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Copies bytes both ways between a and b until both are closed, appending
// everything to *seen.
void pump(int a, int b, std::string* seen, std::mutex* mu) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (poll(fds, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      {
        std::lock_guard lock(*mu);
        seen->append(buf, static_cast<size_t>(n));
      }
      if (write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
    }
  }
}

// A TLS client on a socket, with the handshake's first flight sent in
// pieces of `piece` bytes (1 sends the ClientHello a byte at a time).
struct TlsClient {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  ~TlsClient() {
    if (ssl != nullptr) SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool connect_split(const char* address, size_t piece, size_t stop_after = SIZE_MAX) {
    fd = connect_to(address, 19460);
    if (fd < 0) return false;
    int on = 1;  // the Finished and the request leave without waiting
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    size_t sent_total = 0;
    for (;;) {
      int r = SSL_do_handshake(ssl);
      char* data = nullptr;
      long pending = BIO_get_mem_data(out, &data);
      for (long off = 0; off < pending;) {
        size_t n = std::min<size_t>(piece, static_cast<size_t>(pending - off));
        if (sent_total + n > stop_after) return true;  // half a handshake, then silence
        if (::send(fd, data + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
        sent_total += n;
        off += static_cast<long>(n);
        if (piece < 64) usleep(2000);
      }
      (void)BIO_reset(out);
      if (r == 1) return true;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in, buf, static_cast<int>(n));
    }
  }
  // Encrypts the request and sends it whole.
  bool send_request(const std::string& request) {
    BIO* out = SSL_get_wbio(ssl);
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char* data = nullptr;
    long pending = BIO_get_mem_data(out, &data);
    bool sent = ::send(fd, data, static_cast<size_t>(pending), MSG_NOSIGNAL) == pending;
    (void)BIO_reset(out);
    return sent;
  }
  // Sends a request over the session and reads until the server closes.
  std::string exchange(const std::string& request) {
    BIO* in = SSL_get_rbio(ssl);
    if (!send_request(request)) return "";
    std::string answer;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      BIO_write(in, buf, static_cast<int>(got));
    }
    return answer;
  }
  // Sends a request over the session and reads one answer (head and
  // Content-Length bytes), leaving the connection open.
  std::string exchange_one(const std::string& request) {
    BIO* in = SSL_get_rbio(ssl);
    if (!send_request(request)) return "";
    std::string answer;
    char buf[16384];
    for (;;) {
      size_t head_end = answer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t at = answer.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16));
        if (answer.size() >= head_end + 4 + length) return answer;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return answer;
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return answer;
      BIO_write(in, buf, static_cast<int>(got));
    }
  }
};

// True when the server closes (or resets) fd within 30 seconds without an
// HTTP answer; a TLS alert before the close is fine.
bool closed_without_answer(int fd) {
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  ssize_t n;
  std::string received;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
  bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return closed && received.find("HTTP/") == std::string::npos;
}

std::string ping_request(const std::string& token) {
  return "GET /api/ping HTTP/1.1\r\nHost: " + std::string(kServerAddress) +
         "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The pin of the key in a data directory, computed here independently.
std::string pin_of_key_file(const std::string& path) {
  std::string pem = read_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "";
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key, &der);
  unsigned char digest[32];
  EVP_Digest(der, static_cast<size_t>(size), digest, nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Network connections of this process that a program it starts would
// inherit.
int sockets_kept_across_exec() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    int domain = 0;
    socklen_t len = sizeof domain;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
        (domain == AF_INET || domain == AF_INET6)) {
      ++count;
    }
  }
  return count;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The program run as a terminal command with a data directory; standard
// error goes with standard output.
std::string command(const std::string& data_dir, const std::string& args, int* status) {
  return run_capture({"/bin/sh", "-c",
                      "BRINDLEMAR_DATA_DIR='" + data_dir + "' '" + testing_support::exe_path() +
                          "' " + args + " 2>&1"},
                     "", status);
}

// An MCP server process for the client machine, one JSON line per message.
class McpClient {
 public:
  explicit McpClient(const std::string& data_dir) : env_("BRINDLEMAR_DATA_DIR", data_dir) {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{testing_support::exe_path(), "--mcp-stdio"});
    request("initialize", {{"protocolVersion", "2025-03-26"},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
  }
  ~McpClient() {
    child_->close_stdin();
    child_->wait(std::chrono::seconds(10));
  }
  Json request(const std::string& method, const Json& params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}};
    child_->write(message.dump() + "\n");
    std::optional<std::string> line = child_->read_line(std::chrono::seconds(30));
    return bm_parse_json_container(line.value_or("")).value_or(Json());
  }
  Json tool(const std::string& name, const Json& arguments) {
    Json reply = request("tools/call", {{"name", name}, {"arguments", arguments}});
    std::string text = reply["result"]["content"][0].value("text", "");
    return bm_parse_json_container(text).value_or(Json());
  }

 private:
  ScopedEnv env_;
  std::unique_ptr<Child> child_;
  int next_id_ = 1;
};

class PairedMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_support::in_private_network()) GTEST_SKIP() << "needs a private network (root)";
    ASSERT_TRUE(http_support::add_loopback_address(kServerAddress));
    server_ = std::make_unique<HeadlessServer>();
    token_ = server_->token();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }
  Json client_config() const {
    return bm_parse_json_container(read_file(client_dir_.file("config.json")))
        .value_or(Json::object());
  }

  ScratchHome home_;  // the server machine's environment
  TempDir client_dir_;
  std::unique_ptr<HeadlessServer> server_;
  std::string token_;
};

TEST_F(PairedMachines, PairsFromTheTerminalAndNothingReadableCrossesTheWire) {
  std::string seen;
  std::mutex mu;
  Relay recorder([&](int client) {
    int upstream = connect_to(kServerAddress, 19460);
    if (upstream < 0) return;
    pump(client, upstream, &seen, &mu);
    close(upstream);
  });
  write_file(home_.home() + "/notes.txt", "first line\nFILE-TAIL-MARKER-7731\n");
  // A card of the server machine's own, for the merged listing.
  ASSERT_EQ(http_support::round_trip(http_support::request_text("POST", "/api/handoffs", {},
                                                                R"({"title":"SERVER-CARD"})"))
                .status,
            200);

  // Card ids of the two machines must not collide in the merged listing.
  write_file(client_dir_.file("config.json"), R"({"nextSeq": 5001})", 0600);
  int status = -1;
  std::string out = command(client_dir_.path(), "pair " + recorder.host() + " " + token_, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("encrypted"), std::string::npos) << out;
  Json config = client_config();
  EXPECT_EQ(config.value("peerHost", ""), recorder.host());
  EXPECT_EQ(config.value("peerToken", ""), token_);
  EXPECT_EQ(config.value("peerKeySha256", ""), pin_of_key_file(home_.data_dir() + "/identity.key"));

  {
    McpClient mcp(client_dir_.path());
    Json posted = mcp.tool("post_handoff", {{"title", "ZEBRA-CARD-TITLE"},
                                            {"summary", "ZEBRA-CARD-SUMMARY"},
                                            {"from_agent", "codex"}});
    EXPECT_EQ(posted.value("mirrored_to_peer_mac", false), true) << posted.dump();
    Json listed = mcp.tool("list_handoffs", {{"include_peer_mac", true}});
    bool peer_card = false;
    for (const Json& card : listed.value("handoffs", Json::array())) {
      peer_card = peer_card || card.value("title", "") == "SERVER-CARD";
    }
    EXPECT_TRUE(peer_card) << listed.dump();
    Json tail = mcp.tool(
        "pull_peer_context",
        {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", home_.home() + "/notes.txt"}});
    EXPECT_NE(tail.dump().find("FILE-TAIL-MARKER-7731"), std::string::npos) << tail.dump();
  }
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(static_cast<unsigned char>(seen[0]), 0x16);
  for (const std::string& secret :
       {token_, std::string("ZEBRA-CARD"), std::string("FILE-TAIL-MARKER"),
        std::string("notes.txt"), std::string("/api/")}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " crossed the wire in clear";
  }
}

// A relay that ends TLS with a key of its own and passes the requests on.
class TerminatingRelay {
 public:
  TerminatingRelay() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert_), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_sign(cert_, key_, EVP_sha256());
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx_, cert_);
    SSL_CTX_use_PrivateKey(server_ctx_, key_);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    relay_ = std::make_unique<Relay>([this](int fd) { serve(fd); });
  }
  ~TerminatingRelay() {
    relay_.reset();
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::string host() const { return relay_->host(); }
  std::string plaintext() {
    std::lock_guard lock(mu_);
    return plaintext_;
  }
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd) {
    connections_.fetch_add(1);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* in = SSL_new(server_ctx_);
    SSL_set_fd(in, fd);
    if (SSL_accept(in) == 1) {
      std::string request;
      char buf[16384];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(in, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        plaintext_ += request;
      }
      int up = connect_to(kServerAddress, 19460);
      SSL* out = SSL_new(client_ctx_);
      SSL_set_fd(out, up);
      if (SSL_connect(out) == 1) {
        SSL_write(out, request.data(), static_cast<int>(request.size()));
        int n;
        while ((n = SSL_read(out, buf, sizeof buf)) > 0) SSL_write(in, buf, n);
      }
      SSL_free(out);
      close(up);
      SSL_shutdown(in);
    }
    SSL_free(in);
    ERR_clear_error();
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::mutex mu_;
  std::string plaintext_;
  std::atomic<int> connections_{0};
  std::unique_ptr<Relay> relay_;
};

TEST_F(PairedMachines, ARelayWithItsOwnKeyNeverGetsTheToken) {
  TerminatingRelay relay;
  int status = -1;
  std::string out = command(client_dir_.path(), "pair " + relay.host() + " " + token_, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("did not prove that it holds this Pairing Token"), std::string::npos) << out;
  EXPECT_GE(relay.connections(), 1);
  EXPECT_EQ(relay.plaintext().find(token_), std::string::npos);
  EXPECT_FALSE(client_config().contains("peerHost"));

  // Paired directly, then the relay steps in under the same host name:
  // every peer request is unreachable, and still no token reaches it.
  std::string paired =
      command(client_dir_.path(), "pair " + std::string(kServerAddress) + " " + token_, &status);
  ASSERT_EQ(status, 0) << paired;
  Json config = client_config();
  ASSERT_TRUE(config.contains("peerKeySha256"));
  config["peerHost"] = relay.host();
  write_file(client_dir_.file("config.json"), config.dump(), 0600);
  {
    McpClient mcp(client_dir_.path());
    Json posted = mcp.tool("post_handoff", {{"title", "RELAYED-CARD"}});
    EXPECT_EQ(posted.value("mirrored_to_peer_mac", true), false);
    Json tail = mcp.tool("pull_peer_context",
                         {{"target", "peer_mac"}, {"kind", "file_tail"}, {"path", "/etc/hosts"}});
    EXPECT_NE(tail.dump().find("Failed to reach Peer Mac"), std::string::npos) << tail.dump();
    Json listed = mcp.tool("list_handoffs", {{"include_peer_mac", true}});
    EXPECT_EQ(listed.value("handoffs", Json::array()).size(), 1u) << listed.dump();
  }
  std::string plain = relay.plaintext();
  EXPECT_EQ(plain.find(token_), std::string::npos);
  EXPECT_EQ(plain.find("RELAYED-CARD"), std::string::npos);
}

// Requests of one process to a pinned peer share one kept TLS connection;
// a changed pin never reuses it, and a restarted peer is reached again.
TEST_F(PairedMachines, PinnedRequestsOfAProcessShareOneConnection) {
  std::atomic<int> connections{0};
  std::string seen;
  std::mutex mu;
  Relay counter([&](int client) {
    connections.fetch_add(1);
    int upstream = connect_to(kServerAddress, 19460);
    if (upstream < 0) return;
    pump(client, upstream, &seen, &mu);
    close(upstream);
  });
  std::string pin;  // the key is written as the server starts listening
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !(pin = pin_of_key_file(home_.data_dir() + "/identity.key")).empty(); },
      std::chrono::seconds(30)));
  auto ping = [&](const std::string& with_pin) {
    return bm_peer_http_json(counter.host(), token_, "GET", "/api/ping", nullptr, with_pin);
  };
  int inherited = sockets_kept_across_exec();  // the test harness's own
  ASSERT_TRUE(ping(pin));
  Json card = {{"title", "KEPT-LINK-CARD"}};
  EXPECT_TRUE(bm_peer_http_json(counter.host(), token_, "POST", "/api/handoffs", &card, pin));
  Json listed = bm_peer_http_json(counter.host(), token_, "GET", "/api/handoffs", nullptr, pin)
                    .value_or(Json());
  EXPECT_NE(listed.dump().find("KEPT-LINK-CARD"), std::string::npos) << listed.dump();
  EXPECT_EQ(connections.load(), 1);
  // The kept connection is not inherited by helper programs.
  EXPECT_EQ(sockets_kept_across_exec(), inherited);

  // Another pin for the same host and port: a connection of its own, which
  // the server's key fails; then the right pin again, on a new one.
  std::string other = pin;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(bm_is_key_pin(other));
  EXPECT_FALSE(ping(other));
  EXPECT_EQ(connections.load(), 2);
  EXPECT_TRUE(ping(pin));
  EXPECT_EQ(connections.load(), 3);

  // The peer restarts (same key and token): its kept connection is gone,
  // and the next request is still answered.
  EXPECT_EQ(server_->stop(), 0);
  server_ = std::make_unique<HeadlessServer>();
  EXPECT_TRUE(ping(pin));
  EXPECT_TRUE(ping(pin));
  EXPECT_EQ(connections.load(), 4);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.find("KEPT-LINK-CARD"), std::string::npos);
}

// A peer that closes a kept connection just as the next request arrives on
// it (the race of its idle bound): the request is made again on a new
// connection and answered.
TEST_F(PairedMachines, ARequestOnAConnectionClosedUnderItIsMadeAgain) {
  std::atomic<int> connections{0};
  Relay dropper([&](int client) {
    connections.fetch_add(1);
    int upstream = connect_to(kServerAddress, 19460);
    if (upstream < 0) return;
    // Passes bytes both ways, but closes both sides when the client speaks
    // again after a second of quiet: the server "closed" as it arrived.
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    auto quiet_since = std::chrono::steady_clock::now();
    while (poll(fds, 2, 10000) > 0) {
      if (fds[0].revents != 0 && std::chrono::steady_clock::now() - quiet_since > 1s) break;
      int from = fds[0].revents != 0 ? 0 : 1;
      ssize_t n = read(fds[from].fd, buf, sizeof buf);
      if (n <= 0 || write(fds[1 - from].fd, buf, static_cast<size_t>(n)) != n) break;
      quiet_since = std::chrono::steady_clock::now();
    }
    close(upstream);
  });
  std::string pin;
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !(pin = pin_of_key_file(home_.data_dir() + "/identity.key")).empty(); },
      std::chrono::seconds(30)));
  Json card = {{"title", "RETRIED-CARD"}};
  ASSERT_TRUE(bm_peer_http_json(dropper.host(), token_, "GET", "/api/ping", nullptr, pin));
  std::this_thread::sleep_for(1500ms);  // quiet, but young enough to be reused
  EXPECT_TRUE(bm_peer_http_json(dropper.host(), token_, "POST", "/api/handoffs", &card, pin));
  EXPECT_EQ(connections.load(), 2);
}

TEST_F(PairedMachines, AKeptTlsConnectionIsServedAgainAndClosedWhenIdle) {
  std::string keep = "GET /api/ping HTTP/1.1\r\nHost: " + std::string(kServerAddress) +
                     "\r\nConnection: keep-alive\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  TlsClient client;
  ASSERT_TRUE(client.connect_split(kServerAddress, 4096));
  for (int i = 0; i < 2; ++i) {
    std::string answer = client.exchange_one(keep);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << i << answer;
    EXPECT_NE(answer.find("Connection: keep-alive"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"mac_name\""), std::string::npos) << answer;
  }
  // Idle, it holds no worker: other clients are served meanwhile.
  TlsClient other;
  ASSERT_TRUE(other.connect_split(kServerAddress, 4096));
  EXPECT_NE(other.exchange(ping_request(token_)).find("Connection: close"), std::string::npos);
  // And the server closes it after its silence bound.
  EXPECT_TRUE(closed_without_answer(client.fd));

  // Plain HTTP answers once and closes, whatever the client asks.
  std::string plain_keep = "GET /api/ping HTTP/1.1\r\nHost: " + std::string(kServerAddress) +
                           "\r\nConnection: keep-alive\r\nAuthorization: Bearer " + token_ +
                           "\r\n\r\n";
  http_support::Reply plain = http_support::round_trip(plain_keep, kServerAddress);
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.timed_out);
  EXPECT_NE(plain.head.find("Connection: close"), std::string::npos) << plain.head;
}

TEST_F(PairedMachines, HostileTlsClientsHoldNoWorkerAndAreClosed) {
  // Half handshakes and silent TLS clients, many at once.
  std::vector<std::unique_ptr<TlsClient>> stalled;
  for (int i = 0; i < 100; ++i) {
    auto half = std::make_unique<TlsClient>();
    ASSERT_TRUE(half->connect_split(kServerAddress, 16, 40));
    stalled.push_back(std::move(half));
    auto silent = std::make_unique<TlsClient>();
    ASSERT_TRUE(silent->connect_split(kServerAddress, 4096));
    stalled.push_back(std::move(silent));
  }
  // Meanwhile a ClientHello sent a byte at a time is served over TLS,
  // and plain clients are served as ever.
  TlsClient split;
  ASSERT_TRUE(split.connect_split(kServerAddress, 1));
  std::string answer = split.exchange(ping_request(token_));
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"mac_name\""), std::string::npos);
  http_support::Reply plain = http_support::round_trip(ping_request(token_), kServerAddress);
  EXPECT_EQ(plain.status, 200);
  // Every stalled client is closed by the server, without an answer.
  for (auto& client : stalled) EXPECT_TRUE(closed_without_answer(client->fd));

  // Bytes that begin like TLS but are not: closed without an answer.
  for (const std::string& bytes : {std::string("\x16garbage that is no handshake record\r\n\r\n"),
                                   std::string("\x16GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n"),
                                   std::string("\x16\x03\x01\xff\xff") + std::string(300, 'A')}) {
    int fd = connect_to(kServerAddress, 19460);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closed_without_answer(fd));
    close(fd);
  }
}

TEST_F(PairedMachines, AThousandHandshakesLeaveMemoryFlat) {
#if BRINDLEMAR_SANITIZED
  // The sanitizers hold freed memory back (ASan's quarantine), so resident
  // memory says nothing here; their own leak check covers this build.
  GTEST_SKIP() << "resident memory is not meaningful under a sanitizer";
#endif
  auto handshakes = [this](int count) {
    for (int i = 0; i < count; ++i) {
      TlsClient client;
      ASSERT_TRUE(client.connect_split(kServerAddress, 4096));
      ASSERT_NE(client.exchange(ping_request(token_)).find("200 OK"), std::string::npos);
    }
  };
  handshakes(200);  // warm-up: thread stacks, allocator arenas
  long before = rss_kib(server_->pid());
  handshakes(1000);
  long after = rss_kib(server_->pid());
  ASSERT_GT(before, 0);
  // A leak of one SSL object per connection (some 10 KiB) would show as
  // 10 MiB here.
  EXPECT_LT(after - before, 3 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
}

TEST(MachineKey, MadeOnceKeptAndReplacedWhenDamaged) {
  TempDir dir;
  ScopedEnv data("BRINDLEMAR_DATA_DIR", dir.path());
  std::string path = dir.file("identity.key");
  auto first = bm_load_or_create_identity();
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first->pin, pin_of_key_file(path));
  EXPECT_EQ(bm_load_or_create_identity()->pin, first->pin);  // kept

  // A damaged key is replaced once its bytes are kept beside it; an empty
  // file has nothing to keep.
  std::string previous = first->pin;
  std::set<std::string> kept;
  for (const std::string& damage : {std::string(""), std::string("not a key\n"),
                                    std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n")}) {
    write_file(path, damage, 0600);
    auto replaced = bm_load_or_create_identity();
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->pin, previous);
    EXPECT_EQ(replaced->pin, pin_of_key_file(path));
    previous = replaced->pin;
    if (!damage.empty()) kept.insert(damage);
    std::set<std::string> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("identity.key.unreadable-", 0) == 0) {
        copies.insert(read_file(entry.path().string()));
      }
    }
    EXPECT_EQ(copies, kept);
  }
  unlink(path.c_str());
  auto fresh = bm_load_or_create_identity();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pin, previous);
}

TEST(KeyPin, OnlyCanonicalBase64OfThirtyTwoBytesIsAPin) {
  struct Case {
    const char* text;
    bool pin;
  } cases[] = {
      {"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8=", true},
      {"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8", false},   // no padding
      {"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee9=", false},  // stray bits
      {"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghe!8=", false},  // not base64
      {"F1dXrn9k9qDtcTsevJ2QlZNiy_JGbyCBP7Lyy0ghee8=", false},  // URL alphabet
      {"sha256//F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0gh", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 33 bytes
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bm_is_key_pin(c.text), c.pin) << c.text;
}

TEST(KeyPin, AMalformedPinMakesThePeerUnreachableWithoutAConnection) {
  // A listening socket that counts connections.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  listen(listener, 8);
  socklen_t len = sizeof at;
  getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  for (const char* pin : {"not-a-pin", "?", "AAAA="}) {
    EXPECT_FALSE(bm_peer_http_json(host, "tok", "GET", "/api/ping", nullptr, pin)) << pin;
  }
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 200), 0) << "a connection was made for a malformed pin";
  close(listener);
}

// A peer that speaks only plain HTTP (a TLS handshake gets no answer):
// refused unless --plain is given; then stored without a pin and with a
// warning. Whatever fails leaves config.json byte for byte as it was.
TEST(PlainPeer, PairAcceptsItOnlyWithPlainAndThenWarns) {
  const std::string kToken = "PLAINPEERTOKEN0123456789";
  TinyHttpServer peer([&](const HttpExchange& request) {
    if (request.target != "/api/ping") return HttpAnswer{404, R"({"ok":false})"};
    auto auth = request.headers.find("authorization");
    if (auth == request.headers.end() || auth->second != "Bearer " + kToken) {
      return HttpAnswer{401, R"({"ok":false,"error":"unauthorized"})"};
    }
    return HttpAnswer{200, R"({"ok":true,"mac_name":"plainbox","version":"1.0.0"})"};
  });
  TempDir client;
  const std::string before =
      R"({"pairingToken":"0123456789ABCDEF01234567","nextSeq":1001,"peerHost":"old.local:19460",)"
      R"("peerToken":"OLDTOKEN","peerKeySha256":"F1dXrn9k9qDtcTsevJ2QlZNiy/JGbyCBP7Lyy0ghee8="})";
  write_file(client.file("config.json"), before, 0600);

  struct Case {
    std::string args;
    int status;
    const char* says;  // on standard error
  } cases[] = {
      {"pair " + peer.host() + " " + kToken, 1, "answers only plain HTTP"},
      {"pair " + peer.host() + " WRONGTOKEN --plain", 1, "refused the Pairing Token"},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out =
        run_capture({"/bin/sh", "-c",
                     "BRINDLEMAR_DATA_DIR='" + client.path() + "' '" + testing_support::exe_path() +
                         "' " + c.args + " 2>'" + client.file("err") + "'"},
                    "", &status);
    std::string err = read_file(client.file("err"));
    EXPECT_EQ(status, c.status) << c.args << "\n" << err;
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(read_file(client.file("config.json")), before) << c.args;
  }
  // Without --plain the token never went out.
  for (const HttpExchange& request : peer.requests()) {
    if (request.headers.count("authorization") == 0) continue;
    auto auth = request.headers.at("authorization");
    EXPECT_EQ(auth.find(kToken), std::string::npos) << "the token was sent without --plain";
  }

  int status = -1;
  std::string out = run_capture(
      {"/bin/sh", "-c",
       "BRINDLEMAR_DATA_DIR='" + client.path() + "' '" + testing_support::exe_path() + "' pair " +
           peer.host() + " " + kToken + " --plain 2>'" + client.file("err") + "'"},
      "", &status);
  std::string err = read_file(client.file("err"));
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(out.find("paired with plainbox"), std::string::npos) << out;
  EXPECT_NE(out.find("NOT encrypted"), std::string::npos) << out;
  EXPECT_NE(err.find("warning: the link to " + peer.host() + " is not encrypted"),
            std::string::npos)
      << err;
  Json config = bm_parse_json_container(read_file(client.file("config.json"))).value_or(Json());
  EXPECT_EQ(config.value("peerHost", ""), peer.host());
  EXPECT_EQ(config.value("peerToken", ""), kToken);
  EXPECT_FALSE(config.contains("peerKeySha256")) << config.dump();
  EXPECT_EQ(config.value("pairingToken", ""), "0123456789ABCDEF01234567");
}

}  // namespace

}  // namespace
}  // namespace peer_tls_test
