#include "audio/audio_recorder.h"

#include <algorithm>
#include <cmath>

#include "audio/vad_processor.h"
#include "platform/log.h"

namespace voxlet {

Error makeError(AudioRecorderError error) {
  switch (error) {
    case AudioRecorderError::permissionDenied: return Error("Microphone permission denied", 1);
    case AudioRecorderError::invalidFormat: return Error("Invalid audio format", 2);
    case AudioRecorderError::converterCreationFailed: return Error("Failed to create audio converter", 3);
    case AudioRecorderError::engineStartFailed: return Error("Failed to start audio engine", 4);
  }
  return Error("Audio recorder error");
}

AudioRecorder::AudioRecorder(AudioInput& input, MainExecutor& main, Executor* deviceHost)
    : input_(input),
      main_(main),
      deviceQueue_(deviceHost ? std::make_unique<SerialQueue>("com.voxlet.microphone", *deviceHost)
                              : std::make_unique<SerialQueue>("com.voxlet.microphone")) {}

AudioRecorder::~AudioRecorder() {
  pendingRestart_.cancel();
  endDelivery();
  deviceQueue_.reset();
  configChangeObserver_.reset();
  input_.stop();
}

Task<bool> AudioRecorder::requestPermission() { { auto awaited = co_await input_.requestPermission(); co_return awaited; } }

Task<Status> AudioRecorder::onDeviceQueue(std::function<Status()> job) {
  Completion<Status> done;
  deviceQueue_->post([job = std::move(job), done] { done.resolve(job()); });
  Status status = co_await done;
  co_return status;
}

Task<Status> AudioRecorder::startRecording() {
  if (isRecording.get() || starting_) co_return Status::success();
  const uint64_t recording = ++recording_;
  starting_ = recording;
  {
    std::lock_guard lock(bufferLock_);
    audioBuffer_.clear();
  }
  keepsSamplesOfFailedRestart_ = false;
  {
    std::lock_guard delivery(deliveryLock_);
    delivering_ = recording;
  }
  auto alive = lifetime_.weak();
  auto opened = onDeviceQueue([this, recording] { return setupAndStartEngine(recording); });
  Status started = co_await std::move(opened);
  if (!alive.lock()) co_return started;
  // A stop came first: its teardown, queued behind the start, closes the device.
  if (starting_ != recording) co_return Error("The recording was stopped before the microphone opened");
  starting_.reset();
  if (!started.ok()) {
    endDelivery();
    co_return started;
  }
  isRecording = true;
  co_return Status::success();
}

Status AudioRecorder::setupAndStartEngine(uint64_t recording) {
  converter_.reset();
  auto format = input_.open();
  if (!format.ok()) {
    input_.stop();
    return format.error();
  }
  if (!(format->sampleRate > 0) || format->channels < 1) {
    input_.stop();
    return makeError(AudioRecorderError::invalidFormat);
  }
  auto converter = SampleRateConverter::create(format->sampleRate, format->channels, targetSampleRate);
  if (!converter.ok()) {
    input_.stop();
    return makeError(AudioRecorderError::converterCreationFailed);
  }
  converter_ = std::move(converter).value();
  log(LogLevel::INFO, LogCategory::Audio,
      "Mic: " + shortestDecimal(format->sampleRate) + "Hz/" + std::to_string(format->channels) + "ch");

  auto alive = lifetime_.weak();
  configChangeObserver_ = input_.configurationChanged().connect([this, alive] {
    main_.post([this, alive] {
      if (alive.lock()) handleConfigurationChange();
    });
  });
  auto started = input_.start(kTapBufferFrames, [this, recording](const AudioInputBuffer& buffer) {
    std::lock_guard delivery(deliveryLock_);
    if (delivering_ == recording) convertAndDeliver(buffer);
  });
  if (!started.ok()) {
    // NOTE: undo the whole attempt, so a later start never finds a second
    // stream or a stale registration.
    teardownEngine();
    return started.error();
  }
  return Status::success();
}

void AudioRecorder::teardownEngine() {
  configChangeObserver_.reset();
  input_.stop();
  converter_.reset();
}

void AudioRecorder::keepAudioIn(std::shared_ptr<LiveRecordingFile> file) {
  std::lock_guard delivery(deliveryLock_);
  liveFile_ = std::move(file);
}

void AudioRecorder::endDelivery() {
  std::shared_ptr<LiveRecordingFile> live;
  {
    std::lock_guard delivery(deliveryLock_);
    delivering_ = 0;
    live = std::move(liveFile_);
  }
  if (live) live->flush();
}

void AudioRecorder::closeDevice() {
  endDelivery();
  deviceQueue_->post([this] { teardownEngine(); });
}

void AudioRecorder::processTapBuffer(const AudioInputBuffer& buffer) {
  std::lock_guard delivery(deliveryLock_);
  if (delivering_ != 0) convertAndDeliver(buffer);
}

void AudioRecorder::convertAndDeliver(const AudioInputBuffer& buffer) {
  SampleRateConverter* converter = converter_.get();
  if (!converter || !buffer.samples) return;
  std::vector<float> chunk = converter->convert(buffer.samples, buffer.frames);
  if (auto gate = softwareAEC_.load()) chunk = gate->process(chunk);
  if (chunk.empty()) return;
  {
    std::lock_guard lock(bufferLock_);
    audioBuffer_.insert(audioBuffer_.end(), chunk.begin(), chunk.end());
  }
  if (liveFile_) liveFile_->append(chunk);
  if (onAudioChunk) onAudioChunk(chunk);
  float level = 0;
  for (float s : chunk) level = std::max(level, std::fabs(s));
  auto alive = lifetime_.weak();
  main_.post([this, alive, level] {
    if (alive.lock()) peakLevel = level;
  });
}

std::vector<float> AudioRecorder::stopRecording() {
  if (starting_) {
    starting_.reset();
    closeDevice();
    std::lock_guard lock(bufferLock_);
    audioBuffer_.clear();
    return {};
  }
  if (!isRecording.get()) {
    if (!keepsSamplesOfFailedRestart_) return {};
    // NOTE: the capture died in a failed restart; the samples recorded before
    // it still belong to this recording.
    keepsSamplesOfFailedRestart_ = false;
    std::lock_guard lock(bufferLock_);
    return std::exchange(audioBuffer_, {});
  }
  pendingRestart_.cancel();
  inputGoneSince_.reset();
  toldRetrying_ = false;
  if (isWaitingForInput.get()) isWaitingForInput = false;
  peakLevel = 0.0f;
  closeDevice();
  isRecording = false;
  if (auto gate = softwareAEC_.exchange(nullptr)) gate->reset();
  std::lock_guard lock(bufferLock_);
  return std::exchange(audioBuffer_, {});
}

void AudioRecorder::handleConfigurationChange() {
  // A change told while the microphone opens is as real as one told later.
  if (!isRecording.get() && !starting_) return;
  deviceQueue_->post([this] {
    configChangeObserver_.reset();
    input_.stop();
  });
  if (!inputGoneSince_) inputGoneSince_ = main_.clock().monotonicNow();
  scheduleRestart();
}

void AudioRecorder::scheduleRestart() {
  pendingRestart_.cancel();
  auto alive = lifetime_.weak();
  pendingRestart_ = main_.postAfter(kRestartDelay, [this, alive] {
    if (alive.lock()) spawn(main_, restartAfterConfigurationChange());
  });
}

Task<void> AudioRecorder::restartAfterConfigurationChange() {
  if (!isRecording.get()) co_return;
  const uint64_t recording = recording_;
  auto alive = lifetime_.weak();
  auto reopened = onDeviceQueue([this, recording] { return setupAndStartEngine(recording); });
  Status restarted = co_await std::move(reopened);
  // Stopped meanwhile: the stop's teardown, queued behind, closes the device.
  if (!alive.lock() || !isRecording.get() || recording != recording_) co_return;
  if (restarted.ok()) {
    inputGoneSince_.reset();
    toldRetrying_ = false;
    if (isWaitingForInput.get()) isWaitingForInput = false;
    log(LogLevel::INFO, LogCategory::Audio, "Engine restarted after device change");
    co_return;
  }
  const SteadyTime since = inputGoneSince_.value_or(main_.clock().monotonicNow());
  // NOTE: the sound server tells of a source that comes back only to a
  // connection that exists; asking again is what finds it (or the new default).
  if (main_.clock().monotonicNow() - since < kGiveUpAfter) {
    if (!toldRetrying_)
      log(LogLevel::WARN, LogCategory::Audio,
          "Engine restart failed after config change: " + restarted.error().message + "; trying again");
    toldRetrying_ = true;
    // A device change that reopens at the first try is no loss to speak of.
    if (!isWaitingForInput.get()) isWaitingForInput = true;
    scheduleRestart();
    co_return;
  }
  log(LogLevel::ERROR, LogCategory::Audio, "Engine restart failed after config change: " + restarted.error().message);
  endDelivery();
  inputGoneSince_.reset();
  toldRetrying_ = false;
  peakLevel = 0.0f;
  keepsSamplesOfFailedRestart_ = true;
  isRecording = false;
  inputLost_.notify(since);
  // Said after the loss is told, so the wait is never seen to end in a recording.
  if (alive.lock() && isWaitingForInput.get()) isWaitingForInput = false;
}

void AudioRecorder::enableSoftwareAEC() {
  if (softwareAEC_.load()) return;
  softwareAEC_.store(std::make_shared<SoftwareAEC>(320, 0.5f, 0.005f, 0.05f, 0.7f));
  log(LogLevel::INFO, LogCategory::Audio, "Software AEC enabled");
}

void AudioRecorder::disableSoftwareAEC() {
  if (auto gate = softwareAEC_.exchange(nullptr)) gate->reset();
  log(LogLevel::INFO, LogCategory::Audio, "Software AEC disabled");
}

}  // namespace voxlet
