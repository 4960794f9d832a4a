#include "ui/settings/settings_view.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QShortcut>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QShowEvent>
#include <map>

#include "models/model_layout.h"
#include "platform/paths.h"
#include "app/record_key_reach.h"
#include "ui/components.h"
#include "ui/settings/llm_settings_view.h"
#include "ui/settings/settings_text.h"
#include "ui/settings/model_pipeline_view.h"
#include "ui/settings/transcription_model_section.h"
#include "ui/settings/transformation_settings_view.h"
#include "ui/settings/vad_settings_view.h"

namespace voxlet {
namespace {

// The menu row: icon, title over subtitle, the pop-up menu.
struct MenuRow {
  QWidget* row;
  QLabel* subtitle;
  MenuPicker* picker;
};

template <typename T, size_t N, typename Label>
MenuRow menuRow(const std::string& icon, const std::string& title, const std::string& subtitle,
                const std::array<T, N>& options, Setting<T>& setting, Label label, QWidget* parent) {
  RowParts parts = settingsRow(icon, title, subtitle, parent);
  std::vector<MenuPicker::Item> items;
  for (const T& option : options) {
    auto text = label(option);
    items.push_back({text.label, text.symbol});
  }
  auto* picker = new MenuPicker(std::move(items), parts.row);
  picker->setAccessibleName(qs(title));
  parts.layout->addWidget(picker, 0, Qt::AlignVCenter);
  auto indexOf = [options](const T& value) {
    for (size_t i = 0; i < N; ++i)
      if (options[i] == value) return static_cast<int>(i);
    return 0;
  };
  picker->setCurrent(indexOf(setting.get()));
  picker->onChoose = [&setting, options](int index) { setting = options[static_cast<size_t>(index)]; };
  keep(picker, setting.published().subscribe([picker, indexOf](const T& value) { picker->setCurrent(indexOf(value)); }));
  return {parts.row, parts.subtitle, picker};
}

void addRows(SettingsCard* card, std::initializer_list<QWidget*> rows) {
  bool first = true;
  for (QWidget* row : rows) {
    if (!first) card->content()->addWidget(rowDivider(card));
    card->content()->addWidget(row);
    first = false;
  }
}

QLineEdit* plainField(const std::string& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setPlaceholderText(qs(placeholder));
  field->setFont(Theme::captionFont().font());
  // A light well with a visible edge, so an empty field reads as a field;
  // the placeholder in the secondary text colour stays legible on it.
  field->setStyleSheet(QString("QLineEdit { background: %1; border: 1px solid %2; border-radius: 6px; "
                               "padding: 3px 6px; } QLineEdit:focus { border: 1px solid %3; }")
                           .arg(Theme::surface().name(), Theme::textTertiary().name(), Theme::accentDark().name()));
  setFieldTextColors(field);
  return field;
}

// Pasting goes through the desktop's own road (listed below): accessibility
// serves reading the selected text and the text around the cursor.
constexpr const char* kAccessibilityGranted = "Granted \u2014 used to read the selected text.";
constexpr const char* kAccessibilityMissing =
    "Needed to read the selected text. Open switches on the desktop's accessibility bus (AT-SPI).";

}  // namespace

SettingsView::SettingsView(SettingsViewServices services, QWidget* parent) : QWidget(parent), s_(services) {
  setObjectName("settingsView");
  followFocusReasons();
  setWindowTitle("Settings");
  // Opens at 420 x 600 and can be made larger (or shorter: the page scrolls).
  setMinimumSize(420, 360);
  resize(420, 600);
  hasAccessibilityPermission_ = s_.lastPermissions.accessibility;

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QWidget(this);
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(24, 24, 24, 24);
  headerLayout->addWidget(makeLabel("Settings", Theme::titleFont(), Theme::textPrimary(), header));
  headerLayout->addStretch(1);
  FontToken doneFont = Theme::bodyFont();
  doneFont.weight = QFont::Medium;
  auto* done = new SettingsPillButton("Done", doneFont, Theme::textOnAccent(), Theme::accent(), 16, 8, 12, header);
  done->setObjectName("done");
  connect(done, &QAbstractButton::clicked, this, [this] {
    commitAddress();
    if (onDone) onDone();
    else close();
  });
  headerLayout->addWidget(done);
  // Escape and the desktop's close keys (Ctrl+W) leave as Done does.
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, done, &QAbstractButton::click);
  }
  root->addWidget(header);

  // A settings or prompts file that could not be used at start leaves the
  // values on the page at their defaults, or unsaved: said here, above them,
  // with the file, so the user can act on it.
  std::vector<settings_text::StoredFileNotice> notices;
  if (const auto& problem = s_.settings.defaults().loadProblem())
    notices.push_back(settings_text::storedFileNotice("Settings", *problem));
  if (const auto& problem = s_.prompts.loadProblem())
    notices.push_back(settings_text::storedFileNotice("Transformation prompts", *problem));
  if (!notices.empty()) {
    auto* notice = new QWidget(this);
    notice->setObjectName("storedFileNotice");
    auto* lines = new QVBoxLayout(notice);
    lines->setContentsMargins(24, 0, 24, 16);
    lines->setSpacing(4);
    FontToken titleFont = Theme::bodyFont();
    titleFont.weight = QFont::Medium;
    for (const auto& n : notices) {
      lines->addWidget(makeLabel(n.title, titleFont, Theme::errorText(), notice));
      auto* text = makeLabel(n.text, Theme::captionFont(), Theme::textSecondary(), notice);
      text->setWordWrap(true);
      text->setTextInteractionFlags(Qt::TextSelectableByMouse);
      lines->addWidget(text);
    }
    root->addWidget(notice);
  }

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("settingsScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The page itself is no stop for Tab: it scrolls to the control that has the focus.
  scroll_->setFocusPolicy(Qt::NoFocus);
  auto* column = new QWidget(scroll_);
  column->setObjectName("settingsColumn");
  QPalette transparent = column->palette();
  transparent.setColor(QPalette::Window, Theme::background());
  column->setPalette(transparent);
  column->setAutoFillBackground(true);
  // A section added below repaints only what it adds, not the rows above it.
  column->setAttribute(Qt::WA_StaticContents);
  scroll_->viewport()->setAutoFillBackground(false);
  columnLayout_ = new QVBoxLayout(column);
  columnLayout_->setContentsMargins(24, 0, 24, 24);
  columnLayout_->setSpacing(24);
  columnLayout_->addStretch(1);
  scroll_->setWidget(column);
  // The column never grows wider than the page: its texts wrap instead.
  scroll_->viewport()->installEventFilter(this);
  column->installEventFilter(this);
  root->addWidget(scroll_, 1);

  sections_ = {{"Recording", &SettingsView::buildRecording},
               {"System Audio", &SettingsView::buildSystemAudio},
               {"Keyboard Shortcuts", &SettingsView::buildShortcuts},
               {"Appearance", &SettingsView::buildAppearance},
               {"Model", &SettingsView::buildModel},
               {"API Settings", &SettingsView::buildApi},
               {"Transformation", &SettingsView::buildTransformation},
               {"Local Model", &SettingsView::buildLocalModel},
               {"Permissions", &SettingsView::buildPermissions},
               {"Advanced", &SettingsView::buildAdvanced}};
  // The first section at once, the others after it, each in a turn of its
  // own: the turn after showing belongs to the window's first paint, and the
  // turn after a section is built to its layout and paint.
  buildNextSection();
  scheduleNextSection();

  // The desktop may have changed while the user was elsewhere.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) refreshPermissions();
  });
}

