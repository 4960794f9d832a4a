// The record-key tap read straight from kernel input devices: recorded
// `input_event` streams go through pipes named like /dev/input/event* in a
// folder of their own, into the same tap logic the X11 monitor feeds.
// Virtual time: the pipes carry no timing, the test moves the clock.

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/key_tap_detector.h"
#include "platform/linux/desktop/evdev_key_event_monitor.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kRightMeta = KEY_RIGHTMETA;
constexpr uint16_t kRightAlt = KEY_RIGHTALT;
constexpr uint16_t kLeftShift = KEY_LEFTSHIFT;
constexpr uint16_t kA = KEY_A;

// A recorded keyboard: a named pipe in the folder, held open for writing (and
// reading, so that it never reads as closed before the test closes it).
class RecordedKeyboard {
 public:
  RecordedKeyboard(const std::filesystem::path& folder, const std::string& name) : path_(folder / name) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
  }
  ~RecordedKeyboard() { unplug(); }

  // A key event followed by its SYN_REPORT, as a keyboard sends them; `split`
  // writes it in two pieces.
  void key(uint16_t code, int32_t value, bool split = false) {
    input_event events[2]{};
    events[0].type = EV_KEY;
    events[0].code = code;
    events[0].value = value;
    events[1].type = EV_SYN;
    const auto* bytes = reinterpret_cast<const char*>(events);
    if (split) {
      ASSERT_EQ(::write(fd_, bytes, 5), 5);
      ASSERT_EQ(::write(fd_, bytes + 5, sizeof(events) - 5), static_cast<ssize_t>(sizeof(events) - 5));
    } else {
      ASSERT_EQ(::write(fd_, bytes, sizeof(events)), static_cast<ssize_t>(sizeof(events)));
    }
  }
  // The device goes away: its stream ends.
  void unplug() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
  }
  // A pipe opened read-write by us still has a writer after close() only if
  // someone else holds it; the monitor's own read end sees the end of stream.

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct Fixture {
  testing::TempDir folder;
  testing::VirtualTimeExecutor main;
  std::unique_ptr<EvdevKeyEventMonitor> monitor;
  std::unique_ptr<KeyTapDetector> detector;
  std::vector<std::string> calls;

  // Creates the monitor over the folder as it is now.
  ::testing::AssertionResult start() {
    EvdevKeyEventMonitor::Options options;
    options.folder = folder.path().string();
    options.isKeyboard = [](int) { return true; };
    options.watchWithEventLoop = false;
    auto created = EvdevKeyEventMonitor::create(options);
    if (!created.ok()) return ::testing::AssertionFailure() << created.error().message;
    monitor = std::move(*created);
    detector = std::make_unique<KeyTapDetector>(main, *monitor);
    detector->onPrimaryTap = [this] { calls.push_back("primary"); };
    detector->onSecondaryTap = [this](bool shift) { calls.push_back(shift ? "secondary+shift" : "secondary"); };
    detector->start();
    return ::testing::AssertionSuccess();
  }
  // What the event loop does when a device or the folder is readable.
  void pump() {
    monitor->pump();
    main.runUntilIdle();
  }
};

TEST(EvdevKeyTapsTest, LoneModifierTapsFollowTheX11Rules) {
  struct Step {
    uint16_t code;
    int32_t value;
    std::chrono::milliseconds after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a lone Right Super tap", {{kRightMeta, 1, 0ms}, {kRightMeta, 0, 120ms}}, {"primary"}},
      {"another key in between", {{kRightMeta, 1, 0ms}, {kA, 1, 40ms}, {kA, 0, 20ms}, {kRightMeta, 0, 20ms}}, {}},
      {"held past 300 ms", {{kRightMeta, 1, 0ms}, {kRightMeta, 0, 350ms}}, {}},
      // The kernel repeats a held modifier; that is still one press.
      {"a held tap with kernel repeats", {{kRightMeta, 1, 0ms}, {kRightMeta, 2, 100ms}, {kRightMeta, 0, 100ms}},
       {"primary"}},
      {"a Right Alt tap with Shift held",
       {{kLeftShift, 1, 0ms}, {kRightAlt, 1, 10ms}, {kRightAlt, 0, 80ms}, {kLeftShift, 0, 10ms}},
       {"secondary+shift"}},
      {"a release never seen down", {{kRightMeta, 0, 0ms}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RecordedKeyboard keyboard(f.folder.path(), "event3");
    ASSERT_TRUE(f.start());
    for (const auto& step : c.steps) {
      f.main.advance(step.after);
      keyboard.key(step.code, step.value, /*split=*/step.value == 0);
      f.pump();
    }
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_FALSE(f.detector->primaryKeyHeld.get());
  }
}

TEST(EvdevKeyTapsTest, KeyboardsComeAndGo) {
  Fixture f;
  auto first = std::make_unique<RecordedKeyboard>(f.folder.path(), "event3");
  // Not input devices: left alone.
  RecordedKeyboard mouse(f.folder.path(), "mouse0");
  RecordedKeyboard stray(f.folder.path(), "event3x");
  ASSERT_TRUE(f.start());
  EXPECT_EQ(f.monitor->deviceCount(), 1u);

  // Unplugged while Right Super is down: no tap, and the key is not left down.
  first->key(kRightMeta, 1);
  f.pump();
  EXPECT_TRUE(f.detector->primaryKeyHeld.get());
  f.main.advance(50ms);
  first->unplug();
  f.pump();
  EXPECT_EQ(f.monitor->deviceCount(), 0u);
  EXPECT_FALSE(f.detector->primaryKeyHeld.get());
  EXPECT_TRUE(f.calls.empty());

  // A keyboard plugged in later is found and its taps count.
  RecordedKeyboard second(f.folder.path(), "event7");
  f.pump();
  EXPECT_EQ(f.monitor->deviceCount(), 1u);
  second.key(kRightMeta, 1);
  f.pump();
  f.main.advance(90ms);
  second.key(kRightMeta, 0);
  f.pump();
  EXPECT_EQ(f.calls, std::vector<std::string>{"primary"});
}

TEST(EvdevKeyTapsTest, NoReadableKeyboardIsAClearError) {
  Fixture f;
  auto missing = EvdevKeyEventMonitor::create({(f.folder.path() / "absent").string(), [](int) { return true; }, false});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("absent"), std::string::npos) << missing.error().message;
  auto empty = EvdevKeyEventMonitor::create({f.folder.path().string(), [](int) { return true; }, false});
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message.find("\"input\" group"), std::string::npos) << empty.error().message;
  // Devices that are no keyboards do not count.
  RecordedKeyboard mouse(f.folder.path(), "event2");
  EXPECT_FALSE(EvdevKeyEventMonitor::create({f.folder.path().string(), [](int) { return false; }, false}).ok());
}

}  // namespace
}  // namespace voxlet
