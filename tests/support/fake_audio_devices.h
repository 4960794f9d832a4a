#pragma once
// Fakes of the capture devices: an AudioInput that pushes float buffers from
// a thread of its own (the "capture thread"), and a SystemAudioCapture that
// delivers scripted cycles the same way. Faults are scripted by setting the
// error fields.

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/audio_input.h"
#include "platform/audio/system_audio_capture.h"

namespace voxlet::testing {

class FakeAudioInput final : public AudioInput {
 public:
  AudioFormat format{48000, 1};
  std::optional<Error> openError;
  std::optional<Error> startError;
  int openCount = 0;
  int startCount = 0;
  int stopCount = 0;
  size_t bufferFrames = 0;

  bool permissionGranted = true;
  Task<bool> requestPermission() override { co_return permissionGranted; }
  Result<AudioFormat> open() override {
    ++openCount;
    {
      std::lock_guard lock(mutex_);
      deviceThreads_.push_back(std::this_thread::get_id());
    }
    if (openError) return *openError;
    return format;
  }
  Status start(size_t frames, BufferHandler handler) override {
    ++startCount;
    if (startError) return *startError;
    std::lock_guard lock(mutex_);
    bufferFrames = frames;
    handler_ = std::move(handler);
    return Status::success();
  }
  void stop() override {
    ++stopCount;
    std::lock_guard lock(mutex_);
    deviceThreads_.push_back(std::this_thread::get_id());
    handler_ = nullptr;
  }
  bool isRunning() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  const Signal<>& configurationChanged() const override { return configurationChanged_; }
  void changeConfiguration() { configurationChanged_.notify(); }

  // Pushes `count` buffers of a sine (frequency in Hz, interleaved over all
  // channels) on a capture thread, and waits for it.
  void pushSine(int count, float amplitude = 0.5f, double frequency = 440) {
    std::thread capture([&] {
      for (int i = 0; i < count; ++i) {
        std::vector<float> buffer(bufferFrames * static_cast<size_t>(format.channels));
        for (size_t f = 0; f < bufferFrames; ++f) {
          const float v = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * double(phase_ + f) / format.sampleRate));
          for (int c = 0; c < format.channels; ++c) buffer[f * static_cast<size_t>(format.channels) + static_cast<size_t>(c)] = v;
        }
        phase_ += bufferFrames;
        deliver(buffer);
      }
    });
    capture.join();
  }
  // Pushes one buffer of interleaved samples as given.
  void push(const std::vector<float>& interleaved) {
    std::thread capture([&] { deliver(interleaved); });
    capture.join();
  }
  std::thread::id lastCaptureThread() const { return captureThread_; }
  // The threads that opened and stopped the device, in call order.
  std::vector<std::thread::id> deviceThreads() const {
    std::lock_guard lock(mutex_);
    return deviceThreads_;
  }

 private:
  void deliver(const std::vector<float>& interleaved) {
    std::lock_guard lock(mutex_);  // as a real device: stop() waits for a running handler
    captureThread_ = std::this_thread::get_id();
    if (handler_)
      handler_(AudioInputBuffer{interleaved.data(), interleaved.size() / static_cast<size_t>(format.channels), format});
  }

  mutable std::mutex mutex_;
  BufferHandler handler_;
  Signal<> configurationChanged_;
  size_t phase_ = 0;
  std::thread::id captureThread_;
  std::vector<std::thread::id> deviceThreads_;
};

class FakeSystemAudioCapture final : public SystemAudioCapture {
 public:
  std::optional<SystemAudioFormat> format;
  std::optional<Error> startError;
  int startCount = 0;
  int stopCount = 0;

  Status start(CycleHandler handler) override {
    ++startCount;
    if (startError) return *startError;
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return Status::success();
  }
  std::optional<SystemAudioFormat> streamFormat() const override { return format; }
  void stop() override {
    ++stopCount;
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }
  const Signal<std::string>& failed() const override { return failed_; }
  void fail(const std::string& reason) { failed_.notify(reason); }
  const Signal<>& deviceChanged() const override { return deviceChanged_; }
  void changeDevice() { deviceChanged_.notify(); }

  // Delivers one cycle of float buffers on a capture thread.
  void deliver(const std::vector<std::vector<float>>& buffers) {
    std::thread capture([&] {
      std::lock_guard lock(mutex_);
      std::vector<SystemAudioBuffer> list;
      for (const auto& b : buffers) list.push_back({b.data(), static_cast<uint32_t>(b.size() * sizeof(float))});
      if (handler_) handler_(list);
    });
    capture.join();
  }

 private:
  std::mutex mutex_;
  CycleHandler handler_;
  Signal<std::string> failed_;
  Signal<> deviceChanged_;
};

}  // namespace voxlet::testing
