// `brindlemar inbox HOST [--wait SECONDS]`: the hook through which agent
// hosts hear the Blackboard. The host runs it at a session's start, before
// each prompt, after each tool call and at the end, with its hook JSON on
// standard input; it answers in the host's context form, or with nothing.
//
// It runs on every tool call, so it loads nothing it does not need (no
// thread, no TLS or HTTP library, no desktop module), reads the two
// documents under the state lock and writes the sessions document only
// when something changed. Only a session's end may ask the team hub, to
// release the team locks the session took. It never stands in the agent's
// way: any fault is a line on standard error and exit 0 without output.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "blackboard/agent_hosts.h"
#include "blackboard/sessions.h"
#include "cli/commands.h"
#include "cli/delivery.h"
#include "cli/hook_input.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/dir_watch.h"
#include "platform/machine.h"
#include "store/card_store.h"
#include "store/data_dir.h"
#include "store/json.h"
#include "team/team_lock_ops.h"

namespace {

// Hook inputs are small; a larger one is not a hook input.
constexpr size_t kMaxHookInput = size_t{1} << 20;
// The longest wait (a day).
constexpr long long kMaxWaitSeconds = 86400;

const CliOption kInboxOptions[] = {{"wait", true}};
const CliSyntax kInboxSyntax{
    "inbox",
    "inbox claude-code|codex|gemini|cursor [--wait SECONDS]",
    "The delivery hook that `brindlemar setup --inbox` installs. It reads the\n"
    "host's hook JSON on standard input, registers the session (see `brindlemar\n"
    "sessions`) and acts on the hook's event: at the start it names the session's\n"
    "handle; before a prompt and after a tool it adds the new handoff cards for\n"
    "the session to the model's context (at most 10, newest first); at the end it\n"
    "releases the locks the session's handle holds (its team locks too).\n"
    "Nothing new: no output.\n"
    "Any fault: exit 0, no output, a line on standard error.\n\n"
    "  --wait SECONDS   wait (without polling) until a card for the session\n"
    "                   arrives: exit 2 with it on standard error, which wakes\n"
    "                   an idle session; exit 0 when the time is up\n",
    kInboxOptions,
    1,
    1,
};

int fail_open(const std::string& why) {
  bm_log(LogLevel::warn, "inbox: {}; nothing delivered", why);
  return kCliOk;
}

struct HookFields {
  std::string session_id, cwd, event;
};

Result<HookFields> read_hook_input() {
  Result<std::string> in = bm_cli_read_hook_input(kMaxHookInput);
  if (!in) return std::move(in).error();
  std::optional<Json> doc = bm_parse_json_container(*in);
  if (!doc || !doc->is_object()) return bm_error("the hook input is not a JSON object");
  HookFields out;
  out.session_id = bm_json_string(*doc, "session_id").value_or("");
  out.cwd = bm_json_string(*doc, "cwd").value_or("");
  out.event = bm_json_string(*doc, "hook_event_name").value_or("");
  if (out.session_id.empty()) return bm_error("the hook input has no session_id");
  return out;
}

// The host's context form: {"hookSpecificOutput": {"hookEventName": E,
// "additionalContext": T}} as the table describes it.
std::string context_json(const AgentHost& host, const std::string& event, const std::string& text) {
  const ContextOutput& form = host.context_output;
  Json inner = Json::object();
  if (form.event_key != nullptr) inner[form.event_key] = event;
  inner[form.text_key] = text;
  Json out = form.wrapper != nullptr ? Json{{form.wrapper, std::move(inner)}} : std::move(inner);
  return bm_json_compact(out) + "\n";
}

// A token no other waiter has.
std::string waiter_token() {
  unsigned char bytes[8];
  bm_platform_random_bytes(bytes, sizeof bytes);
  return bm_hex(bytes, sizeof bytes);
}

// At a session's end, the team locks its handle took on this machine: only
// here is the hub asked (libnats opened), and only when the copy of the
// team's locks names one. A hub out of reach leaves them to their leases.
void release_team_locks(const std::string& handle) {
  Result<size_t> released = bm_team_release_session_locks(handle);
  if (!released) {
    bm_log(LogLevel::warn, "inbox: the team locks of {} are left to their leases: {}", handle,
           released.message());
  } else if (*released > 0) {
    bm_log(LogLevel::info, "inbox: released {} team lock(s) of {}", *released, handle);
  }
}

int wait_for_card(const AgentHost& host, const HookFields& input, long long seconds) {
  // The watch starts before the first look, so that a card posted in
  // between is seen by one or the other.
  Result<DirWatch> watch = DirWatch::open(bm_data_dir());
  if (!watch) return fail_open(watch.message());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  InboxRequest request{.host = host.id,
                       .session_id = input.session_id,
                       .cwd = input.cwd,
                       .role = InboxRole::wake,
                       .waiter = waiter_token(),
                       .claim = true};
  for (bool look = true;;) {
    if (look) {
      Result<InboxOutcome> outcome = bm_op_inbox(request);
      request.claim = false;
      if (!outcome) return fail_open(outcome.message());
      if (outcome->superseded) return kCliOk;
      if (outcome->delivered > 0) {
        std::string text =
            bm_delivery_text(outcome->handle, false, outcome->cards, outcome->delivered);
        std::fputs(text.c_str(), stderr);
        return 2;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kCliOk;
    Result<std::vector<std::string>> changed = watch->wait(left);
    if (!changed) return fail_open(changed.message());
    look = false;
    for (const std::string& name : *changed) {
      // A new card, or another waiter of this session taking over.
      if (name == kHandoffsDocument || name == kSessionsDocument) look = true;
    }
  }
}

}  // namespace

int bm_cli_inbox(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kInboxSyntax, args, &parsed)) return *stop;
  const AgentHost* host = bm_agent_host(parsed.positionals[0]);
  if (host == nullptr || !host->agent) {
    return bm_cli_usage_error(kInboxSyntax,
                              "unknown host '" + bm_cli_one_line(parsed.positionals[0]) + "'");
  }
  std::optional<long long> wait;
  if (std::optional<std::string> text = parsed.value("wait")) {
    wait = bm_cli_parse_count(*text, 1, kMaxWaitSeconds);
    if (!wait) return bm_cli_usage_error(kInboxSyntax, "--wait takes 1 to 86400 seconds");
  }
  Result<HookFields> input = read_hook_input();
  if (!input) return fail_open(input.message());
  if (wait) return wait_for_card(*host, *input, *wait);
  if (host->inbox == nullptr) {
    return fail_open(std::string(host->display_name) + " hooks are not supported yet");
  }

  std::optional<InboxRole> role = bm_inbox_role(*host, input->event);
  Result<InboxOutcome> outcome = bm_op_inbox({.host = host->id,
                                              .session_id = input->session_id,
                                              .cwd = input->cwd,
                                              .role = role,
                                              .waiter = "",
                                              .claim = false});
  if (!outcome) return fail_open(outcome.message());
  // The end's output is dropped by the hosts; nothing is printed for it.
  if (role == InboxRole::end) {
    release_team_locks(outcome->handle);
    return kCliOk;
  }
  // The start names the session's handle.
  std::string text = bm_delivery_text(outcome->handle, role == InboxRole::start, outcome->cards,
                                      outcome->delivered);
  if (text.empty()) return kCliOk;
  bm_cli_print(context_json(*host, input->event, text));
  return kCliOk;
}
