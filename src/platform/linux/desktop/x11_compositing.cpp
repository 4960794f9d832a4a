#include "platform/linux/desktop/x11_compositing.h"

#include <string>

#include "platform/linux/x11_includes.h"

namespace voxlet {

bool hasCompositingManager() {
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const bool owned = XGetSelectionOwner(display, selection) != 0L;
  XCloseDisplay(display);
  return owned;
}

}  // namespace voxlet
