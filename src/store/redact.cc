#include "store/redact.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <memory>
#include <string>

namespace {

struct Rule {
  const char* pattern;
  // Every match contains one of these texts; a rule whose texts are all
  // absent is skipped without a regular-expression scan.
  std::array<const char*, 5> literals;
};

// The order matters: an OpenAI-style key after "Bearer " is taken by its own
// rule first, leaving "Bearer [REDACTED_SECRET]".
constexpr std::array<Rule, 7> kRules = {{
    {R"((sk|rk|pk)_(live|test)_[A-Za-z0-9]{12,})", {"_live_", "_test_"}},
    {R"(sk-(proj-|ant-)?[A-Za-z0-9_-]{18,})", {"sk-"}},
    {R"(gh[pousr]_[A-Za-z0-9]{18,})", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
    {R"(github_pat_[A-Za-z0-9_]{18,})", {"github_pat_"}},
    {R"(AIza[A-Za-z0-9_-]{28,})", {"AIza"}},
    {R"(xox[baprs]-[A-Za-z0-9-]{14,})", {"xox"}},
    {R"(Bearer[\t\n\v\f\r ]+[A-Za-z0-9._~+/=-]{22,})", {"Bearer"}},
}};

struct CompiledRules {
  std::array<std::unique_ptr<RE2>, kRules.size()> re;
  CompiledRules() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    for (size_t i = 0; i < kRules.size(); ++i) {
      auto r = std::make_unique<RE2>(kRules[i].pattern, options);
      if (r->ok()) re[i] = std::move(r);  // a rule that fails to compile is skipped
    }
  }
};

const CompiledRules& compiled() {
  static const CompiledRules rules;  // thread-safe one-time initialisation
  return rules;
}

// After the seven rules: the value of an AWS secret access key assignment
// (AWS_SECRET_ACCESS_KEY=..., aws_secret_access_key = ... in a credentials
// file, "SecretAccessKey": "..." in a CLI answer). Such a key is 40
// characters of base64 with no prefix of its own, so only the name it is
// assigned to tells it apart. The name and the separator stay; the value
// becomes the marker, which starts with a bracket, so a second run finds
// nothing more.
const RE2& aws_secret_rule() {
  static const RE2 rule(
      R"(((?i:(?:aws_?)?secret_?access_?key)["']?[\t ]*[:=][\t ]*["']?)[A-Za-z0-9/+=]{40,})");
  return rule;
}

// Cheap case-insensitive look for "access", which every match contains.
bool mentions_access(const std::string& text) {
  static constexpr char kWord[] = "access";
  for (size_t i = 0; i + 6 <= text.size(); ++i) {
    size_t k = 0;
    while (k < 6 && std::tolower(static_cast<unsigned char>(text[i + k])) == kWord[k]) ++k;
    if (k == 6) return true;
  }
  return false;
}

}  // namespace

std::string bm_redact_secrets(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  const CompiledRules& rules = compiled();
  for (size_t i = 0; i < kRules.size(); ++i) {
    if (!rules.re[i]) continue;
    // Most text holds no candidate at all; a substring search is much
    // cheaper than a regular-expression scan.
    bool candidate = false;
    for (const char* literal : kRules[i].literals) {
      if (literal != nullptr && out.find(literal) != std::string::npos) {
        candidate = true;
        break;
      }
    }
    if (!candidate) continue;
    RE2::GlobalReplace(&out, *rules.re[i], kRedactedMarker);
  }
  if (mentions_access(out) && aws_secret_rule().ok()) {
    RE2::GlobalReplace(&out, aws_secret_rule(), std::string("\\1") + kRedactedMarker);
  }
  return out;
}
