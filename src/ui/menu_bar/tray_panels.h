#pragma once
// The desktop shell of the application state: the status icon in the tray
// with its popover, the floating recorder panel and the context strip of the
// running recording, and the main window as the application delegate sees
// it. Lives on the GUI thread; owned by the composition root.

#include <QMenu>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/app_state.h"
#include "models/model_bootstrap_service.h"
#include "models/model_pipeline.h"
#include "ui/floating/floating_context_window.h"
#include "ui/floating/floating_recorder_model.h"
#include "ui/floating/floating_recorder_window.h"
#include "ui/menu_bar/menu_bar_controller.h"

namespace voxlet {

class MainWindow;

// What the floating recorder panel reads of the application state.
class AppStateRecorderModel final : public FloatingRecorderModel {
 public:
  // `mainWindowOnScreen`, when given, outlives the model.
  explicit AppStateRecorderModel(AppState& state, const Published<bool>* mainWindowOnScreen = nullptr)
      : state_(state), mainWindowOnScreen_(mainWindowOnScreen) {}
  const Published<RecordingState>& state() const override { return state_.state; }
  const Published<double>& recordingDuration() const override { return state_.recordingDuration; }
  const Published<double>& effectiveSpeechDuration() const override { return state_.effectiveSpeechDuration; }
  const Published<bool>& showEscapeCancelWarning() const override { return state_.showEscapeCancelWarning; }
  // The service appears at the first recording with system audio on and
  // lives as long as the application state.
  const SystemAudioFlags* systemAudioService() const override {
    SystemAudioTranscriptionService* service = state_.systemAudioService();
    if (!service) return nullptr;
    if (flagsOf_ != service) {
      flags_.emplace(SystemAudioFlags{service->isCapturing, service->isSpeechDetected, service->isReceivingAudio});
      flagsOf_ = service;
    }
    return &*flags_;
  }
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &state_.deliveryOutcome(); }
  const Published<HistoryKept>* deliveryKeptInHistory() const override { return &state_.deliveryKeptInHistory(); }
  const Published<bool>* isMainWindowOnScreen() const override { return mainWindowOnScreen_; }
  const Published<std::optional<std::string>>* startNotice() const override { return &state_.startNotice; }
  const Published<std::optional<std::string>>* modelWait() const override { return &state_.modelWait; }
  const Published<bool>* microphoneWaiting() const override { return &state_.audioRecorder().isWaitingForInput; }
  void startRecording() override { state_.startRecording(); }
  void stopRecording() override { state_.stopRecording(); }
  void dismissError() override { state_.dismissError(); }
  void openMainWindow() override {
    if (onOpenMainWindow) onOpenMainWindow();
  }
  // What opens the main window; set by the composition root.
  std::function<void()> onOpenMainWindow;

 private:
  AppState& state_;
  const Published<bool>* mainWindowOnScreen_;
  mutable std::optional<SystemAudioFlags> flags_;
  mutable const SystemAudioTranscriptionService* flagsOf_ = nullptr;
};

