// The whole road on KDE Plasma's compositor: run inside
// `scripts/desktop-session.sh --kwin` (headless KWin, and the RemoteDesktop
// portal with its KDE backend, version 1 as Debian 12 ships it); skipped
// elsewhere. `voxlet --toggle`, as a KDE custom shortcut runs it, starts and
// stops the recording; the transcription goes on the clipboard through
// wlr-data-control and is pasted through the portal's keyboard-only session
// into a native Wayland line edit of another process.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <cstdlib>

#include "app/dictation_fixture.h"

namespace voxlet {
namespace {

bool kwinSession() {
  if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK")) return false;
  testing::desktopTestApplication();
  auto* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(QStringLiteral("org.kde.KWin")).value();
}

// What another Wayland client reads from the clipboard (wl-paste).
std::optional<std::string> clipboardText() {
  auto paste = Process::run({"wl-paste", "--no-newline", "--type", "text/plain"});
  if (!paste.ok() || paste->exitCode != 0) return std::nullopt;
  return paste->standardOutput;
}

TEST(KwinDictationRoadDesktopTest, ToggleCommandRecordsAndTheVersionOnePortalPastesTheTranscription) {
  if (!kwinSession()) GTEST_SKIP() << "needs desktop-session.sh --kwin";
  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  EXPECT_TRUE(voxlet.waitFor("Clipboard: wlr-data-control", std::chrono::seconds(5))) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("Paste keys: RemoteDesktop portal (version 1", std::chrono::seconds(5))) << voxlet.log();
  // Plasma grants a keyboard-only session without a dialog.
  ASSERT_TRUE(voxlet.waitFor("Remote desktop portal: keyboard allowed", std::chrono::seconds(30))) << voxlet.log();

  const std::string text = dictation.dictate([] {});
  ASSERT_FALSE(text.empty()) << voxlet.log();
  EXPECT_TRUE(dictation.target.waitForText(text, std::chrono::seconds(20)))
      << "pasted: " << dictation.target.lastText().value_or("<nothing>") << "\n" << voxlet.log();
  EXPECT_EQ(clipboardText(), text);
  dictation.expectOneCompletedRow(text);
}

}  // namespace
}  // namespace voxlet
