#pragma once
// The microphone on PulseAudio: the server's default source (or the source
// the user chose, read afresh at each open), recorded in its
// native rate and channel count as 32-bit floats. A change of the default
// source, or a broken stream, fires configurationChanged. Permission is
// always granted: the desktop has no capture permission.
// Thread-safety: as AudioInput.

#include "platform/audio/audio_input.h"
#include "platform/linux/audio/pulse_capture.h"

namespace voxlet {

class PulseAudioInput final : public AudioInput {
 public:
  PulseAudioInput();
  ~PulseAudioInput() override;

  // Asked at each open() for the source to record from; empty: the default.
  void setPreferredSource(std::function<std::string()> source) { preferredSource_ = std::move(source); }

  Task<bool> requestPermission() override;
  Result<AudioFormat> open() override;
  Status start(size_t bufferFrames, BufferHandler handler) override;
  void stop() override;
  const Signal<>& configurationChanged() const override { return configurationChanged_; }

 private:
  Signal<> configurationChanged_;
  std::function<std::string()> preferredSource_;
  PulseCapture capture_;
  AudioFormat format_;
  SubscriptionBag forwards_;
};

}  // namespace voxlet
