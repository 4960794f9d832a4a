#include "audio/system_audio_recorder.h"

#include <algorithm>
#include <cstring>

#include "platform/log.h"

namespace voxlet {

namespace {

// A copy of one cycle that outlives the capture thread's buffers.
struct OwnedCycle {
  std::vector<std::vector<unsigned char>> bytes;
  std::vector<bool> hasData;
  std::vector<SystemAudioBuffer> view() const {
    std::vector<SystemAudioBuffer> out;
    for (size_t i = 0; i < bytes.size(); ++i)
      out.push_back({hasData[i] ? bytes[i].data() : nullptr, static_cast<uint32_t>(bytes[i].size())});
    return out;
  }
};

float readFloat(const unsigned char* base, size_t index) {
  float v;
  std::memcpy(&v, base + index * sizeof(float), sizeof v);
  return v;
}

float readInt16(const unsigned char* base, size_t index) {
  int16_t v;
  std::memcpy(&v, base + index * sizeof(int16_t), sizeof v);
  return static_cast<float>(v);
}

}  // namespace

Error makeError(SystemAudioRecorderError) { return Error("Failed to start system audio capture", 1); }

SystemAudioRecorder::SystemAudioRecorder(SystemAudioCapture& capture, MainExecutor& main)
    : capture_(capture), main_(main), ownQueue_(std::make_unique<SerialQueue>("com.voxlet.systemAudio")),
      audioQueue_(ownQueue_.get()) {}

SystemAudioRecorder::SystemAudioRecorder(SystemAudioCapture& capture, MainExecutor& main, Executor& audioQueue)
    : capture_(capture), main_(main), audioQueue_(&audioQueue) {}

SystemAudioRecorder::~SystemAudioRecorder() {
  failureObserver_.reset();
  deviceObserver_.reset();
  capture_.stop();
  ownQueue_.reset();  // finishes the cycles already queued while the members live
}

Status SystemAudioRecorder::startCapturing() {
  if (isCapturing.get()) return Status::success();
  audioCount_ = 0;
  auto alive = lifetime_.weak();
  failureObserver_ = capture_.failed().connect([this, alive](const std::string& reason) {
    main_.post([this, alive, reason] {
      if (alive.lock()) handleFailure(reason);
    });
  });
  deviceObserver_ = capture_.deviceChanged().connect([this, alive] {
    main_.post([this, alive] {
      if (alive.lock()) followDefaultOutput();
    });
  });
  Status started = openCapture();
  if (!started.ok()) {
    log(LogLevel::ERROR, LogCategory::SystemAudio, "System audio capture failed to start: " + started.error().message);
    hasPermission = false;
    failureObserver_.reset();
    deviceObserver_.reset();
    capture_.stop();
    return makeError(SystemAudioRecorderError::captureStartFailed);
  }
  isCapturing = true;
  hasPermission = true;
  log(LogLevel::INFO, LogCategory::SystemAudio, "System audio capture started via PulseAudio monitor");
  return Status::success();
}

void SystemAudioRecorder::followDefaultOutput() {
  if (!isCapturing.get()) return;
  log(LogLevel::INFO, LogCategory::SystemAudio, "Default output changed; capturing its monitor");
  capture_.stop();
  Status restarted = openCapture();
  if (!restarted.ok()) handleFailure("Default output changed and could not be captured: " + restarted.error().message);
}

// Starts the capture with the cycle handler and reads its format.
Status SystemAudioRecorder::openCapture() {
  auto alive = lifetime_.weak();
  auto started = capture_.start([this, alive](const std::vector<SystemAudioBuffer>& buffers) {
    OwnedCycle cycle;
    for (const auto& b : buffers) {
      const auto* p = static_cast<const unsigned char*>(b.data);
      cycle.bytes.emplace_back(p ? std::vector<unsigned char>(p, p + b.byteSize) : std::vector<unsigned char>());
      cycle.hasData.push_back(p != nullptr);
    }
    std::optional<SystemAudioFormat> format;
    {
      std::lock_guard lock(formatMutex_);
      format = tapStreamFormat_;
    }
    audioQueue_->post([this, alive, cycle = std::move(cycle), format] {
      if (alive.lock()) handleIOProc(cycle.view(), format);
    });
  });
  if (!started.ok()) return started.error();
  std::lock_guard lock(formatMutex_);
  tapStreamFormat_ = capture_.streamFormat();
  return Status::success();
}

void SystemAudioRecorder::stopCapturing() {
  if (!isCapturing.get()) return;
  isCapturing = false;
  {
    std::lock_guard lock(formatMutex_);
    tapStreamFormat_.reset();
  }
  failureObserver_.reset();
  deviceObserver_.reset();
  capture_.stop();
  log(LogLevel::INFO, LogCategory::SystemAudio, "System audio capture stopped");
}

void SystemAudioRecorder::handleFailure(const std::string& reason) {
  if (!isCapturing.get()) return;
  log(LogLevel::ERROR, LogCategory::SystemAudio, "System audio capture stopped unexpectedly: " + reason);
  stopCapturing();
  if (onUnexpectedStop) onUnexpectedStop();
}

void SystemAudioRecorder::handleIOProc(const std::vector<SystemAudioBuffer>& buffers,
                                       const std::optional<SystemAudioFormat>& format) {
  ++audioCount_;
  if (buffers.empty()) return;
  const std::vector<float> mono = mixToMono(buffers, format);
  if (mono.empty()) return;
  const double rate = format && format->sampleRate > 0 ? format->sampleRate : 48000.0;
  std::vector<float> chunk = resampleTo16k(mono, rate);
  if (onAudioChunk) onAudioChunk(chunk);
}

std::vector<float> SystemAudioRecorder::mixToMono(const std::vector<SystemAudioBuffer>& buffers,
                                                  const std::optional<SystemAudioFormat>& format) {
  if (buffers.empty()) return {};
  size_t channels;
  size_t bytesPerFrame;
  bool integer;
  bool nonInterleaved;
  if (format) {
    channels = format->channelsPerFrame <= 1 ? 1 : format->channelsPerFrame;
    bytesPerFrame = format->bytesPerFrame == 0 ? 1 : format->bytesPerFrame;
    integer = format->isSignedInteger && !format->isFloat;
    nonInterleaved = format->isNonInterleaved;
    if (integer && format->bitsPerChannel > 16) return {};
  } else {
    channels = std::max<size_t>(buffers.size(), 1);
    bytesPerFrame = 4;
    integer = false;
    nonInterleaved = true;
  }
  const size_t sampleSize = integer ? sizeof(int16_t) : sizeof(float);
  auto sampleAt = [&](const unsigned char* base, size_t index) {
    return integer ? readInt16(base, index) / 32768.0f : readFloat(base, index);
  };
  const size_t n = buffers[0].byteSize / bytesPerFrame;

  if (!nonInterleaved) {
    const auto* base = static_cast<const unsigned char*>(buffers[0].data);
    if (!base) return {};
    // NOTE: bounded by the buffer's real size, whatever the format claims.
    const size_t available = buffers[0].byteSize / sampleSize;
    const size_t frames = std::min(n, available / channels);
    std::vector<float> out(frames);
    for (size_t f = 0; f < frames; ++f) {
      if (integer) {
        int32_t sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += static_cast<int32_t>(readInt16(base, f * channels + c));
        out[f] = static_cast<float>(sum) / static_cast<float>(channels) / 32768.0f;
      } else if (channels == 1) {
        out[f] = readFloat(base, f);
      } else {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += readFloat(base, f * channels + c);
        out[f] = sum / static_cast<float>(channels);
      }
    }
    return out;
  }

  const size_t used = std::min(buffers.size(), channels);
  if (used < 1) return {};
  std::vector<float> out(n, 0.0f);
  for (size_t b = 0; b < used; ++b) {
    const auto* base = static_cast<const unsigned char*>(buffers[b].data);
    if (!base) continue;
    // NOTE: a channel buffer shorter than the first is read only as far as it goes.
    const size_t frames = std::min(n, buffers[b].byteSize / sampleSize);
    for (size_t f = 0; f < frames; ++f) out[f] += sampleAt(base, f);
  }
  if (used > 1) {
    const float scale = 1.0f / static_cast<float>(used);
    for (float& v : out) v *= scale;
  }
  return out;
}

std::vector<float> SystemAudioRecorder::resampleTo16k(std::span<const float> samples, double rate) {
  if (rate == 16000 || !(rate > 0)) return {samples.begin(), samples.end()};
  const double step = rate / 16000.0;
  const size_t m = static_cast<size_t>(static_cast<double>(samples.size()) / step);
  if (m < 1) return {};
  std::vector<float> out(m);
  double p = 0;
  for (size_t i = 0; i < m; ++i) {
    out[i] = samples[std::min(samples.size() - 1, static_cast<size_t>(p))];
    p += step;
  }
  return out;
}

}  // namespace voxlet
