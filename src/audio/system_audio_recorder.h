#pragma once
// SystemAudioRecorder captures what the machine plays (the mix of the default
// output), converts every I/O cycle to 16 kHz mono float (channels averaged,
// then every step-th sample picked, no filter) and hands each chunk to
// onAudioChunk on its serial queue "com.voxlet.systemAudio". A chunk may be
// empty when a cycle is shorter than one conversion step.
//
// Thread-safety: startCapturing/stopCapturing and the published properties
// belong to the main executor; cycles are converted and delivered on the
// audio queue. When a running capture breaks, the recorder stops itself and
// calls onUnexpectedStop on the main executor. When the default output
// changes, it starts capturing again on the new one (the main executor hops
// there first); a restart that fails counts as a broken capture.
// Ownership: borrows the capture and the executors, which outlive it (the
// production constructor owns its queue).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/audio/system_audio_capture.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/weak_self.h"

namespace voxlet {

enum class SystemAudioRecorderError { captureStartFailed };
Error makeError(SystemAudioRecorderError error);

class SystemAudioRecorder {
 public:
  SystemAudioRecorder(SystemAudioCapture& capture, MainExecutor& main);  // own "com.voxlet.systemAudio" queue
  SystemAudioRecorder(SystemAudioCapture& capture, MainExecutor& main, Executor& audioQueue);
  ~SystemAudioRecorder();
  SystemAudioRecorder(const SystemAudioRecorder&) = delete;
  SystemAudioRecorder& operator=(const SystemAudioRecorder&) = delete;

  Status startCapturing();
  void stopCapturing();

  Published<bool> isCapturing{false};
  Published<bool> hasPermission{false};
  std::function<void(const std::vector<float>&)> onAudioChunk;  // on the audio queue
  std::function<void()> onUnexpectedStop;                        // on the main executor

  int audioCount() const { return audioCount_.load(); }

  // The conversion rules, as free-standing functions for tests.
  static std::vector<float> mixToMono(const std::vector<SystemAudioBuffer>& buffers,
                                      const std::optional<SystemAudioFormat>& format);
  static std::vector<float> resampleTo16k(std::span<const float> samples, double rate);
  // One cycle: mix, resample (48 kHz without a format), deliver.
  void handleIOProc(const std::vector<SystemAudioBuffer>& buffers, const std::optional<SystemAudioFormat>& format);

 private:
  void handleFailure(const std::string& reason);
  void followDefaultOutput();
  Status openCapture();

  SystemAudioCapture& capture_;
  MainExecutor& main_;
  std::unique_ptr<SerialQueue> ownQueue_;
  Executor* audioQueue_;
  std::mutex formatMutex_;
  std::optional<SystemAudioFormat> tapStreamFormat_;  // guarded by formatMutex_; set while capturing
  std::atomic<int> audioCount_{0};
  Subscription failureObserver_;
  Subscription deviceObserver_;
  WeakSelf<SystemAudioRecorder> lifetime_{this};
};

}  // namespace voxlet
