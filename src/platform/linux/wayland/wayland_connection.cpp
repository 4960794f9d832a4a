#include "platform/linux/wayland/wayland_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <wayland-client.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/log.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
// The protocol names an argument `namespace`, a C++ keyword.
#define namespace name_space
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#undef namespace
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace voxlet {

struct WaylandConnection::Notifier {
  std::unique_ptr<QSocketNotifier> socket;
};

void WaylandConnection::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                                 uint32_t version) {
  auto* self = static_cast<WaylandConnection*>(data);
  const std::string_view which(interface);
  if (which == wl_seat_interface.name && !self->seat_) {
    self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 1u)));
    static const wl_seat_listener seatListener = {.capabilities = &WaylandConnection::onSeatCapabilities,
                                                  .name = [](void*, wl_seat*, const char*) {}};
    wl_seat_add_listener(self->seat_, &seatListener, self);
  } else if (which == zwlr_data_control_manager_v1_interface.name && !self->dataControl_) {
    self->dataControl_ = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 1u)));
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !self->virtualKeyboards_) {
    self->virtualKeyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (which == wl_compositor_interface.name && !self->compositor_) {
    self->compositor_ =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
  } else if (which == wl_shm_interface.name && !self->shm_) {
    self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == zwlr_layer_shell_v1_interface.name && !self->layerShell_) {
    self->layerShell_ = static_cast<zwlr_layer_shell_v1*>(
        wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, std::min(version, 4u)));
  }
}

void WaylandConnection::onSeatCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* self = static_cast<WaylandConnection*>(data);
  const bool has = capabilities & WL_SEAT_CAPABILITY_POINTER;
  if (has == (self->pointer_ != nullptr)) return;
  if (has) {
    self->pointer_ = wl_seat_get_pointer(seat);
  } else {
    wl_pointer_destroy(self->pointer_);
    self->pointer_ = nullptr;
  }
  if (self->onPointerChanged) self->onPointerChanged();
}

void WaylandConnection::onGlobalRemove(void*, wl_registry*, uint32_t) {}

Result<std::unique_ptr<WaylandConnection>> WaylandConnection::connect(MainExecutor* reconnectOn) {
  std::unique_ptr<WaylandConnection> self(new WaylandConnection());
  VOXLET_TRY_STATUS(self->open(kFirstAnswerWithin));
  self->executor_ = reconnectOn;
  return self;
}

Status WaylandConnection::open(std::chrono::milliseconds answerWithin) {
  display_ = wl_display_connect(nullptr);
  if (!display_) return Error("Cannot connect to the Wayland compositor.");
  static const wl_registry_listener listener = {.global = &WaylandConnection::onGlobal,
                                                .global_remove = &WaylandConnection::onGlobalRemove};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);
  if (!syncWithin(answerWithin)) {
    const bool closed = wl_display_get_error(display_) != 0;
    release();
    return Error(closed ? "The Wayland compositor closed the connection."
                        : "The Wayland compositor did not answer within " +
                              formatFixed(std::chrono::duration<double>(answerWithin).count(), 2) + " s.");
  }
  broken_ = false;
  watchSocket();
  return Status::success();
}

void WaylandConnection::release() {
  notifier_.reset();
  const bool hadPointer = pointer_ != nullptr;
  if (virtualKeyboards_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(virtualKeyboards_));
  if (dataControl_) zwlr_data_control_manager_v1_destroy(dataControl_);
  if (layerShell_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(layerShell_));
  if (shm_) wl_shm_destroy(shm_);
  if (compositor_) wl_compositor_destroy(compositor_);
  if (pointer_) wl_pointer_destroy(pointer_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) wl_display_disconnect(display_);
  virtualKeyboards_ = nullptr;
  dataControl_ = nullptr;
  layerShell_ = nullptr;
  shm_ = nullptr;
  compositor_ = nullptr;
  pointer_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
  if (hadPointer && onPointerChanged) onPointerChanged();
}

WaylandConnection::~WaylandConnection() {
  retryTimer_.cancel();
  onPointerChanged = nullptr;
  release();
}

WaylandProtocols WaylandConnection::protocols() const {
  return WaylandProtocols{dataControl_ != nullptr, virtualKeyboards_ != nullptr, seat_ != nullptr};
}

namespace {
std::optional<ucred> peerOf(wl_display* display) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!display || ::getsockopt(wl_display_get_fd(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer;
}
}  // namespace

pid_t WaylandConnection::compositorPid() const {
  auto peer = peerOf(display_);
  return peer ? peer->pid : 0;
}

uid_t WaylandConnection::compositorUid() const {
  auto peer = peerOf(display_);
  return peer ? peer->uid : static_cast<uid_t>(-1);
}

bool WaylandConnection::roundtrip() {
  if (broken_ || !display_) return false;
  if (wl_display_roundtrip(display_) < 0) {
    markBroken();
    return false;
  }
  return true;
}

bool WaylandConnection::syncWithin(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  bool answered = false;
  static const wl_callback_listener listener = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &listener, &answered);
  // As wl_display_roundtrip, with a deadline on the wait for the answer.
  while (!answered) {
    if (wl_display_dispatch_pending(display_) < 0 || answered) break;
    // A failed write may still leave the compositor's last words to read.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN && errno != EPIPE) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (wl_display_prepare_read(display_) != 0) continue;
    pollfd in{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(left.count())) > 0) {
      if (wl_display_read_events(display_) < 0) break;
    } else {
      wl_display_cancel_read(display_);
    }
  }
  wl_callback_destroy(callback);
  return answered;
}

