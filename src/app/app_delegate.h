#pragma once
// The shell of the process: the launch timeline (main window at 0.5 s, a
// registered shortcut manager from 1.0 s, the plugin server at 2.0 s), the
// switch between a regular (windowed) and an accessory (tray-only)
// application, and the postponed quit (plugin server stopped, download chunk
// files closed, application state cleaned up, termination confirmed 0.2 s
// later). Closing the main window leaves the application in the tray, or,
// when no tray icon is visible, quits through the same postponed quit.
//
// Toolkit-free: windows, activation and the services it drives come in as
// small interfaces. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shortcut_manager.h"
#include "platform/async/executor.h"
#include "platform/observable.h"
#include "platform/weak_self.h"

namespace voxlet {

enum class ActivationPolicy { regular, accessory };

// What the delegate needs of the windowing toolkit.
class ApplicationWindows {
 public:
  virtual ~ApplicationWindows() = default;
  // A description of the main window, when it exists (never a panel).
  virtual std::optional<std::string> findMainWindow() = 0;
  virtual bool isMainWindowMinimized() = 0;
  virtual void restoreMainWindow() = 0;
  virtual void makeMainWindowKeyAndFront() = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  virtual void activate() = 0;
  // Whether the status icon is shown in a tray that exists now.
  virtual bool isStatusItemVisible() = 0;
  virtual void replyToTermination(bool terminate) = 0;
};

// The application state as the delegate sees it.
class ApplicationStateHandle : public RecordingControls {
 public:
  virtual void cleanup() = 0;
};

struct AppDelegateServices {
  std::function<void()> startPluginServer;
  std::function<void()> stopPluginServer;
  // Quit: the model downloads pause (their chunks stay for the next start)
  // and nothing starts another download or load.
  std::function<void()> pauseDownloads;
  // The live application state (the process-wide weak reference), or null.
  std::function<std::shared_ptr<ApplicationStateHandle>()> sharedAppState;
  // Makes a fresh shortcut manager (the delegate's own, when none is registered).
  std::function<std::unique_ptr<ShortcutManager>()> makeShortcutManager;
};

class AppDelegate {
 public:
  enum class TerminateReply { now, later };

  AppDelegate(MainExecutor& main, ApplicationWindows& windows, AppDelegateServices services);
  ~AppDelegate();

  static AppDelegate* shared();

  void applicationDidFinishLaunching();
  TerminateReply applicationShouldTerminate();
  static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
  void mainWindowWillClose();
  void showMainWindow();

  // Handed over by the main window's start task.
  std::weak_ptr<ApplicationStateHandle> appState;
  ShortcutManager* shortcutManager = nullptr;

  // Runs the main window's start task (each time its content is shown).
  void mainWindowStartTask(const std::shared_ptr<ApplicationStateHandle>& state, ShortcutManager& manager);

  ShortcutManager* ownShortcutManager() const { return ownShortcutManager_.get(); }

 private:
  void findMainWindow();
  void setupShortcutIfNeeded();

  MainExecutor& main_;
  ApplicationWindows& windows_;
  AppDelegateServices services_;
  bool haveMainWindow_ = false;
  bool terminating_ = false;
  std::unique_ptr<ShortcutManager> ownShortcutManager_;
  WeakSelf<AppDelegate> alive_{this};
};

// The updater of this platform: nothing to install through the application,
// so the update command stays disabled. The delegate only logs, as the
// update framework's delegate would.
class Updater {
 public:
  Published<bool> canCheckForUpdates{false};
  void checkForUpdates() {}
};

class UpdaterDelegate {
 public:
  static void didFindValidUpdate(const std::string& version);
  static void didNotFindUpdate(const std::string& error);
  static void didAbortWithError(const std::string& error);
  static void willDownloadUpdate(const std::string& version);
  static void didDownloadUpdate(const std::string& version);
  static void willInstallUpdate(const std::string& version);
};

}  // namespace voxlet
