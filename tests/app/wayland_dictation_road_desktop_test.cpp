// The whole road on a Wayland session: run inside
// `scripts/desktop-session.sh --wayland` (headless sway); skipped elsewhere.
// The voxlet binary runs as a native Wayland client with a private home
// holding a generated Whisper model. The record key is what a sway user
// binds: `bindsym --release Super_R exec voxlet --toggle`; a lone Right Super
// tap from a virtual keyboard (wtype) starts the recording through it, and a
// `voxlet --toggle` run by hand stops it. espeak-ng speech goes into the
// virtual microphone; the transcription goes on the clipboard through
// wlr-data-control and is pasted by the virtual keyboard into a native Wayland
// line edit of another process, and it is the completed history row.

#include <QProcess>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/dictation_fixture.h"

namespace voxlet {
namespace {

// The command a binding runs as sway's user, who may not reach into this
// build tree (a clone in a private folder): links to the binary and its
// shared libraries in the session's folder for the compositor.
std::optional<std::string> voxletForTheCompositor() {
  const char* shared = std::getenv("VOXLET_COMPOSITOR_DIR");
  if (!shared) return std::nullopt;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(shared) / "voxlet", libraries = dir / "lib";
  std::error_code error;
  fs::create_directories(libraries, error);
  const auto place = [&](const fs::path& from, const fs::path& to) {
    fs::remove(to, error);
    fs::create_hard_link(from, to, error);
    if (error) fs::copy_file(from, to, error);  // another file system
    return !error;
  };
  if (!place(testing::binaryDir() / "src" / "voxlet", dir / "voxlet")) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(testing::binaryDir() / "lib", error))
    if (entry.is_regular_file() && !place(entry.path(), libraries / entry.path().filename())) return std::nullopt;
  return "env LD_LIBRARY_PATH=" + libraries.string() + " " + (dir / "voxlet").string();
}

// What another Wayland client reads from the clipboard (wl-paste).
std::optional<std::string> clipboardText() {
  auto paste = Process::run({"wl-paste", "--no-newline", "--type", "text/plain"});
  if (!paste.ok() || paste->exitCode != 0) return std::nullopt;
  return paste->standardOutput;
}

TEST(WaylandDictationRoadDesktopTest, CompositorBoundTapAndToggleCommandPasteTheTranscription) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
    GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();

  // The binding as a user writes it; sway runs it as its own user, with the
  // session bus the running Voxlet serves.
  const auto bound = voxletForTheCompositor();
  ASSERT_TRUE(bound) << "no folder for the compositor's user (VOXLET_COMPOSITOR_DIR)";
  auto bind = Process::run({"swaymsg", "bindsym --release Super_R exec " + *bound + " --toggle"});
  ASSERT_TRUE(bind.ok() && bind->exitCode == 0) << (bind.ok() ? bind->standardOutput : bind.error().message);

  testing::Dictation dictation;
  ASSERT_NO_FATAL_FAILURE(dictation.start());
  auto& voxlet = dictation.voxlet;
  EXPECT_TRUE(voxlet.waitFor("Clipboard: wlr-data-control", std::chrono::seconds(5))) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("Paste keys: virtual-keyboard", std::chrono::seconds(5))) << voxlet.log();
  EXPECT_TRUE(voxlet.waitFor("Frontmost application: sway IPC", std::chrono::seconds(5))) << voxlet.log();

  // The user's keyboard: it taps Right Super and stays plugged in. A
  // `voxlet --toggle` run by hand stops the recording.
  QProcess keyboard;
  const std::string text = dictation.dictate([] {}, {.start = [&] {
    keyboard.start(QStringLiteral("wtype"), {QStringLiteral("-k"), QStringLiteral("Super_R"), QStringLiteral("-s"),
                                             QStringLiteral("600000")});
    ASSERT_TRUE(keyboard.waitForStarted(5000));
  }});
  ASSERT_FALSE(text.empty()) << voxlet.log();
  const bool inserted = dictation.target.waitForText(text, std::chrono::seconds(20));
  // The clipboard write reached the compositor: another client reads it
  // while Voxlet serves it.
  EXPECT_EQ(clipboardText(), text);
  EXPECT_TRUE(inserted) << "pasted: " << dictation.target.lastText().value_or("<nothing>") << "\n" << voxlet.log();
  dictation.expectOneCompletedRow(text);
  keyboard.kill();
  keyboard.waitForFinished(3000);
}

}  // namespace
}  // namespace voxlet