void SettingsView::buildNextSection() {
  Section& next = sections_[built_];
  next.widget = (this->*next.build)();
  // Above the closing stretch, under the sections built before.
  columnLayout_->insertWidget(static_cast<int>(built_), next.widget);
  // Moved into the column, it would count as hidden until the window shows
  // (the column is placed before that); one hidden on purpose stays hidden.
  if (!next.widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) next.widget->show();
  ++built_;
}

void SettingsView::scheduleNextSection() {
  if (isFullyBuilt() || stepPosted_) return;
  stepPosted_ = true;
  // Posted from a turn of its own: what showing or the last section posted
  // (the paint, the layout) runs in the turn between.
  std::weak_ptr<SettingsView*> weak = alive_;
  s_.main.post([weak, &main = s_.main] {
    main.post([weak] {
      auto self = weak.lock();
      if (!self || !*self) return;
      SettingsView& view = **self;
      view.stepPosted_ = false;
      if (view.isFullyBuilt()) return;
      view.buildNextSection();
      view.scheduleNextSection();
    });
  });
}

void SettingsView::ensureBuilt() {
  if (isFullyBuilt()) return;
  while (!isFullyBuilt()) buildNextSection();
  // Placed now, not on the next turn: the caller may scroll to a control.
  // (A hidden page takes the column's natural size until it is shown and
  // fitted to its width; its hidden widgets get no resize events to lay
  // them out, so the column is laid out here.)
  QWidget* column = scroll_->widget();
  if (isVisible()) fitColumn();
  else column->adjustSize();
  columnLayout_->activate();
  columnLayout_->setGeometry(column->rect());
}

void SettingsView::showApiAddress() {
  ensureBuilt();
  if (!address_) return;
  revealControl(address_);
  address_->setFocus(Qt::OtherFocusReason);
}

