#include "mcp/server.h"

// The MCP stdio server: single-threaded, one message read, handled and
// answered before the next. Nothing survives between messages; initialize
// is neither required nor remembered. Malformed input is dropped without a
// reply; only unknown methods and tools get a JSON-RPC error (-32601).

#include <cerrno>

#include "base/version.h"
#include "mcp/catalogue.h"
#include "mcp/dispatch.h"
#include "mcp/framing.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "store/config.h"
#include "store/state_lock.h"

namespace {

constexpr int kMethodNotFound = -32601;

Json error_reply(const Json& id, const std::string& message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", Json{{"code", kMethodNotFound}, {"message", message}}}};
}

Json result_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string negotiated_version(const Json& params) {
  std::string asked = bm_json_string(params, "protocolVersion").value_or("2024-11-05");
  return asked == "2025-03-26" ? asked : "2024-11-05";
}

Json tool_call(const Json& id, const Json& params) {
  std::string name = bm_json_string(params, "name").value_or("");
  const Json* args = bm_json_member(params, "arguments");
  ToolOutcome outcome =
      bm_mcp_call_tool(name, args != nullptr && args->is_object() ? *args : Json::object());
  if (!outcome.known) return error_reply(id, "Unknown tool: " + name);
  const Json& result = outcome.result.is_null() ? Json::object() : outcome.result;
  Json content = Json::array({Json{{"type", "text"}, {"text", bm_json_pretty(result)}}});
  return result_reply(id, Json{{"content", std::move(content)}, {"isError", outcome.is_error}});
}

}  // namespace

std::optional<Json> bm_mcp_handle_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const Json* id = bm_json_member(message, "id");
  if (id == nullptr || id->is_null()) return std::nullopt;
  std::string method = bm_json_string(message, "method").value_or("");
  const Json* params_member = bm_json_member(message, "params");
  const Json& params =
      params_member != nullptr && params_member->is_object() ? *params_member : Json::object();

  if (method == "initialize") {
    return result_reply(
        *id, Json{{"protocolVersion", negotiated_version(params)},
                  {"capabilities", Json{{"tools", Json::object()}}},
                  {"serverInfo", Json{{"name", "brindlemar"}, {"version", kBrindlemarVersion}}}});
  }
  if (method == "ping") return result_reply(*id, Json::object());
  if (method == "tools/list") {
    return result_reply(*id, Json{{"tools", bm_mcp_tool_catalogue()}});
  }
  if (method == "tools/call") return tool_call(*id, params);
  return error_reply(*id, "Method not found: " + method);
}

void bm_mcp_serve_stdio(int in_fd, int out_fd) {
  // A host that stops reading must not kill the server by SIGPIPE: the
  // failed write below ends the loop and the process exits normally. Tool
  // children get the default disposition back (see bm_run_process).
  bm_platform_ignore_sigpipe();
  // Daemons a second-opinion tool starts (setsid) come back to this process
  // when their parent ends, so they are ended and reaped here.
  bm_platform_adopt_orphans();
  {
    StateLock lock;
    (void)bm_load_or_init_config_unlocked();
  }
  MessageReader reader(in_fd);
  while (std::optional<FramedMessage> message = reader.next()) {
    std::optional<Json> request = bm_parse_json_container(message->body);
    if (!request) continue;
    std::optional<Json> reply = bm_mcp_handle_message(*request);
    if (!reply) continue;
    // A number id the parser holds as a double (1.0, 1e3, a value past
    // 2^64) would come back in another form; the host matches replies by
    // the id it sent, so it is echoed as the text that arrived.
    std::string text;
    const Json* id = bm_json_member(*request, "id");
    std::optional<std::string> raw;
    if (id != nullptr && id->is_number_float()) raw = bm_raw_number_id(message->body);
    text = raw ? bm_reply_with_raw_id(*reply, *raw) : bm_json_compact(*reply);
    if (!bm_write_all(out_fd, bm_frame_reply(std::move(text), message->framing))) return;
  }
}
