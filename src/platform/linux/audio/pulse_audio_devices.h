#pragma once
// A one-shot look at the sound server's devices: its input sources (monitors
// of outputs excluded), the default source, and the monitor of the default
// output. Each call connects, asks and disconnects, giving up after a
// time-out; it never starts a sound server.
//
// Thread-safety: any thread; calls share nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct PulseSource {
  std::string name;
  std::string description;
};

struct PulseDevices {
  std::vector<PulseSource> inputs;  // without monitor sources
  std::string defaultSource;
  std::string defaultSinkMonitor;   // empty when the default output has none
};

Result<PulseDevices> queryPulseDevices(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Watches the sound server for input sources that come or go and for a new
// default source: `onChange` runs on the watcher's own thread after each such
// event (never after the destructor returned). Without a reachable server it
// watches nothing; it never starts one.
class PulseSourceWatcher {
 public:
  explicit PulseSourceWatcher(std::function<void()> onChange);
  ~PulseSourceWatcher();
  PulseSourceWatcher(const PulseSourceWatcher&) = delete;
  PulseSourceWatcher& operator=(const PulseSourceWatcher&) = delete;

  bool isWatching() const;  // connected and subscribed

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
