#pragma once
// System audio on PulseAudio/PipeWire: a record stream on the monitor of the
// default sink, in the sink's rate and channel count as interleaved 32-bit
// floats, delivered in 10 ms cycles.
// A monitor carries this process's own sounds too: while the given activity
// says one is audible, cycles are delivered as silence (time keeps running,
// so later audio keeps its place). NOTE: a second stream the capture could
// ignore would need a per-application loopback of every other stream.
// Thread-safety: as SystemAudioCapture.

#include <functional>
#include <mutex>
#include <string>

#include "platform/audio/system_audio_capture.h"
#include "platform/desktop/own_sound_activity.h"
#include "platform/linux/audio/pulse_capture.h"

namespace voxlet {

class PulseSystemAudioCapture final : public SystemAudioCapture {
 public:
  explicit PulseSystemAudioCapture(const OwnSoundActivity* ownSounds = nullptr);
  ~PulseSystemAudioCapture() override;

  Status start(CycleHandler handler) override;
  std::optional<SystemAudioFormat> streamFormat() const override;
  void stop() override;
  const Signal<std::string>& failed() const override { return failed_; }
  const Signal<>& deviceChanged() const override { return deviceChanged_; }
  // The monitor source recorded now (empty when not open).
  const std::string& deviceName() const { return capture_.deviceName(); }
  // The microphone the user chose, asked at each start: its monitor is never
  // recorded as the others' sound.
  void setMicrophoneSource(std::function<std::string()> source) { microphoneSource_ = std::move(source); }

 private:
  const OwnSoundActivity* ownSounds_;
  std::function<std::string()> microphoneSource_;
  Signal<std::string> failed_;
  Signal<> deviceChanged_;
  PulseCapture capture_;
  mutable std::mutex mutex_;
  std::optional<SystemAudioFormat> format_;  // guarded by mutex_
  Subscription forward_;
  Subscription forwardDevice_;
  std::vector<float> silence_;  // capture thread only
};

}  // namespace voxlet
