#include "cli/guard_input.h"

#include <chrono>

#include "platform/path_search.h"
#include "platform/process.h"
#include "store/json.h"

namespace {

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a);
}

}  // namespace

std::vector<std::string> bm_guard_patch_paths(const std::string& patch,
                                              std::span<const char* const> prefixes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < patch.size()) {
    size_t nl = patch.find('\n', start);
    size_t end = nl == std::string::npos ? patch.size() : nl;
    std::string_view line(patch.data() + start, end - start);
    for (const char* prefix : prefixes) {
      std::string_view p(prefix);
      if (line.substr(0, p.size()) == p) {
        std::string path = trim_line(std::string(line.substr(p.size())));
        if (!path.empty()) out.push_back(path);
      }
    }
    start = end + 1;
  }
  return out;
}

GuardInput bm_guard_parse_hook_json(const HookContract& contract, const std::string& text) {
  GuardInput in;
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    in.ok = false;
    in.note = "the hook input is not a JSON object";
    return in;
  }
  if (std::optional<std::string> cwd = bm_json_string(doc, "cwd")) in.cwd = *cwd;
  in.session_id = bm_json_string(doc, "session_id").value_or("");
  const Json* tool_input = bm_json_member(doc, "tool_input");
  if (tool_input == nullptr || !tool_input->is_object()) return in;
  for (const char* key : contract.path_keys) {
    std::optional<std::string> p = bm_json_string(*tool_input, key);
    if (p && !p->empty()) in.paths.push_back(*p);
  }
  if (contract.patch_key != nullptr) {
    // The patch tool's text; a shell command (Codex's, also "command") has
    // no file lines and adds nothing.
    if (std::optional<std::string> patch = bm_json_string(*tool_input, contract.patch_key)) {
      for (std::string& p : bm_guard_patch_paths(*patch, contract.patch_prefixes)) {
        in.paths.push_back(std::move(p));
      }
    }
  }
  return in;
}

GuardInput bm_guard_git_staged(const HookContract& contract) {
  GuardInput in;
  std::string git = bm_platform_find_in_path("git");
  if (git.empty()) {
    in.ok = false;
    in.note = "git is not on PATH";
    return in;
  }
  ProcessOutcome top =
      bm_run_process(git, {"rev-parse", "--show-toplevel"}, std::chrono::seconds(30));
  ProcessOutcome diff = bm_run_process(
      git, std::vector<std::string>(contract.git_args.begin(), contract.git_args.end()),
      std::chrono::seconds(30));
  if (!top.exited || top.exit_status != 0 || !diff.exited || diff.exit_status != 0) {
    in.ok = false;
    in.note = "git could not list the staged files";
    return in;
  }
  in.cwd = trim_line(top.output.substr(0, top.output.find('\n')));
  // Records: STATUS NUL PATH NUL, with a second PATH for renames and copies.
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < diff.output.size()) {
    size_t nul = diff.output.find('\0', start);
    if (nul == std::string::npos) nul = diff.output.size();
    fields.push_back(diff.output.substr(start, nul - start));
    start = nul + 1;
  }
  for (size_t i = 0; i < fields.size();) {
    const std::string& status = fields[i++];
    int count = (!status.empty() && (status[0] == 'R' || status[0] == 'C')) ? 2 : 1;
    for (int k = 0; k < count && i < fields.size(); ++k) in.paths.push_back(fields[i++]);
  }
  return in;
}
