#include <gtest/gtest.h>

#include "app/shortcut_manager.h"
#include "support/fake_key_event_monitor.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

struct FakeState : RecordingControls {
  RecordingState state;
  std::vector<std::string> calls;
  RecordingState recordingState() const override { return state; }
  void startRecording() override { calls.push_back("start"); }
  void stopRecording() override { calls.push_back("stop"); }
  void cancelRecording() override { calls.push_back("cancel"); }
  void setShowEscapeCancelWarning(bool show) override { calls.push_back(show ? "warn" : "unwarn"); }
  void dismissError() override { calls.push_back("dismiss"); }
};

struct FakeLastPaste : LastPasteActions {
  std::vector<std::string> calls;
  Task<void> transform() override {
    calls.push_back("transform");
    co_return;
  }
  Task<void> performContextCorrection() override {
    calls.push_back("correct");
    co_return;
  }
};

struct Fixture {
  testing::VirtualTimeExecutor main;
  testing::FakeKeyEventMonitor keys;
  FakeLastPaste lastPaste;
  ShortcutManager manager{main, keys, lastPaste};
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  Fixture() {
    manager.appState = state;
    manager.registerShortcut();
  }
  void tap(const char* key) {
    keys.press(key);
    main.runUntilIdle();
    keys.release(key);
    main.runUntilIdle();
  }
};

TEST(ShortcutManagerTest, RecordKeyTogglesByState) {
  struct Case {
    RecordingState state;
    std::vector<std::string> calls;
  };
  for (const auto& c : {Case{RecordingState::idle(), {"start"}}, Case{RecordingState::done("x"), {"start"}},
                        Case{RecordingState::error("e"), {"start"}}, Case{RecordingState::recording(), {"stop"}},
                        // The state refuses these starts, and says why.
                        Case{RecordingState::transcribing(), {"start"}}, Case{RecordingState::enhancing(), {"start"}}}) {
    Fixture f;
    f.state->state = c.state;
    f.tap("Super_R");
    EXPECT_EQ(f.state->calls, c.calls) << c.state.statusString();
  }
}

// An error stays until the user acts; one Escape is enough. In any other
// state a single Escape dismisses nothing.
TEST(ShortcutManagerTest, EscapeDismissesAnError) {
  for (const auto& state : {RecordingState::error("Server error: HTTP 500"), RecordingState::done("x"),
                            RecordingState::idle(), RecordingState::recording()}) {
    SCOPED_TRACE(std::string(state.statusString()));
    Fixture f;
    f.state->state = state;
    f.tap("Escape");
    EXPECT_EQ(f.state->calls, state.is(RecordingState::Kind::error) ? std::vector<std::string>{"dismiss"}
                                                                    : std::vector<std::string>{});
  }
}

// A monitor the compositor shows no keys registers all the same: the log
// says the key cannot be read and how to bind it, for the key chosen.
TEST(ShortcutManagerTest, AKeyThatCannotBeReadIsLogged) {
  for (const auto road : {KeyTapsRoad::none, KeyTapsRoad::xwaylandWindowsOnly, KeyTapsRoad::evdev}) {
    testing::LogCapture logs;
    Fixture f;
    Published<RecordKey> key{RecordKey::menu};
    f.manager.setRecordKey(&key);
    f.manager.setRecordKeyDesktop({road, true});
    f.manager.registerShortcut();
    const bool warned = logs.contains("[Shortcut] Record key Menu ");
    EXPECT_EQ(warned, road != KeyTapsRoad::evdev);
    if (warned) {
      EXPECT_TRUE(logs.contains("bind \"bindsym --release Menu exec voxlet --toggle\" in sway's config"));
    }
  }
}

TEST(ShortcutManagerTest, CorrectionKeyAndEscapeCancel) {
  Fixture f;
  f.tap("Alt_R");
  f.keys.press("Shift_L");
  f.tap("Alt_R");
  EXPECT_EQ(f.lastPaste.calls, (std::vector<std::string>{"correct", "transform"}));

  f.tap("Escape");
  f.main.advance(300ms);
  f.tap("Escape");
  f.main.advance(300ms);
  f.tap("Escape");
  EXPECT_EQ(f.state->calls, (std::vector<std::string>{"warn", "unwarn", "unwarn", "cancel"}));
}

TEST(ShortcutManagerTest, GoneStateOnlyLogsAndReRegistrationKeepsOneSet) {
  testing::LogCapture logs;
  Fixture f;
  f.manager.registerShortcut();
  EXPECT_EQ(f.keys.monitorCount(), 4u);
  EXPECT_TRUE(f.manager.isRegistered.get());
  EXPECT_TRUE(logs.contains("[Shortcut] Shortcuts registered: Tap Right Super to record, Tap Right Alt to transform"));
  f.state.reset();
  f.tap("Super_R");
  EXPECT_TRUE(logs.contains("[Shortcut] onPrimaryTap callback triggered, will toggle recording"));
}

TEST(ShortcutManagerTest, TheRecordKeySettingIsReadAndAChangeRegistersAgain) {
  testing::LogCapture logs;
  Published<RecordKey> recordKey{RecordKey::rightCtrl};
  testing::VirtualTimeExecutor main;
  testing::FakeKeyEventMonitor keys;
  FakeLastPaste lastPaste;
  ShortcutManager manager{main, keys, lastPaste};
  auto state = std::make_shared<FakeState>();
  manager.appState = state;
  manager.setRecordKey(&recordKey);
  manager.registerShortcut();
  EXPECT_TRUE(logs.contains("[Shortcut] Shortcuts registered: Tap Right Ctrl to record, Tap Right Alt to transform"));
  auto tap = [&](const char* key) {
    keys.press(key);
    main.runUntilIdle();
    keys.release(key);
    main.runUntilIdle();
  };
  tap("Super_R");
  EXPECT_TRUE(state->calls.empty());
  tap("Control_R");
  EXPECT_EQ(state->calls, (std::vector<std::string>{"start"}));

  recordKey = RecordKey::menu;
  EXPECT_TRUE(logs.contains("[Shortcut] Record key set to Menu"));
  EXPECT_TRUE(logs.contains("[Shortcut] Shortcuts registered: Tap Menu to record"));
  EXPECT_EQ(keys.monitorCount(), 4u);
  tap("Menu");
  EXPECT_EQ(state->calls, (std::vector<std::string>{"start", "start"}));
}

}  // namespace
}  // namespace voxlet