bool SettingsView::focusNextPrevChild(bool next) {
  // Tab from the last built control goes on into the sections not built
  // yet (and Shift+Tab from the first reaches the page's end).
  ensureBuilt();
  const bool moved = QWidget::focusNextPrevChild(next);
  if (QWidget* focused = focusWidget(); moved && focused && scroll_->isAncestorOf(focused)) revealControl(focused);
  return moved;
}

void SettingsView::revealControl(QWidget* control) {
  // A control alone says little: its row's title and description belong
  // with it, and its section's title too while all of that fits.
  QWidget* column = scroll_->widget();
  QWidget* row = nullptr;
  QWidget* section = nullptr;
  for (QWidget* w = control; w && w != column; w = w->parentWidget()) {
    if (!row && dynamic_cast<SettingsCard*>(w->parentWidget())) row = w;
    if (w->parentWidget() == column) section = w;
  }
  const auto top = [column](QWidget* w) { return w->mapTo(column, QPoint(0, 0)).y(); };
  const int view = scroll_->viewport()->height();
  constexpr int kMargin = 8;  // the focus ring drawn round the control
  const int controlTop = top(control) - kMargin, controlBottom = top(control) + control->height() + kMargin;
  int from = controlTop, to = controlBottom;
  for (QWidget* around : {row, section}) {
    if (!around) continue;
    const int wantedFrom = std::min(from, top(around));
    const int wantedTo = std::max(to, around == row ? top(around) + around->height() : to);
    if (wantedTo - wantedFrom > view) break;
    from = wantedFrom;
    to = wantedTo;
  }
  QScrollBar* bar = scroll_->verticalScrollBar();
  if (from < bar->value()) bar->setValue(from);
  else if (to > bar->value() + view) bar->setValue(to - view);
}

SettingsView::~SettingsView() {
  commitKey();
  // A field that still has the focus loses it while the page is torn down:
  // its editing-finished must not reach the half-destroyed page.
  for (QLineEdit* field : {address_, key_})
    if (field) QObject::disconnect(field, nullptr, this, nullptr);
  *alive_ = nullptr;
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  QWidget* column = scroll_->widget();
  const bool resized = watched == scroll_->viewport() && event->type() == QEvent::Resize;
  const bool relaid = watched == column && event->type() == QEvent::LayoutRequest;
  if (column && (resized || relaid)) fitColumn();
  return QWidget::eventFilter(watched, event);
}

void SettingsView::fitColumn() {
  // The column is as wide as the page (texts wrap) and as tall as its rows
  // want at that width: every row keeps its full height.
  QWidget* column = scroll_->widget();
  const int width = scroll_->viewport()->width();
  column->setFixedWidth(width);
  QLayout* layout = column->layout();
  const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
  column->setMinimumHeight(std::max(wanted, layout->totalSizeHint().height()));
}

void SettingsView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::background());
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshPermissions();
}

void SettingsView::hideEvent(QHideEvent* event) {
  commitAddress();
  commitKey();
  QWidget::hideEvent(event);
}

QWidget* SettingsView::section(const std::string& title) const {
  for (const Section& s : sections_)
    if (s.title == title) return s.widget;
  return nullptr;
}

std::vector<std::string> SettingsView::visibleSections() const {
  std::vector<std::string> titles;
  for (const Section& s : sections_)
    if (s.widget && !s.widget->isHidden()) titles.push_back(s.title);
  return titles;
}

// --- Recording, System Audio, Appearance, Model ---------------------------------

QWidget* SettingsView::buildRecording() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Recording", "section.Recording", &card, this);
  auto* pause = settingsToggleRow("pause.circle", "Pause audio while recording", "Pauses music when you start recording",
                                  s_.settings.pauseAudioWhileRecording, card);
  pause->setObjectName("pauseAudioWhileRecording");
  auto* paste = settingsToggleRow("doc.on.clipboard", "Auto-paste transcription", "Paste text to active app when done",
                                  s_.settings.autoPasteToActiveApp, card);
  paste->setObjectName("autoPasteToActiveApp");
  MenuRow chunk = menuRow("timer", "Chunk Duration", "Process audio in chunks for longer recordings", kAllChunkDurations,
                          s_.settings.chunkDurationThreshold,
                          [](ChunkDuration d) { return settings_text::option(d); }, card);
  chunk.picker->setObjectName("chunkDurationThreshold");
  addRows(card, {pause, paste, chunk.row});
  return section;
}

