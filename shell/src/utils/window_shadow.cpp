/*
 * Forwards the window handle to the current platform's frame extension call.
 */
#include "shell/src/utils/window_shadow.hpp"

#include "shell/src/platform/platform.hpp"

namespace tavrel::shell {

void setWindowShadow(std::uintptr_t nativeHandle) {
  platform::current().extendFrameIntoClientArea(nativeHandle);
}

}  // namespace tavrel::shell
