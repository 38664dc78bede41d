#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/text.h"

namespace {

const CliOption* find_option(const CliSyntax& syntax, std::string_view name) {
  for (const CliOption& option : syntax.options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

int print_usage(const CliSyntax& syntax) {
  std::fputs(fmt::format("usage: brindlemar {}\n\n{}", syntax.synopsis, syntax.description).c_str(),
             stdout);
  return kCliOk;
}

// "unknown option X", with the closest option of the command as a hint.
int unknown_option(const CliSyntax& syntax, std::string_view given) {
  std::vector<std::string> names{"--help"};
  for (const CliOption& option : syntax.options) names.push_back(std::string("--") + option.name);
  std::vector<std::string_view> candidates(names.begin(), names.end());
  std::string message = fmt::format("unknown option {}", given);
  if (std::optional<std::string> near = bm_cli_closest(given, candidates)) {
    message += fmt::format("; did you mean '{}'?", *near);
  }
  return bm_cli_usage_error(syntax, message);
}

// Edits (a letter changed, added, dropped, or two neighbours swapped) that
// turn a into b.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string without_dashes(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return bm_ascii_lower(std::string(text));
}

}  // namespace

std::optional<std::string> bm_cli_closest(std::string_view word,
                                          std::span<const std::string_view> candidates) {
  std::string bare = without_dashes(word);
  // Words that long are no typing slip of any name here.
  if (bare.empty() || bare.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  std::optional<std::string_view> prefixed;
  size_t prefix_count = 0;
  for (std::string_view candidate : candidates) {
    std::string name = without_dashes(candidate);
    size_t distance = edit_distance(bare, name);
    size_t allowed = std::max<size_t>(1, name.size() / 3);
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = candidate;
      best_distance = distance;
    }
    if (bare.size() >= 3 && name.size() > bare.size() && name.compare(0, bare.size(), bare) == 0) {
      prefixed = candidate;
      ++prefix_count;
    }
  }
  if (best) return std::string(*best);
  if (prefix_count == 1) return std::string(*prefixed);
  return std::nullopt;
}

bool CliArgs::has(std::string_view name) const {
  for (const auto& [key, value] : options) {
    if (key == name) return true;
  }
  return false;
}

std::optional<std::string> CliArgs::value(std::string_view name) const {
  std::optional<std::string> last;
  for (const auto& [key, value] : options) {
    if (key == name) last = value;
  }
  return last;
}

std::vector<std::string> CliArgs::values(std::string_view name) const {
  std::vector<std::string> all;
  for (const auto& [key, value] : options) {
    if (key == name) all.push_back(value);
  }
  return all;
}

std::optional<int> bm_cli_parse(const CliSyntax& syntax, const std::vector<std::string>& args,
                                CliArgs* out) {
  *out = CliArgs{};
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (!options_ended && arg == "-h") return print_usage(syntax);
      if (!options_ended && arg.size() > 1 && arg[0] == '-') return unknown_option(syntax, arg);
      out->positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    if (body == "help" && !inline_value) return print_usage(syntax);
    const CliOption* option = find_option(syntax, body);
    if (option == nullptr) return unknown_option(syntax, fmt::format("--{}", body));
    if (!option->takes_value) {
      if (inline_value) {
        return bm_cli_usage_error(syntax, fmt::format("--{} takes no value", body));
      }
      out->options.emplace_back(option->name, "");
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return bm_cli_usage_error(syntax, fmt::format("--{} needs a value", body));
      }
      inline_value = args[++i];
    }
    out->options.emplace_back(option->name, std::move(*inline_value));
  }
  if (out->positionals.size() < syntax.min_positionals) {
    return bm_cli_usage_error(syntax, "missing argument");
  }
  if (out->positionals.size() > syntax.max_positionals) {
    return bm_cli_usage_error(
        syntax, fmt::format("unexpected argument '{}'", out->positionals[syntax.max_positionals]));
  }
  return std::nullopt;
}

int bm_cli_usage_error(const CliSyntax& syntax, std::string_view message) {
  std::fputs(fmt::format("brindlemar {}: {}\nusage: brindlemar {}\n", syntax.command, message,
                         syntax.synopsis)
                 .c_str(),
             stderr);
  return kCliUsage;
}

int bm_cli_message(const CliSyntax& syntax, int status, std::string_view message) {
  std::fputs(fmt::format("brindlemar {}: {}\n", syntax.command, message).c_str(), stderr);
  return status;
}

std::optional<long long> bm_cli_parse_count(std::string_view text, long long min, long long max) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}
