#pragma once

// Runs the tray application until "Quit Brindlemar", SIGINT or SIGTERM and
// stores its exit status. Returns false, having done nothing, when GTK
// cannot open the display.
bool bm_run_desktop_app(int* exit_status);
