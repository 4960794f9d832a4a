#pragma once
// System audio on PulseAudio/PipeWire: a record stream on the monitor of the
// default sink, in the sink's rate and channel count as interleaved 32-bit
// floats, delivered in 10 ms cycles.
// FIXME: a monitor carries this process's own sounds too; excluding them
// would need a per-application loopback of the other streams.
// Thread-safety: as SystemAudioCapture.

#include <mutex>

#include "platform/audio/system_audio_capture.h"
#include "platform/linux/audio/pulse_capture.h"

namespace voxlet {

class PulseSystemAudioCapture final : public SystemAudioCapture {
 public:
  PulseSystemAudioCapture();
  ~PulseSystemAudioCapture() override;

  Status start(CycleHandler handler) override;
  std::optional<SystemAudioFormat> streamFormat() const override;
  void stop() override;
  const Signal<std::string>& failed() const override { return failed_; }

 private:
  Signal<std::string> failed_;
  PulseCapture capture_;
  mutable std::mutex mutex_;
  std::optional<SystemAudioFormat> format_;  // guarded by mutex_
  Subscription forward_;
};

}  // namespace voxlet
