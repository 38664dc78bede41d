#include "http/events.h"

#include "team/hub_status.h"

std::unique_ptr<ChangeFeed> bm_dashboard_change_feed() {
  std::vector<ChangeFeedPart> parts;
  parts.push_back({"team", [] { return std::optional<Json>(bm_team_view()); }});
  return std::make_unique<ChangeFeed>(std::move(parts));
}

bool bm_dashboard_feed_reads(std::string_view file_name) {
  return bm_change_feed_reads(file_name) || bm_team_view_reads(file_name);
}

std::string bm_sse_event(const BoardChange& change) {
  std::string out = "event: ";
  for (char c : change.event) {
    if (c != '\n' && c != '\r') out += c;
  }
  out += "\ndata: ";
  // Compact JSON has no line break outside strings and escapes those
  // inside, so the data is one field of one line.
  out += bm_json_compact(change.data);
  out += "\n\n";
  return out;
}

std::string bm_sse_comment() {
  return ": keep-alive\n\n";
}
