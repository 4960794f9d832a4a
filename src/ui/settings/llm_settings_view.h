#pragma once
// The local language model block of the settings page: the switch that turns
// the local model on (loading it when it is not loaded yet), and while it is
// on the model's status with its "Download" or "Load" button, the download's
// per-file and overall progress, the writing-style presets with the custom
// instruction, and the "Context-Aware" switch. Everything shown lives in the
// settings or the language-model service; the block keeps nothing itself.
//
// GUI thread only; borrows the services, which outlive it. The tasks it
// starts are not kept: they run to the end of the service's operation.

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>
#include <vector>

#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_text.h"
#include "ui/settings/settings_widgets.h"

namespace voxlet {

class LLMSettingsView final : public QWidget {
 public:
  LLMSettingsView(MainExecutor& main, AppSettings& settings, LanguageModelControls& service, QWidget* parent = nullptr);

  // For tests and grabs.
  QWidget* body() const { return body_; }
  QLabel* statusText() const { return statusText_; }
  settings_text::StatusColor statusColor() const { return statusColor_; }
  settings_text::LanguageModelControl control() const { return control_; }
  QWidget* progressBlock() const { return progress_; }
  QLabel* fileLine() const { return fileLine_; }
  QLabel* byteLine() const { return byteLine_; }
  QLabel* filePercent() const { return filePercent_; }
  QLabel* overall() const { return overall_; }
  ProgressBar* fileBar() const { return fileBar_; }
  const std::vector<QAbstractButton*>& presetTiles() const { return tiles_; }
  QWidget* customBlock() const { return customBlock_; }
  QPlainTextEdit* customEditor() const { return customEditor_; }

 private:
  void render();

  MainExecutor& main_;
  AppSettings& settings_;
  LanguageModelControls& service_;
  QWidget* body_;
  SettingsSymbolView* statusDot_;
  QLabel* statusText_;
  QWidget* controlHolder_;
  settings_text::StatusColor statusColor_ = settings_text::StatusColor::gray;
  settings_text::LanguageModelControl control_ = settings_text::LanguageModelControl::none;
  bool controlBuilt_ = false;
  QWidget* progress_;
  QLabel* fileLine_;
  QLabel* byteLine_;
  QLabel* filePercent_;
  QLabel* overall_;
  ProgressBar* fileBar_;
  std::vector<QAbstractButton*> tiles_;
  QWidget* customBlock_;
  QPlainTextEdit* customEditor_;
  SubscriptionBag subscriptions_;
};

QColor statusColorValue(settings_text::StatusColor color);

}  // namespace voxlet
