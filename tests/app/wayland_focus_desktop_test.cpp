// The user's window keeps the keyboard through a dictation on sway: run
// inside `scripts/desktop-session.sh --wayland`; skipped elsewhere. A lasting
// virtual keyboard stands for the user's (the seat has no keyboard without
// one); a key typed during the recording must reach the target, another
// program's copy during it must change neither where keys go nor where the
// text is pasted, and an app
// started without SWAYSOCK must find sway's socket and paste all the same.

#include <QProcess>
#include <cstdlib>

#include "app/dictation_fixture.h"

namespace voxlet {
namespace {

class WaylandFocusDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
      GTEST_SKIP() << "needs desktop-session.sh --wayland";
    testing::desktopTestApplication();
    keyboard_.start(QStringLiteral("wtype"), {QStringLiteral("-s"), QStringLiteral("600000")});
    ASSERT_TRUE(keyboard_.waitForStarted(5000));
  }
  void TearDown() override {
    keyboard_.kill();
    keyboard_.waitForFinished(3000);
  }

  QProcess keyboard_;
  testing::Dictation dictation_;
};

TEST_F(WaylandFocusDesktopTest, AKeyTypedWhileRecordingReachesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  const std::string text = dictation_.dictate([&] {
    auto typed = Process::run({"wtype", "q"});
    ASSERT_TRUE(typed.ok() && typed->exitCode == 0);
    EXPECT_TRUE(dictation_.targetHolds("q", std::chrono::seconds(5)))
        << "the key went elsewhere\n" << dictation_.voxlet.log();
  });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.target.waitForText("q" + text, std::chrono::seconds(20)))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
}

TEST_F(WaylandFocusDesktopTest, AnotherProgramsCopyWhileRecordingLeavesThePasteInTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  // It serves its copy until another one replaces it.
  QProcess copier;
  const std::string text = dictation_.dictate([&] {
    copier.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("copied elsewhere")});
    ASSERT_TRUE(copier.waitForStarted(5000));
    // It is logged once the speech before it is transcribed: on a loaded
    // machine that takes a while.
    EXPECT_TRUE(dictation_.voxlet.waitFor("Context item captured", std::chrono::seconds(60))) << dictation_.voxlet.log();
    // The strip that shows the copy leaves the keyboard where it was.
    auto typed = Process::run({"wtype", "q"});
    ASSERT_TRUE(typed.ok() && typed->exitCode == 0);
    EXPECT_TRUE(dictation_.targetHolds("q", std::chrono::seconds(5)))
        << "the key went elsewhere\n" << dictation_.voxlet.log();
  });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.targetHolds(text))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
  copier.kill();
  copier.waitForFinished(3000);
}

TEST_F(WaylandFocusDesktopTest, StartedWithoutSwaysockItFindsSwayAndPastesIntoTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start({.unset = {QStringLiteral("SWAYSOCK")}}));
  EXPECT_TRUE(dictation_.voxlet.waitFor("sway IPC socket without SWAYSOCK: " + std::string(std::getenv("SWAYSOCK"))))
      << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.voxlet.waitFor("Frontmost application: sway IPC")) << dictation_.voxlet.log();
  const std::string text = dictation_.dictate([] {});
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.target.waitForText(text, std::chrono::seconds(20)))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
}

}  // namespace
}  // namespace voxlet
