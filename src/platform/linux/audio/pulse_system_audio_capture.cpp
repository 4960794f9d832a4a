#include "platform/linux/audio/pulse_system_audio_capture.h"

#include <algorithm>

namespace voxlet {

PulseSystemAudioCapture::PulseSystemAudioCapture(const OwnSoundActivity* ownSounds)
    : ownSounds_(ownSounds), capture_(PulseCapture::Device::defaultSinkMonitor, "Voxlet system audio") {
  forward_ = capture_.failed().connect([this](const std::string& reason) { failed_.notify(reason); });
  forwardDevice_ = capture_.deviceChanged().connect([this] { deviceChanged_.notify(); });
}

PulseSystemAudioCapture::~PulseSystemAudioCapture() { capture_.stop(); }

Status PulseSystemAudioCapture::start(CycleHandler handler) {
  capture_.setMicrophoneSource(microphoneSource_ ? microphoneSource_() : std::string());
  auto opened = capture_.open();
  if (!opened.ok()) return opened.error();
  const AudioFormat native = *opened;
  SystemAudioFormat format;
  format.sampleRate = native.sampleRate;
  format.isFloat = true;
  format.channelsPerFrame = static_cast<uint32_t>(native.channels);
  format.bytesPerFrame = static_cast<uint32_t>(native.channels) * sizeof(float);
  format.bitsPerChannel = 32;
  const size_t cycleFrames = std::max<size_t>(1, static_cast<size_t>(native.sampleRate / 100));
  const uint32_t bytesPerFrame = format.bytesPerFrame;
  const size_t channels = static_cast<size_t>(native.channels);
  auto started = capture_.start(cycleFrames, [this, handler = std::move(handler), bytesPerFrame, channels](
                                                  const float* samples, size_t frames) {
    if (ownSounds_ && ownSounds_->isAudible()) {
      silence_.assign(frames * channels, 0.0f);
      samples = silence_.data();
    }
    handler({SystemAudioBuffer{samples, static_cast<uint32_t>(frames * bytesPerFrame)}});
  });
  if (!started.ok()) return started.error();
  std::lock_guard lock(mutex_);
  format_ = format;
  return Status::success();
}

std::optional<SystemAudioFormat> PulseSystemAudioCapture::streamFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void PulseSystemAudioCapture::stop() {
  capture_.stop();
  std::lock_guard lock(mutex_);
  format_.reset();
}

}  // namespace voxlet
