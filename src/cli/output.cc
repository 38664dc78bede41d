#include "cli/output.h"

#include <algorithm>
#include <cstdio>

#include "platform/terminal.h"

namespace {

// Number of characters (UTF-8 code points) in s.
size_t display_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first `limit` characters of s, the last of them replaced by an
// ellipsis when s was longer.
std::string shorten(const std::string& s, size_t limit) {
  if (limit == 0 || display_length(s) <= limit) return s;
  size_t count = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit - 1) break;
      ++count;
    }
  }
  return s.substr(0, i) + "\u2026";
}

}  // namespace

bool bm_cli_terminal_output() {
  static const bool terminal = bm_platform_stdout_is_terminal();
  return terminal;
}

std::string bm_cli_one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

void bm_cli_print_table(const std::vector<CliColumn>& columns,
                        const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  if (!bm_cli_terminal_output()) {
    for (const auto& row : rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '\t';
        out += bm_cli_one_line(row[i]);
      }
      out += '\n';
    }
    bm_cli_print(out);
    return;
  }
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> header;
  for (const CliColumn& column : columns) header.push_back(column.header);
  cells.push_back(std::move(header));
  for (const auto& row : rows) {
    std::vector<std::string> shown;
    for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
      shown.push_back(shorten(bm_cli_one_line(row[i]), columns[i].max_width));
    }
    cells.push_back(std::move(shown));
  }
  std::vector<size_t> widths(columns.size(), 0);
  for (const auto& row : cells) {
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], display_length(row[i]));
    }
  }
  for (const auto& row : cells) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - display_length(row[i]) + 2, ' ');
    }
    out += line + '\n';
  }
  bm_cli_print(out);
}

void bm_cli_print_json(const Json& value) {
  bm_cli_print(bm_json_pretty(value) + "\n");
}

void bm_cli_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string bm_cli_text(const Json& object, const char* key) {
  return bm_json_string(object, key).value_or("");
}
