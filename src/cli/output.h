#pragma once
// How subcommands print data on standard output.
//
// On a terminal a table is aligned in columns under a header, long cells of
// the columns that allow it are shortened, and times are shown relative to
// now. When standard output is a pipe or a file, each row is one line of
// tab-separated fields, without a header, without shortening: tabs, line
// breaks and other control characters inside a field become spaces, so one
// line is always one row.

#include <string>
#include <string_view>
#include <vector>

#include "store/json.h"

struct CliColumn {
  const char* header;
  size_t max_width;  // on a terminal; 0 means never shortened
};

// Whether tables get the terminal form (decided once per process).
bool bm_cli_terminal_output();

void bm_cli_print_table(const std::vector<CliColumn>& columns,
                        const std::vector<std::vector<std::string>>& rows);

// A result object for --json: indented, as MCP tools show their results.
void bm_cli_print_json(const Json& value);

// Writes text to standard output as it is.
void bm_cli_print(std::string_view text);

// The field as one line: control characters become spaces.
std::string bm_cli_one_line(std::string_view text);

// A string member of a JSON object, "" when absent or not a string.
std::string bm_cli_text(const Json& object, const char* key);
