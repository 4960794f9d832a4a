#include <gtest/gtest.h>

#include "app/key_tap_detector.h"
#include "support/fake_key_event_monitor.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

struct Fixture {
  testing::VirtualTimeExecutor main;
  testing::FakeKeyEventMonitor keys;
  KeyTapDetector detector{main, keys};
  std::vector<std::string> calls;

  Fixture() {
    detector.onPrimaryTap = [this] { calls.push_back("primary"); };
    detector.onSecondaryTap = [this](bool shift) { calls.push_back(shift ? "secondary+shift" : "secondary"); };
    detector.onEscapePressed = [this] { calls.push_back("cancel"); };
    detector.onEscapeWarning = [this] { calls.push_back("warning"); };
    detector.onEscapeWarningDismissed = [this] { calls.push_back("dismissed"); };
    detector.start();
  }
  // Each key event is handled in a later turn of the main loop.
  void press(const char* key) {
    keys.press(key);
    main.runUntilIdle();
  }
  void release(const char* key) {
    keys.release(key);
    main.runUntilIdle();
  }
  void wait(Duration d) { main.advance(d); }
};

TEST(KeyTapDetectorTest, GesturesOfTheRecordKey) {
  struct Step {
    enum { press, release, wait } what;
    const char* key;
    int ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"tap at 300 ms", {{Step::press, "Super_R", 0}, {Step::wait, "", 300}, {Step::release, "Super_R", 0}}, {"primary"}},
      {"held 301 ms", {{Step::press, "Super_R", 0}, {Step::wait, "", 301}, {Step::release, "Super_R", 0}}, {}},
      {"letter between", {{Step::press, "Super_R", 0}, {Step::press, "a", 0}, {Step::release, "a", 0}, {Step::release, "Super_R", 0}}, {}},
      {"shift between",
       {{Step::press, "Super_R", 0}, {Step::press, "Shift_L", 0}, {Step::release, "Shift_L", 0}, {Step::release, "Super_R", 0}},
       {"primary"}},
      {"escape between", {{Step::press, "Super_R", 0}, {Step::press, "Escape", 0}, {Step::release, "Super_R", 0}}, {"primary"}},
      {"left super held: no release seen until later",
       {{Step::press, "Super_L", 0}, {Step::press, "Super_R", 0}, {Step::release, "Super_R", 0}, {Step::wait, "", 400},
        {Step::release, "Super_L", 0}, {Step::press, "Super_R", 0}, {Step::release, "Super_R", 0}},
       {}},
      {"right alt with shift at release",
       {{Step::press, "Shift_L", 0}, {Step::press, "Alt_R", 0}, {Step::release, "Alt_R", 0}, {Step::release, "Shift_L", 0}},
       {"secondary+shift"}},
      {"shift let go before right alt",
       {{Step::press, "Shift_L", 0}, {Step::press, "Alt_R", 0}, {Step::release, "Shift_L", 0}, {Step::release, "Alt_R", 0}},
       {"secondary"}},
      {"altgr counts as right alt", {{Step::press, "ISO_Level3_Shift", 0}, {Step::release, "ISO_Level3_Shift", 0}}, {"secondary"}},
      {"both keys", {{Step::press, "Super_R", 0}, {Step::press, "Alt_R", 0}, {Step::release, "Alt_R", 0}, {Step::release, "Super_R", 0}},
       {"secondary", "primary"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const auto& s : c.steps) {
      if (s.what == Step::press) f.press(s.key);
      else if (s.what == Step::release) f.release(s.key);
      else f.wait(std::chrono::milliseconds(s.ms));
    }
    EXPECT_EQ(f.calls, c.calls) << c.name;
  }
}

TEST(KeyTapDetectorTest, LetterDuringPressIsReportedAsInvalidated) {
  testing::LogCapture logs;
  Fixture f;
  f.press("Super_R");
  f.press("a");
  f.release("Super_R");
  EXPECT_TRUE(logs.contains("[Shortcut] Tap rejected: downTime=true, invalidated=true"));
}

TEST(KeyTapDetectorTest, EscapeSequences) {
  {
    Fixture f;  // 0.5 s then 1.5 s: warning, then dismissed and cancel
    f.press("Escape");
    f.wait(500ms);
    f.press("Escape");
    f.wait(1500ms);
    f.press("Escape");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"warning", "dismissed", "cancel"}));
    f.wait(5s);
    EXPECT_EQ(f.calls.size(), 3u);  // the reset was cancelled by the third press
  }
  {
    Fixture f;  // 0.9 s: too slow, counts as a new first press
    f.press("Escape");
    f.wait(900ms);
    f.press("Escape");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"dismissed"}));
    EXPECT_EQ(f.detector.escPressCount(), 1);
  }
  {
    Fixture f;  // two presses and nothing more: dismissed 2.0 s after the second
    f.press("Escape");
    f.wait(800ms);
    f.press("Escape");
    f.wait(1999ms);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"warning"}));
    f.wait(1ms);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"warning", "dismissed"}));
    EXPECT_EQ(f.detector.escPressCount(), 0);
  }
}

