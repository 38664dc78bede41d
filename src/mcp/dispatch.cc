#include "mcp/dispatch.h"

// Tool dispatch. Each tool converts its loosely typed arguments (a value of
// the wrong type counts as absent), calls one Blackboard operation and says
// whether the result is a tool error.

#include "blackboard/context.h"
#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "blackboard/second_opinion.h"
#include "mcp/catalogue.h"
#include "team/team_lock_ops.h"

namespace {

std::optional<std::string> text_arg(const Json& args, const char* key) {
  return bm_json_string(args, key);
}

bool ok_is_true(const Json& result) {
  const Json* ok = bm_json_member(result, "ok");
  return ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

// The answer of an operation that failed: {"ok": false, "error"}.
Json failure(const Error& error) {
  return Json{{"ok", false}, {"error", error.message}};
}

// The documents could not be read or written: a tool error, nothing changed.
ToolOutcome store_error(const Error& error) {
  return {true, failure(error), true};
}

}  // namespace

ToolOutcome bm_mcp_post_handoff(const Json& args) {
  Result<PostedHandoff> posted = bm_op_post_handoff(args, true);
  if (!posted) return store_error(posted.error());
  return {true, bm_posted_handoff_answer(std::move(*posted)), false};
}

ToolOutcome bm_mcp_list_handoffs(const Json& args) {
  int64_t limit = bm_json_int_value(bm_json_member(args, "limit"));
  if (limit < 1) limit = 15;
  // Only a boolean, number or string carries a truth value; anything else
  // (null, an array, an object) counts as absent, so the default holds.
  const Json* include = bm_json_member(args, "include_peer_mac");
  bool usable =
      include != nullptr && (include->is_boolean() || include->is_number() || include->is_string());
  bool include_peer = !usable || bm_json_bool_value(*include);
  Result<Json> list = bm_op_list_handoffs(limit, text_arg(args, "to_agent"), include_peer);
  if (!list) return store_error(list.error());
  size_t count = list->size();
  return {true, Json{{"count", count}, {"handoffs", std::move(*list)}}, false};
}

ToolOutcome bm_mcp_get_handoff(const Json& args) {
  Result<std::optional<Json>> found = bm_op_get_handoff(text_arg(args, "id").value_or(""));
  if (!found) return store_error(found.error());
  if (!*found) return {true, Json{{"error", "Handoff ID not found"}}, true};
  return {true, std::move(**found), false};
}

ToolOutcome bm_mcp_acquire_file_lock(const Json& args) {
  Result<Json> result =
      bm_team_op_acquire_lock(text_arg(args, "path"), text_arg(args, "agent"),
                              bm_json_int_value(bm_json_member(args, "ttl_seconds")));
  if (!result) return store_error(result.error());
  bool error = !ok_is_true(*result);  // a conflict, or a team hub out of reach
  return {true, std::move(*result), error};
}

// A failed release is answered as a result, not as a tool error.
ToolOutcome bm_mcp_release_file_lock(const Json& args) {
  Result<Json> result = bm_team_op_release_lock(text_arg(args, "path"), text_arg(args, "agent"));
  return {true, result ? std::move(*result) : failure(result.error()), false};
}

ToolOutcome bm_mcp_pull_peer_context(const Json& args) {
  std::string kind = text_arg(args, "kind").value_or("clipboard");
  std::string target = text_arg(args, "target").value_or("local");
  int64_t lines = bm_json_int_value(bm_json_member(args, "lines"));
  std::optional<std::string> path = text_arg(args, "path");
  if (target != "peer_mac") {
    // An unknown kind is answered as a result, not as a tool error.
    Result<Json> local = bm_local_context_snapshot(kind, path, lines);
    return {true, local ? std::move(*local) : failure(local.error()), false};
  }
  Result<PeerContext> peer = bm_peer_context_snapshot(kind, path, lines);
  if (!peer) return store_error(peer.error());
  if (!peer->answer) return {true, Json{{"error", peer->unavailable}}, true};
  return {true, std::move(*peer->answer), false};
}

ToolOutcome bm_mcp_ask_second_opinion(const Json& args) {
  Result<Json> answer = bm_op_second_opinion(text_arg(args, "cli"), text_arg(args, "question"),
                                             text_arg(args, "snippet"));
  if (!answer) return store_error(answer.error());
  return {true, std::move(*answer), false};
}

ToolOutcome bm_mcp_call_tool(const std::string& name, const Json& arguments) {
  ToolRun run = bm_mcp_find_tool(name);
  if (run == nullptr) return {};
  return run(arguments.is_object() ? arguments : Json::object());
}
