#pragma once
// The cards of the main window's state area and its status area: the idle,
// recording and processing cards, the result view with its comparison and
// processing details, the error view, the model download view, the bootstrap
// progress view and the status area. Each reads the published values it
// shows, redraws itself when they change and calls one operation of the
// application state or the downloader from its buttons.
//
// GUI thread only. Every card holds its subscriptions, so it stops
// listening when it is destroyed.

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/components.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {

// The idle card (resting level display and the record-key hint) or the
// recording card (live level, running duration).
class RecordingCardView final : public Panel {
 public:
  enum class Variant { idle, recording };
  RecordingCardView(Variant variant, MainWindowServices& services, QWidget* parent = nullptr);
  QLabel* durationLabel() const { return duration_; }

 private:
  void addUnreadableKeyHint(MainWindowServices& services);

  WaveformView* waveform_ = nullptr;
  QLabel* duration_ = nullptr;
  SubscriptionBag subscriptions_;
};

// The spinner with the phase's title and subtitle; the subtitle names the
// engine that transcribes.
class ProcessingCardView final : public Panel {
 public:
  ProcessingCardView(RecordingState::Kind state, const Published<TranscriptionEngine>& engine,
                     QWidget* parent = nullptr);

 private:
  SubscriptionBag subscriptions_;
};

PillButton* makeStartButton(QWidget* parent = nullptr);
PillButton* makeStopButton(QWidget* parent = nullptr);

// The model-loading note: a spinner and "Loading model...".
QWidget* makeLoadingNote(QWidget* parent = nullptr);

// The result card, the comparison, the action row and the processing details.
class ResultView final : public QWidget {
 public:
  // `showDebugInfo` is the window's own flag; it outlives the view. The
  // system-audio view, when given, goes below the action row.
  ResultView(std::string doneText, MainWindowServices& services, bool& showDebugInfo, QWidget* systemAudio = nullptr,
             QWidget* parent = nullptr);

 private:
  QWidget* makeResultCard();
  QWidget* makeComparison();
  QWidget* makeProcessingDetails();
  void renderDetails();

  std::string doneText_;
  MainWindowServices& services_;
  bool& showDebugInfo_;
  QPlainTextEdit* editor_ = nullptr;
  SymbolView* chevron_ = nullptr;
  QWidget* details_ = nullptr;
  SubscriptionBag subscriptions_;
};

// The error card and "Try Again".
class ErrorView final : public QWidget {
 public:
  // The system-audio view, when given, goes between the card and "Try Again".
  // `openSettings` serves the errors whose fix is a Settings field.
  ErrorView(const std::string& message, MainWindowServices& services, QWidget* systemAudio = nullptr,
            std::function<void()> openSettings = {}, QWidget* parent = nullptr);
};

// The Whisper rows with their download, pause, resume and retry buttons,
// laid out tight enough that the whole card fits the window at its smallest
// size (the first start's one card to act on),
// above them Parakeet's download and conversion while it runs or failed, and
// (given `openSettings`) the way to a cloud service instead.
class ModelDownloadView final : public Panel {
 public:
  // `showParakeet`: Parakeet's download shows here (chosen, or tried in
  // place of a missing model), with Pause and Cancel while it downloads.
  explicit ModelDownloadView(MainWindowServices& services, std::function<void()> openSettings = {},
                             bool showParakeet = true, QWidget* parent = nullptr);
  ~ModelDownloadView() override;

  struct Row;
  const Row& row(size_t index) const { return *rows_.at(index); }
  // Redraws every row from the downloader and the chunk files.
  void render();

  struct Row {
    WhisperModel model;
    std::string title;  // the model's name, which the button's name carries
    PillButton* button = nullptr;
    PillButton* cancel = nullptr;  // while it downloads: stops and deletes what was saved
    DownloadRowDisplay::Button shownButton = DownloadRowDisplay::Button::download;
    QWidget* progressBlock = nullptr;
    LinearBar* progressBar = nullptr;
    QLabel* sizeString = nullptr;
    QLabel* rate = nullptr;
    QLabel* percent = nullptr;
    QWidget* savedBlock = nullptr;
    LinearBar* savedBar = nullptr;
    QLabel* savedText = nullptr;
    QLabel* errorLine = nullptr;
    QLabel* sizeText = nullptr;
    // The user's last press of Download, Resume or Try Again.
    std::optional<SteadyTime> pressedAt;
    std::optional<WallTime> attemptAt;
  };

 private:
  void buildRow(const DownloadRowSpec& spec);
  void setButton(Row& row, DownloadRowDisplay::Button button);
  void sampleRate();

  MainWindowServices& services_;
  std::vector<std::unique_ptr<Row>> rows_;
  QWidget* parakeetControls_ = nullptr;
  DownloadRateEstimator rate_;
  SubscriptionBag subscriptions_;
};

// The looks of the result view's Copy button and of a model row's button.
PillStyle copyButtonStyle();
PillStyle downloadButtonStyle(DownloadRowDisplay::Button button);

// Whether the chunk files of `model` exist in `folder` (index 0 first).
bool hasChunkFiles(const std::filesystem::path& folder, WhisperModel model);

// What the bootstrap is fetching, with its progress.
class BootstrapProgressView final : public Panel {
 public:
  explicit BootstrapProgressView(MainWindowServices& services, QWidget* parent = nullptr);

 private:
  void render();

  MainWindowServices& services_;
  SymbolView* symbol_;
  QLabel* title_;
  QLabel* subtitle_;
  LinearBar* bar_;
  QLabel* progressText_;
  QLabel* percent_;
  QLabel* note_;
  QWidget* controls_;  // Pause and Cancel of the speech model's download
  SubscriptionBag subscriptions_;
};

// The bootstrap download strip and the status bar.
class StatusArea final : public QWidget {
 public:
  explicit StatusArea(MainWindowServices& services, QWidget* parent = nullptr);
  // Shows the application state's values anew (those it cannot subscribe to).
  void render();

 private:
  MainWindowServices& services_;
  Panel* strip_;
  SymbolView* stripSymbol_;
  QLabel* stripText_;
  QLabel* stripPercent_;
  LinearBar* stripBar_;
  QLabel* stripProgress_;
  Panel* dot_;
  QLabel* shortcut_;
  Panel* badge_;
  TranscribingLoader* badgeSpinner_;
  QLabel* badgeText_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
