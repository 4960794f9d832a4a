#include "app/app_delegate.h"

#include "platform/log.h"

namespace voxlet {
namespace {
AppDelegate* gShared = nullptr;
void appLog(const std::string& message) { log(LogLevel::INFO, LogCategory::App, message); }
}  // namespace

AppDelegate::AppDelegate(MainExecutor& main, ApplicationWindows& windows, AppDelegateServices services)
    : main_(main), windows_(windows), services_(std::move(services)) {}

AppDelegate::~AppDelegate() {
  if (gShared == this) gShared = nullptr;
}

AppDelegate* AppDelegate::shared() { return gShared; }

void AppDelegate::applicationDidFinishLaunching() {
  gShared = this;
  windows_.setActivationPolicy(ActivationPolicy::regular);
  std::weak_ptr<AppDelegate*> weak = alive_;
  auto later = [this, weak](Duration delay, std::function<void(AppDelegate&)> step) {
    main_.postAfter(delay, [weak, step = std::move(step)] {
      if (auto self = weak.lock()) step(**self);
    });
  };
  later(500ms, [](AppDelegate& d) {
    d.findMainWindow();
    d.showMainWindow();
  });
  later(1000ms, [](AppDelegate& d) { d.setupShortcutIfNeeded(); });
  later(2000ms, [](AppDelegate& d) {
    if (d.services_.startPluginServer) d.services_.startPluginServer();
  });
}

void AppDelegate::findMainWindow() {
  if (auto description = windows_.findMainWindow()) {
    haveMainWindow_ = true;
    appLog("Found main window: " + *description);
  }
}

void AppDelegate::showMainWindow() {
  windows_.setActivationPolicy(ActivationPolicy::regular);
  windows_.activate();
  if (!haveMainWindow_) findMainWindow();
  if (!haveMainWindow_) return;
  if (windows_.isMainWindowMinimized()) windows_.restoreMainWindow();
  windows_.makeMainWindowKeyAndFront();
}

void AppDelegate::mainWindowStartTask(const std::shared_ptr<ApplicationStateHandle>& state, ShortcutManager& manager) {
  appLog("MainView task: setting up shortcut manager");
  appState = state;
  shortcutManager = &manager;
  if (!manager.isRegistered.get()) {
    manager.appState = state;
    manager.registerShortcut();
  }
}

void AppDelegate::setupShortcutIfNeeded() {
  auto state = services_.sharedAppState ? services_.sharedAppState() : nullptr;
  if (!state) {
    appLog("setupShortcutIfNeeded: AppState.shared not ready, retrying in 0.5s");
    std::weak_ptr<AppDelegate*> weak = alive_;
    main_.postAfter(500ms, [weak] {
      if (auto self = weak.lock()) (*self)->setupShortcutIfNeeded();
    });
    return;
  }
  if ((shortcutManager && shortcutManager->isRegistered.get()) ||
      (ownShortcutManager_ && ownShortcutManager_->isRegistered.get())) {
    appLog("setupShortcutIfNeeded: shortcut already registered");
    return;
  }
  if (!ownShortcutManager_ && services_.makeShortcutManager) ownShortcutManager_ = services_.makeShortcutManager();
  if (!ownShortcutManager_) return;
  appLog("setupShortcutIfNeeded: setting up ownShortcutManager");
  ownShortcutManager_->appState = state;
  ownShortcutManager_->registerShortcut();
}

void AppDelegate::mainWindowWillClose() {
  std::weak_ptr<AppDelegate*> weak = alive_;
  main_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    AppDelegate& d = **self;
    // NOTE: a tray host may still come (a panel that starts after us at
    // login): the app keeps running, and starting it again (the desktop
    // entry) brings the window back, as the window says.
    if (!d.windows_.isStatusItemVisible())
      appLog("No tray icon is visible; Voxlet keeps running: start it again to bring its window back");
    d.windows_.setActivationPolicy(ActivationPolicy::accessory);
  });
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
  // A second request (a signal during the window's quit) joins the first.
  if (terminating_) return TerminateReply::later;
  terminating_ = true;
  if (services_.stopPluginServer) main_.post(services_.stopPluginServer);
  if (services_.pauseDownloads) services_.pauseDownloads();
  if (auto state = appState.lock()) state->cleanup();
  std::weak_ptr<AppDelegate*> weak = alive_;
  main_.postAfter(200ms, [weak] {
    if (auto self = weak.lock()) (*self)->windows_.replyToTermination(true);
  });
  return TerminateReply::later;
}

void UpdaterDelegate::didFindValidUpdate(const std::string& version) {
  appLog("Sparkle: Found valid update - version " + version);
}
void UpdaterDelegate::didNotFindUpdate(const std::string& error) { appLog("Sparkle: No update found - " + error); }
void UpdaterDelegate::didAbortWithError(const std::string& error) {
  log(LogLevel::ERROR, LogCategory::App, "Sparkle: Aborted with error - " + error);
}
void UpdaterDelegate::willDownloadUpdate(const std::string& version) { appLog("Sparkle: Will download update " + version); }
void UpdaterDelegate::didDownloadUpdate(const std::string& version) { appLog("Sparkle: Downloaded update " + version); }
void UpdaterDelegate::willInstallUpdate(const std::string& version) { appLog("Sparkle: Will install update " + version); }

}  // namespace voxlet