QWidget* SettingsView::buildSystemAudio() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("System Audio", "section.System Audio", &card, this);
  auto* row = settingsToggleRow("speaker.wave.2", "Capture system audio",
                                "Record and transcribe audio playing on this computer alongside the microphone",
                                s_.settings.systemAudioEnabled, card);
  row->setObjectName("systemAudioEnabled");
  card->content()->addWidget(row);
  if (s_.speakerPipeline) {
    card->content()->addWidget(rowDivider(card));
    auto* speakers = new ModelPipelineView("Speaker model (meetings)", *s_.speakerPipeline,
                                           [] { return model_layout::isSpeakerEmbeddingModelPresent(); }, card);
    speakers->setObjectName("speakerPipeline");
    card->content()->addWidget(speakers);
  }
  return section;
}

QWidget* SettingsView::buildAppearance() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Appearance", "section.Appearance", &card, this);
  MenuRow position = menuRow("rectangle.on.rectangle", "Floating Window Position", "Where the recorder appears on screen",
                             kAllFloatingWindowPositions, s_.settings.floatingWindowPosition,
                             [](FloatingWindowPosition p) { return settings_text::option(p); }, card);
  position.picker->setObjectName("floatingWindowPosition");
  card->content()->addWidget(position.row);
  return section;
}

QWidget* SettingsView::buildModel() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Model", "section.Model", &card, this);
  MenuRow mode = menuRow("arrow.triangle.2.circlepath", "Processing Mode",
                         settings_text::description(s_.settings.processingMode, !s_.api.baseURL().empty()),
                         kAllProcessingModes, s_.settings.processingMode,
                         [](ProcessingMode m) { return settings_text::option(m); }, card);
  mode.picker->setObjectName("processingMode");
  mode.subtitle->setObjectName("processingModeDescription");
  // At most two lines.
  mode.subtitle->setMaximumHeight(QFontMetrics(mode.subtitle->font()).lineSpacing() * 2 + 2);
  modeDescription_ = mode.subtitle;
  keep(modeDescription_, s_.settings.processingMode.published().subscribe([this](const ProcessingMode&) {
    renderModeDescription();
  }));
  card->content()->addWidget(mode.row);
  card->content()->addWidget(rowDivider(card));
  card->content()->addWidget(new TranscriptionModelSection(s_.main, s_.transcription, s_.whisperDownloader, card));
  if (s_.entityPipeline) {
    card->content()->addWidget(rowDivider(card));
    auto* entities = new ModelPipelineView("Entity model (GLiNER2)", *s_.entityPipeline,
                                           [] { return model_layout::isEntityModelPresent(); }, card);
    entities->setObjectName("entityPipeline");
    card->content()->addWidget(entities);
  }
  return section;
}

// --- Keyboard Shortcuts -------------------------------------------------------------

QWidget* SettingsView::buildShortcuts() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Keyboard Shortcuts", "section.Keyboard Shortcuts", &card, this);
  card->content()->setSpacing(12);

  // The record key: many PC keyboards have no Right Super.
  constexpr std::array<RecordKey, 3> keys = {RecordKey::rightSuper, RecordKey::rightCtrl, RecordKey::menu};
  MenuRow picker = menuRow("keyboard", "Record Key", "The key whose tap starts and stops recording", keys,
                           s_.settings.recordKey,
                           [](RecordKey k) { return settings_text::OptionText{settings_text::recordKeyLabel(k), ""}; }, card);
  picker.picker->setObjectName("recordKey");
  card->content()->addWidget(picker.row);
  card->content()->addWidget(rowDivider(card));

  struct Shortcut {
    const char* icon;
    QColor iconColor;
    const char* verb;
    std::string cap;
    QColor capColor;
    const char* caption;
  };
  const std::vector<Shortcut> rows = {
      {"mic.fill", Theme::recording(), "Tap", settings_text::recordKeyCap(s_.settings.recordKey), Theme::accentText(),
       "Start/stop recording"},
      {"wand.and.stars", Theme::accent(), "Tap", settings_text::transformKeyCap(), Theme::accentText(),
       "Correct last paste (with Shift held: transform it)"},
      {"xmark.circle", Theme::error(), "Press", "ESC", Theme::errorText(),
       "Cancel recording: press three times quickly (the second press warns)"},
  };
  QLabel* recordCap = nullptr;
  for (const Shortcut& s : rows) {
    auto* row = new QWidget(card);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new SettingsSymbolView(s.icon, 18, s.iconColor, 28, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* line = new QHBoxLayout;
    line->setSpacing(4);
    line->addWidget(makeLabel(s.verb, Theme::bodyFont(), Theme::textPrimary(), row));
    FontToken capFont = Theme::bodyFont();
    capFont.weight = QFont::DemiBold;
    auto* cap = makeLabel(s.cap, capFont, s.capColor, row);
    cap->setObjectName("keyCap");
    cap->setContentsMargins(6, 2, 6, 2);
    cap->setStyleSheet(QString("QLabel { background: %1; border-radius: 4px; }").arg(Theme::surfaceSecondary().name()));
    line->addWidget(cap);
    line->addStretch(1);
    texts->addLayout(line);
    texts->addWidget(wrapping(makeLabel(s.caption, Theme::smallFont(), Theme::textTertiary(), row)));
    layout->addLayout(texts, 1);
    card->content()->addWidget(row);
    card->content()->addWidget(rowDivider(card));
    if (!recordCap) recordCap = cap;
  }
  auto* rule = new QWidget(card);
  auto* ruleLayout = new QHBoxLayout(rule);
  ruleLayout->setContentsMargins(0, 0, 0, 0);
  ruleLayout->setSpacing(12);
  ruleLayout->addWidget(new SettingsSymbolView("info.circle", 18, Theme::textTertiary(), 28, rule), 0, Qt::AlignTop);
  auto* ruleText = makeLabel(settings_text::tapRuleText(s_.settings.recordKey), Theme::smallFont(), Theme::textTertiary(), rule);
  ruleText->setObjectName("tapRule");
  ruleText->setWordWrap(true);
  ruleLayout->addWidget(ruleText, 1);
  card->content()->addWidget(rule);

  keep(recordCap, s_.settings.recordKey.published().subscribe([recordCap, ruleText](const RecordKey& key) {
    recordCap->setText(qs(settings_text::recordKeyCap(key)));
    ruleText->setText(qs(settings_text::tapRuleText(key)));
  }));
  return section;
}

