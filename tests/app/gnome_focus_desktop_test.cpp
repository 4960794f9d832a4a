// The user's window keeps the keyboard through a dictation on GNOME: run
// inside `scripts/desktop-session.sh --mutter`; skipped elsewhere. The test
// is the other program: through a remote-desktop session of its own it types
// a key while Voxlet records, or copies text and then types; the key must
// reach the target, and the dictation must be pasted into it all the same.

#include <cstdlib>

#include "app/dictation_fixture.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"

namespace voxlet {
namespace {

constexpr uint32_t kKeysymQ = 0x71;
constexpr uint32_t kKeysymShiftL = 0xffe1;

class GnomeFocusDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK")) GTEST_SKIP() << "needs desktop-session.sh --mutter";
    testing::desktopTestApplication();
    if (!MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "needs desktop-session.sh --mutter";
    auto session = MutterRemoteDesktopSession::start();
    ASSERT_TRUE(session.ok()) << session.error().message;
    other_ = std::move(*session);
    ASSERT_TRUE(testing::pumpUntil([&] { return other_->isOpen(); }, std::chrono::seconds(20)));
  }

  // A key pressed and let go on our own session.
  void tap(uint32_t keysym) { other_->send({{keysym, true}, {keysym, false}}); }

  std::unique_ptr<MutterRemoteDesktopSession> other_;
  testing::Dictation dictation_;
};

TEST_F(GnomeFocusDesktopTest, AKeyTypedWhileRecordingReachesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  // The first key of a fresh session may fall before its keymap is in place.
  tap(kKeysymShiftL);
  const std::string text = dictation_.dictate([&] {
    tap(kKeysymQ);
    EXPECT_TRUE(dictation_.targetHolds("q", std::chrono::seconds(5)))
        << "the key went elsewhere\n" << dictation_.voxlet.log();
  });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.target.waitForText("q" + text, std::chrono::seconds(20)))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
}

TEST_F(GnomeFocusDesktopTest, AnotherProgramsCopyWhileRecordingLeavesThePasteInTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  tap(kKeysymShiftL);
  RemoteDesktopPasteboard clipboard(*other_);
  const std::string text = dictation_.dictate([&] {
    EXPECT_EQ(clipboard.setString("copied elsewhere"), PasteboardWrite::took);
    ASSERT_TRUE(clipboard.lastWriteConfirmed());
    // Served from here: Voxlet reads it while the recording runs. It is
    // logged once the speech before it is transcribed: on a loaded machine
    // that takes a while.
    EXPECT_TRUE(testing::pumpUntil(
        [&] { return dictation_.voxlet.waitFor("Context item captured", std::chrono::milliseconds(0)).has_value(); },
        std::chrono::seconds(60)))
        << dictation_.voxlet.log();
    tap(kKeysymQ);
    EXPECT_TRUE(dictation_.targetHolds("q", std::chrono::seconds(5)))
        << "the key went elsewhere\n" << dictation_.voxlet.log();
  });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.targetHolds(text))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
}

}  // namespace
}  // namespace voxlet
