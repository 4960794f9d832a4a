#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/build_info.h"
#include "platform/log.h"

namespace voxlet {

std::string describeState(const RecordingState& state, double recordingDuration, const std::string& progress) {
  const std::string seconds = formatFixed(recordingDuration, 1) + "s";
  switch (state.kind) {
    case RecordingState::Kind::idle: return "Ready";
    case RecordingState::Kind::recording: return std::string("Recording… ") + seconds;
    case RecordingState::Kind::transcribing: return progress.empty() ? "Transcribing…" : progress;
    case RecordingState::Kind::enhancing: return "Enhancing…";
    case RecordingState::Kind::done: return "Done";
    case RecordingState::Kind::error: return "Error: " + state.text;
  }
  return "Ready";
}

QString MainWindow::aboutText() {
  return QString("Voxlet %1\nDictation for the Linux desktop.")
      .arg(QString::fromUtf8(kApplicationVersion.data(), static_cast<qsizetype>(kApplicationVersion.size())));
}

MainWindow::MainWindow(AppState& state, const Published<bool>& shortcutRegistered)
    : state_(state), shortcutRegistered_(shortcutRegistered) {
  setWindowTitle("Voxlet");
  resize(480, 520);
  auto* layout = new QVBoxLayout(this);
  auto* menuBar = new QMenuBar(this);
  QMenu* menu = menuBar->addMenu("Voxlet");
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
  QMenu* window = menuBar->addMenu("Window");
  connect(window->addAction("History\u2026"), &QAction::triggered, this, [this] {
    if (onShowHistory) onShowHistory();
  });
  connect(window->addAction("Entities\u2026"), &QAction::triggered, this, [this] {
    if (onShowEntities) onShowEntities();
  });
  connect(window->addAction("Chrome Extension\u2026"), &QAction::triggered, this, [this] {
    if (onShowExtensionTest) onShowExtensionTest();
  });
  layout->setMenuBar(menuBar);
  status_ = new QLabel(this);
  status_->setObjectName("status");
  QFont big = status_->font();
  big.setPointSize(big.pointSize() + 4);
  big.setBold(true);
  status_->setFont(big);
  detail_ = new QLabel(this);
  shortcut_ = new QLabel(this);
  record_ = new QPushButton(this);
  record_->setObjectName("record");
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setObjectName("lastText");
  layout->addWidget(status_);
  layout->addWidget(detail_);
  layout->addWidget(record_);
  layout->addWidget(new QLabel("Last transcription:", this));
  layout->addWidget(text_, 1);
  layout->addWidget(shortcut_);

  connect(record_, &QPushButton::clicked, this, [this] {
    if (state_.state.get().is(RecordingState::Kind::recording)) state_.stopRecording();
    else state_.startRecording();
  });
  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += state_.state.subscribe(redraw);
  subscriptions_ += state_.recordingDuration.subscribe(redraw);
  subscriptions_ += state_.streamingProgress.subscribe(redraw);
  subscriptions_ += state_.transcribedText.subscribe(redraw);
  subscriptions_ += state_.isVADReady.subscribe(redraw);
  subscriptions_ += shortcutRegistered_.subscribe(redraw);
  render();
}

void MainWindow::render() {
  const RecordingState s = state_.state.get();
  status_->setText(QString::fromStdString(describeState(s, state_.recordingDuration.get(), state_.streamingProgress.get())));
  detail_->setText(state_.isVADReady.get() ? "" : (state_.isVADInitializing.get() ? "Preparing voice detection…" : ""));
  const bool recording = s.is(RecordingState::Kind::recording);
  record_->setText(recording ? "Stop Recording" : "Start Recording");
  record_->setEnabled(!s.is(RecordingState::Kind::transcribing));
  text_->setPlainText(QString::fromStdString(state_.transcribedText.get()));
  shortcut_->setText(shortcutRegistered_.get() ? "Tap Right Super to record · Right Alt to correct · Shift+Right Alt to transform"
                                               : "Keyboard shortcut not registered");
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (onClose) onClose();
  event->accept();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (onShown) onShown();
}

void MainWindow::bindUpdateCommand(const Published<bool>& canCheck, std::function<void()> check) {
  checkForUpdatesCommand_ = std::make_unique<CheckForUpdatesCommand>(*checkForUpdates_, canCheck, std::move(check));
}

}  // namespace voxlet
