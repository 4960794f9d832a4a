#include "ui/settings/transformation_settings_view.h"

#include <QBoxLayout>
#include <QEvent>

#include "cloud/api_service.h"
#include "ui/settings/contextual_prompts_editor_view.h"
#include "ui/settings/llm_settings_view.h"
#include "ui/settings/settings_text.h"

namespace voxlet {
namespace {

struct TitledRow {
  QWidget* row;
  QHBoxLayout* layout;
  QVBoxLayout* texts;
};

TitledRow titledRow(const std::string& title, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(placeholderColumn(row));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(wrapping(makeLabel(title, Theme::captionFont(), Theme::textPrimary(), row)));
  layout->addLayout(texts, 1);
  return {row, layout, texts};
}

}  // namespace

TransformationSettingsView::TransformationSettingsView(ContextualPromptStore& prompts, AppSettings& settings,
                                                       LanguageModelControls& llm, MainExecutor& main,
                                                       QWidget* parent)
    : QWidget(parent), prompts_(prompts), settings_(settings), llm_(llm), main_(main) {
  setObjectName("transformationSettings");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);

  RowParts header = settingsRow("wand.and.stars", "Text Transformation", "Shift + Right Alt transforms pasted text", this);
  layout->addWidget(header.row);
  layout->addWidget(rowDivider(this));

  TitledRow contextual = titledRow("Contextual Prompts", this);
  contextual.texts->addWidget(wrapping(makeLabel("Different prompts for different apps", Theme::smallFont(),
                                                 Theme::textTertiary(), contextual.row)));
  auto* modeSwitch = boundSwitch(prompts_.useContextualMode, contextual.row, true);
  modeSwitch->setObjectName("useContextualMode");
  modeSwitch->setAccessibleName("Contextual Prompts");
  contextual.layout->addWidget(modeSwitch);
  layout->addWidget(contextual.row);
  layout->addWidget(rowDivider(this));

  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;

  // Contextual mode on: the summary and "Edit".
  contextualBlock_ = new QWidget(this);
  contextualBlock_->setObjectName("appPromptsSummary");
  auto* on = new QVBoxLayout(contextualBlock_);
  on->setContentsMargins(0, 0, 0, 0);
  on->setSpacing(12);
  auto* onHeader = new QHBoxLayout;
  onHeader->setSpacing(12);
  onHeader->addWidget(placeholderColumn(contextualBlock_));
  onHeader->addWidget(makeLabel("App-Specific Prompts", medium, Theme::textTertiary(), contextualBlock_));
  onHeader->addStretch(1);
  // Padded so the focus ring goes round the text, not through it.
  auto* edit = new SettingsPillButton("Edit \u203A", Theme::captionFont(), Theme::accentText(), Qt::transparent, 6, 3, 6,
                                      contextualBlock_);
  edit->setObjectName("editPrompts");
  connect(edit, &QAbstractButton::clicked, this, [this] { openPromptsEditor(); });
  onHeader->addWidget(edit);
  on->addLayout(onHeader);
  auto* summaryRow = new QHBoxLayout;
  summaryRow->setSpacing(12);
  summaryRow->addWidget(placeholderColumn(contextualBlock_));
  summary_ = new QVBoxLayout;
  summary_->setSpacing(4);
  summaryRow->addLayout(summary_, 1);
  on->addLayout(summaryRow);
  layout->addWidget(contextualBlock_);

  // Contextual mode off: the global prompt.
  globalBlock_ = new QWidget(this);
  globalBlock_->setObjectName("globalPromptBlock");
  auto* off = new QVBoxLayout(globalBlock_);
  off->setContentsMargins(0, 0, 0, 0);
  off->setSpacing(12);
  auto* label = new QHBoxLayout;
  label->setSpacing(12);
  label->addWidget(placeholderColumn(globalBlock_));
  label->addWidget(makeLabel("Global Prompt", medium, Theme::textTertiary(), globalBlock_), 1);
  off->addLayout(label);
  globalEditor_ = new QPlainTextEdit(globalBlock_);
  globalEditor_->setObjectName("globalPrompt");
  globalEditor_->setFont(Theme::captionFont().font());
  globalEditor_->setFixedHeight(80);
  globalEditor_->setFrameShape(QFrame::NoFrame);
  globalEditor_->setStyleSheet(QString("QPlainTextEdit { background: %1; border-radius: 12px; padding: 8px; color: %2; }")
                                   .arg(Theme::surfaceSecondary().name(), Theme::textPrimary().name()));
  globalEditor_->setPlainText(qs(prompts_.globalPrompt.get()));
  globalEditor_->installEventFilter(this);
  auto* editorRow = new QHBoxLayout;
  editorRow->setContentsMargins(36, 0, 0, 0);
  editorRow->addWidget(globalEditor_);
  off->addLayout(editorRow);
  auto* hint = new QHBoxLayout;
  hint->setSpacing(12);
  hint->addWidget(placeholderColumn(globalBlock_));
  hint->addWidget(makeLabel("Used for all apps when contextual mode is off", Theme::smallFont(), Theme::textTertiary(),
                            globalBlock_), 1);
  off->addLayout(hint);
  layout->addWidget(globalBlock_);
  layout->addWidget(rowDivider(this));