// What the tray popover reads of the application state.
class AppStatePopoverModel final : public MenuBarPopoverModel {
 public:
  // `bootstrap` and `parakeet` (Parakeet's download and conversion), when
  // given, outlive the model.
  explicit AppStatePopoverModel(AppState& state, ModelBootstrapService* bootstrap = nullptr,
                                const Published<ModelPipelineProgress>* parakeet = nullptr)
      : state_(state) {
    if (parakeet) {
      // Parakeet is current in place of the chosen model while it is fetched for this run.
      auto standIn = [this, parakeet](const auto&) {
        auto& service = state_.transcriptionService();
        const auto& progress = parakeet->get();
        const TranscriptionModel chosen = service.chosenModel();
        if (progress.isBusy() && service.currentModel.get() == TranscriptionModel::parakeet &&
            chosen != TranscriptionModel::parakeet)
          standIn_ = StandInDownload{"Parakeet", std::string(displayName(chosen)), progress.fraction(),
                                     progress.stage == ModelPipelineStage::converting};
        else
          standIn_ = std::nullopt;
      };
      subscriptions_ += parakeet->subscribe(standIn);
      subscriptions_ += state_.transcriptionService().currentModel.subscribe(standIn);
      standIn(0);
    }
    if (!bootstrap) return;
    auto follow = [this, bootstrap](const auto&) {
      const bool downloading = bootstrap->state.get().kind == ModelBootstrapService::Kind::downloadingWhisper;
      speechModelDownload_ = downloading ? std::optional<double>(bootstrap->downloadProgress.get()) : std::nullopt;
    };
    subscriptions_ += bootstrap->state.subscribe(follow);
    subscriptions_ += bootstrap->downloadProgress.subscribe(follow);
    follow(0);
  }
  const Published<RecordingState>& state() const override { return state_.state; }
  const Published<double>& recordingDuration() const override { return state_.recordingDuration; }
  const Published<TranscriptionRecordList>& historyRecords() const override {
    return state_.historyStore().records();
  }
  const Published<bool>& isModelLoaded() const override { return state_.transcriptionService().isLoaded; }
  bool isModelLoading() const override { return state_.transcriptionService().isLoading.get(); }
  std::optional<std::string> nothingToTranscribe() const override { return state_.nothingToTranscribe(); }
  const Published<std::optional<double>>* speechModelDownload() const override { return &speechModelDownload_; }
  const Published<std::optional<StandInDownload>>* standInDownload() const override { return &standIn_; }
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &state_.deliveryOutcome(); }
  const Published<HistoryKept>* deliveryKeptInHistory() const override { return &state_.deliveryKeptInHistory(); }
  const Published<bool>* microphoneWaiting() const override { return &state_.audioRecorder().isWaitingForInput; }
  void startRecording() override { state_.startRecording(); }
  void stopRecording() override { state_.stopRecording(); }

 private:
  AppState& state_;
  Published<std::optional<double>> speechModelDownload_;
  Published<std::optional<StandInDownload>> standIn_;
  SubscriptionBag subscriptions_;
};

class TrayPanels final : public ShellPanels {
 public:
  // The popover's actions; "Open Voxlet" and the settings run on the next
  // turn of the main executor.
  std::function<void()> openMainWindow;
  std::function<void()> openSettings;
  std::function<void()> quit;
  // Further menus (the Claude Code menu) for the icon's context menu; without
  // any, a right click opens the popover too.
  std::function<void(QMenu&)> extendMenu;
  // Set by the composition root before the application state asks for the panels.
  MainExecutor* main = nullptr;
  const Published<FloatingWindowPosition>* floatingWindowPosition = nullptr;
  const Published<bool>* transformingUI = nullptr;
  std::weak_ptr<FloatingRecorderModel> recorderModel;
  std::weak_ptr<MenuBarPopoverModel> popoverModel;
  AppSettings* settings = nullptr;
  Pasteboard* pasteboard = nullptr;
  // Where the record key's taps are read, for the popover's hints.
  RecordKeyReach recordKeyReach = RecordKeyReach::everywhere;

  void setupFloatingWindow() override;
  void setupStatusItem() override;
  void updateIcon(bool recording) override;
  void showContextStrip(ContextStreamService& stream) override;
  void hideContextStrip() override;
  void closeFloatingWindow() override;
  void updateStatus(const std::string& text) override;
  // A strip still fading out goes now: nothing of ours may stand between
  // the paste keys and the user's window, whatever a fade would take.
  void unmapBeforePaste();

  bool isStatusItemVisible() const { return statusItem_.isStatusItemVisible(); }
  MenuBarController& menuBarController() { return statusItem_; }
  // Whether the icon is in a tray, as last found (true until the icon is set
  // up): the main window says what closing it does while there is none.
  Published<bool> statusItemShown{true};

 private:
  void showTooltip();

  std::string statusText_ = "Voxlet";
  std::optional<StandInDownload> standIn_;
  Subscription standInFeed_;
  std::unique_ptr<FloatingRecorderWindow> floatingWindow_;
  std::unique_ptr<FloatingContextWindow> contextStrip_;
  std::unique_ptr<FloatingContextWindow> fadingStrip_;
  std::unique_ptr<QMenu> menu_;  // outlives the icon that shows it
  MenuBarController statusItem_;
};

class QtWindows final : public ApplicationWindows {
 public:
  MainWindow* window = nullptr;
  const TrayPanels* panels = nullptr;
  std::optional<std::string> findMainWindow() override;
  bool isMainWindowMinimized() override;
  void restoreMainWindow() override;
  void makeMainWindowKeyAndFront() override;
  // Linux has no dock: a regular application shows its window; an accessory
  // one lives in the tray only.
  void setActivationPolicy(ActivationPolicy) override {}
  void activate() override {}
  bool isStatusItemVisible() override { return panels && panels->isStatusItemVisible(); }
  void replyToTermination(bool terminate) override;
};

}  // namespace voxlet
