#pragma once
// The text of the dashboard's event stream (text/event-stream).

#include <string>

#include "blackboard/changes.h"

// One event: "event: NAME\ndata: JSON\n\n", the data as compact JSON on one
// line (line breaks inside strings are escaped). Line breaks in the name,
// which would end its field early, are dropped.
std::string bm_sse_event(const BoardChange& change);

// A comment that keeps an idle stream open: ": keep-alive\n\n".
std::string bm_sse_comment();
