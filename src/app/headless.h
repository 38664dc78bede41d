#pragma once

// The program without a display: serves the HTTP API on port 19460 (and
// advertises it over DNS-SD) until SIGINT or SIGTERM, then stops the
// listener and returns the exit status 0.
int bm_run_headless();