// --- API Settings -----------------------------------------------------------------------

QWidget* SettingsView::buildApi() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("API Settings", "section.API Settings", &card, this);

  RowParts address = settingsRow("link", "API URL", "", card);
  address.subtitle->hide();
  address_ = plainField(settings_text::apiAddressPlaceholder(s_.api.defaultBaseURL()), address.row);
  address_->setObjectName("apiBaseURL");
  address_->setAccessibleName("API URL");
  committedAddress_ = s_.api.baseURL();
  if (s_.api.defaultBaseURL().empty()) {
    // Assistive technology reads the placeholder as the field's description,
    // shown or not: "Not set" is only said while nothing is set.
    const QString notSet = address_->placeholderText();
    connect(address_, &QLineEdit::textChanged, address_, [field = address_, notSet](const QString& text) {
      field->setPlaceholderText(text.isEmpty() ? notSet : QString());
    });
  }
  address_->setText(qs(committedAddress_));
  auto* texts = qobject_cast<QVBoxLayout*>(address.layout->itemAt(1)->layout());
  texts->addWidget(address_);
  addressNote_ = makeLabel(settings_text::kRejectedAddressNote, Theme::smallFont(), Theme::warningText(), address.row);
  addressNote_->setObjectName("apiBaseURLNote");
  addressNote_->setWordWrap(true);
  addressNote_->hide();
  texts->addWidget(addressNote_);
  auto* protocol = makeLabel(settings_text::kApiProtocolNote, Theme::smallFont(), Theme::textTertiary(), address.row);
  protocol->setObjectName("apiProtocolNote");
  protocol->setWordWrap(true);
  protocol->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(protocol);
  connect(address_, &QLineEdit::editingFinished, this, [this] { commitAddress(); });

  RowParts key = settingsRow("key", "API Key", "", card);
  key.subtitle->hide();
  key_ = plainField(settings_text::kApiKeyPlaceholder, key.row);
  key_->setObjectName("apiKey");
  key_->setAccessibleName("API Key");
  key_->setEchoMode(QLineEdit::Password);
  loadKey();
  qobject_cast<QVBoxLayout*>(key.layout->itemAt(1)->layout())->addWidget(key_);
  connect(key_, &QLineEdit::editingFinished, this, [this] { commitKey(); });

  addRows(card, {address.row, key.row});
  auto showApi = [section](const ProcessingMode& mode) { section->setVisible(mode != ProcessingMode::localOnly); };
  showApi(s_.settings.processingMode.get());
  keep(section, s_.settings.processingMode.published().subscribe(showApi));
  return section;
}

void SettingsView::loadKey() {
  // A locked keyring answers only after its prompt: read on the worker, and
  // fill the field when the answer comes unless the user typed meanwhile.
  std::weak_ptr<SettingsView*> weak = alive_;
  MainExecutor& main = s_.main;
  s_.worker.post([weak, &main, &settings = s_.settings] {
    std::string stored = settings.userApiKey().value_or("");
    main.post([weak, stored = std::move(stored)]() mutable {
      auto self = weak.lock();
      if (!self || !*self) return;
      SettingsView& view = **self;
      if (!view.key_ || view.key_->isModified()) return;
      view.committedKey_ = std::move(stored);
      view.key_->setText(qs(view.committedKey_));
    });
  });
}

