#pragma once
// Scripted stand-ins for the services the settings pages use: each publishes
// what a test assigns and records the calls it gets.

#include <QWidget>
#include <set>

#include "platform/async/executor.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/vad_debug_view.h"

namespace voxlet::testing {

// The first descendant of `root` of type T (named `name` when given): the
// settings widgets carry no meta-object of their own, so findChild cannot cast.
template <typename T>
T* childOf(const QObject* root, const char* name = nullptr) {
  for (QWidget* w : root->findChildren<QWidget*>(name ? QString(name) : QString()))
    if (auto* t = dynamic_cast<T*>(w)) return t;
  return nullptr;
}

class FakeTranscriptionModels final : public TranscriptionModelControls {
 public:
  Published<TranscriptionModel> current{TranscriptionModel::whisperLargeV3Turbo};
  Published<bool> loaded{false};
  Published<bool> loading{false};
  Published<std::optional<TranscriptionModel>> switching;
  std::set<TranscriptionModel> downloaded{TranscriptionModel::parakeet};
  std::vector<TranscriptionModel> switches;
  Status switchResult = Status::success();
  Published<ModelPipelineProgress> parakeet;
  std::optional<ModelPipeline::SavedPart> parakeetSaved;
  int parakeetPauses = 0, parakeetDiscards = 0;

  const Published<TranscriptionModel>& currentModel() const override { return current; }
  const Published<bool>& isLoaded() const override { return loaded; }
  const Published<bool>& isLoading() const override { return loading; }
  const Published<std::optional<TranscriptionModel>>& switchingTo() const override { return switching; }
  bool isModelDownloaded(TranscriptionModel model) const override { return downloaded.contains(model); }
  Task<Status> switchModel(TranscriptionModel model) override {
    switches.push_back(model);
    co_return switchResult;
  }
  const Published<ModelPipelineProgress>* parakeetDownload() const override { return &parakeet; }
  void pauseParakeetDownload() override { ++parakeetPauses; }
  void discardParakeetDownload() override {
    ++parakeetDiscards;
    parakeetSaved.reset();
  }
  std::optional<ModelPipeline::SavedPart> parakeetSavedPart() const override { return parakeetSaved; }
};

class FakeLanguageModel final : public LanguageModelControls {
 public:
  Published<bool> loaded{false}, loading{false};
  Published<std::string> progressText;
  Published<std::optional<std::string>> failure;
  Published<std::string> fileName;
  Published<int> fileIndex{0}, files{0};
  Published<int64_t> bytes{0}, total{0};
  Published<double> fileProgress{0}, overall{0};
  bool downloaded = false;
  int loads = 0, downloads = 0;

  const Published<bool>& isLoaded() const override { return loaded; }
  const Published<bool>& isLoading() const override { return loading; }
  const Published<std::string>& loadingProgress() const override { return progressText; }
  const Published<std::optional<std::string>>& error() const override { return failure; }
  const Published<std::string>& currentFileName() const override { return fileName; }
  const Published<int>& currentFileIndex() const override { return fileIndex; }
  const Published<int>& totalFiles() const override { return files; }
  const Published<int64_t>& downloadedBytes() const override { return bytes; }
  const Published<int64_t>& totalBytes() const override { return total; }
  const Published<double>& currentFileProgress() const override { return fileProgress; }
  const Published<double>& downloadProgress() const override { return overall; }
  bool isModelDownloaded() const override { return downloaded; }
  Task<void> loadModel() override {
    ++loads;
    co_return;
  }
  Task<Status> downloadModel() override {
    ++downloads;
    co_return Status::success();
  }
};

class FakeCloudAddress final : public CloudApiAddress {
 public:
  std::optional<std::string> stored;
  std::string fallback = "https://api.voxlet.app";  // empty: no address until one is typed
  std::string baseURL() const override { return stored && !stored->empty() ? *stored : defaultBaseURL(); }
  std::string defaultBaseURL() const override { return fallback; }
  void setBaseURL(const std::string& url) override { stored = url; }
  bool isAcceptedBaseURL(const std::string& url) const override {
    return url.starts_with("https://") || url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost");
  }
};

class FakeDesktop final : public DesktopPermissionChecks {
 public:
  Microphones mics{{{"alsa_input.usb", "USB Microphone"}, {"alsa_input.pci", "Built-in Audio"}}, "alsa_input.pci"};
  std::string monitor = "alsa_output.pci.monitor";
  bool accessibility = false;
  int enables = 0;
  std::vector<std::string> opened;

  // Set by a test: every call is noted as made on it or not.
  const Executor* worker = nullptr;
  mutable std::vector<bool> calledOnWorker;

  Result<Microphones> microphones() const override {
    note();
    return mics;
  }
  // The sound server's device events, as its own thread would send them.
  std::function<void()> devicesChanged;
  Subscription watchMicrophones(std::function<void()> onChange) override {
    devicesChanged = std::move(onChange);
    return Subscription([this] { devicesChanged = nullptr; });
  }
  Result<std::string> defaultSinkMonitor() const override {
    note();
    return monitor;
  }
  bool isAccessibilityEnabled() const override {
    note();
    return accessibility;
  }
  std::string refusal;  // set: the bus cannot be switched on, for this reason
  Status enableAccessibility() override {
    note();
    ++enables;
    if (!refusal.empty()) return Error(refusal);
    accessibility = true;
    return Status::success();
  }
  void openPath(const std::string& path) override { opened.push_back(path); }
  std::vector<FacilityRoad> roads;
  std::vector<FacilityRoad> desktopRoads() const override { return roads; }

 private:
  void note() const { calledOnWorker.push_back(worker && worker->runsTasksOnCurrentThread()); }
};

class FakeSystemAudio final : public SystemAudioTranscription {
 public:
  Published<bool> active{false}, capturing{false}, speech{false};
  Published<std::string> text;
  Published<double> duration{0};
  Published<int> count{0};
  Published<std::vector<SystemAudioSegment>> segments;
  Published<std::string> progress;
  Published<std::optional<std::string>> failure;
  int clears = 0;

  const Published<bool>& isActive() const override { return active; }
  const Published<std::string>& transcribedText() const override { return text; }
  const Published<bool>& isCapturing() const override { return capturing; }
  const Published<bool>& isSpeechDetected() const override { return speech; }
  const Published<double>& speechDetectedDuration() const override { return duration; }
  const Published<int>& segmentCount() const override { return count; }
  const Published<std::vector<SystemAudioSegment>>& transcribedSegments() const override { return segments; }
  const Published<std::string>& currentSegmentProgress() const override { return progress; }
  const Published<std::optional<std::string>>& error() const override { return failure; }
  void clearTranscription() override {
    ++clears;
    text = "";
    segments = std::vector<SystemAudioSegment>{};
    count = 0;
    progress = "";
    duration = 0;
  }
};

class FakeDebugSource final : public VADDebugSource {
 public:
  Published<RecordingState> recordingState;
  Published<std::string> progress;
  Published<double> duration{0};
  std::optional<Streaming> stream;

  const Published<RecordingState>& state() const override { return recordingState; }
  const Published<std::string>& streamingProgress() const override { return progress; }
  const Published<double>& recordingDuration() const override { return duration; }
  std::optional<Streaming> streaming() const override { return stream; }
};

}  // namespace voxlet::testing
