#include "platform/linux/desktop/evdev_key_event_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <vector>

namespace voxlet {

namespace {

bool isEventDeviceName(const std::string& name) {
  if (name.rfind("event", 0) != 0 || name.size() == 5) return false;
  for (size_t i = 5; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

bool testBit(const std::vector<unsigned long>& bits, unsigned bit) {
  const unsigned width = sizeof(unsigned long) * 8;
  return bit / width < bits.size() && (bits[bit / width] >> (bit % width)) & 1ul;
}

}  // namespace

struct EvdevKeyEventMonitor::Device {
  int id = 0;
  int fd = -1;
  std::string buffer;  // a partly read input_event
  ~Device() {
    if (fd >= 0) ::close(fd);
  }
};

struct EvdevKeyEventMonitor::Watchers {
  std::unique_ptr<QSocketNotifier> folder;
  std::map<std::string, std::unique_ptr<QSocketNotifier>> devices;
};

bool EvdevKeyEventMonitor::reportsKeyboardKeys(int fd) {
  std::vector<unsigned long> bits((KEY_MAX + 1) / (sizeof(unsigned long) * 8) + 1, 0);
  if (::ioctl(fd, EVIOCGBIT(EV_KEY, static_cast<int>(bits.size() * sizeof(unsigned long))), bits.data()) < 0)
    return false;
  // Mice and buttons report keys too; a keyboard has letters and a space bar.
  return testBit(bits, KEY_A) && testBit(bits, KEY_Z) && testBit(bits, KEY_SPACE);
}

EvdevKeyEventMonitor::EvdevKeyEventMonitor(Options options)
    : options_(std::move(options)), watchers_(std::make_unique<Watchers>()) {}

EvdevKeyEventMonitor::~EvdevKeyEventMonitor() {
  watchers_.reset();
  devices_.clear();
  if (inotify_ >= 0) ::close(inotify_);
}

Result<std::unique_ptr<EvdevKeyEventMonitor>> EvdevKeyEventMonitor::create(Options options) {
  auto monitor = std::unique_ptr<EvdevKeyEventMonitor>(new EvdevKeyEventMonitor(std::move(options)));
  const std::string& folder = monitor->options_.folder;
  monitor->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (monitor->inotify_ < 0 ||
      ::inotify_add_watch(monitor->inotify_, folder.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE) < 0)
    return Error("Cannot watch " + folder + " for keyboards: " + std::strerror(errno));
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (isEventDeviceName(name)) monitor->openDevice(name);
    }
    ::closedir(dir);
  }
  if (monitor->devices_.empty())
    return Error("No keyboard in " + folder + " can be read (the user is not in the \"input\" group).");
  if (monitor->options_.watchWithEventLoop) {
    monitor->watchers_->folder = std::make_unique<QSocketNotifier>(monitor->inotify_, QSocketNotifier::Read);
    QObject::connect(monitor->watchers_->folder.get(), &QSocketNotifier::activated,
                     [m = monitor.get()] { m->pump(); });
  }
  return monitor;
}

void EvdevKeyEventMonitor::openDevice(const std::string& name) {
  if (devices_.count(name)) return;
  const std::string path = options_.folder + "/" + name;
  // Read only, and never EVIOCGRAB: the compositor keeps every key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // not ours to read (yet: udev may set its mode later)
  if (!options_.isKeyboard(fd)) {
    ::close(fd);
    return;
  }
  auto device = std::make_unique<Device>();
  device->id = nextDeviceId_++;
  device->fd = fd;
  if (options_.watchWithEventLoop) {
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { pump(); });
    watchers_->devices[name] = std::move(notifier);
  }
  devices_[name] = std::move(device);
}

void EvdevKeyEventMonitor::closeDevice(const std::string& name) {
  const auto it = devices_.find(name);
  if (it == devices_.end()) return;
  const int id = it->second->id;
  watchers_->devices.erase(name);
  devices_.erase(it);
  deliver(keys_.deviceGone(id));
}

void EvdevKeyEventMonitor::readDevice(Device& device) {
  char chunk[sizeof(input_event) * 32];
  for (;;) {
    const ssize_t n = ::read(device.fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // ENODEV when unplugged; end of stream for a pipe whose writer left.
      std::string name;
      for (const auto& [key, value] : devices_)
        if (value.get() == &device) name = key;
      closeDevice(name);
      return;
    }
    device.buffer.append(chunk, static_cast<size_t>(n));
    size_t used = 0;
    while (device.buffer.size() - used >= sizeof(input_event)) {
      input_event event;
      std::memcpy(&event, device.buffer.data() + used, sizeof(event));
      used += sizeof(event);
      deliver(keys_.input(device.id, event.type, event.code, event.value));
    }
    device.buffer.erase(0, used);
  }
}

void EvdevKeyEventMonitor::readFolderChanges() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_, buffer, sizeof(buffer));
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string name(event->name);
      if (!isEventDeviceName(name)) continue;
      if (event->mask & IN_DELETE) closeDevice(name);
      else openDevice(name);
    }
  }
}

void EvdevKeyEventMonitor::pump() {
  readFolderChanges();
  std::vector<Device*> devices;
  for (auto& [name, device] : devices_) devices.push_back(device.get());
  for (Device* device : devices) {
    bool present = false;
    for (auto& [name, open] : devices_) present = present || open.get() == device;
    if (present) readDevice(*device);
  }
}

std::optional<KeyEventMonitor::Token> EvdevKeyEventMonitor::addMonitor(Scope scope, Mask mask, Handler handler) {
  const Token token = nextToken_++;
  // The devices carry this application's keys too: a local monitor would
  // double them (as on X11).
  if (scope == Scope::global) monitors_[token] = Entry{mask, std::move(handler)};
  return token;
}

void EvdevKeyEventMonitor::removeMonitor(Token token) { monitors_.erase(token); }

void EvdevKeyEventMonitor::deliver(const std::vector<KeyEvent>& events) {
  for (const auto& event : events) {
    const Mask wanted = event.type == KeyEventType::flagsChanged ? Mask::flagsChanged : Mask::keyDownAndUp;
    // A handler may remove monitors: call a copy.
    std::vector<Handler> handlers;
    for (const auto& [token, entry] : monitors_)
      if (entry.mask == wanted) handlers.push_back(entry.handler);
    for (const auto& handler : handlers) handler(event);
  }
}

}  // namespace voxlet
