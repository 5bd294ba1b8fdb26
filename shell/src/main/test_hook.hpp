#pragma once
// A control socket for the shell's own tests, present only when the
// environment names it (TAVREL_TEST_HOOK=<socket path>). It drives the same
// actions a user reaches through the tray (the menu's real items are
// triggered) and reads back what a user would see in the menu. One JSON
// line per request and per answer:
//   {"op":"tray","id":"tcp"}         choose a tray item
//   {"op":"trayEvent","kind":"double"|"left"|"right"}
//   {"op":"state"}                   check marks, tray and window facts
//   {"op":"systemClose"}             the window system's close request
//   {"op":"panic","text":"..."}      raise an unrecoverable fault

namespace tavrel::shell {

struct ShellApp;

void installTestHook(ShellApp& app);

}  // namespace tavrel::shell
