#pragma once
// Our own connection to the Wayland compositor, apart from the toolkit's: the
// wlroots clipboard (data-control) and virtual-keyboard protocols need the
// seat and the managers, which Qt does not hand out. It binds the first seat
// and whichever managers the compositor announces, and dispatches events on
// the main thread from a socket notifier.
//
// A compositor drops a client for a protocol error, or when the client falls
// behind reading what it is sent (sway does so for a clipboard owner's flood
// of type names). Made with an executor, the connection is then made again,
// after pauses that grow while the drops go on: `lost` tells the objects made
// on it to let go of theirs before the old display goes, `restored` to make
// them again once the new one is up.
//
// Main thread only; one connection serves the pasteboard and the keyboard.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/async/executor.h"
#include "platform/desktop/desktop_backends.h"
#include "platform/observable.h"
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
  // The pause before the first try to connect again, doubled for each try
  // that fails and for each drop soon after the last one, up to kLongestRetry.
  static constexpr Duration kFirstRetry = std::chrono::milliseconds(500);
  static constexpr Duration kLongestRetry = std::chrono::seconds(30);
  // A connection that lasted this long starts again from kFirstRetry.
  static constexpr Duration kSteadyAfter = std::chrono::seconds(60);
  // How long connecting waits for the compositor's first answer (it runs on
  // the main thread): at start, while the session may still be coming up,
  // and when made again, where a compositor that took the socket and never
  // answers must not freeze the window (the try fails, and the next follows
  // after its pause).
  static constexpr std::chrono::milliseconds kFirstAnswerWithin{5000};
  static constexpr std::chrono::milliseconds kAnswerAgainWithin{250};

  // Connects to $WAYLAND_DISPLAY and waits for the globals; fails when there
  // is no compositor to talk to. With `reconnectOn`, a dropped connection is
  // made again on that executor (see above); without, it stays down.
  static Result<std::unique_ptr<WaylandConnection>> connect(MainExecutor* reconnectOn = nullptr);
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

  // Whether the compositor dropped the connection (and it is not made again
  // yet); the getters above answer null meanwhile, once `lost` was notified.
  bool broken() const { return broken_; }

  // After a drop, before the old display goes: every proxy made on it must
  // be destroyed here.
  Signal<> lost;
  // The connection is up again, its globals bound.
  Signal<> restored;

  // The pause before the next try to connect again.
  Duration nextRetry() const;

 private:
  WaylandConnection() = default;
  Status open(std::chrono::milliseconds answerWithin);
  // Whether the compositor handled what was sent within `limit`.
  bool syncWithin(std::chrono::milliseconds limit);
  // Reads what the compositor sent before it closed the socket, so a
  // protocol error is known before the break is named.
  void readPartingWords();
  void release();
  void watchSocket();
  void dispatchReadable();
  // Notes that the connection broke; with an executor, handles it there,
  // never inside the call that found it.
  void markBroken();
  void dropped();
  void retry();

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
  MainExecutor* executor_ = nullptr;
  // Tries since the connection last stayed up for kSteadyAfter.
  int retries_ = 0;
  std::optional<SteadyTime> restoredAt_;
  TimerHandle retryTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void onSeatCapabilities(void* data, wl_seat* seat, uint32_t capabilities);
  static void onGlobalRemove(void* data, wl_registry* registry, uint32_t name);
};

}  // namespace voxlet
