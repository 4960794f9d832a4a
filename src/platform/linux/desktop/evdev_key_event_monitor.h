#pragma once
// KeyEventMonitor over the kernel's input devices (/dev/input/event*), for a
// Wayland session where no program may watch another's keys through the
// compositor. It works where the user may read the devices (members of the
// `input` group). It never grabs a device: keys reach the compositor
// unchanged. Keyboards plugged in later are picked up (inotify on the
// folder); a device that goes away releases its keys without making a tap.
//
// Threading: main thread only. In the app QSocketNotifiers call pump() when a
// device or the folder has something to read; tests call pump() themselves.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/desktop/evdev_keys.h"
#include "platform/desktop/key_event_monitor.h"
#include "platform/result.h"

namespace voxlet {

class EvdevKeyEventMonitor final : public KeyEventMonitor {
 public:
  struct Options {
    std::string folder = "/dev/input";
    // Whether an opened event* file is a keyboard (it reports letter keys).
    // Tests that feed pipes replace it.
    std::function<bool(int fd)> isKeyboard = reportsKeyboardKeys;
    // Watch the sockets from the toolkit's event loop (off in tests).
    bool watchWithEventLoop = true;
  };

  // Fails when the folder cannot be watched or no keyboard in it can be read.
  static Result<std::unique_ptr<EvdevKeyEventMonitor>> create(Options options);
  ~EvdevKeyEventMonitor() override;

  std::optional<Token> addMonitor(Scope scope, Mask mask, Handler handler) override;
  void removeMonitor(Token token) override;

  // Reads whatever the devices and the folder have ready, without waiting,
  // and calls the handlers.
  void pump();

  // The modifier flags (key_event_monitor.h) held on the keyboards now.
  uint64_t heldModifierFlags() const { return keys_.flags(); }

  // How many keyboards are open now.
  size_t deviceCount() const { return devices_.size(); }

  static bool reportsKeyboardKeys(int fd);

 private:
  struct Device;
  explicit EvdevKeyEventMonitor(Options options);
  void openDevice(const std::string& name);
  void closeDevice(const std::string& name);
  void readDevice(Device& device);
  void readFolderChanges();
  void deliver(const std::vector<KeyEvent>& events);

  Options options_;
  int inotify_ = -1;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  struct Entry {
    Mask mask;
    Handler handler;
  };
  std::map<Token, Entry> monitors_;
  Token nextToken_ = 1;
  EvdevKeys keys_;
  int nextDeviceId_ = 1;
  struct Watchers;
  std::unique_ptr<Watchers> watchers_;
};

}  // namespace voxlet
