// The whole road on a GNOME Wayland session: run inside
// `scripts/desktop-session.sh --mutter` (headless mutter); skipped elsewhere.
// The voxlet binary runs as a native Wayland client with a private home
// holding a generated Whisper model. `voxlet --toggle`, as a GNOME custom
// shortcut runs it, starts and stops the recording; espeak-ng speech goes
// into the virtual microphone; the transcription goes on the clipboard and
// is pasted through GNOME's remote desktop into a native Wayland line edit
// of another process, and it is the completed history row.

#include <cstdlib>

#include "app/dictation_fixture.h"

namespace voxlet {
namespace {

TEST(GnomeDictationRoadDesktopTest, ToggleCommandRecordsAndTheRemoteDesktopPastesTheTranscription) {
  if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK") ||
      !Process::run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.RemoteDesktop",
                     "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Peer.Ping"})
           .valueOr({})
           .exitCode == 0)
    GTEST_SKIP() << "needs desktop-session.sh --mutter";
  testing::desktopTestApplication();

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  EXPECT_TRUE(voxlet.waitFor("Clipboard: GNOME remote desktop", std::chrono::seconds(5))) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("Paste keys: GNOME remote desktop", std::chrono::seconds(5))) << voxlet.log();

  const std::string text = dictation.dictate();
  ASSERT_FALSE(text.empty()) << voxlet.log();
  EXPECT_TRUE(dictation.target.waitForText(text, std::chrono::seconds(20)))
      << "pasted: " << dictation.target.lastText().value_or("<nothing>") << "\n" << voxlet.log();
  dictation.expectOneCompletedRow(text);
}

}  // namespace
}  // namespace voxlet
