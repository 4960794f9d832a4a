#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "support/fake_key_event_monitor.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

struct FakeWindows : ApplicationWindows {
  bool exists = true, minimized = false, trayVisible = true;
  std::vector<std::string> calls;
  std::optional<std::string> findMainWindow() override {
    if (!exists) return std::nullopt;
    return std::string("MainWindow");
  }
  bool isMainWindowMinimized() override { return minimized; }
  void restoreMainWindow() override { calls.push_back("restore"); }
  void makeMainWindowKeyAndFront() override { calls.push_back("front"); }
  void setActivationPolicy(ActivationPolicy p) override {
    calls.push_back(p == ActivationPolicy::regular ? "regular" : "accessory");
  }
  void activate() override { calls.push_back("activate"); }
  bool isStatusItemVisible() override { return trayVisible; }
  void replyToTermination(bool t) override { calls.push_back(t ? "terminate" : "stay"); }
};

struct FakeAppState : ApplicationStateHandle {
  int cleanups = 0;
  RecordingState recordingState() const override { return RecordingState::idle(); }
  void startRecording() override {}
  void stopRecording() override {}
  void cancelRecording() override {}
  void setShowEscapeCancelWarning(bool) override {}
  void dismissError() override {}
  void cleanup() override { ++cleanups; }
};

struct NoLastPaste : LastPasteActions {
  Task<void> transform() override { co_return; }
  Task<void> performContextCorrection() override { co_return; }
};

struct Fixture {
  testing::VirtualTimeExecutor main;
  testing::FakeKeyEventMonitor keys;
  NoLastPaste lastPaste;
  FakeWindows windows;
  std::shared_ptr<FakeAppState> state;
  std::vector<std::string> services;
  AppDelegate delegate{main, windows, AppDelegateServices{
      [this] { services.push_back("plugin start"); },
      [this] { services.push_back("plugin stop"); },
      [this] { services.push_back("close chunks"); },
      [this] { return std::static_pointer_cast<ApplicationStateHandle>(state); },
      [this] { return std::make_unique<ShortcutManager>(main, keys, lastPaste); }}};
};

TEST(AppDelegateTest, NormalLaunchRegistersOnlyTheApplicationsManager) {
  testing::LogCapture logs;
  Fixture f;
  f.state = std::make_shared<FakeAppState>();
  ShortcutManager appManager(f.main, f.keys, f.lastPaste);
  f.delegate.applicationDidFinishLaunching();
  EXPECT_EQ(AppDelegate::shared(), &f.delegate);
  f.delegate.mainWindowStartTask(f.state, appManager);
  f.main.advance(500ms);
  EXPECT_EQ(f.windows.calls, (std::vector<std::string>{"regular", "regular", "activate", "front"}));
  f.main.advance(500ms);
  EXPECT_TRUE(logs.contains("[App] setupShortcutIfNeeded: shortcut already registered"));
  EXPECT_EQ(f.delegate.ownShortcutManager(), nullptr);
  EXPECT_EQ(f.keys.monitorCount(), 4u);
  EXPECT_TRUE(f.services.empty());
  f.main.advance(1s);
  EXPECT_EQ(f.services, std::vector<std::string>{"plugin start"});
}

TEST(AppDelegateTest, LateStateIsRetriedAndTheDelegateRegistersItsOwnManager) {
  testing::LogCapture logs;
  Fixture f;
  f.delegate.applicationDidFinishLaunching();
  f.main.advance(1500ms);
  size_t retries = 0;
  for (const auto& l : logs.lines()) retries += l == "[App] setupShortcutIfNeeded: AppState.shared not ready, retrying in 0.5s";
  EXPECT_EQ(retries, 2u);  // at 1.0 s and 1.5 s
  f.state = std::make_shared<FakeAppState>();
  f.main.advance(500ms);
  EXPECT_TRUE(logs.contains("[App] setupShortcutIfNeeded: setting up ownShortcutManager"));
  ASSERT_NE(f.delegate.ownShortcutManager(), nullptr);
  EXPECT_TRUE(f.delegate.ownShortcutManager()->isRegistered.get());
}

TEST(AppDelegateTest, ClosingTheWindowKeepsRunningAndShowRestoresIt) {
  Fixture f;
  f.delegate.applicationDidFinishLaunching();
  f.main.advance(500ms);
  f.windows.calls.clear();
  f.delegate.mainWindowWillClose();
  f.main.runUntilIdle();
  EXPECT_EQ(f.windows.calls, std::vector<std::string>{"accessory"});
  f.windows.minimized = true;
  f.delegate.showMainWindow();
  EXPECT_EQ(f.windows.calls, (std::vector<std::string>{"accessory", "regular", "activate", "restore", "front"}));
}

// A tray host may still come (a panel that starts after the app at login):
// closing the window without a tray icon never quits; the log says how to get
// the window back, and starting Voxlet again shows it.
TEST(AppDelegateTest, WithoutAVisibleTrayIconClosingTheWindowKeepsRunning) {
  testing::LogCapture logs;
  Fixture f;
  f.state = std::make_shared<FakeAppState>();
  ShortcutManager appManager(f.main, f.keys, f.lastPaste);
  f.delegate.applicationDidFinishLaunching();
  f.delegate.mainWindowStartTask(f.state, appManager);
  f.main.advance(2s);
  f.windows.calls.clear();
  f.services.clear();
  f.windows.trayVisible = false;
  f.delegate.mainWindowWillClose();
  f.main.advance(1s);
  EXPECT_TRUE(logs.contains("[App] No tray icon is visible; Voxlet keeps running: start it again to bring its window back"));
  EXPECT_TRUE(f.services.empty());
  EXPECT_EQ(f.state->cleanups, 0);
  EXPECT_EQ(f.windows.calls, std::vector<std::string>{"accessory"});
  f.delegate.showMainWindow();
  EXPECT_EQ(f.windows.calls, (std::vector<std::string>{"accessory", "regular", "activate", "front"}));
}

TEST(AppDelegateTest, QuitIsPostponedCleanedUpAndConfirmedLater) {
  struct Case {
    bool startTaskRan;
    int cleanups;
  };
  for (auto c : {Case{true, 1}, Case{false, 0}}) {
    Fixture f;
    f.state = std::make_shared<FakeAppState>();
    ShortcutManager appManager(f.main, f.keys, f.lastPaste);
    if (c.startTaskRan) f.delegate.mainWindowStartTask(f.state, appManager);
    EXPECT_EQ(f.delegate.applicationShouldTerminate(), AppDelegate::TerminateReply::later);
    EXPECT_EQ(f.services, std::vector<std::string>{"close chunks"});
    EXPECT_EQ(f.state->cleanups, c.cleanups);
    f.main.advance(199ms);
    EXPECT_EQ(f.services, (std::vector<std::string>{"close chunks", "plugin stop"}));
    EXPECT_TRUE(f.windows.calls.empty());
    f.main.advance(1ms);
    EXPECT_EQ(f.windows.calls, std::vector<std::string>{"terminate"});
  }
}

}  // namespace
}  // namespace voxlet