  TitledRow pre = titledRow("Pre-transform in background", this);
  preTransformRow_ = pre.row;
  preTransformRow_->setObjectName("preTransformRow");
  preTransformSubtitle_ = wrapping(makeLabel("", Theme::smallFont(), Theme::textTertiary(), pre.row));
  pre.texts->addWidget(preTransformSubtitle_);
  auto* preSwitch = boundSwitch(settings_.preTransformWithAPI, pre.row, true);
  preSwitch->setObjectName("preTransformWithAPI");
  preSwitch->setAccessibleName("Pre-transform in background");
  pre.layout->addWidget(preSwitch);
  layout->addWidget(preTransformRow_);
  preTransformDivider_ = rowDivider(this);
  layout->addWidget(preTransformDivider_);

  TitledRow processing = titledRow("Processing", this);
  auto* line = new QHBoxLayout;
  line->setSpacing(4);
  processingDot_ = new SettingsSymbolView("circle.fill", 6, colorFromHex("007AFF"), 6, processing.row);
  line->addWidget(processingDot_, 0, Qt::AlignTop);
  processingText_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), processing.row);
  processingText_->setObjectName("processingLine");
  processingText_->setWordWrap(true);
  line->addWidget(processingText_, 1);
  processing.texts->addLayout(line);
  layout->addWidget(processing.row);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += prompts_.useContextualMode.published().subscribe(redraw);
  subscriptions_ += prompts_.contextualPrompts.published().subscribe(redraw);
  subscriptions_ += prompts_.globalPrompt.published().subscribe([this](const std::string& text) {
    if (globalEditor_->toPlainText().toStdString() != text) {
      const QSignalBlocker blocker(globalEditor_);
      globalEditor_->setPlainText(qs(text));
    }
  });
  subscriptions_ += settings_.useLocalLLM.published().subscribe(redraw);
  subscriptions_ += settings_.preTransformWithAPI.published().subscribe(redraw);
  subscriptions_ += llm_.isLoaded().subscribe(redraw);
  subscriptions_ += settings_.defaults().changed.connect([this](const std::string& key) {
    if (key == APIService::kBaseURLDefaultsKey) render();
  });
  render();
}

TransformationSettingsView::~TransformationSettingsView() {
  if (editor_) editor_->deleteLater();
}

void TransformationSettingsView::render() {
  const bool contextual = prompts_.useContextualMode.get();
  // A pending edit is stored before the editor can go away.
  commitGlobalPrompt();
  contextualBlock_->setVisible(contextual);
  globalBlock_->setVisible(!contextual);

  clearLayout(summary_);
  const auto summary = settings_text::promptSummary(prompts_.sortedPrompts());
  for (const auto& prompt : summary.shown) {
    auto* row = new QWidget(contextualBlock_);
    row->setObjectName("summaryLine");
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    l->addWidget(new SettingsSymbolView("circle.fill", 6, Theme::accent(), 6, row));
    auto* name = wrapping(makeLabel(prompt.name, Theme::smallFont(), Theme::textSecondary(), row));
    name->setObjectName("summaryName");
    l->addWidget(name, 1);
    summary_->addWidget(row);
  }
  if (summary.more > 0) {
    auto* more = wrapping(makeLabel(settings_text::moreLine(summary.more), Theme::smallFont(), Theme::textTertiary(), contextualBlock_));
    more->setObjectName("summaryMore");
    summary_->addWidget(more);
  }

  const bool local = settings_.useLocalLLM.get() && llm_.isLoaded().get();
  preTransformRow_->setVisible(!local);
  preTransformDivider_->setVisible(!local);
  preTransformSubtitle_->setText(qs(settings_text::preTransformSubtitle(settings_.preTransformWithAPI.get())));
  const std::string address = settings_.defaults().stringForKey(APIService::kBaseURLDefaultsKey).value_or("");
  const bool none = !local && address.empty();
  processingDot_->setSymbol("circle.fill", local  ? statusColorValue(settings_text::StatusColor::green)
                                           : none ? statusColorValue(settings_text::StatusColor::orange)
                                                  : colorFromHex("007AFF"));
  processingText_->setText(qs(settings_text::transformProcessingLine(local, address)));
}

std::vector<std::string> TransformationSettingsView::summaryLines() const {
  std::vector<std::string> lines;
  for (QLabel* label : contextualBlock_->findChildren<QLabel*>()) {
    if (label->objectName() == "summaryName" || label->objectName() == "summaryMore")
      lines.push_back(label->text().toStdString());
  }
  return lines;
}

void TransformationSettingsView::commitGlobalPrompt() {
  const std::string text = globalEditor_->toPlainText().toStdString();
  if (text != prompts_.globalPrompt.get()) prompts_.globalPrompt = text;
}

bool TransformationSettingsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == globalEditor_ && event->type() == QEvent::FocusOut) commitGlobalPrompt();
  return QWidget::eventFilter(watched, event);
}

void TransformationSettingsView::hideEvent(QHideEvent* event) {
  commitGlobalPrompt();
  QWidget::hideEvent(event);
}

void TransformationSettingsView::openPromptsEditor() {
  if (!editor_) editor_ = new ContextualPromptsEditorView(prompts_, main_, window());
  editor_->open();
}

}  // namespace voxlet
