// Real keys on a real X server: XTest presses reach the key-tap logic through
// the raw-event monitor, with the desktop's keysyms translated.

#include <gtest/gtest.h>

#include "platform/linux/desktop/x11_key_event_monitor.h"
#include "support/virtual_time_executor.h"
#include "platform/linux/x11_includes.h"

namespace voxlet {
namespace {

class XTestKeys {
 public:
  XTestKeys() : d_(XOpenDisplay(nullptr)) {}
  ~XTestKeys() {
    if (d_) XCloseDisplay(d_);
  }
  ::Display* display() { return d_; }
  void key(const char* name, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, XStringToKeysym(name)), down, CurrentTime);
    XFlush(d_);
  }

 private:
  ::Display* d_;
};

TEST(X11KeyEventMonitorTest, SeesSyntheticKeysAsTapVocabulary) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::VirtualTimeExecutor main;
  auto monitor = X11KeyEventMonitor::create(main);
  ASSERT_TRUE(monitor.ok()) << monitor.error().message;
  std::vector<KeyEvent> flags, keys;
  auto a = (*monitor)->addMonitor(KeyEventMonitor::Scope::global, KeyEventMonitor::Mask::flagsChanged,
                                  [&](const KeyEvent& e) { flags.push_back(e); });
  auto b = (*monitor)->addMonitor(KeyEventMonitor::Scope::global, KeyEventMonitor::Mask::keyDownAndUp,
                                  [&](const KeyEvent& e) { keys.push_back(e); });
  auto local = (*monitor)->addMonitor(KeyEventMonitor::Scope::local, KeyEventMonitor::Mask::flagsChanged,
                                      [&](const KeyEvent&) { ADD_FAILURE() << "local monitors never report"; });
  ASSERT_TRUE(a && b && local);

  XTestKeys x;
  x.key("Super_R", true);
  x.key("Super_R", false);
  x.key("Escape", true);
  x.key("Escape", false);
  ASSERT_TRUE(main.runUntil([&] { return flags.size() >= 2 && keys.size() >= 2; }));
  EXPECT_EQ(flags[0].keyCode, 54);
  EXPECT_TRUE(flags[0].modifierFlags & modifier_flags::command);
  EXPECT_EQ(flags[1].keyCode, 54);
  EXPECT_FALSE(flags[1].modifierFlags & modifier_flags::command);
  EXPECT_EQ(keys[0].type, KeyEventType::keyDown);
  EXPECT_EQ(keys[0].keyCode, 53);

  (*monitor)->removeMonitor(*a);
  x.key("Super_R", true);
  x.key("Super_R", false);
  x.key("Escape", true);
  x.key("Escape", false);
  ASSERT_TRUE(main.runUntil([&] { return keys.size() >= 4; }));
  EXPECT_EQ(flags.size(), 2u);
}

TEST(X11KeyEventMonitorTest, AHeldKeyRepeatsAtTheKeyboardsRate) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  XTestKeys x;
  unsigned int delay = 0, interval = 0;
  XkbGetAutoRepeatRate(x.display(), XkbUseCoreKbd, &delay, &interval);
  XkbSetAutoRepeatRate(x.display(), XkbUseCoreKbd, 30, 10);  // quick, so the test waits little
  XSync(x.display(), False);

  testing::VirtualTimeExecutor main;
  auto monitor = X11KeyEventMonitor::create(main);
  ASSERT_TRUE(monitor.ok()) << monitor.error().message;
  std::vector<KeyEvent> keys;
  auto token = (*monitor)->addMonitor(KeyEventMonitor::Scope::global, KeyEventMonitor::Mask::keyDownAndUp,
                                      [&](const KeyEvent& e) { keys.push_back(e); });
  ASSERT_TRUE(token);
  x.key("Escape", true);
  const bool repeated = main.runUntil([&] { return keys.size() >= 4; });
  x.key("Escape", false);
  XkbSetAutoRepeatRate(x.display(), XkbUseCoreKbd, delay, interval);
  XSync(x.display(), False);
  ASSERT_TRUE(repeated);
  for (const auto& k : keys) EXPECT_EQ(k, (KeyEvent{KeyEventType::keyDown, key_codes::escape, 0}));
  ASSERT_TRUE(main.runUntil([&] { return keys.back().type == KeyEventType::keyUp; }));
}

}  // namespace
}  // namespace voxlet