bool WaylandConnection::flush() {
  if (broken_ || !display_) return false;
  while (wl_display_flush(display_) < 0) {
    if (errno != EAGAIN) {
      markBroken();
      return false;
    }
    pollfd out{wl_display_get_fd(display_), POLLOUT, 0};
    ::poll(&out, 1, 100);
  }
  return true;
}

void WaylandConnection::watchSocket() {
  notifier_ = std::make_unique<Notifier>();
  notifier_->socket = std::make_unique<QSocketNotifier>(wl_display_get_fd(display_), QSocketNotifier::Read);
  QObject::connect(notifier_->socket.get(), &QSocketNotifier::activated, [this] { dispatchReadable(); });
}

void WaylandConnection::dispatchReadable() {
  if (broken_ || !display_) return;
  // Never blocks: a synchronous read may have taken the events already.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return markBroken();
  }
  pollfd in{wl_display_get_fd(display_), POLLIN, 0};
  if (::poll(&in, 1, 0) > 0) {
    if (wl_display_read_events(display_) < 0) return markBroken();
  } else {
    wl_display_cancel_read(display_);
  }
  if (wl_display_dispatch_pending(display_) < 0) return markBroken();
  flush();
}

namespace {

std::string whyBroken(wl_display* display) {
  const int error = wl_display_get_error(display);
  if (error != EPROTO) return error ? std::string(": ") + std::strerror(error) : std::string();
  const wl_interface* interface = nullptr;
  uint32_t id = 0;
  const uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
  return ": protocol error " + std::to_string(code) + " on " + (interface ? interface->name : "an unknown object");
}

std::string secondsText(Duration d) { return formatFixed(toSeconds(d), 1) + " s"; }

}  // namespace

void WaylandConnection::readPartingWords() {
  if (!display_ || wl_display_get_error(display_) != 0) return;
  // Only the display's own events (the error among them) are dispatched on
  // an empty queue of ours: whoever found the break is still inside a call
  // on the objects whose events wait on the default queue.
  wl_event_queue* none = wl_display_create_queue(display_);
  // Each read takes at most the library's buffer; the socket holds what was
  // sent before the close, then its end, which fails the read.
  for (int reads = 0; reads < 1024 && wl_display_get_error(display_) == 0; ++reads) {
    if (wl_display_prepare_read_queue(display_, none) != 0) break;
    pollfd in{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) {
      wl_display_cancel_read(display_);
      break;
    }
    if (wl_display_read_events(display_) < 0) break;
    if (wl_display_dispatch_queue_pending(display_, none) < 0) break;
  }
  wl_event_queue_destroy(none);
}

void WaylandConnection::markBroken() {
  if (broken_) return;
  broken_ = true;
  if (notifier_) notifier_->socket->setEnabled(false);
  // A write can find the socket closed before the compositor's error was
  // read: the reason is the same whichever came first.
  readPartingWords();
  const std::string why = whyBroken(display_);
  if (!executor_) {
    log(LogLevel::ERROR, LogCategory::App, "The Wayland compositor closed our connection" + why);
    return;
  }
  // A drop soon after the last one counts as one more failed try.
  const auto now = executor_->clock().monotonicNow();
  if (!restoredAt_ || now - *restoredAt_ >= kSteadyAfter) retries_ = 0;
  else ++retries_;
  log(LogLevel::ERROR, LogCategory::App,
      "The Wayland compositor closed our connection" + why + "; connecting again in " + secondsText(nextRetry()));
  // Whoever found the break is still using the objects made on it.
  executor_->post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) dropped();
  });
}

Duration WaylandConnection::nextRetry() const {
  Duration pause = kFirstRetry;
  for (int i = 0; i < retries_ && pause < kLongestRetry; ++i) pause *= 2;
  return std::min(pause, kLongestRetry);
}

void WaylandConnection::dropped() {
  lost.notify();
  release();
  retryTimer_ = executor_->postAfter(nextRetry(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) retry();
  });
}

void WaylandConnection::retry() {
  if (auto opened = open(kAnswerAgainWithin); !opened.ok()) {
    ++retries_;
    log(LogLevel::WARN, LogCategory::App,
        "Connecting again to the Wayland compositor failed: " + opened.error().message + " Next try in " +
            secondsText(nextRetry()));
    retryTimer_ = executor_->postAfter(nextRetry(), [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) retry();
    });
    return;
  }
  restoredAt_ = executor_->clock().monotonicNow();
  log(LogLevel::INFO, LogCategory::App, "Connected again to the Wayland compositor");
  restored.notify();
}

bool WaylandConnection::dispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                      int extraFd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (!broken_ && display_ && !done()) {
    if (wl_display_dispatch_pending(display_) < 0) {
      markBroken();
      break;
    }
    if (done()) break;
    flush();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || broken_) break;
    // The read is prepared first, so no event slips in between.
    bool prepared = true;
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        prepared = false;
        break;
      }
    }
    if (!prepared) {
      markBroken();
      break;
    }
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {extraFd, POLLIN, 0}};
    const int ready = ::poll(fds, extraFd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wl_display_read_events(display_) < 0) markBroken();
    } else {
      wl_display_cancel_read(display_);
    }
    if (ready > 0 && extraFd >= 0 && fds[1].revents) return done();
  }
  // Events read here are dispatched later from the event loop, too.
  if (notifier_) {
    QTimer::singleShot(0, notifier_->socket.get(), [this] {
      if (!broken_ && display_ && wl_display_dispatch_pending(display_) < 0) markBroken();
    });
  }
  return done();
}

}  // namespace voxlet
