#pragma once
// AudioRecorder captures the default microphone, converts every captured
// buffer to 16 kHz mono float, optionally passes it through the echo gate,
// keeps every sample of the running recording and hands each converted chunk
// to onAudioChunk as soon as it exists. After a device change or a broken
// stream it opens the default microphone again 0.5 s later, and again every
// 0.5 s while none can be had, keeping what was recorded before and after;
// a microphone still missing kGiveUpAfter after it went ends the recording
// (inputLost).
//
// Thread-safety: start, stop, gate switching, device-change handling and the
// published properties belong to the main executor. The device is opened,
// started and closed, and the converter built, on the recorder's device queue
// ("com.voxlet.microphone") in call order: talking to the sound server and
// building the filter took tens of milliseconds of the GUI thread on a busy
// machine. Chunks are produced and onAudioChunk is called on the capture
// thread. bufferLock_ guards the samples; deliveryLock_ guards which
// recording's chunks still count and is held while a chunk is handed on, so
// once stopRecording() returned no chunk of that recording is delivered and
// onAudioChunk may be changed. The gate is shared through an atomic pointer so
// switching it off never frees one in use. Set onAudioChunk before
// startRecording().
// Ownership: borrows the AudioInput and the executors, which outlive it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/live_recording_file.h"
#include "audio/sample_rate_converter.h"
#include "audio/software_aec.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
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
  static constexpr Duration kRestartDelay = 500ms;
  // A headset that reconnects or a sound server that restarts is back well
  // within this.
  static constexpr Duration kGiveUpAfter = 10s;

  // `deviceHost`, when given, runs the device queue's work (tests pass their
  // virtual-time executor); otherwise the queue has a thread of its own.
  AudioRecorder(AudioInput& input, MainExecutor& main, Executor* deviceHost = nullptr);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  Task<bool> requestPermission();
  // Does nothing when already recording or starting. Ends on the main
  // executor once the device delivers, or failed; a failed start leaves
  // nothing running. A stop before the end makes the start fail and closes
  // the device once it is open.
  Task<Status> startRecording();
  // The whole recording; empty when not recording, except after the
  // microphone was lost: then what it recorded. Returns at once: the device
  // closes on its queue.
  std::vector<float> stopRecording();
  // Fired on the main executor when the microphone went away and no input
  // came back within kGiveUpAfter, with the moment it went away (main
  // clock, monotonic): capture has ended, isRecording is false and
  // stopRecording() returns the samples recorded.
  const Signal<SteadyTime>& inputLost() const { return inputLost_; }

  void enableSoftwareAEC();
  void disableSoftwareAEC();
  // The current gate, for the reference feed; null when off.
  std::shared_ptr<SoftwareAEC> softwareAEC() const { return softwareAEC_.load(); }

  std::function<void(const std::vector<float>&)> onAudioChunk;

  // The next recording's every converted chunk also goes to `file` as it is
  // captured (the file writes on its own queue), until that recording
  // stops: then what its last block holds is written and the file let go.
  // Call before startRecording().
  void keepAudioIn(std::shared_ptr<LiveRecordingFile> file);

  Published<bool> isRecording{false};
  Published<float> peakLevel{0.0f};
  // True while the recording's microphone is gone and is asked for again
  // (from the first reopen that failed until it comes back, the recording
  // stops or the recorder gives up): nothing is being recorded meanwhile.
  Published<bool> isWaitingForInput{false};

  // Runs one captured buffer through the conversion path while a recording
  // runs (the capture thread's work; public for benchmarks).
  void processTapBuffer(const AudioInputBuffer& buffer);

 private:
  // Device queue.
  Status setupAndStartEngine(uint64_t recording);
  void teardownEngine();
  // Main executor.
  Task<Status> onDeviceQueue(std::function<Status()> job);
  void closeDevice();
  // No chunk of the recording counts any more; its live file writes its last block.
  void endDelivery();
  void handleConfigurationChange();
  void scheduleRestart();
  Task<void> restartAfterConfigurationChange();
  // Capture thread, under deliveryLock_.
  void convertAndDeliver(const AudioInputBuffer& buffer);

  AudioInput& input_;
  MainExecutor& main_;
  std::mutex bufferLock_;
  std::vector<float> audioBuffer_;  // guarded by bufferLock_
  std::mutex deliveryLock_;
  uint64_t delivering_ = 0;  // guarded by deliveryLock_: the recording whose chunks count; 0: none
  std::shared_ptr<LiveRecordingFile> liveFile_;  // guarded by deliveryLock_
  uint64_t recording_ = 0;   // main: the number of the last start
  std::optional<uint64_t> starting_;  // main: the start under way
  std::unique_ptr<SampleRateConverter> converter_;  // device queue: set before capture starts, dropped after it stops
  Subscription configChangeObserver_;               // device queue
  std::atomic<std::shared_ptr<SoftwareAEC>> softwareAEC_;
  TimerHandle pendingRestart_;
  std::optional<SteadyTime> inputGoneSince_;  // main: suspended since; none while capturing
  bool toldRetrying_ = false;                 // main: the retries of this loss are logged
  bool keepsSamplesOfFailedRestart_ = false;
  Signal<SteadyTime> inputLost_;
  WeakSelf<AudioRecorder> lifetime_{this};  // weak handles for posted work
  // Declared last; the destructor ends it first (its own thread finishes the
  // work already posted, a borrowed host drops it).
  std::unique_ptr<SerialQueue> deviceQueue_;
};

}  // namespace voxlet
