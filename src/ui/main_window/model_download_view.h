#pragma once
// The model download card: the Whisper rows with their download, pause,
// resume and retry buttons, progress, saved part and error line, Parakeet's
// download and conversion above them while it runs or is paused, and the way
// to a cloud service instead. While one model downloads or loads, the others
// wait, with the reason Settings gives (app/speech_model_work.h).
//
// GUI thread only. The card holds its subscriptions, so it stops listening
// when it is destroyed.

#include <QLabel>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/speech_model_work.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {

// The Whisper rows with their download, pause, resume and retry buttons,
// laid out tight enough that the whole card fits the window at its smallest
// size (the first start's one card to act on),
// above them Parakeet's download and conversion while it runs, is paused or
// failed, and (given `openSettings`) the way to a cloud service instead.
class ModelDownloadView final : public Panel {
 public:
  // `showParakeet`: Parakeet's download shows here (it runs or is paused, it
  // is chosen, or tried in place of a missing model), with Pause and Cancel
  // while it downloads, Resume and Cancel while it is paused.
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
    bool waits = false;  // another model downloads or loads: the button does nothing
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
  void buildParakeet();
  void renderParakeet();
  void buildRow(const DownloadRowSpec& spec);
  void setButton(Row& row, DownloadRowDisplay::Button button);
  void sampleRate();

  MainWindowServices& services_;
  std::vector<std::unique_ptr<Row>> rows_;
  QWidget* parakeetControls_ = nullptr;
  PillButton* parakeetPause_ = nullptr;
  PillButton* parakeetResume_ = nullptr;
  PillButton* parakeetCancel_ = nullptr;
  QWidget* parakeetSaved_ = nullptr;  // while paused: what is saved
  LinearBar* parakeetSavedBar_ = nullptr;
  QLabel* parakeetSavedText_ = nullptr;
  DownloadRateEstimator rate_;
  SubscriptionBag subscriptions_;
};

// The look of a model row's button.
PillStyle downloadButtonStyle(DownloadRowDisplay::Button button);

// Whether the chunk files of `model` exist in `folder` (index 0 first).
bool hasChunkFiles(const std::filesystem::path& folder, WhisperModel model);

// What a paused Parakeet download saved: none while it runs, once the model
// is on disk, or when nothing was saved.
std::optional<ModelPipeline::SavedPart> pausedParakeet(const MainWindowServices& services);
// The speech models' downloads and loads as the window reads them, the
// same account Settings reads.
SpeechModelWork speechModelWork(const MainWindowServices& services);

}  // namespace voxlet
