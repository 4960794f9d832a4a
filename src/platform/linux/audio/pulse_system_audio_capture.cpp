#include "platform/linux/audio/pulse_system_audio_capture.h"

#include <algorithm>

namespace voxlet {

PulseSystemAudioCapture::PulseSystemAudioCapture()
    : capture_(PulseCapture::Device::defaultSinkMonitor, "Voxlet system audio") {
  forward_ = capture_.failed().connect([this](const std::string& reason) { failed_.notify(reason); });
}

PulseSystemAudioCapture::~PulseSystemAudioCapture() { capture_.stop(); }

Status PulseSystemAudioCapture::start(CycleHandler handler) {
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
  auto started = capture_.start(cycleFrames, [handler = std::move(handler), bytesPerFrame](const float* samples,
                                                                                          size_t frames) {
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
