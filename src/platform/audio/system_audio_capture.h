#pragma once
// What the machine plays, as the system-audio recorder sees it: a capture of
// the default output's mix delivered one I/O cycle at a time as a list of raw
// buffers in the stream's format (one interleaved buffer, or one buffer per
// channel).
//
// Thread-safety: start/stop/streamFormat on one sequence (the main thread).
// The cycle handler runs on the capture thread and must copy what it keeps;
// the buffers are valid only during the call. After stop() returns the
// handler is not running and is never called again. `failed` fires on the
// capture thread when a running capture breaks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

// Stream description of a capture (the fields the recorder reads).
struct SystemAudioFormat {
  double sampleRate = 0;
  bool isFloat = false;
  bool isSignedInteger = false;
  bool isNonInterleaved = false;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

struct SystemAudioBuffer {
  const void* data = nullptr;  // may be null: a buffer without data
  uint32_t byteSize = 0;
};

class SystemAudioCapture {
 public:
  using CycleHandler = std::function<void(const std::vector<SystemAudioBuffer>&)>;

  virtual ~SystemAudioCapture() = default;

  // Connects and starts capturing; on failure everything it created is gone.
  virtual Status start(CycleHandler handler) = 0;
  // The running capture's format, or nothing when it cannot be read.
  virtual std::optional<SystemAudioFormat> streamFormat() const = 0;
  virtual void stop() = 0;

  // The running capture broke (server gone, device removed); the message
  // says why.
  virtual const Signal<std::string>& failed() const = 0;
  // The default output changed while capturing: the capture still records
  // the old one until it is started again. Fires on the capture thread.
  virtual const Signal<>& deviceChanged() const = 0;
};

}  // namespace voxlet
