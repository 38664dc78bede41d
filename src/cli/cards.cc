// Handoff cards from the terminal: cards, show, post. Each calls the same
// operation as the matching MCP tool, so listings merge the peer's cards,
// posts are redacted and mirrored, and results have the same shape.

#include <fmt/format.h>

#include "blackboard/handoffs.h"
#include "blackboard/listing.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/output.h"
#include "platform/terminal.h"
#include "store/config.h"

namespace {

constexpr int64_t kDefaultListLimit = 15;  // as list_handoffs

const CliOption kCardsOptions[] = {{"to", true}, {"limit", true}, {"json", false}};
const CliSyntax kCardsSyntax{
    "cards",
    "cards [--to AGENT] [--limit N] [--json]",
    "Lists the newest handoff cards, newest first: this machine's merged with\n"
    "the paired peer's, as the list_handoffs tool does.\n\n"
    "  --to AGENT   only cards addressed to AGENT (or to all)\n"
    "  --limit N    at most N cards (default 15)\n"
    "  --json       print the result object {count, handoffs}\n",
    kCardsOptions,
    0,
    0,
};

const CliOption kShowOptions[] = {{"json", false}};
const CliSyntax kShowSyntax{
    "show",
    "show ID [--json]",
    "Prints one handoff card in full (this machine's or the paired peer's).\n\n"
    "  --json   print the card as JSON\n",
    kShowOptions,
    1,
    1,
};

const CliOption kPostOptions[] = {{"summary", true}, {"content", true}, {"to", true},
                                  {"from", true},    {"file", true},    {"json", false}};
const CliSyntax kPostSyntax{
    "post",
    "post TITLE [--summary TEXT] [--content TEXT|-] [--to AGENT] [--from AGENT] "
    "[--file PATH]... [--json]",
    "Posts a handoff card and prints its id. Secrets in its texts are redacted;\n"
    "with a paired peer the card is mirrored to it.\n\n"
    "  --summary TEXT   a short summary\n"
    "  --content TEXT   the details; '-' reads them from standard input\n"
    "  --to AGENT       the addressee (default all)\n"
    "  --from AGENT     the sender (default human)\n"
    "  --file PATH      a related file; may be given more than once\n"
    "  --json           print the result object {ok, handoff, mirrored_to_peer_mac}\n",
    kPostOptions,
    1,
    1,
};

std::string card_files(const Json& card, const char* separator) {
  std::string out;
  const Json* files = bm_json_member(card, "files");
  if (files == nullptr || !files->is_array()) return out;
  for (const Json& file : *files) {
    if (!file.is_string()) continue;
    if (!out.empty()) out += separator;
    out += file.get<std::string>();
  }
  return out;
}

int run_cards(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kCardsSyntax, args, &parsed)) return *stop;
  int64_t limit = kDefaultListLimit;
  if (std::optional<std::string> text = parsed.value("limit")) {
    std::optional<long long> n = bm_cli_parse_count(*text, 1, 1'000'000);
    if (!n) return bm_cli_usage_error(kCardsSyntax, "--limit needs a whole number of 1 or more");
    limit = *n;
  }
  Result<Json> list = bm_op_list_handoffs(limit, parsed.value("to"), true);
  if (!list) {
    if (parsed.has("json")) bm_cli_print_json(Json{{"ok", false}, {"error", list.message()}});
    return bm_cli_message(kCardsSyntax, kCliFailed, list.message());
  }
  Json& cards = *list;
  if (parsed.has("json")) {
    size_t count = cards.size();
    bm_cli_print_json(Json{{"count", count}, {"handoffs", std::move(cards)}});
    return kCliOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& card : cards) {
    rows.push_back({bm_cli_text(card, "id"), bm_cli_text(card, "created_at"),
                    bm_cli_text(card, "from_agent"), bm_cli_text(card, "to_agent"),
                    bm_cli_text(card, "mac_name"), bm_cli_text(card, "title")});
  }
  if (rows.empty()) {
    if (bm_cli_terminal_output()) bm_cli_message(kCardsSyntax, kCliOk, "no handoff cards");
    return kCliOk;
  }
  bm_cli_print_table(
      {{"ID", 0}, {"CREATED", 0}, {"FROM", 16}, {"TO", 16}, {"MACHINE", 20}, {"TITLE", 60}}, rows);
  return kCliOk;
}

