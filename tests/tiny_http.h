#pragma once
// A tiny HTTP/1.1 server for tests: one thread, a loopback socket on an
// ephemeral port, one connection at a time. It records every request and
// answers with whatever the test's handler says, or holds the connection
// open without answering.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace testing_support {

struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  bool hang = false;  // accept and read, then never answer
};

class TinyHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  explicit TinyHttpServer(Handler handler);
  ~TinyHttpServer();
  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string host() const { return listener_.host(); }
  std::vector<HttpExchange> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd);

  Handler handler_;
  ListeningSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<HttpExchange> requests_;
  std::vector<int> held_;  // connections left unanswered, closed on destruction
  std::thread thread_;
};

}  // namespace testing_support
