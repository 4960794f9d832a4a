#include "ui/settings/llm_settings_view.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QPainter>
#include <QPushButton>

#include "ui/components.h"
#include "ui/settings/settings_symbols.h"

namespace voxlet {
namespace {

using settings_text::LanguageModelControl;
using settings_text::StatusColor;

// A preset tile: symbol and label on a rounded tile, outlined when selected.
class PresetTile final : public QAbstractButton {
 public:
  PresetTile(settings_text::PresetText preset, QWidget* parent) : QAbstractButton(parent), preset_(std::move(preset)) {
    setCheckable(true);
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setText(qs(preset_.label));
    setMinimumWidth(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetrics m(Theme::captionFont().font());
    return QSize(12 + 12 + 8 + m.horizontalAdvance(text()) + 12, std::max(m.height(), 12) + 24);
  }
  const settings_text::PresetText& preset() const { return preset_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.fillPath(roundedRect(r, 12), on ? withOpacity(Theme::accent(), 0.2) : Theme::surfaceSecondary());
    if (on) {
      p.setPen(QPen(Theme::accent(), 1));
      p.drawPath(roundedRect(r, 12));
    }
    const QColor fg = on ? Theme::accentText() : Theme::textSecondary();
    p.setFont(Theme::captionFont().font());
    const QFontMetrics m(p.font());
    const double w = 12 + 8 + m.horizontalAdvance(text());
    const double x = width() / 2.0 - w / 2;
    paintSettingsSymbolBox(p, x);
    p.setPen(fg);
    p.drawText(QRectF(x + 20, 0, w - 20 + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  void paintSettingsSymbolBox(QPainter& p, double x) {
    const QColor fg = isChecked() ? Theme::accentText() : Theme::textSecondary();
    paintSettingsSymbol(p, preset_.symbol, QRectF(x, height() / 2.0 - 6, 12, 12), fg);
  }
  settings_text::PresetText preset_;
};

QWidget* subHeader(const std::string& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(placeholderColumn(row));
  FontToken medium = Theme::smallFont();
  medium.weight = QFont::Medium;
  layout->addWidget(makeLabel(text, medium, Theme::textTertiary(), row), 1);
  return row;
}

QPushButton* smallButton(const char* text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setFont(Theme::captionFont().font());
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

QColor statusColorValue(StatusColor color) {
  switch (color) {
    case StatusColor::green: return colorFromHex("34C759");
    case StatusColor::orange: return colorFromHex("FF9500");
    case StatusColor::red: return colorFromHex("FF3B30");
    case StatusColor::yellow: return colorFromHex("FFCC00");
    case StatusColor::gray: return colorFromHex("8E8E93");
  }
  return colorFromHex("8E8E93");
}

LLMSettingsView::LLMSettingsView(MainExecutor& main, AppSettings& settings, LanguageModelControls& service, QWidget* parent)
    : QWidget(parent), main_(main), settings_(settings), service_(service) {
  setObjectName("llmSettings");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);

  auto* mainRow = new QWidget(this);
  auto* mainLayout = new QHBoxLayout(mainRow);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(12);
  mainLayout->addWidget(new SettingsSymbolView("wand.and.stars", 18, Theme::accent(), 28, mainRow));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(wrapping(makeLabel("Use Local Model", Theme::bodyFont(), Theme::textPrimary(), mainRow)));
  texts->addWidget(wrapping(makeLabel("Load Qwen3 1.7B (~1GB) for offline", Theme::smallFont(), Theme::textTertiary(), mainRow)));
  mainLayout->addLayout(texts, 1);
  auto* useLocal = boundSwitch(settings_.useLocalLLM, mainRow);
  useLocal->setObjectName("useLocalLLM");
  useLocal->setAccessibleName("Use Local Model");
  mainLayout->addWidget(useLocal);
  layout->addWidget(mainRow);

  body_ = new QWidget(this);
  auto* body = new QVBoxLayout(body_);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(16);
  body->addWidget(rowDivider(body_));

  // Model status and download progress.
  auto* model = new QVBoxLayout;
  model->setSpacing(12);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(12);
  statusRow->addWidget(placeholderColumn(body_));
  statusDot_ = new SettingsSymbolView("circle.fill", 8, statusColorValue(StatusColor::gray), 8, body_);
  statusRow->addWidget(statusDot_);
  statusText_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), body_);
  statusText_->setObjectName("llmStatus");
  statusText_->setWordWrap(true);
  statusRow->addWidget(statusText_, 1);
  controlHolder_ = new QWidget(body_);
  new QHBoxLayout(controlHolder_);
  controlHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  statusRow->addWidget(controlHolder_);
  model->addLayout(statusRow);

  progress_ = new QWidget(body_);
  progress_->setObjectName("llmDownloadProgress");
  auto* block = new QVBoxLayout(progress_);
  block->setContentsMargins(0, 8, 0, 0);
  block->setSpacing(8);
  auto* fileRow = new QHBoxLayout;
  fileRow->setSpacing(12);
  fileRow->addWidget(placeholderColumn(progress_));
  auto* fileTexts = new QVBoxLayout;
  fileTexts->setSpacing(2);
  fileLine_ = makeLabel("", Theme::smallFont(), Theme::textSecondary(), progress_);
  fileLine_->setObjectName("fileLine");
  byteLine_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  byteLine_->setObjectName("byteLine");
  fileTexts->addWidget(fileLine_);
  fileTexts->addWidget(byteLine_);
  fileRow->addLayout(fileTexts, 1);
  filePercent_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  filePercent_->setObjectName("filePercent");
  fileRow->addWidget(filePercent_);
  block->addLayout(fileRow);
  auto* barRow = new QHBoxLayout;
  barRow->setSpacing(12);
  barRow->addWidget(placeholderColumn(progress_));
  fileBar_ = new ProgressBar(8, progress_);
  fileBar_->setAccessibleName("Download progress");
  barRow->addWidget(fileBar_, 1);
  block->addLayout(barRow);
  auto* overallRow = new QHBoxLayout;
  overallRow->setSpacing(12);
  overallRow->addWidget(placeholderColumn(progress_));
  overall_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  overall_->setObjectName("overall");
  overallRow->addWidget(overall_, 1);
  block->addLayout(overallRow);
  model->addWidget(progress_);
  body->addLayout(model);
  body->addWidget(rowDivider(body_));

  // Writing style.
  body->addWidget(subHeader("Writing Style", body_));
  {
    auto* scope = new QHBoxLayout;
    scope->setSpacing(12);
    scope->addWidget(placeholderColumn(body_));
    auto* note = makeLabel(settings_text::kWritingStyleScope, Theme::smallFont(), Theme::textTertiary(), body_);
    note->setObjectName("writingStyleScope");
    note->setWordWrap(true);
    scope->addWidget(note, 1);
    body->addLayout(scope);
  }
  auto* gridHolder = new QWidget(body_);
  auto* grid = new QGridLayout(gridHolder);
  grid->setContentsMargins(36, 0, 0, 0);
  grid->setVerticalSpacing(12);
  grid->setHorizontalSpacing(8);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  const auto& presets = settings_text::presets();
  for (size_t i = 0; i < presets.size(); ++i) {
    auto* tile = new PresetTile(presets[i], gridHolder);
    tile->setObjectName(qs("preset." + presets[i].raw));
    grid->addWidget(tile, static_cast<int>(i / 2), static_cast<int>(i % 2));
    const std::string raw = presets[i].raw;
    connect(tile, &QAbstractButton::clicked, this, [this, raw] { settings_.llmPromptPreset = raw; });
    tiles_.push_back(tile);
  }
  body->addWidget(gridHolder);

  customBlock_ = new QWidget(body_);
  auto* custom = new QVBoxLayout(customBlock_);
  custom->setContentsMargins(0, 0, 0, 0);
  custom->setSpacing(8);
  custom->addWidget(subHeader("Custom Prompt", customBlock_));
  customEditor_ = new QPlainTextEdit(customBlock_);
  customEditor_->setObjectName("llmCustomPrompt");
  customEditor_->setFont(Theme::captionFont().font());
  customEditor_->setFixedHeight(80);
  customEditor_->setFrameShape(QFrame::NoFrame);
  customEditor_->setStyleSheet(QString("QPlainTextEdit { background: %1; border-radius: 12px; padding: 8px; color: %2; }")
                                   .arg(Theme::surfaceSecondary().name(), Theme::textPrimary().name()));
  customEditor_->setPlainText(qs(settings_.llmCustomPrompt.get()));
  auto* editorRow = new QHBoxLayout;
  editorRow->setContentsMargins(36, 0, 0, 0);
  editorRow->addWidget(customEditor_);
  custom->addLayout(editorRow);
  auto* hint = new QHBoxLayout;
  hint->setSpacing(12);
  hint->addWidget(placeholderColumn(customBlock_));
  auto* customHint = makeLabel(settings_text::kCustomPromptHint, Theme::smallFont(), Theme::textTertiary(), customBlock_);
  customHint->setWordWrap(true);
  hint->addWidget(customHint, 1);
  custom->addLayout(hint);
  body->addWidget(customBlock_);
  connect(customEditor_, &QPlainTextEdit::textChanged, this, [this] {
    const std::string text = customEditor_->toPlainText().toStdString();
    if (text != settings_.llmCustomPrompt.get()) settings_.llmCustomPrompt = text;
  });
  body->addWidget(rowDivider(body_));

  // Context-aware.
  auto* contextRow = new QHBoxLayout;
  contextRow->setSpacing(12);
  contextRow->addWidget(placeholderColumn(body_));
  auto* contextTexts = new QVBoxLayout;
  contextTexts->setSpacing(2);
  contextTexts->addWidget(makeLabel("Context-Aware", Theme::captionFont(), Theme::textPrimary(), body_));
  auto* contextHint = makeLabel(settings_text::kContextAwareHint, Theme::smallFont(), Theme::textTertiary(), body_);
  contextHint->setWordWrap(true);
  contextTexts->addWidget(contextHint);
  contextRow->addLayout(contextTexts, 1);
  auto* contextSwitch = boundSwitch(settings_.llmContextAware, body_, true);
  contextSwitch->setObjectName("llmContextAware");
  contextSwitch->setAccessibleName("Context-Aware");
  contextRow->addWidget(contextSwitch);
  body->addLayout(contextRow);
  layout->addWidget(body_);

  // Switching on loads the model unless it is loaded; switching off calls nothing.
  subscriptions_ += settings_.useLocalLLM.published().subscribeDistinct([this](const bool& on) {
    if (on && !service_.isLoaded().get()) spawn(main_, service_.loadModel());
  });
  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += settings_.useLocalLLM.published().subscribe(redraw);
  subscriptions_ += settings_.llmPromptPreset.published().subscribe(redraw);
  subscriptions_ += settings_.llmCustomPrompt.published().subscribe([this](const std::string& text) {
    if (customEditor_->toPlainText().toStdString() != text) {
      const QSignalBlocker blocker(customEditor_);
      customEditor_->setPlainText(qs(text));
    }
  });
  subscriptions_ += service_.isLoaded().subscribe(redraw);
  subscriptions_ += service_.isLoading().subscribe(redraw);
  subscriptions_ += service_.loadingProgress().subscribe(redraw);
  subscriptions_ += service_.error().subscribe(redraw);
  subscriptions_ += service_.currentFileName().subscribe(redraw);
  subscriptions_ += service_.currentFileIndex().subscribe(redraw);
  subscriptions_ += service_.totalFiles().subscribe(redraw);
  subscriptions_ += service_.downloadedBytes().subscribe(redraw);
  subscriptions_ += service_.totalBytes().subscribe(redraw);
  subscriptions_ += service_.currentFileProgress().subscribe(redraw);
  subscriptions_ += service_.downloadProgress().subscribe(redraw);
  render();
}

void LLMSettingsView::render() {
  body_->setVisible(settings_.useLocalLLM.get());
  const bool downloaded = service_.isModelDownloaded();
  const auto status = settings_text::languageModelStatus(service_.isLoaded(), service_.isLoading(),
                                                         service_.loadingProgress(), service_.error(), downloaded);
  statusColor_ = status.color;
  statusDot_->setSymbol("circle.fill", statusColorValue(status.color));
  statusText_->setText(qs(status.text));

  const auto control = settings_text::languageModelControl(service_.isLoading(), service_.currentFileName(), downloaded,
                                                           service_.isLoaded());
  if (control != control_ || !controlBuilt_) {
    auto* holder = qobject_cast<QBoxLayout*>(controlHolder_->layout());
    clearLayout(holder);
    control_ = control;
    controlBuilt_ = true;
    switch (control) {
      case LanguageModelControl::spinner: holder->addWidget(new SmallSpinner(12, controlHolder_)); break;
      case LanguageModelControl::download: {
        auto* b = smallButton("Download", controlHolder_);
        b->setObjectName("llmDownload");
        connect(b, &QPushButton::clicked, this, [this] {
          spawn(main_, [](LanguageModelControls* s) -> Task<void> { (void)co_await s->downloadModel(); }(&service_));
        });
        holder->addWidget(b);
        break;
      }
      case LanguageModelControl::load: {
        auto* b = smallButton("Load", controlHolder_);
        b->setObjectName("llmLoad");
        connect(b, &QPushButton::clicked, this, [this] { spawn(main_, service_.loadModel()); });
        holder->addWidget(b);
        break;
      }
      case LanguageModelControl::none: break;
    }
  }

  const bool showProgress = service_.isLoading().get() && !service_.currentFileName().get().empty();
  progress_->setVisible(showProgress);
  fileLine_->setText(qs(settings_text::fileLine(service_.currentFileIndex(), service_.totalFiles(), service_.currentFileName())));
  const std::string bytes = settings_text::byteLine(service_.downloadedBytes(), service_.totalBytes());
  byteLine_->setText(qs(bytes));
  byteLine_->setVisible(!bytes.empty());
  filePercent_->setText(qs(settings_text::percent(service_.currentFileProgress())));
  fileBar_->setProgress(service_.currentFileProgress());
  overall_->setText(qs("Overall: " + settings_text::percent(service_.downloadProgress())));

  const std::string& preset = settings_.llmPromptPreset.get();
  for (QAbstractButton* tile : tiles_) {
    const QSignalBlocker blocker(tile);
    tile->setChecked(static_cast<PresetTile*>(tile)->preset().raw == preset);
  }
  customBlock_->setVisible(preset == "custom");
}

}  // namespace voxlet
