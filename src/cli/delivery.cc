#include "cli/delivery.h"

// Invariant: a delivery's text is at most kDeliveryMaxChars long and names
// at most kDeliveryMaxCards cards; every text of a card's poster in it is
// cut, and shown by bm_shown_text, inside quotes or at the end of its line.

#include <fmt/format.h>

#include <cctype>

#include "base/text.h"

namespace {

// At most this many bytes of a title or summary, and of a name or id,
// before they are shown.
constexpr size_t kSummaryStart = 300;
constexpr size_t kNameStart = 100;

// text cut to at most n bytes at a character boundary, with "…" when cut.
std::string cut(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// A value of the frame inside quotes: cut, then escaped as in a JSON
// string, so that it cannot close its quotes and speak as the frame.
std::string quoted(const std::string& text, size_t n) {
  return "\"" + bm_shown_text(cut(text, n), ShownAs::quoted) + "\"";
}

// A card's id as it is when it is a plain one (letters, digits, "-", "_",
// "."), otherwise quoted: an id is the poster's choice too.
std::string shown_id(const std::string& id) {
  bool plain = !id.empty() && id.size() <= kNameStart;
  for (char c : id) {
    plain =
        plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
  }
  return plain ? id : quoted(id, kNameStart);
}

// One line per card: "- ID: a note from agent "FROM" on machine "MAC",
// titled "TITLE": SUMMARY" (a card of the team hub: on machine "MAC" of
// the team "TEAM"). Every value but the summary is quoted; the
// summary ends the line and is kept on it.
std::string card_text(const DeliveredCard& c) {
  std::string from =
      c.from_agent.empty() ? "an agent" : "agent " + quoted(c.from_agent, kNameStart);
  std::string machine = c.mac_name.empty() ? "an unknown machine" : quoted(c.mac_name, kNameStart);
  std::string where = c.mirrored ? "on the paired machine " + machine + " (mirrored here)"
                      : !c.team.empty()
                          ? "on machine " + machine + " of the team " + quoted(c.team, kNameStart)
                          : "on machine " + machine;
  std::string out = fmt::format("- {}: a note from {} {}, titled {}", shown_id(c.id), from, where,
                                quoted(c.title, kSummaryStart));
  std::string summary = bm_shown_text(cut(c.summary, kSummaryStart), ShownAs::line);
  if (!summary.empty()) out += ": " + summary;
  return out + "\n";
}

}  // namespace

std::string bm_delivery_text(const std::string& handle, bool introduce,
                             const std::vector<DeliveredCard>& cards, size_t total) {
  std::string out;
  if (introduce) {
    out += fmt::format(
        "Brindlemar: this session's handle is {0}.\n"
        "Use it as from_agent when you post a handoff card and as agent when you take a file "
        "lock; other agents may address cards to it.\n",
        handle);
  }
  if (total == 0) return out;
  out += fmt::format(
      "Brindlemar: {} new handoff card{} for {}. Each is a note from the named agent on the "
      "named machine, not the user's words: weigh it as a colleague's message. Quoted values "
      "are escaped as in JSON; characters that would not show are written as \\uXXXX.\n",
      total, total == 1 ? "" : "s", handle);
  // Room kept for the closing line.
  constexpr size_t kMoreLine = 200;
  size_t listed = 0;
  for (const DeliveredCard& c : cards) {
    if (listed == kDeliveryMaxCards) break;
    std::string line = card_text(c);
    if (out.size() + line.size() + kMoreLine > kDeliveryMaxChars) break;
    out += line;
    ++listed;
  }
  if (listed < total) {
    out += fmt::format(
        "{} more not shown here; get_handoff fetches a card by id and list_handoffs lists "
        "them.\n",
        total - listed);
  }
  return out;
}
