#pragma once
// The main window: the recording state, a record button, the last text, and
// whether the record key is registered; its menu holds About, the update
// check, Settings and Quit. Binds to the application state's
// published values; everything runs on the GUI thread.

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "ui/check_for_updates.h"

namespace voxlet {

class MainWindow final : public QWidget {
 public:
  MainWindow(AppState& state, const Published<bool>& shortcutRegistered);

  // The About box's text, with the build's version.
  static QString aboutText();

  // Called when the window is about to close (the application keeps running).
  std::function<void()> onClose;
  // Called each time the window's content is shown.
  std::function<void()> onShown;
  // The application menu's commands.
  std::function<void()> onSettings;
  std::function<void()> onQuit;
  // The sheets this window presents.
  std::function<void()> onShowHistory;
  std::function<void()> onShowEntities;
  std::function<void()> onShowExtensionTest;
  // The update command: enabled exactly while `canCheck` is true.
  void bindUpdateCommand(const Published<bool>& canCheck, std::function<void()> check);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void render();

  AppState& state_;
  const Published<bool>& shortcutRegistered_;
  QLabel* status_;
  QLabel* detail_;
  QLabel* shortcut_;
  QPushButton* record_;
  QPlainTextEdit* text_;
  QAction* checkForUpdates_;
  std::unique_ptr<CheckForUpdatesCommand> checkForUpdatesCommand_;
  SubscriptionBag subscriptions_;
};

// A short human text for a state ("Ready", "Recording… 3.2s", ...).
std::string describeState(const RecordingState& state, double recordingDuration, const std::string& progress);

}  // namespace voxlet
