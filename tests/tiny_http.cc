/*
 * Answers test HTTP requests on one background thread, started by the constructor and joined by
 * the destructor. The thread reads a whole request, records it under the mutex, asks the handler
 * for an answer and writes it before it takes the next connection, so a slow handler or client
 * delays the others. Tests get a locked copy of the recorded requests from their own thread.
 */
#include "tiny_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A value of blanks only gives an empty string.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads up to the end of the headers and then the announced body; gives up
// after two seconds without progress.
bool read_request(int fd, HttpExchange* out) {
  std::string data;
  size_t header_end = std::string::npos;
  size_t body_len = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        size_t sp1 = request_line.find(' ');
        size_t sp2 = request_line.find(' ', sp1 + 1);
        out->method = request_line.substr(0, sp1);
        // For POST /x HTTP/1.1 the spaces are at 4 and 7, so the target is substr(5, 2), which is
        // /x.
        out->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t next = head.find("\r\n", pos);
          if (next == std::string::npos) next = head.size();
          std::string line = head.substr(pos, next - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos) {
            out->headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
          }
          pos = next + 2;
        }
        auto it = out->headers.find("content-length");
        if (it != out->headers.end()) body_len = std::strtoul(it->second.c_str(), nullptr, 10);
      }
    }
    // With a 35-byte head and Content-Length 5 this waits for 35 + 4 + 5 = 44 bytes, the 4 being
    // the blank-line marker. Without that header body_len stays 0.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_len) {
      out->body = data.substr(header_end + 4, body_len);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error return, where SIGPIPE
    // would end the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TinyHttpServer::TinyHttpServer(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

TinyHttpServer::~TinyHttpServer() {
  stop_ = true;
  // Joined before held_ is read, since the server thread adds to it without a lock.
  thread_.join();
  for (int fd : held_) close(fd);
}

std::vector<HttpExchange> TinyHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TinyHttpServer::run() {
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    // The 50 ms limit lets the loop see stop_ when no client connects.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = listener_.accept_one();
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
  }
}

void TinyHttpServer::serve(int fd) {
  HttpExchange request;
  if (!read_request(fd, &request)) {
    close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the handler runs, so a client that has its answer finds the request in
    // requests().
    requests_.push_back(request);
  }
  HttpAnswer answer = handler_(request);
  if (answer.hang) {
    held_.push_back(fd);
    return;
  }
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\n" +
                         "Content-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                         "Connection: close\r\n\r\n" + answer.body;
  write_all(fd, response);
  close(fd);
}

}  // namespace testing_support
