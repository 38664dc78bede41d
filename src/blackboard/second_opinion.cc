#include "blackboard/second_opinion.h"

// The second-opinion router. Runs one AI command-line tool once, with the
// prompt as a single argument (never through a shell), and returns its
// answer; on any failure the question becomes a review card addressed to
// that tool. Everything sent out or returned is redacted first. The child
// never holds the state lock's time: the card is posted after it is gone.

#include <fmt/format.h>

#include <vector>

#include "base/text.h"
#include "blackboard/handoffs.h"
#include "blackboard/redact.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

std::string normalize_cli(const std::optional<std::string>& cli) {
  std::string name = bm_ascii_lower(cli.value_or("claude"));
  const char* ws = " \t\n\r\v\f";
  size_t begin = name.find_first_not_of(ws);
  if (begin == std::string::npos) return {};
  size_t end = name.find_last_not_of(ws);
  return name.substr(begin, end - begin + 1);
}

// The first 64 UTF-16 code units of a UTF-8 text, never splitting a
// character (a character outside the BMP counts two units).
std::string first_utf16_units(const std::string& text, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return text.substr(0, std::min(i, text.size()));
}

// The tool's arguments: its mode word and the prompt. A prompt that begins
// with "-" would be read as an option, so it is marked as the prompt in the
// way each tool's parser honours: claude and codex end their options at
// "--"; gemini's -p takes a value, which the "--prompt=" form keeps whole.
std::vector<std::string> tool_arguments(const std::string& name, const std::string& prompt) {
  const char* mode = name == "codex" ? "exec" : "-p";
  if (prompt.empty() || prompt[0] != '-') return {mode, prompt};
  if (name == "gemini") return {"--prompt=" + prompt};
  return {mode, "--", prompt};
}

}  // namespace

std::optional<std::string> bm_find_cli_binary(const std::string& name) {
  for (const std::string& dir : bm_platform_cli_dirs()) {
    std::string path = dir + "/" + name;
    if (bm_is_executable_file(path)) return path;
  }
  return std::nullopt;
}

Result<Json> bm_op_second_opinion(const std::optional<std::string>& cli,
                                  const std::optional<std::string>& question,
                                  const std::optional<std::string>& snippet,
                                  std::chrono::milliseconds limit) {
  std::string name = normalize_cli(cli);
  std::string asked =
      bm_redact_secrets(question.value_or("Review this plan and code for bugs or edge cases."));
  std::string excerpt = bm_redact_secrets(snippet.value_or(""));
  std::string prompt = excerpt.empty()
                           ? asked
                           : fmt::format(
                                 "Peer second-opinion request:\n{}\n\nContext / Code:\n{}\n\n"
                                 "Reply concisely with concrete findings only.",
                                 asked, excerpt);

  if (name == "claude" || name == "codex" || name == "gemini") {
    if (std::optional<std::string> binary = bm_find_cli_binary(name)) {
      ProcessLimits limits{limit, kSecondOpinionMaxOutput, /*end_descendants=*/true};
      ProcessOutcome run = bm_run_process(*binary, tool_arguments(name, prompt), limits);
      // An answer past the bound is not taken in part: its end, perhaps the
      // finding that mattered, is missing. The question is queued instead.
      if (run.started && !run.timed_out && !run.overflowed && run.exited && run.exit_status == 0 &&
          !run.output.empty()) {
        std::string response =
            bm_valid_utf8(run.output) ? bm_redact_secrets(run.output) : std::string();
        return Json{{"ok", true}, {"mode", "direct_cli"}, {"cli", name}, {"response", response}};
      }
    }
  }

  Json posting{{"title", "[Second Opinion Needed] " + first_utf16_units(asked, 64)},
               {"from_agent", "caller-llm"},
               {"to_agent", name},
               {"summary", asked},
               {"content", prompt}};
  // A question that could not be stored is not reported as queued.
  Result<PostedHandoff> posted = bm_op_post_handoff(posting, true);
  if (!posted) return std::move(posted).error();
  Json handoff = std::move(posted->handoff);
  std::string id = bm_json_string(handoff, "id").value_or("");
  return Json{{"ok", true},
              {"mode", "queued_on_blackboard"},
              {"cli", name},
              {"note", fmt::format("CLI '{}' was not available non-interactively; posted handoff "
                                   "card {} to Brindlemar Blackboard for {} to pick up.",
                                   name, id, name)},
              {"handoff", std::move(handoff)}};
}
