#pragma once
// Our own connection to the Wayland compositor, apart from the toolkit's: the
// wlroots clipboard (data-control) and virtual-keyboard protocols need the
// seat and the managers, which Qt does not hand out. It binds the first seat
// and whichever managers the compositor announces, and dispatches events on
// the main thread from a socket notifier.
//
// Main thread only; one connection serves the pasteboard and the keyboard.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/desktop_backends.h"
#include "platform/result.h"

struct wl_display;
struct wl_seat;
struct wl_registry;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;

namespace voxlet {

class WaylandConnection {
 public:
  // Connects to $WAYLAND_DISPLAY and waits for the globals; fails when there
  // is no compositor to talk to.
  static Result<std::unique_ptr<WaylandConnection>> connect();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  WaylandProtocols protocols() const;

  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  zwlr_data_control_manager_v1* dataControl() const { return dataControl_; }
  zwp_virtual_keyboard_manager_v1* virtualKeyboards() const { return virtualKeyboards_; }

  // Sends what is queued and waits until the compositor has handled it;
  // false when the connection broke.
  bool roundtrip();
  bool flush();

  // Dispatches events from the socket until `done()`, `extraFd` (-1: none)
  // is readable or `limit` of wall-clock time passed; returns done(). For
  // synchronous reads of our own selection, whose data this same connection
  // must serve meanwhile.
  bool dispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, int extraFd = -1);

  bool broken() const { return broken_; }

 private:
  WaylandConnection() = default;
  void watchSocket();
  void dispatchReadable();

  struct Notifier;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* dataControl_ = nullptr;
  zwp_virtual_keyboard_manager_v1* virtualKeyboards_ = nullptr;
  std::unique_ptr<Notifier> notifier_;
  bool broken_ = false;

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);
};

}  // namespace voxlet
