#pragma once
// What runs once at start, after the main window and the tray exist, and
// what the tray's events do.

#include "shell/src/main/app.hpp"
#include "shell/src/main/tray.hpp"

namespace tavrel::shell {

// The window's shadow, the operating system's caption and version (on a
// thread of its own, joined at once), settings.json and the mark on the
// saved transport. Any failure here is an unrecoverable fault.
void setup_app(ShellApp& app);

void set_window_shadow(ShellApp& app);

// Runs on the GUI thread for every tray event.
void handle_tray_event(ShellApp& app, const TrayEvent& event);

}  // namespace tavrel::shell
