#pragma once
// The argument parser every subcommand shares.
//
// A subcommand's arguments are positionals and long options: "--name VALUE",
// "--name=VALUE", or a flag "--name". "--" ends the options; "-" alone is an
// ordinary argument (it stands for standard input where a command says so).
// "--help" (or "-h") prints the command's usage on standard output. An
// unknown option is a usage error that names the closest known option.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Exit statuses shared by all subcommands.
inline constexpr int kCliOk = 0;
inline constexpr int kCliFailed = 1;
inline constexpr int kCliUsage = 2;    // unknown option, missing or extra argument
inline constexpr int kCliRefused = 3;  // refused or held by someone else

struct CliOption {
  const char* name;  // without the leading dashes: "limit"
  bool takes_value;
};

// A subcommand's name and what its arguments may be (the rest nullptr or
// empty for a command that reads its own arguments).
struct CliSyntax {
  const char* command = nullptr;      // "cards"
  const char* synopsis = nullptr;     // "cards [--to AGENT] [--limit N] [--json]"
  const char* description = nullptr;  // shown by --help below the usage line; lines end in '\n'
  std::span<const CliOption> options = {};
  size_t min_positionals = 0;
  size_t max_positionals = 0;
};

struct CliArgs {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> options;  // in the order given

  bool has(std::string_view name) const;
  // The last value given for the option.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given for a repeatable option, in order.
  std::vector<std::string> values(std::string_view name) const;
};

// Parses a subcommand's arguments (those after its name). Returns the exit
// status when the command should stop here: kCliOk after printing the usage
// for --help, kCliUsage after a usage error. nullopt: go on with *out.
std::optional<int> bm_cli_parse(const CliSyntax& syntax, const std::vector<std::string>& args,
                                CliArgs* out);

// "brindlemar COMMAND: message" and the usage line on standard error;
// returns kCliUsage.
int bm_cli_usage_error(const CliSyntax& syntax, std::string_view message);

// "brindlemar COMMAND: message" on standard error; returns status.
int bm_cli_message(const CliSyntax& syntax, int status, std::string_view message);

// The candidate closest to word, for a "did you mean" hint: letter case
// and leading dashes are ignored, and a candidate is close when a few
// letters are wrong, missing, extra or swapped (about one in three), or
// when word is the start (three letters or more) of it and of no other.
// nullopt when none is close. Candidates are returned as given.
std::optional<std::string> bm_cli_closest(std::string_view word,
                                          std::span<const std::string_view> candidates);

// A whole number in [min, max] written in decimal, or nullopt.
std::optional<long long> bm_cli_parse_count(std::string_view text, long long min, long long max);
