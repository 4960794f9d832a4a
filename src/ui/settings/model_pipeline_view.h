#pragma once
// The state of one converted model's download as the model pipeline reports
// it (models/model_pipeline.h): "Downloading <model>" with its bytes and
// percentage, then "Converting <model>" as a stage of its own, or the error
// of a failed run. While nothing runs it is hidden, or, given a presence
// test, says whether the model is installed. Used by the main window's model
// download view and the settings page alike.
//
// GUI thread only; the published progress must outlive the view.

#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "models/model_pipeline.h"
#include "platform/observable.h"
#include "ui/settings/settings_widgets.h"

namespace voxlet {

// What the view shows, as plain texts (empty when the line is hidden).
struct ModelPipelineTexts {
  std::string headline;  // "Downloading Parakeet", "Converting Parakeet", "Parakeet could not be installed"
  std::string detail;    // "120.4 MB of 2.51 GB", the conversion's note, or the error
  std::string percent;   // "12%", or "" when the stage's progress is not known
  bool visible = false;
  bool failed = false;
};
// `installed`: whether the model is on disk, for a view that shows the idle
// state too; none hides the idle view.
ModelPipelineTexts modelPipelineTexts(const std::string& model, const ModelPipelineProgress& progress,
                                      std::optional<bool> installed = std::nullopt);

class ModelPipelineView final : public QWidget {
 public:
  // `isInstalled`, when given, is asked at every redraw while nothing runs.
  ModelPipelineView(std::string model, const Published<ModelPipelineProgress>& progress,
                    std::function<bool()> isInstalled = nullptr, QWidget* parent = nullptr);

  const QLabel* headline() const { return headline_; }
  const QLabel* detail() const { return detail_; }
  const QLabel* percent() const { return percent_; }
  const ProgressBar* bar() const { return bar_; }

 private:
  void render(const ModelPipelineProgress& progress);

  std::string model_;
  std::function<bool()> isInstalled_;
  QLabel* headline_ = nullptr;
  QLabel* percent_ = nullptr;
  QLabel* detail_ = nullptr;
  ProgressBar* bar_ = nullptr;
  Subscription subscription_;
};

}  // namespace voxlet
