// The user's window keeps the keyboard through a dictation on KDE Plasma's
// compositor: run inside `scripts/desktop-session.sh --kwin`; skipped
// elsewhere. KWin offers no virtual keyboard; the test is the other program
// and types through a RemoteDesktop portal session of its own while Voxlet
// records (its panel and context strip are layer surfaces, which KWin never
// focuses), or copies text through wlr-data-control and then types. The key
// must reach the target, and the dictation must be pasted into it after it.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <cstdlib>

#include "app/dictation_fixture.h"
#include "platform/linux/desktop/portal_remote_desktop_session.h"
#include "platform/user_defaults.h"

namespace voxlet {
namespace {

constexpr uint32_t kKeysymQ = 0x71;

class KwinFocusDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK")) GTEST_SKIP() << "needs desktop-session.sh --kwin";
    testing::desktopTestApplication();
    auto* bus = QDBusConnection::sessionBus().interface();
    if (!bus || !bus->isServiceRegistered(QStringLiteral("org.kde.KWin")).value())
      GTEST_SKIP() << "needs desktop-session.sh --kwin";
    const uint32_t version = PortalRemoteDesktopSession::offeredVersion();
    ASSERT_GE(version, 1u);
    other_ = PortalRemoteDesktopSession::begin(defaults_, version >= PortalRemoteDesktopSession::kKeepsConsentsSince
                                                              ? PortalRemoteDesktopSession::Consent::kept
                                                              : PortalRemoteDesktopSession::Consent::notKept);
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return other_->state() != PortalRemoteDesktopSession::State::starting; }, std::chrono::seconds(30)));
    ASSERT_EQ(other_->state(), PortalRemoteDesktopSession::State::started);
  }

  void typeQ() {
    other_->send({{kKeysymQ, true}, {kKeysymQ, false}});
    EXPECT_TRUE(dictation_.targetHolds("q", std::chrono::seconds(5)))
        << "the key went elsewhere\n" << dictation_.voxlet.log();
  }

  UserDefaults defaults_;
  std::unique_ptr<PortalRemoteDesktopSession> other_;
  testing::Dictation dictation_;
};

TEST_F(KwinFocusDesktopTest, AKeyTypedWhileRecordingReachesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  const std::string text = dictation_.dictate([&] { typeQ(); });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.target.waitForText("q" + text, std::chrono::seconds(20)))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
}

TEST_F(KwinFocusDesktopTest, AnotherProgramsCopyWhileRecordingLeavesThePasteInTheTarget) {
  ASSERT_NO_FATAL_FAILURE(dictation_.start());
  // It serves its copy until another one replaces it.
  QProcess copier;
  const std::string text = dictation_.dictate([&] {
    copier.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("copied elsewhere")});
    ASSERT_TRUE(copier.waitForStarted(5000));
    // It is logged once the speech before it is transcribed: on a loaded
    // machine that takes a while.
    EXPECT_TRUE(dictation_.voxlet.waitFor("Context item captured", std::chrono::seconds(60)))
        << dictation_.voxlet.log();
    // The strip that shows the copy leaves the keyboard where it was.
    typeQ();
  });
  ASSERT_FALSE(text.empty()) << dictation_.voxlet.log();
  EXPECT_TRUE(dictation_.targetHolds(text, std::chrono::seconds(60)))
      << "target: " << dictation_.target.lastText().value_or("<nothing>") << "\n" << dictation_.voxlet.log();
  dictation_.expectOneCompletedRow(text);
  copier.kill();
  copier.waitForFinished(3000);
}

}  // namespace
}  // namespace voxlet
