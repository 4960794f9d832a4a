#pragma once
// The microphone as the recorder sees it: the default input device, opened
// fresh for every recording, delivering native float frames in fixed-size
// buffers on its own capture thread. Device changes are reported as a signal
// so the owner can restart capture on the new device.
//
// Thread-safety: open/start/stop are called from one sequence (the
// recorder's device queue: they may wait for the sound server). The buffer
// handler runs on the capture thread; after stop() returns it is not running
// and is never called again. The configuration signal fires on the capture
// thread.

#include <cstddef>
#include <functional>

#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

// Native format of the input device as delivered: interleaved 32-bit floats.
struct AudioFormat {
  double sampleRate = 0;
  int channels = 0;
};

// One captured buffer: `frames` frames of `format.channels` interleaved floats.
struct AudioInputBuffer {
  const float* samples = nullptr;
  size_t frames = 0;
  AudioFormat format;
};

class AudioInput {
 public:
  using BufferHandler = std::function<void(const AudioInputBuffer&)>;

  virtual ~AudioInput() = default;

  // Permission to capture audio; the desktop grants it without asking.
  virtual Task<bool> requestPermission() = 0;

  // Connects to the default input device and reads its native format.
  // Any earlier connection is closed first.
  virtual Result<AudioFormat> open() = 0;

  // Starts delivering buffers of exactly `bufferFrames` frames in the format
  // open() reported. On failure nothing keeps running (no half-open stream).
  virtual Status start(size_t bufferFrames, BufferHandler handler) = 0;

  // Stops delivery and closes the connection. Safe to call at any time.
  virtual void stop() = 0;

  // The default input device changed, or the running stream broke.
  virtual const Signal<>& configurationChanged() const = 0;
};

}  // namespace voxlet
