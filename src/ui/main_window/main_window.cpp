#include "ui/main_window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "platform/build_info.h"
#include "platform/log.h"
#include "ui/components.h"
#include "ui/label_text.h"
#include "ui/settings/system_audio_transcription_view.h"

namespace voxlet {
namespace {

struct SheetSpec {
  const char* title;
  QSize size;
};

SheetSpec specOf(MainWindowSheet sheet) {
  switch (sheet) {
    case MainWindowSheet::claudeCode: return {"Claude Code Agents", QSize(400, 500)};
    case MainWindowSheet::chromeExtension: return {"Chrome Extension", QSize(500, 600)};
    case MainWindowSheet::entities: return {"Entities", QSize(600, 520)};
    case MainWindowSheet::history: return {"History", QSize(480, 420)};
  }
  return {"", QSize()};
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool focusFirstControl(QWidget* root) {
  for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
    if (!root->isAncestorOf(w)) continue;
    if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      w->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  return false;
}

QSize sheetSize(MainWindowSheet sheet) { return specOf(sheet).size; }

QDialog* makePlaceholderSheet(const std::string& title, QSize size, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(QString::fromStdString(title));
  dialog->setFixedSize(size);
  QPalette p = dialog->palette();
  p.setColor(QPalette::Window, Theme::background());
  dialog->setPalette(p);
  dialog->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 24);
  column->addWidget(plainLabel(title, fontOf(Theme::titleFont()), Theme::textPrimary()), 0, Qt::AlignHCenter);
  column->addStretch();
  auto* done = new PillButton("Done", PillStyle{"", 0, fontOf(Theme::bodyFont(), QFont::Medium), Theme::textOnAccent(),
                                                Theme::accent(), 24, 8, 12, 0, nullptr});
  done->setObjectName("sheetDone");
  QObject::connect(done, &QAbstractButton::clicked, dialog, &QDialog::accept);
  column->addWidget(done, 0, Qt::AlignHCenter);
  return dialog;
}

SheetFactory placeholderSheet(MainWindowSheet sheet) {
  return [sheet](QWidget* parent) { return makePlaceholderSheet(specOf(sheet).title, specOf(sheet).size, parent); };
}

QString MainWindow::aboutText() {
  return QString("Voxlet %1\nDictation for the Linux desktop.")
      .arg(QString::fromUtf8(kApplicationVersion.data(), static_cast<qsizetype>(kApplicationVersion.size())));
}

MainWindow::MainWindow(MainWindowServices services, QWidget* parent) : QWidget(parent), services_(services) {
  setWindowTitle("Voxlet");
  setObjectName("mainWindow");
  followFocusReasons();
  setMinimumSize(kSmallestWidth, kMinimumHeight);
  resize(kMinimumWidth, kMinimumHeight);
  for (auto sheet : {MainWindowSheet::claudeCode, MainWindowSheet::chromeExtension, MainWindowSheet::entities,
                     MainWindowSheet::history})
    sheetFactories_[static_cast<size_t>(sheet)] = placeholderSheet(sheet);

  wave_ = new WaveBackground(withOpacity(Theme::accent(), 0.5), false, this);
  wave_->setAttribute(Qt::WA_TransparentForMouseEvents);

  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  auto* menuBar = new QMenuBar(this);
  // The open menu's title is drawn in the bar's highlight, as its options are.
  setMenuHighlightColors(menuBar);
  QMenu* menu = menuBar->addMenu("Voxlet");
  setMenuHighlightColors(menu);
  connect(menu->addAction("About Voxlet"), &QAction::triggered, this, [this] {
    QMessageBox::about(this, "About Voxlet", aboutText());
  });
  checkForUpdates_ = menu->addAction("Check for Updates\u2026");
  checkForUpdates_->setEnabled(false);  // until an updater is bound
  menu->addSeparator();
  connect(menu->addAction("Settings\u2026"), &QAction::triggered, this, [this] {
    if (onSettings) onSettings();
  });
  menu->addSeparator();
  connect(menu->addAction("Quit Voxlet"), &QAction::triggered, this, [this] {
    if (onQuit) onQuit();
  });
  column_->setMenuBar(menuBar);

  column_->addWidget(makeHeader());

  stateArea_ = new QWidget;
  stateArea_->setObjectName("stateArea");
  stateColumn_ = new QVBoxLayout(stateArea_);
  stateColumn_->setContentsMargins(24, 24, 24, 24);
  stateColumn_->setSpacing(24);
  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The page itself is no stop for Tab: it scrolls to the control that has the focus.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidget(stateArea_);
  scroll_->viewport()->setAutoFillBackground(false);
  stateArea_->setAutoFillBackground(false);
  scroll_->setStyleSheet("QScrollArea { background: transparent; }");
  column_->addWidget(scroll_, 1);
  statusArea_ = new StatusArea(services_, this);
  column_->addWidget(statusArea_);
  // The content grows as its cards fill in, and the window is laid out only
  // once shown: each of these may move the card that must stay in view.
  stateArea_->installEventFilter(this);
  scroll_->viewport()->installEventFilter(this);
  connect(scroll_->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int) { stopKeepingInView(); });

