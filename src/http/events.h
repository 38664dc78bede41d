#pragma once
// The text of the dashboard's event stream (text/event-stream).

#include <memory>
#include <string>
#include <string_view>

#include "blackboard/changes.h"

// The dashboard's feed: the board's changes, and "team" whenever what the
// dashboard shows of the team hub changed (team/hub_status.h,
// bm_team_view: {"joined": false} once a machine left).
std::unique_ptr<ChangeFeed> bm_dashboard_change_feed();

// Whether a file of the data directory holds anything the dashboard's feed
// reads.
bool bm_dashboard_feed_reads(std::string_view file_name);

// One event: "event: NAME\ndata: JSON\n\n", the data as compact JSON on one
// line (line breaks inside strings are escaped). Line breaks in the name,
// which would end its field early, are dropped.
std::string bm_sse_event(const BoardChange& change);

// A comment that keeps an idle stream open: ": keep-alive\n\n".
std::string bm_sse_comment();
