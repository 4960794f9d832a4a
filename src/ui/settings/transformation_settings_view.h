#pragma once
// The "Transformation" section of the settings page: contextual mode, the
// global prompt (while contextual mode is off) or a summary of the enabled
// per-application prompts with the entry into their editor (while it is on),
// the background pre-transform switch (absent while the local model is on and
// loaded) and the line that names the model doing transformations.
//
// The global prompt is stored when its editing ends (the editor loses focus
// or the page hides), not on every keystroke: each store rewrites the prompts
// file. Prompt names are shown as plain text.
//
// GUI thread only; borrows the services, which outlive it.

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "ui/settings/contextual_prompts_editor_view.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_widgets.h"

class QVBoxLayout;

namespace voxlet {

class TransformationSettingsView final : public QWidget {
 public:
  TransformationSettingsView(ContextualPromptStore& prompts, AppSettings& settings, LanguageModelControls& llm,
                             MainExecutor& main, QWidget* parent = nullptr);
  ~TransformationSettingsView() override;

  // Stores the global prompt editor's text when it differs from the store's.
  void commitGlobalPrompt();
  // Opens the contextual prompts editor (the "Edit" button).
  void openPromptsEditor();

  QWidget* summaryBlock() const { return contextualBlock_; }
  QWidget* globalBlock() const { return globalBlock_; }
  QPlainTextEdit* globalEditor() const { return globalEditor_; }
  std::vector<std::string> summaryLines() const;
  QWidget* preTransformRow() const { return preTransformRow_; }
  QLabel* preTransformSubtitle() const { return preTransformSubtitle_; }
  QLabel* processingText() const { return processingText_; }
  ContextualPromptsEditorView* promptsEditor() const { return editor_; }

 protected:
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();

  ContextualPromptStore& prompts_;
  AppSettings& settings_;
  LanguageModelControls& llm_;
  MainExecutor& main_;
  QWidget* contextualBlock_;
  QVBoxLayout* summary_;
  QWidget* globalBlock_;
  QPlainTextEdit* globalEditor_;
  QWidget* preTransformRow_;
  QWidget* preTransformDivider_;
  QLabel* preTransformSubtitle_;
  SettingsSymbolView* processingDot_;
  QLabel* processingText_;
  QPointer<ContextualPromptsEditorView> editor_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
