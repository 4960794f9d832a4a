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
#include <sys/types.h>

#include "platform/desktop/desktop_backends.h"
#include "platform/result.h"

struct wl_display;
struct wl_seat;
struct wl_registry;
struct zwlr_data_control_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct wl_compositor;
struct wl_pointer;
struct wl_shm;
struct zwlr_layer_shell_v1;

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
  // Surfaces of our own beside the toolkit's (the panels' layer surfaces);
  // null where the compositor lacks them (GNOME has no layer shell).
  wl_compositor* compositor() const { return compositor_; }
  wl_shm* shm() const { return shm_; }
  zwlr_layer_shell_v1* layerShell() const { return layerShell_; }
  // The seat's pointer while the seat has one; `onPointerChanged` runs when
  // it comes or goes.
  wl_pointer* pointer() const { return pointer_; }
  std::function<void()> onPointerChanged;
  // The compositor's process, from the socket's peer credentials (0: unknown).
  pid_t compositorPid() const;
  uid_t compositorUid() const;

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
  wl_compositor* compositor_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_layer_shell_v1* layerShell_ = nullptr;
  wl_pointer* pointer_ = nullptr;
  std::unique_ptr<Notifier> notifier_;
  bool broken_ = false;

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void onSeatCapabilities(void* data, wl_seat* seat, uint32_t capabilities);
  static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);
};

}  // namespace voxlet
