#pragma once
// A one-shot look at the sound server's devices: its input sources (monitors
// of outputs excluded), the default source, and the monitor of the default
// output. Each call connects, asks and disconnects, giving up after a
// time-out; it never starts a sound server.
//
// Thread-safety: any thread; calls share nothing.

#include <chrono>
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

}  // namespace voxlet