void SettingsView::commitKey() {
  if (!key_) return;
  std::string typed = key_->text().toStdString();
  if (typed == committedKey_) return;
  committedKey_ = typed;
  s_.worker.post([&settings = s_.settings, typed = std::move(typed)] { settings.setUserApiKey(typed); });
}

void SettingsView::commitAddress() {
  if (!address_) return;
  const std::string typed = address_->text().toStdString();
  if (typed == committedAddress_ && addressNote_->isHidden()) return;
  const auto decision = settings_text::decideBaseURL(typed, s_.api.isAcceptedBaseURL(typed));
  s_.api.setBaseURL(decision.stored);
  committedAddress_ = typed;
  addressNote_->setVisible(decision.rejected);
  renderModeDescription();
}

void SettingsView::renderModeDescription() {
  if (modeDescription_)
    modeDescription_->setText(qs(settings_text::description(s_.settings.processingMode, !s_.api.baseURL().empty())));
}

// --- Transformation, Local Model --------------------------------------------------------

QWidget* SettingsView::buildTransformation() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Transformation", "section.Transformation", &card, this);
  card->content()->addWidget(new TransformationSettingsView(s_.prompts, s_.settings, s_.languageModel, s_.main, card));
  return section;
}

QWidget* SettingsView::buildLocalModel() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Local Model", "section.Local Model", &card, this);
  card->content()->addWidget(new LLMSettingsView(s_.main, s_.settings, s_.languageModel, card));
  return section;
}

// --- Permissions ----------------------------------------------------------------------

QWidget* SettingsView::buildPermissions() {
  SettingsCard* card = nullptr;
  QWidget* section = settingsSection("Permissions", "section.Permissions", &card, this);

  auto permissionRow = [&](PermissionRow& parts, const char* title, const char* objectName) {
    RowParts row = settingsRow("", title, "", card);
    row.row->setObjectName(objectName);
    parts.icon = static_cast<SettingsSymbolView*>(row.layout->itemAt(0)->widget());
    parts.status = row.subtitle;
    parts.status->setObjectName("permissionStatus");
    return row;
  };

  RowParts mic = permissionRow(microphone_, "Microphone", "permission.microphone");
  inputDeviceHolder_ = mic.row;
  inputDevice_ = new MenuPicker({{"System Default", ""}}, mic.row);
  inputDevice_->setObjectName("audioInputDevice");
  mic.layout->addWidget(inputDevice_, 0, Qt::AlignVCenter);
  inputDevice_->onChoose = [this](int index) {
    if (index >= 0 && index < static_cast<int>(inputDeviceNames_.size()))
      s_.settings.audioInputDevice = inputDeviceNames_[static_cast<size_t>(index)];
  };
  subscriptions_ += s_.settings.audioInputDevice.published().subscribe([this](const std::string&) { renderPermissions(); });
  // Devices plugged in or out while the window is open show at once; the
  // watcher calls from its own thread.
  subscriptions_ += s_.desktop.watchMicrophones([guard = QPointer<SettingsView>(this)] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard] {
          if (guard) guard->refreshPermissions();
        },
        Qt::QueuedConnection);
  });

  RowParts access = permissionRow(accessibility_, "Accessibility Permission", "permission.accessibility");
  accessibilityOpen_ = new SettingsPillButton("Open", [] {
    FontToken f = Theme::captionFont();
    f.weight = QFont::Medium;
    return f;
  }(), Theme::textOnAccent(), Theme::warning(), 12, 4, 12, access.row);
  accessibilityOpen_->setObjectName("openAccessibility");
  access.layout->addWidget(accessibilityOpen_, 0, Qt::AlignVCenter);
  connect(accessibilityOpen_, &QAbstractButton::clicked, this, [this] { askDesktop(true); });

  RowParts system = permissionRow(systemAudio_, "System Audio", "permission.systemAudio");
  addRows(card, {mic.row, access.row, system.row});
  // The desktop's roads are chosen once at start: shown as they are, with
  // what the user can do where one is missing.
  static const std::map<std::string, std::string> kRoadSymbols = {
      {"Record key", "keyboard"}, {"Clipboard", "doc.on.doc"}, {"Paste", "rectangle.on.rectangle"},
      {"Frontmost app", "arrow.up.forward.square"}};
  for (const FacilityRoad& road : s_.desktop.desktopRoads()) {
    // The record key's binding names the key chosen, and follows a new choice.
    const bool recordKey = road.facility == "Record key" && !road.working;
    auto textOf = [road, recordKey, sway = s_.swaySession](RecordKey key) {
      const std::string enable = recordKey ? recordKeyEnableText(key, sway) : road.enable;
      return enable.empty() ? road.road : road.road + "\n" + enable;
    };
    const std::string text = textOf(s_.settings.recordKey.get());
    const auto symbol = kRoadSymbols.find(road.facility);
    RowParts row = settingsRow(symbol != kRoadSymbols.end() ? symbol->second : "info.circle", road.facility, text,
                               card, road.working ? Theme::success() : Theme::warning());
    row.row->setObjectName(qs("permission.road." + road.facility));
    row.subtitle->setObjectName("permissionStatus");
    row.subtitle->setWordWrap(true);
    row.subtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (recordKey) {
      QLabel* subtitle = row.subtitle;
      keep(subtitle, s_.settings.recordKey.published().subscribe(
                         [subtitle, textOf](const RecordKey& key) { subtitle->setText(qs(textOf(key))); }));
    }
    card->content()->addWidget(rowDivider(card));
    card->content()->addWidget(row.row);
  }
  renderPermissions();
  return section;
}

