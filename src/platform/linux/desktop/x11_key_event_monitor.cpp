#include "platform/linux/desktop/x11_key_event_monitor.h"

#include <poll.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/log.h"
#include "platform/linux/x11_includes.h"

namespace voxlet {

struct X11KeyEventMonitor::Display {
  ::Display* handle = nullptr;
  int xiOpcode = 0;
  ~Display() {
    if (handle) XCloseDisplay(handle);
  }
};

Result<std::unique_ptr<X11KeyEventMonitor>> X11KeyEventMonitor::create(MainExecutor& main) {
  // The reader thread uses its connection alone; Xlib still needs to know
  // threads exist in the process.
  XInitThreads();
  auto display = std::make_unique<Display>();
  display->handle = XOpenDisplay(nullptr);
  if (!display->handle) return Error("Cannot open the X display for key monitoring");
  int event = 0, error = 0;
  if (!XQueryExtension(display->handle, "XInputExtension", &display->xiOpcode, &event, &error))
    return Error("The X server has no XInput extension");
  int major = 2, minor = 2;
  if (XIQueryVersion(display->handle, &major, &minor) != Success) return Error("The X server lacks XInput 2.2");

  unsigned char maskBits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof maskBits, maskBits};
  XISetMask(maskBits, XI_RawKeyPress);
  XISetMask(maskBits, XI_RawKeyRelease);
  XISelectEvents(display->handle, DefaultRootWindow(display->handle), &mask, 1);
  XFlush(display->handle);
  return std::unique_ptr<X11KeyEventMonitor>(new X11KeyEventMonitor(main, std::move(display)));
}

X11KeyEventMonitor::X11KeyEventMonitor(MainExecutor& main, std::unique_ptr<Display> display)
    : main_(main), display_(std::move(display)) {
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  reader_ = std::thread([this] { readLoop(); });
}

X11KeyEventMonitor::~X11KeyEventMonitor() {
  alive_->store(false);
  if (wakePipe_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wakePipe_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wakePipe_)
    if (fd >= 0) ::close(fd);
}

std::optional<KeyEventMonitor::Token> X11KeyEventMonitor::addMonitor(Scope scope, Mask mask, Handler handler) {
  std::lock_guard lock(mutex_);
  const Token token = nextToken_++;
  // Local monitors get a token but no events: the raw root events already
  // include this application's own keys.
  if (scope == Scope::global) monitors_[token] = Entry{mask, std::move(handler)};
  return token;
}

void X11KeyEventMonitor::removeMonitor(Token token) {
  std::lock_guard lock(mutex_);
  monitors_.erase(token);
}

void X11KeyEventMonitor::deliver(const KeyEvent& event) {
  const Mask wanted = event.type == KeyEventType::flagsChanged ? Mask::flagsChanged : Mask::keyDownAndUp;
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, entry] : monitors_)
      if (entry.mask == wanted) handlers.push_back(entry.handler);
  }
  for (const auto& h : handlers) h(event);
}

namespace {

KeyRepeater makeRepeater(::Display* d) {
  unsigned int delay = 660, interval = 40;  // the X server's defaults
  XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval);
  return KeyRepeater(std::chrono::milliseconds(delay), std::chrono::milliseconds(interval));
}

// Whether the server would repeat this key now ("xset r off" or a per-key setting).
bool keyRepeats(::Display* d, uint32_t keycode) {
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  if (state.global_auto_repeat != AutoRepeatModeOn || keycode > 255) return false;
  return (state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

}  // namespace

void X11KeyEventMonitor::readLoop() {
  ::Display* d = display_->handle;
  KeysymTranslator translator;
  KeyRepeater repeater = makeRepeater(d);
  const int xfd = ConnectionNumber(d);
  const auto post = [this](const KeyEvent& event) {
    auto alive = alive_;
    main_.post([this, alive, event] {
      if (alive->load()) deliver(event);
    });
  };
  while (alive_->load()) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != display_->xiOpcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const int type = ev.xcookie.evtype;
      if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        const auto keycode = static_cast<uint32_t>(raw->detail);
        const auto keysym = static_cast<uint32_t>(XkbKeycodeToKeysym(d, static_cast<KeyCode>(keycode), 0, 0));
        const KeyEvent event = translator.translate(keysym, keycode, type == XI_RawKeyPress);
        const bool repeats = event.type == KeyEventType::keyDown && keyRepeats(d, keycode);
        repeater.observe(event, repeats, std::chrono::steady_clock::now());
        post(event);
      }
      XFreeEventData(d, &ev.xcookie);
    }
    if (auto repeat = repeater.due(std::chrono::steady_clock::now())) post(*repeat);
    int timeoutMs = -1;
    if (auto next = repeater.nextRepeat()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, wait.count()));
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) {
      log(LogLevel::ERROR, LogCategory::Shortcut, "Key monitoring stopped: the X connection failed");
      return;
    }
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      log(LogLevel::ERROR, LogCategory::Shortcut, "Key monitoring stopped: the X server closed the connection");
      return;
    }
  }
}

}  // namespace voxlet