  if (services_.parakeetPipeline)
    subscriptions_ += services_.parakeetPipeline->subscribe([this](const ModelPipelineProgress& now) {
      if (now.isBusy()) parakeetRunSeen_ = true;
      else if (now.stage != ModelPipelineStage::failed) parakeetRunSeen_ = false;
    });
  auto content = [this](const auto&) { renderContent(); };
  subscriptions_ += services_.app.state().subscribe(content);
  subscriptions_ += services_.app.appleSpeechText().subscribe(content);
  subscriptions_ += services_.app.isLoaded().subscribe(content);
  subscriptions_ += services_.app.isLoading().subscribe(content);
  subscriptions_ += services_.app.currentModel().subscribe(content);
  subscriptions_ += services_.bootstrap.state.subscribe(content);
  if (services_.parakeetPipeline) subscriptions_ += services_.parakeetPipeline->subscribe(content);
  // A finished download puts the model file in place: the model control changes.
  subscriptions_ += services_.downloader.isDownloading.subscribe(content);
  subscriptions_ += services_.downloader.error.subscribe(content);
  subscriptions_ += services_.app.systemAudioService().subscribe([this](SystemAudioTranscription*) {
    subscribeSystemAudio();
    renderContent();
  });
  subscribeSystemAudio();
  auto header = [this](const auto&) { renderHeader(); };
  if (services_.connectedPluginNames) subscriptions_ += services_.connectedPluginNames->subscribe(header);
  if (services_.isChromeExtensionConnected) subscriptions_ += services_.isChromeExtensionConnected->subscribe(header);
  if (services_.claudeAgentCount) subscriptions_ += services_.claudeAgentCount->subscribe(header);
  renderHeader();
  renderContent();
}

MainWindow::~MainWindow() {
  if (services_.onScreen) *services_.onScreen = false;
  qApp->removeEventFilter(this);
  systemAudioSubscriptions_ = SubscriptionBag();
  subscriptions_ = SubscriptionBag();
  if (sheet_) delete sheet_.data();
}

QWidget* MainWindow::makeHeader() {
  auto* header = new QWidget;
  header->setObjectName("header");
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(24, 16, 24, 16);
  row->setSpacing(8);
  auto* icon = new StaticWaveformIcon(Theme::accent(), {0.4 * 0.8, 0.7 * 0.8, 1.0 * 0.8, 0.7 * 0.8, 0.4 * 0.8});
  row->addWidget(icon);
  row->addWidget(plainLabel("Voxlet", fontOf(Theme::titleFont()), Theme::textPrimary()));
  row->addStretch();
  auto* buttons = rowLayout(12 - 12);  // the buttons' own margins hold their shadows
  struct Spec {
    MainWindowSheet sheet;
    const char* symbol;
    QColor foreground;
    QColor background;
    const char* tooltip;
  };
  const Spec specs[] = {
      {MainWindowSheet::claudeCode, "terminal.fill", Theme::accent(), Theme::accentLight(), "Claude Code Agents (0)"},
      {MainWindowSheet::chromeExtension, "puzzlepiece.extension.fill", Theme::success(),
       withOpacity(Theme::success(), 0.15), "Chrome Extension"},
      {MainWindowSheet::entities, "person.2.crop.square.stack", Theme::textSecondary(), Theme::surface(), "Entities"},
      {MainWindowSheet::history, "clock.arrow.circlepath", Theme::textSecondary(), Theme::surface(), "History"},
  };
  for (const auto& s : specs) {
    auto* button = new CircleButton(s.symbol, s.foreground, s.background, s.tooltip);
    headerButtons_[static_cast<size_t>(s.sheet)] = button;
    const auto sheet = s.sheet;
    connect(button, &QAbstractButton::clicked, this, [this, sheet] { present(sheet); });
    buttons->addWidget(button);
  }
  headerButtons_[0]->setObjectName("claudeCodeButton");
  headerButtons_[1]->setObjectName("chromeExtensionButton");
  headerButtons_[2]->setObjectName("entitiesButton");
  headerButtons_[3]->setObjectName("historyButton");
  settingsButton_ = new CircleButton("gear", Theme::textSecondary(), Theme::surface(), "Settings");
  settingsButton_->setObjectName("settingsButton");
  connect(settingsButton_, &QAbstractButton::clicked, this, [this] {
    if (onSettings) onSettings();
  });
  buttons->addWidget(settingsButton_);
  row->addLayout(buttons);
  return header;
}

void MainWindow::renderHeader() {
  const auto names = services_.connectedPluginNames ? services_.connectedPluginNames->get() : std::vector<std::string>{};
  const bool claude = contains(names, "claude_code");
  const size_t agents = services_.claudeAgentCount ? services_.claudeAgentCount->get() : 0;
  auto* claudeButton = headerButton(MainWindowSheet::claudeCode);
  claudeButton->setVisible(claude);
  claudeButton->setToolTip(QString::fromStdString(agentsTooltip(agents)));
  claudeButton->setAccessibleName(claudeButton->toolTip());
  claudeButton->setBadge(agents > 0 ? std::optional<size_t>(agents) : std::nullopt);
  headerButton(MainWindowSheet::chromeExtension)
      ->setVisible(services_.isChromeExtensionConnected && services_.isChromeExtensionConnected->get());
}

MainWindow::ContentKey MainWindow::currentKey() const {
  const RecordingState state = services_.app.state().get();
  ContentKey key;
  key.kind = state.kind;
  if (state.is(RecordingState::Kind::done) || state.is(RecordingState::Kind::error)) key.text = state.text;
  // A start refused for want of a model keeps the card that gets one in
  // view: the refusal points to it, and the user acts there.
  const bool refusedForModel = isRefusedForWantOfModel(state);
  if (state.is(RecordingState::Kind::idle) || refusedForModel) {
    key.canRecord = services_.app.canTranscribe();
    key.cloudAddressSet = services_.app.cloudAddressSet();
    const auto model = services_.app.currentModel().get();
    key.control = idleControl(services_.bootstrap.state.get().kind, services_.app.isLoading().get(),
                              services_.app.isLoaded().get(), services_.app.isModelDownloaded(model));
    // A cloud address that can take the recording: nothing to download first.
    const bool cloudRoad = services_.app.isApiOnly() ||
                           (key.control == IdleControl::modelDownload && services_.app.cloudAvailable());
    if (key.control == IdleControl::modelDownload && services_.app.cloudAvailable())
      key.control = IdleControl::startButton;
    // Parakeet's download and conversion take minutes: they show in the
    // model download view rather than behind the loading note, whether the
    // user chose Parakeet, started it in Settings, or the start-up tries it
    // in place of a missing model; paused, it stays to be resumed. A
    // Parakeet the user chose says so when it failed, and so does a run that
    // was under way (a stand-in's failure is forgotten): it does not drop
    // from the card without a word.
    const bool chosen = services_.app.chosenModel() == TranscriptionModel::parakeet;
    const bool parakeetPaused = pausedParakeet(services_).has_value();
    bool parakeetRuns = false;
    bool parakeetRunFailed = false;
    key.parakeet = chosen || parakeetPaused;
    if (services_.parakeetPipeline) {
      const auto& pipeline = services_.parakeetPipeline->get();
      parakeetRuns = pipeline.isBusy();
      parakeetRunFailed = parakeetRunSeen_ && pipeline.stage == ModelPipelineStage::failed;
      key.parakeet = key.parakeet || parakeetRuns || parakeetRunFailed;
      if (model == TranscriptionModel::parakeet && !services_.app.isLoaded().get() &&
          (parakeetRuns || ((chosen || parakeetRunFailed) && pipeline.stage == ModelPipelineStage::failed))) {
        key.control = IdleControl::modelDownload;
        key.parakeet = true;
      }
    }
    // A download the user started (in Settings, say) still shows here with
    // its Pause and Cancel, so gigabytes never come down unseen; paused, it
    // stays to be resumed, and it goes when it ends or is cancelled.
    const auto& d = services_.downloader;
    const bool paused = !d.isDownloading.get() && d.error.get() == std::string(ModelDownloadService::kPausedText);
    key.downloadBelowStart = key.control == IdleControl::startButton && cloudRoad &&
                             (d.isDownloading.get() || paused || parakeetRuns || parakeetPaused || parakeetRunFailed);
    if (refusedForModel) {
      key.setUpBelowError =
          key.control == IdleControl::bootstrapProgress || key.control == IdleControl::modelDownload;
      if (!key.setUpBelowError) key.control = IdleControl::startButton;
      key.downloadBelowStart = false;
      key.canRecord = false;
    }
  }
  if (state.is(RecordingState::Kind::done)) key.comparison = !services_.app.appleSpeechText().get().empty();
  if (const SystemAudioTranscription* audio = services_.app.systemAudioService().get()) {
    switch (state.kind) {
      case RecordingState::Kind::idle:
      case RecordingState::Kind::done:
      case RecordingState::Kind::error:
        key.systemAudio = audio->isActive().get() || !audio->transcribedText().get().empty();
        break;
      // Text collected earlier does not show it while a new recording runs.
      case RecordingState::Kind::recording: key.systemAudio = audio->isActive().get(); break;
      case RecordingState::Kind::transcribing:
      case RecordingState::Kind::enhancing: break;
    }
  }
  return key;
}

void MainWindow::subscribeSystemAudio() {
  const SystemAudioTranscription* audio = services_.app.systemAudioService().get();
  if (audio == subscribedSystemAudio_) return;
  systemAudioSubscriptions_ = SubscriptionBag();
  subscribedSystemAudio_ = audio;
  if (!audio) return;
  auto content = [this](const auto&) { renderContent(); };
  systemAudioSubscriptions_ += audio->isActive().subscribe(content);
  systemAudioSubscriptions_ += audio->transcribedText().subscribe(content);
}

void MainWindow::cloudRoadChanged() {
  renderContent();
  if (statusArea_) statusArea_->render();
}

void MainWindow::renderContent() {
  const ContentKey key = currentKey();
  if (shownKey_ && *shownKey_ == key) return;
  shownKey_ = key;
  bool hadFocus = false;
  if (content_) {
    // The keyboard user's place is in the card, or parked on the window
    // while a card without controls (processing) was shown.
    const QWidget* focus = QApplication::focusWidget();
    hadFocus = focus && (focus == this || focus == content_ || content_->isAncestorOf(focus));
    // Parked on the window meanwhile, or hiding the card would hand the
    // focus to the next control in the window (the header).
    if (hadFocus) setFocus(Qt::OtherFocusReason);
    // The old card may be the sender of the click that got us here.
    content_->hide();
    stateColumn_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = buildContent(key);
  stateColumn_->addWidget(content_, 0, Qt::AlignVCenter);
  // The new card's first control takes the place, once the layout has shown
  // the card; a card without one leaves it parked for the card after it.
  if (hadFocus) QTimer::singleShot(0, content_, [content = content_] { focusFirstControl(content); });
}

QWidget* MainWindow::buildContent(const ContentKey& key) {
  auto* content = new QWidget;
  content->setObjectName("stateContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(24);
  column->addStretch();
  SystemAudioTranscription* audio = services_.app.systemAudioService().get();
  QWidget* systemAudio = key.systemAudio && audio ? new SystemAudioTranscriptionView(*audio) : nullptr;
  switch (key.kind) {
    case RecordingState::Kind::idle: {
      // Until a recording can start, the card that gets the model there
      // takes the idle card's place: at the window's opening size it is
      // whole at the top, nothing above it to scroll past.
      const bool setUpCard =
          key.control == IdleControl::bootstrapProgress || key.control == IdleControl::modelDownload;
      if (key.canRecord || !setUpCard)
        column->addWidget(new RecordingCardView(
            key.canRecord ? RecordingCardView::Variant::idle : RecordingCardView::Variant::idleNotReady, services_));
      if (systemAudio) column->addWidget(systemAudio);
      switch (key.control) {
        case IdleControl::bootstrapProgress:
        case IdleControl::modelDownload:
          // At the smallest size the rows sit below the idle card.
          keepInView(makeSetUpCard(key, column));
          break;
        case IdleControl::loadingNote: column->addWidget(makeLoadingNote(), 0, Qt::AlignHCenter); break;
        case IdleControl::startButton: {
          auto* start = makeStartButton();
          connect(start, &QAbstractButton::clicked, this, [this] { services_.app.startRecording(); });
          column->addWidget(start, 0, Qt::AlignHCenter);
          if (key.downloadBelowStart) {
            // The cloud is set up already: the card offers no way to it.
            auto* view = new ModelDownloadView(services_, {}, key.parakeet);
            column->addWidget(view);
            keepInView(view);
          }
          break;
        }
      }
      break;
    }
    case RecordingState::Kind::recording: {
      column->addWidget(new RecordingCardView(RecordingCardView::Variant::recording, services_));
      auto* stop = makeStopButton();
      connect(stop, &QAbstractButton::clicked, this, [this] { services_.app.stopRecording(); });
      column->addWidget(stop, 0, Qt::AlignHCenter);
      if (systemAudio) column->addWidget(systemAudio);
      break;
    }
    case RecordingState::Kind::transcribing:
    case RecordingState::Kind::enhancing: column->addWidget(new ProcessingCardView(key.kind, services_.app)); break;
    case RecordingState::Kind::done:
      column->addWidget(new ResultView(key.text, services_, showDebugInfo_, systemAudio));
      break;
    case RecordingState::Kind::error: {
      // The card's "Open Settings" is there for the missing API URL: Settings opens at that field.
      auto* error = new ErrorView(
          key.text, services_, systemAudio,
          [this] {
            if (onCloudSettings) onCloudSettings();
            else if (onSettings) onSettings();
          },
          key.setUpBelowError ? SetUpCard::below : SetUpCard::elsewhere);
      column->addWidget(error);
      if (key.setUpBelowError) {
        makeSetUpCard(key, column);
        // The refusal says where to act; the card's top shows under it.
        keepInView(error);
      }
      break;
    }
  }
  column->addStretch();
  return content;
}

QWidget* MainWindow::makeSetUpCard(const ContentKey& key, QVBoxLayout* column) {
  QWidget* view = nullptr;
  if (key.control == IdleControl::bootstrapProgress) {
    // Its progress and controls are the news: the status strip leaves them to it.
    view = new BootstrapProgressView(services_);
  } else {
    view = new ModelDownloadView(
        services_,
        [this] {
          if (onCloudSettings) onCloudSettings();
          else if (onSettings) onSettings();
        },
        key.parakeet);
  }
  column->addWidget(view);
  return view;
}

void MainWindow::keepInView(QWidget* card) {
  keptInView_ = card;
  userScrolled_ = false;
  // Any press, wheel or key in this window is the user at work: the content
  // must no longer move under the pointer.
  qApp->installEventFilter(this);
  scheduleKeepInView();
}

void MainWindow::stopKeepingInView() {
  userScrolled_ = true;
  qApp->removeEventFilter(this);
}

void MainWindow::scheduleKeepInView() {
  if (!keptInView_ || userScrolled_) return;
  // After the layout pass that is under way, when the geometry is final.
  QTimer::singleShot(0, this, [this] {
    if (!keptInView_ || userScrolled_ || !keptInView_->isVisible()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int top = keptInView_->mapTo(stateArea_, QPoint(0, 0)).y();
    const int bottom = top + keptInView_->height();
    const int view = scroll_->viewport()->height();
    if (keptInView_->height() > view)
      bar->setValue(top);
    else if (top < bar->value())
      bar->setValue(top);
    else if (bottom > bar->value() + view)
      bar->setValue(bottom - view);
  });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
    case QEvent::KeyPress:
      if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window() == this && !userScrolled_)
        stopKeepingInView();
      break;
    default: break;
  }
  if ((watched == stateArea_ || watched == scroll_->viewport()) &&
      (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
    scheduleKeepInView();
  return QWidget::eventFilter(watched, event);
}

void MainWindow::present(MainWindowSheet sheet) {
  if (sheet_) return;  // one sheet at a time
  auto& factory = sheetFactories_[static_cast<size_t>(sheet)];
  if (!factory) return;
  QDialog* dialog = factory(this);
  if (!dialog) return;
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  sheet_ = dialog;
  dialog->show();
}

QDialog* MainWindow::presentedSheet() const { return sheet_.data(); }

void MainWindow::setSheetFactory(MainWindowSheet sheet, SheetFactory factory) {
  sheetFactories_[static_cast<size_t>(sheet)] = std::move(factory);
}

void MainWindow::setDebugPanel(QWidget* panel) {
  if (debugPanel_) column_->removeWidget(debugPanel_);
  debugPanel_ = panel;
  if (panel) column_->insertWidget(2, panel);
}

void MainWindow::bindUpdateCommand(const Published<bool>& canCheck, std::function<void()> check) {
  checkForUpdatesCommand_ = std::make_unique<CheckForUpdatesCommand>(*checkForUpdates_, canCheck, std::move(check));
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (services_.onScreen) *services_.onScreen = true;
  fitToScreen();
  scheduleKeepInView();
  if (onShown) onShown();
}

// NOTE: minimising the window sends a spontaneous hide, restoring it a show.
void MainWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (services_.onScreen) *services_.onScreen = false;
}

void MainWindow::fitToScreen() {
  // A short screen, or a large scale factor, may hold less than the usual
  // minimum with the window's frame: the window then takes the height the
  // screen has (the state area scrolls), so the status area at its bottom
  // stays on the screen instead of running past its edge.
  const QScreen* display = screen();
  if (!display) return;
  const int frame = std::max(frameGeometry().height() - geometry().height(), kAssumedFrameHeight);
  const int room = display->availableGeometry().height() - frame;
  const int minimum = std::clamp(room, kSmallestHeight, kMinimumHeight);
  setMinimumHeight(minimum);
  if (height() > room) resize(width(), minimum);
}

void MainWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Theme::background());
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  wave_->setGeometry(0, height() - 60, width(), 60);
  wave_->lower();
}

}  // namespace voxlet
