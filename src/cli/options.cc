#include "cli/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

namespace {

const CliOption* find_option(const CliSyntax& syntax, std::string_view name) {
  for (const CliOption& option : syntax.options) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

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
      if (!options_ended && arg.size() > 1 && arg[0] == '-') {
        return bm_cli_usage_error(syntax, fmt::format("unknown option {}", arg));
      }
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
    if (body == "help" && !inline_value) {
      std::fputs(
          fmt::format("usage: brindlemar {}\n\n{}", syntax.synopsis, syntax.description).c_str(),
          stdout);
      return kCliOk;
    }
    const CliOption* option = find_option(syntax, body);
    if (option == nullptr) {
      return bm_cli_usage_error(syntax, fmt::format("unknown option --{}", body));
    }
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
