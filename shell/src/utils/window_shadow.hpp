#pragma once

#include <cstdint>

namespace tavrel::shell {

// Gives the frameless main window, given by its native handle, the system's
// window shadow. Nothing to do where the window manager draws shadows itself.
void setWindowShadow(std::uintptr_t nativeHandle);

}  // namespace tavrel::shell
