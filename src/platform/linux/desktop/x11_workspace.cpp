#include "platform/linux/desktop/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

namespace voxlet {

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Windows can vanish between two requests: a BadWindow must not end the
// process (Xlib's default handler exits), so queries run under this guard.
class IgnoreXErrors {
 public:
  explicit IgnoreXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = XSetErrorHandler(ignoreXError);
  }
  ~IgnoreXErrors() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

std::optional<std::string> propertyBytes(Display* display, Window window, Atom property, Atom type,
                                         int expectedFormat) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &actualFormat, &count,
                         &remaining, &data) != Success || !data) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (actualFormat == expectedFormat) {
    // Format-32 items are longs in Xlib's buffer whatever their wire size.
    const size_t itemSize = expectedFormat == 32 ? sizeof(long) : expectedFormat / 8;
    result = std::string(reinterpret_cast<const char*>(data), count * itemSize);
  }
  XFree(data);
  return result;
}

std::optional<unsigned long> cardinal(Display* display, Window window, Atom property, Atom type) {
  auto bytes = propertyBytes(display, window, property, type, 32);
  if (!bytes || bytes->size() < sizeof(long)) return std::nullopt;
  unsigned long value = 0;
  std::copy_n(bytes->data(), sizeof(long), reinterpret_cast<char*>(&value));
  return value;
}

}  // namespace

struct X11Workspace::Impl {
  MainExecutor* main = nullptr;
  // Queries come from the GUI thread and from the queues that keep their
  // round trips off it: one at a time on this connection.
  mutable std::mutex queryMutex;
  Display* query = nullptr;    // guarded by queryMutex
  Display* watch = nullptr;    // watcher thread
  int stopPipe[2] = {-1, -1};
  Atom activeWindow = None, wmPid = None, wmName = None, utf8 = None;
  std::shared_ptr<std::atomic<X11Workspace*>> owner = std::make_shared<std::atomic<X11Workspace*>>(nullptr);
  std::thread watcher;  // last: its body uses the members above

  ~Impl() {
    if (watcher.joinable()) {
      [[maybe_unused]] auto n = ::write(stopPipe[1], "x", 1);
      watcher.join();
    }
    for (int fd : stopPipe)
      if (fd >= 0) ::close(fd);
    if (watch) XCloseDisplay(watch);
    if (query) XCloseDisplay(query);
  }

  Window activeWindowId() const {
    const auto value = cardinal(query, DefaultRootWindow(query), activeWindow, XA_WINDOW);
    return value ? static_cast<Window>(*value) : None;
  }

  void watchLoop() {
    const Window root = DefaultRootWindow(watch);
    XSelectInput(watch, root, PropertyChangeMask);
    XFlush(watch);
    pollfd fds[2] = {{ConnectionNumber(watch), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    for (;;) {
      while (XPending(watch) > 0) {
        XEvent event;
        XNextEvent(watch, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == activeWindow) {
          auto weakOwner = owner;
          main->post([weakOwner] {
            if (auto* self = weakOwner->load()) self->activeWindowChanged();
          });
        }
      }
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }
};

Result<std::unique_ptr<X11Workspace>> X11Workspace::create(MainExecutor& main) {
  auto impl = std::make_unique<Impl>();
  impl->main = &main;
  impl->query = XOpenDisplay(nullptr);
  impl->watch = XOpenDisplay(nullptr);
  if (!impl->query || !impl->watch) return Error("Cannot open the X display to watch the active window.");
  impl->activeWindow = XInternAtom(impl->query, "_NET_ACTIVE_WINDOW", False);
  impl->wmPid = XInternAtom(impl->query, "_NET_WM_PID", False);
  impl->wmName = XInternAtom(impl->query, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(impl->query, "UTF8_STRING", False);
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return Error("Cannot create the window watcher's pipe.");
  std::unique_ptr<X11Workspace> workspace(new X11Workspace(std::move(impl)));
  workspace->impl_->owner->store(workspace.get());
  workspace->last_ = workspace->frontmostApplication();
  workspace->impl_->watcher = std::thread([raw = workspace->impl_.get()] { raw->watchLoop(); });
  return workspace;
}

X11Workspace::X11Workspace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Workspace::~X11Workspace() { impl_->owner->store(nullptr); }

void X11Workspace::activeWindowChanged() {
  auto now = frontmostApplication();
  if (now == last_) return;
  last_ = now;
  didActivateApplication.notify(now);
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() const {
  std::lock_guard lock(impl_->queryMutex);
  Display* display = impl_->query;
  IgnoreXErrors guard(display);
  const Window window = impl_->activeWindowId();
  if (window == None) return std::nullopt;
  RunningApplication app;
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class) {
      app.localizedName = hint.res_class;
      app.bundleIdentifier = hint.res_class;
      std::transform(app.bundleIdentifier.begin(), app.bundleIdentifier.end(), app.bundleIdentifier.begin(),
                     [](unsigned char c) { return std::tolower(c); });
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (auto pid = cardinal(display, window, impl_->wmPid, XA_CARDINAL)) app.processIdentifier = static_cast<std::int64_t>(*pid);
  return app;
}

std::optional<std::string> X11Workspace::frontmostWindowTitle() const {
  std::lock_guard lock(impl_->queryMutex);
  Display* display = impl_->query;
  IgnoreXErrors guard(display);
  const Window window = impl_->activeWindowId();
  if (window == None) return std::nullopt;
  if (auto title = propertyBytes(display, window, impl_->wmName, impl_->utf8, 8); title && !title->empty()) {
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string title(name);
    XFree(name);
    if (!title.empty()) return title;
  }
  return std::nullopt;
}

}  // namespace voxlet
