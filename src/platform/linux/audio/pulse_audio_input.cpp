#include "platform/linux/audio/pulse_audio_input.h"

namespace voxlet {

PulseAudioInput::PulseAudioInput() : capture_(PulseCapture::Device::defaultSource, "Voxlet microphone") {
  forwards_ += capture_.deviceChanged().connect([this] { configurationChanged_.notify(); });
  forwards_ += capture_.failed().connect([this](const std::string&) { configurationChanged_.notify(); });
}

PulseAudioInput::~PulseAudioInput() { capture_.stop(); }

Task<bool> PulseAudioInput::requestPermission() { co_return true; }

Result<AudioFormat> PulseAudioInput::open() {
  capture_.setPreferredSource(preferredSource_ ? preferredSource_() : std::string());
  auto format = capture_.open();
  if (format.ok()) format_ = *format;
  return format;
}

Status PulseAudioInput::start(size_t bufferFrames, BufferHandler handler) {
  const AudioFormat format = format_;
  return capture_.start(bufferFrames, [handler = std::move(handler), format](const float* samples, size_t frames) {
    handler(AudioInputBuffer{samples, frames, format});
  });
}

void PulseAudioInput::stop() { capture_.stop(); }

}  // namespace voxlet