void SettingsView::refreshPermissions() {
  if (!isVisible()) return;  // a closed window asks nothing
  askDesktop(false);
}

void SettingsView::askDesktop(bool enableAccessibility) {
  if (asking_ && !enableAccessibility) {
    askAgain_ = true;
    return;
  }
  asking_ = true;
  std::weak_ptr<SettingsView*> weak = alive_;
  MainExecutor& main = s_.main;
  DesktopPermissionChecks& desktop = s_.desktop;
  s_.worker.post([weak, &main, &desktop, enableAccessibility] {
    std::string refused;
    if (enableAccessibility) {
      const Status switched = desktop.enableAccessibility();
      if (!switched.ok()) refused = switched.error().message;
    }
    DesktopPermissionSnapshot seen;
    seen.microphones = desktop.microphones();
    seen.monitor = desktop.defaultSinkMonitor();
    seen.accessibility = desktop.isAccessibilityEnabled();
    main.post([weak, seen = std::move(seen), enableAccessibility, refused = std::move(refused)] {
      auto self = weak.lock();
      if (!self || !*self) return;
      SettingsView& view = **self;
      view.s_.lastPermissions = seen;
      view.hasAccessibilityPermission_ = seen.accessibility;
      if (enableAccessibility) view.accessibilityRefusal_ = refused;
      view.asking_ = false;
      view.renderPermissions();
      if (std::exchange(view.askAgain_, false)) view.refreshPermissions();
    });
  });
}

void SettingsView::renderPermissions() {
  if (!microphone_.icon) return;
  auto show = [](PermissionRow& row, bool granted, const std::string& grantedIcon, const std::string& missingIcon,
                 const std::string& text) {
    row.icon->setSymbol(granted ? grantedIcon : missingIcon, granted ? Theme::success() : Theme::warning());
    row.status->setText(qs(text));
  };

  // Microphone: granted when the sound server has an input; say which one records.
  const auto& known = s_.lastPermissions.microphones;
  const Result<DesktopPermissionChecks::Microphones> mics =
      known ? *known : Result<DesktopPermissionChecks::Microphones>(DesktopPermissionChecks::Microphones{});
  std::vector<MenuPicker::Item> items = {{"System Default", ""}};
  inputDeviceNames_ = {""};
  const std::string chosen = s_.settings.audioInputDevice.get();
  int current = 0;
  std::string inUse;
  if (mics.ok()) {
    for (const InputDevice& d : mics->devices) {
      items.push_back({d.description.empty() ? d.name : d.description, ""});
      inputDeviceNames_.push_back(d.name);
      if (d.name == chosen) {
        current = static_cast<int>(inputDeviceNames_.size()) - 1;
        inUse = items.back().label;
      }
    }
    if (inUse.empty()) {
      for (const InputDevice& d : mics->devices)
        if (d.name == mics->defaultSource) inUse = d.description.empty() ? d.name : d.description;
    }
  }
  if (!chosen.empty() && current == 0) {
    // A chosen device that is not connected stays chosen; recordings use the default meanwhile.
    items.push_back({chosen + " (not connected)", ""});
    inputDeviceNames_.push_back(chosen);
    current = static_cast<int>(inputDeviceNames_.size()) - 1;
  }
  auto* fresh = new MenuPicker(items, inputDeviceHolder_);
  fresh->setObjectName("audioInputDevice");
  fresh->setAccessibleName("Input Device");
  fresh->setElides(true);
  fresh->setCurrent(current);
  fresh->onChoose = inputDevice_->onChoose;
  // Tab reaches the new picker where it reached the old one, not last.
  QWidget::setTabOrder(inputDevice_, fresh);
  inputDeviceHolder_->layout()->replaceWidget(inputDevice_, fresh);
  inputDevice_->hide();
  inputDevice_->setParent(nullptr);
  inputDevice_->deleteLater();
  inputDevice_ = fresh;

  const auto micStatus = known ? settings_text::microphoneStatus(mics, inUse)
                                : settings_text::MicrophoneStatus{false, "Checking the sound server\u2026"};
  show(microphone_, micStatus.usable, "mic.fill", "mic", micStatus.text);

  show(accessibility_, hasAccessibilityPermission_, "hand.raised.fill", "hand.raised",
       hasAccessibilityPermission_      ? kAccessibilityGranted
       : accessibilityRefusal_.empty() ? kAccessibilityMissing
                                        : accessibilityRefusal_);
  // "Open" switches the bus on: once it is on there is nothing left for it to do.
  accessibilityOpen_->setVisible(!hasAccessibilityPermission_);

  const auto& monitor = s_.lastPermissions.monitor;
  const bool systemGranted = monitor && monitor->ok() && !(*monitor)->empty();
  show(systemAudio_, systemGranted, "speaker.wave.2.fill", "speaker.wave.2",
       !monitor        ? std::string("Checking the sound server\u2026")
       : systemGranted ? "Captured from " + **monitor
                       : (monitor->ok() ? std::string("The default output has no monitor to capture.")
                                        : "The sound server cannot be reached: " + monitor->error().message));
}

