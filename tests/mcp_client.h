#pragma once
// A minimal MCP client for end-to-end tests: runs the real executable with
// --mcp-stdio on pipes and speaks JSON-RPC to it, line-framed or
// length-framed. The child inherits this process's environment, so a
// ScratchHome in the test decides its HOME and data directory.

#include <chrono>
#include <optional>
#include <string>

#include "store/json.h"
#include "test_support.h"

namespace testing_support {

// One JSON-RPC request as a line of the line framing: for tests that send
// many requests before reading any reply.
inline std::string request_line(int id, const std::string& method,
                                const Json& params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// A tools/call request line.
inline std::string tool_call_line(int id, const std::string& tool, const Json& arguments) {
  return request_line(id, "tools/call", Json{{"name", tool}, {"arguments", arguments}});
}

struct ToolReply {
  Json reply;             // the whole JSON-RPC reply
  Json result;            // the tool's result, parsed from content[0].text
  std::string text;       // content[0].text as sent
  bool is_error = false;  // result.isError
};

class McpServer {
 public:
  using ms = std::chrono::milliseconds;
  static constexpr ms kWait{15000};

  McpServer() : child_({exe_path(), "--mcp-stdio"}) {}
  explicit McpServer(const std::vector<std::string>& argv) : child_(argv) {}
  McpServer(const std::vector<std::string>& argv, const ChildOptions& options)
      : child_(argv, options) {}

  Child& child() { return child_; }

  void send_line(const std::string& json) { child_.write(json + "\n"); }
  void send_framed(const std::string& body, const std::string& header = "Content-Length: ",
                   const std::string& separator = "\r\n\r\n") {
    child_.write(header + std::to_string(body.size()) + separator + body);
  }

  // The next line-framed reply; a discarded value when the line is not JSON.
  std::optional<Json> read_line_reply(ms timeout = kWait) {
    std::optional<std::string> line = child_.read_line(timeout);
    if (!line) return std::nullopt;
    return Json::parse(*line, nullptr, false);
  }

  // The next reply, which must be "Content-Length: N\r\n\r\n" and N bytes.
  std::optional<Json> read_framed_reply(ms timeout = kWait) {
    std::optional<std::string> header = child_.read_line(timeout);
    if (!header || header->rfind("Content-Length: ", 0) != 0 || header->back() != '\r') {
      return std::nullopt;
    }
    std::optional<std::string> blank = child_.read_line(timeout);
    if (!blank || *blank != "\r") return std::nullopt;
    size_t n = std::stoul(header->substr(16));
    std::optional<std::string> body = child_.read_bytes(n, timeout);
    if (!body) return std::nullopt;
    return Json::parse(*body, nullptr, false);
  }

  Json request(const std::string& method, const Json& params = Json::object(), ms timeout = kWait) {
    child_.write(request_line(++next_id_, method, params));
    return read_line_reply(timeout).value_or(Json());
  }

  // The MCP handshake: initialize, then the initialized notification. The
  // reply to initialize.
  Json initialize() {
    Json reply = request("initialize", Json{{"protocolVersion", "2025-03-26"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return reply;
  }

  ToolReply call(const std::string& tool, const Json& arguments, ms timeout = kWait) {
    ToolReply out;
    out.reply = request("tools/call", Json{{"name", tool}, {"arguments", arguments}}, timeout);
    const Json* result = bm_json_member(out.reply, "result");
    if (result == nullptr || !result->is_object()) return out;
    out.is_error = result->value("isError", false);
    const Json* content = bm_json_member(*result, "content");
    if (content != nullptr && content->is_array() && content->size() == 1) {
      out.text = (*content)[0].value("text", std::string());
      out.result = Json::parse(out.text, nullptr, false);
    }
    return out;
  }

  // True when the next output is exactly the reply to a fresh ping: proof
  // that nothing was written for whatever was sent before it.
  bool next_output_answers_ping() {
    send_line(R"({"jsonrpc":"2.0","id":"probe","method":"ping"})");
    std::optional<Json> reply = read_line_reply();
    return reply && reply->is_object() && reply->value("id", Json()) == "probe" &&
           reply->value("result", Json()) == Json::object();
  }

  // Closes standard input and returns the exit status.
  int finish() {
    child_.close_stdin();
    return child_.wait(std::chrono::seconds(10));
  }

 private:
  Child child_;
  int next_id_ = 0;
};

}  // namespace testing_support