int run_show(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kShowSyntax, args, &parsed)) return *stop;
  const std::string& id = parsed.positionals[0];
  Result<std::optional<Json>> found = bm_op_get_handoff(id);
  if (!found) {
    if (parsed.has("json")) bm_cli_print_json(Json{{"ok", false}, {"error", found.message()}});
    return bm_cli_message(kShowSyntax, kCliFailed, found.message());
  }
  std::optional<Json>& card = *found;
  if (!card) {
    if (parsed.has("json")) bm_cli_print_json(Json{{"error", "Handoff ID not found"}});
    return bm_cli_message(kShowSyntax, kCliFailed, fmt::format("no handoff card {}", id));
  }
  if (parsed.has("json")) {
    bm_cli_print_json(*card);
    return kCliOk;
  }
  const bool terminal = bm_cli_terminal_output();
  const std::pair<const char*, std::string> fields[] = {
      {"id", bm_cli_text(*card, "id")},
      {"title", bm_cli_text(*card, "title")},
      {"from", bm_cli_text(*card, "from_agent")},
      {"to", bm_cli_text(*card, "to_agent")},
      {"machine", bm_cli_text(*card, "mac_name")},
      {"created", bm_cli_text(*card, "created_at")},
      {"files", card_files(*card, terminal ? ", " : "\t")},
      {"summary", bm_cli_text(*card, "summary")},
  };
  std::string out;
  for (const auto& [label, value] : fields) {
    // Piped, the files stay separate fields of their line; every other
    // value is one field.
    std::string shown = std::string(label) == "files" && !terminal ? value : bm_cli_one_line(value);
    out +=
        terminal ? fmt::format("{:<8} {}\n", label, shown) : fmt::format("{}\t{}\n", label, shown);
  }
  std::string content = bm_cli_text(*card, "content");
  if (!content.empty()) {
    out += "\n" + content;
    if (content.back() != '\n') out += '\n';
  }
  bm_cli_print(out);
  return kCliOk;
}

int run_post(const std::vector<std::string>& args) {
  CliArgs parsed;
  if (std::optional<int> stop = bm_cli_parse(kPostSyntax, args, &parsed)) return *stop;
  Json posting{{"title", parsed.positionals[0]},
               {"from_agent", parsed.value("from").value_or("human")}};
  if (std::optional<std::string> summary = parsed.value("summary")) posting["summary"] = *summary;
  if (std::optional<std::string> to = parsed.value("to")) posting["to_agent"] = *to;
  if (std::optional<std::string> content = parsed.value("content")) {
    if (*content == "-") {
      Result<std::string> input = bm_platform_read_stdin();
      if (!input) return bm_cli_message(kPostSyntax, kCliFailed, "cannot read standard input");
      content = std::move(*input);
    }
    posting["content"] = *content;
  }
  Json files = Json::array();
  for (std::string& file : parsed.values("file")) files.push_back(std::move(file));
  posting["files"] = std::move(files);

  Result<PostedHandoff> posted = bm_op_post_handoff(posting, true);
  if (!posted) {
    if (parsed.has("json")) {
      bm_cli_print_json(Json{{"ok", false}, {"error", posted.message()}});
    }
    return bm_cli_message(kPostSyntax, kCliFailed, posted.message());
  }
  std::string id = bm_cli_text(posted->handoff, "id");
  const bool sent = posted->mirrored_to_peer_mac;
  if (parsed.has("json")) {
    bm_cli_print_json(bm_posted_handoff_answer(std::move(*posted)));
  } else {
    bm_cli_print(id + "\n");
  }
  PeerSettings peer = bm_load_peer_settings().value_or({});
  if (!peer.host.empty()) {
    std::string note;
    if (sent) {
      note = fmt::format("{} mirrored to the paired peer {}", id, peer.host);
    } else if (!peer.pin_error.empty()) {
      note = fmt::format("{} is stored here; not sent to {}: {}", id, peer.host, peer.pin_error);
    } else {
      note = fmt::format("{} is stored here; the paired peer {} did not take it", id, peer.host);
    }
    bm_cli_message(kPostSyntax, kCliOk, note);
  }
  return kCliOk;
}

}  // namespace

const CliCommand kCliCards{kCardsSyntax, "list the newest handoff cards, with the paired peer's",
                           run_cards};
const CliCommand kCliShow{kShowSyntax, "print one handoff card in full", run_show};
const CliCommand kCliPost{kPostSyntax, "post a handoff card (mirrored to the paired peer)",
                          run_post};