// --- Advanced --------------------------------------------------------------------------

QWidget* SettingsView::buildAdvanced() {
  auto* block = new QWidget(this);
  block->setObjectName("section.Advanced");
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  // Padded so the focus ring goes round the word, not through it.
  auto* toggle =
      new SettingsPillButton("ADVANCED", Theme::smallFont(), Theme::textTertiary(), Qt::transparent, 6, 3, 6, block);
  toggle->setObjectName("advancedToggle");
  toggle->setAccessibleName("Advanced");
  auto* headerRow = new QWidget(block);
  auto* headerLayout = new QHBoxLayout(headerRow);
  headerLayout->setContentsMargins(0, 0, 0, 0);
  headerLayout->setSpacing(2);
  headerLayout->addWidget(toggle);
  advancedChevron_ = new SettingsSymbolView("chevron.down", 10, Theme::textTertiary(), 10, headerRow);
  headerLayout->addWidget(advancedChevron_);
  headerLayout->addStretch(1);
  layout->addWidget(headerRow);
  connect(toggle, &QAbstractButton::clicked, this, [this] { setAdvancedOpen(!showAdvanced_); });

  advancedBody_ = new QWidget(block);
  auto* bodyLayout = new QVBoxLayout(advancedBody_);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(0);
  auto* card = new SettingsCard(advancedBody_);
  auto* copy = settingsToggleRow("doc.on.doc", "Auto-copy to clipboard", "Copy transcription when done",
                                 s_.settings.autoCopyToClipboard, card);
  copy->setObjectName("autoCopyToClipboard");
  auto* debug = settingsToggleRow("ladybug", "Show debug info", "Display VAD activity in main window",
                                  s_.settings.showDebugInfo, card);
  debug->setObjectName("showDebugInfo");
  auto fileRow = [&](const char* icon, const char* title, const char* path, const char* objectName) {
    RowParts row = settingsRow(icon, title, path, card);
    auto* open = new SettingsSymbolButton("arrow.up.forward.square", 14, Theme::accent(), row.row,
                                         std::string("Open ") + title);
    open->setObjectName(objectName);
    row.layout->addWidget(open, 0, Qt::AlignVCenter);
    const std::string relative = std::string(path).substr(2);  // after "~/"
    connect(open, &QAbstractButton::clicked, this, [this, relative] {
      s_.desktop.openPath((paths::homeDirectory() / relative).string());
    });
    return row.row;
  };
  addRows(card, {copy, debug, fileRow("text.book.closed", "Custom Vocabulary", "~/.voxlet/vocabulary.json", "openVocabulary"),
                 fileRow("folder", "Model Location", "~/.voxlet/models/", "openModels")});
  bodyLayout->addWidget(card);
  bodyLayout->addWidget(new VADSettingsView(s_.settings, advancedBody_));
  layout->addWidget(advancedBody_);
  advancedBody_->hide();
  return block;
}

void SettingsView::setAdvancedOpen(bool open) {
  ensureBuilt();
  showAdvanced_ = open;
  advancedBody_->setVisible(open);
  advancedChevron_->setSymbol(open ? "chevron.up" : "chevron.down", Theme::textTertiary());
  if (open) {
    // Bring the opened block into view, as the disclosure grows downwards.
    scroll_->widget()->adjustSize();
    scroll_->ensureWidgetVisible(advancedBody_, 0, 0);
  }
}

}  // namespace voxlet