TEST(KeyTapDetectorTest, StartTwiceKeepsOneSetOfMonitorsAndStopRemovesThem) {
  testing::LogCapture logs;
  Fixture f;
  f.detector.start();
  EXPECT_EQ(f.keys.monitorCount(), 4u);
  EXPECT_TRUE(f.detector.isRegistered.get());
  size_t starting = 0;
  for (const auto& l : logs.lines()) starting += l == "[Shortcut] KeyTapDetector Starting monitors...";
  EXPECT_EQ(starting, 2u);
  EXPECT_TRUE(logs.contains("[Shortcut] KeyTapDetector started: Right Super (record), Right Alt (transform)"));
  f.detector.stop();
  EXPECT_EQ(f.keys.monitorCount(), 0u);
  EXPECT_FALSE(f.detector.isRegistered.get());
}

TEST(KeyTapDetectorTest, RefusedGlobalMonitorLeavesItUnregistered) {
  testing::VirtualTimeExecutor main;
  testing::FakeKeyEventMonitor keys;
  keys.refuseGlobal = true;
  KeyTapDetector detector(main, keys);
  detector.start();
  EXPECT_FALSE(detector.isRegistered.get());
  EXPECT_EQ(keys.monitorCount(), 3u);
}

TEST(KeyTapDetectorTest, KeyNames) {
  EXPECT_EQ(KeyTapDetector::keyName(54), "Right Super");
  EXPECT_EQ(KeyTapDetector::keyName(61), "Right Alt");
  EXPECT_EQ(KeyTapDetector::keyName(63), "Fn");
  EXPECT_EQ(KeyTapDetector::keyName(57), "Key 57");
  EXPECT_FALSE(KeyTapDetector::isModifierPressed(57, ~0ull));
}

TEST(KeyTapDetectorTest, TheRecordKeyCanBeRightCtrlOrTheMenuKey) {
  struct Case {
    RecordKey key;
    const char* name;
  };
  for (const Case c : {Case{RecordKey::rightCtrl, "Control_R"}, Case{RecordKey::menu, "Menu"}}) {
    Fixture f;
    f.detector.config = KeyTapDetector::Config{300, KeyTapDetector::keyCode(c.key), key_codes::rightOption, true, true};
    f.press(c.name);
    f.wait(std::chrono::milliseconds(300));
    f.release(c.name);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"primary"})) << c.name;

    f.calls.clear();
    f.press(c.name);
    f.wait(std::chrono::milliseconds(301));
    f.release(c.name);
    f.press(c.name);
    f.press("a");
    f.release("a");
    f.release(c.name);
    f.press("Super_R");  // no longer the record key
    f.release("Super_R");
    EXPECT_TRUE(f.calls.empty()) << c.name;
  }
}

TEST(KeyTapDetectorTest, AHeldMenuKeyRepeatsWithoutSpoilingItsOwnTap) {
  Fixture f;
  f.detector.config = KeyTapDetector::Config{300, key_codes::contextualMenu, key_codes::rightOption, true, true};
  f.press("Menu");
  f.wait(std::chrono::milliseconds(100));
  f.press("Menu");  // an auto-repeat of the key already down
  f.wait(std::chrono::milliseconds(100));
  f.release("Menu");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"primary"}));
}

TEST(KeyTapDetectorTest, LogLinesNameTheDesktopKeyInUse) {
  testing::LogCapture logs;
  Fixture f;
  f.detector.config = KeyTapDetector::Config{300, key_codes::rightControl, key_codes::rightOption, true, true};
  f.detector.start();
  EXPECT_TRUE(logs.contains("[Shortcut] KeyTapDetector started: Right Ctrl (record), Right Alt (transform)"));
  EXPECT_EQ(KeyTapDetector::keyName(54), "Right Super");
  EXPECT_EQ(KeyTapDetector::keyName(key_codes::contextualMenu), "Menu");
  EXPECT_EQ(KeyTapDetector::keyCode(RecordKey::rightSuper), key_codes::rightCommand);
}

}  // namespace
}  // namespace voxlet
