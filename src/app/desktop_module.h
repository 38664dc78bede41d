#pragma once
// The boundary between the executable and its desktop module.
//
// GTK, the indicator library and Avahi pull in some eighty shared libraries,
// which would cost every process tens of milliseconds and megabytes at
// start. An MCP server or the self-test never needs them, so they live in a
// separate module, brindlemar-desktop.so, that the executable opens only in
// the desktop and headless roles. The module carries its own copy of the
// core; only these C functions cross the boundary.

#include <cstdint>

extern "C" {
// Runs the tray application; false when GTK cannot open the display.
bool brindlemar_module_run_desktop(int* exit_status);
// Publishes the service over DNS-SD on a thread of its own; nullptr when
// that cannot start. Stop withdraws it and frees the handle.
void* brindlemar_module_start_publisher(const char* name, uint16_t port);
void brindlemar_module_stop_publisher(void* publisher);
// Browses DNS-SD for `seconds` without a main loop (the terminal's
// "peers"); false when no avahi-daemon answers.
bool brindlemar_module_browse(int seconds,
                              void (*found)(void* context, const char* name, const char* host,
                                            uint16_t port),
                              void* context);
}
