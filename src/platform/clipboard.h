#pragma once

#include <string>

// The clipboard's plain text, read through the first clipboard tool that
// works (wl-paste under Wayland, xclip or xsel under X11). Returns the raw
// bytes; an empty string when there is no clipboard text or no tool.
std::string bm_platform_clipboard_text();
