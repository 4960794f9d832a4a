#pragma once
// AudioRecorder captures the default microphone, converts every captured
// buffer to 16 kHz mono float, optionally passes it through the echo gate,
// keeps every sample of the running recording and hands each converted chunk
// to onAudioChunk as soon as it exists. After a device change it restarts
// capture on the new device 0.5 s later, keeping what was recorded.
//
// Thread-safety: start, stop, gate switching, device-change handling and the
// published properties belong to the main executor. Chunks are produced and
// onAudioChunk is called on the capture thread. bufferLock_ guards the
// samples; the gate is shared through an atomic pointer so switching it off
// never frees one in use. Set onAudioChunk before startRecording().
// Ownership: borrows the AudioInput and the executor, which outlive it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/sample_rate_converter.h"
#include "audio/software_aec.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/audio/audio_input.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/weak_self.h"

namespace voxlet {

enum class AudioRecorderError { permissionDenied, invalidFormat, converterCreationFailed, engineStartFailed };
Error makeError(AudioRecorderError error);

class AudioRecorder {
 public:
  static constexpr double targetSampleRate = 16000;
  static constexpr size_t kTapBufferFrames = 4096;

  AudioRecorder(AudioInput& input, MainExecutor& main);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  Task<bool> requestPermission();
  // Does nothing when already recording. A failed start leaves nothing
  // running.
  Status startRecording();
  // The whole recording; empty when not recording (except after a failed
  // restart, see the source).
  std::vector<float> stopRecording();

  void enableSoftwareAEC();
  void disableSoftwareAEC();
  // The current gate, for the reference feed; null when off.
  std::shared_ptr<SoftwareAEC> softwareAEC() const { return softwareAEC_.load(); }

  std::function<void(const std::vector<float>&)> onAudioChunk;

  Published<bool> isRecording{false};
  Published<float> peakLevel{0.0f};

  // Runs one captured buffer through the conversion path (the capture
  // thread's work; public for benchmarks).
  void processTapBuffer(const AudioInputBuffer& buffer);

 private:
  Status setupAndStartEngine();
  void teardownEngine();
  void handleConfigurationChange();
  void restartAfterConfigurationChange();

  AudioInput& input_;
  MainExecutor& main_;
  std::mutex bufferLock_;
  std::vector<float> audioBuffer_;  // guarded by bufferLock_
  std::unique_ptr<SampleRateConverter> converter_;  // set before capture starts, dropped after it stops
  Subscription configChangeObserver_;
  std::atomic<std::shared_ptr<SoftwareAEC>> softwareAEC_;
  TimerHandle pendingRestart_;
  bool keepsSamplesOfFailedRestart_ = false;
  WeakSelf<AudioRecorder> lifetime_{this};  // weak handles for posted work
};

}  // namespace voxlet
