#pragma once
// One PulseAudio record stream on the asynchronous API (pa_threaded_mainloop):
// connects to the server, resolves the device (the default source, or the
// monitor of the default sink), reads its native format and delivers
// interleaved 32-bit float frames in buffers of a fixed size on the mainloop
// thread. Each open() builds a fresh mainloop and context; stop() tears them
// down and joins the thread. Used by the microphone and system-audio
// stand-ins; nothing else calls libpulse for capture.
//
// Thread-safety: open/start/stop from one sequence, never from the mainloop
// thread. The frame handler and both signals run on the mainloop thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/audio_input.h"
#include "platform/observable.h"
#include "platform/result.h"

namespace voxlet {

class PulseCapture {
 public:
  enum class Device { defaultSource, defaultSinkMonitor };
  using FrameHandler = std::function<void(const float* interleaved, size_t frames)>;

  PulseCapture(Device device, std::string streamName);
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // A source to record from instead of the default one (empty: the default).
  // Read by each open(); a source the server does not have is logged and the
  // default is used.
  void setPreferredSource(std::string name);
  // For a sink monitor: the microphone the user chose (empty: none chosen),
  // refused as the monitor as the default source is. Read by each open().
  void setMicrophoneSource(std::string name);

  Result<AudioFormat> open();
  // Returns once the stream is connected (a monitor only carries what is
  // played after that).
  Status start(size_t bufferFrames, FrameHandler handler);
  void stop();

  // The server's default device changed away from the one opened.
  const Signal<>& deviceChanged() const { return deviceChanged_; }
  // The running stream or the connection broke.
  const Signal<std::string>& failed() const { return failed_; }

  const std::string& deviceName() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Signal<> deviceChanged_;
  Signal<std::string> failed_;
};

}  // namespace voxlet
