#pragma once

#include <chrono>

// The longest the program takes to end once told to (a stop signal, or
// "Quit Brindlemar"), whatever it is doing: past it, the process ends
// without waiting for what has not come back.
inline constexpr std::chrono::milliseconds kProcessStopDeadline{1900};

// The program without a display: serves the HTTP API on port 19460 (and
// advertises it over DNS-SD) until SIGINT or SIGTERM, then stops the
// listener and returns the exit status 0.
int bm_run_headless();
