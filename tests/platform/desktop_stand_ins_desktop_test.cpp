// The Linux desktop stand-ins against a real X server, D-Bus and PulseAudio
// (run inside scripts/desktop-session.sh).

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QProcess>
#include <cstdlib>

#include "platform/linux/desktop/mpris_media_keys.h"
#include "platform/linux/desktop/pulse_sound_player.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"

namespace voxlet {
namespace {

using testing::DesktopTargetApp;
using testing::pumpUntil;

class DesktopStandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
    testing::desktopTestApplication();
    executor_ = std::make_unique<QtMainExecutor>();
    setMainExecutor(executor_.get());
  }
  void TearDown() override {
    if (executor_) setMainExecutor(nullptr);
  }

  // Runs a command while our event loop keeps serving the clipboard.
  static QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(5000)) return "<did not start>";
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    pumpUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput();
  }

  std::unique_ptr<QtMainExecutor> executor_;
};

TEST_F(DesktopStandInsTest, PasteboardTypesReachOtherApplicationsAndBack) {
  QtPasteboard pasteboard;
  const auto before = pasteboard.changeCount();
  int notified = 0;
  auto sub = pasteboard.changed.connect([&] { ++notified; });

  PasteboardItem item;
  item.setString(pasteboard_types::plainText, "grüße & <tags>");
  item.setString(pasteboard_types::html, "<b>bold</b>");
  item.setData("kestro.voxlet.speech-to-text", R"({"s":"voxlet","t":"t"})");
  item.setFilePaths({"/tmp/one file.png"});
  EXPECT_EQ(pasteboard.writeItems({item}), PasteboardWrite::took);
  EXPECT_GT(pasteboard.changeCount(), before);
  EXPECT_GT(notified, 0);

  const QString xclip = QStringLiteral("xclip");
  const auto targets = run(xclip, {"-selection", "clipboard", "-o", "-t", "TARGETS"});
  EXPECT_TRUE(targets.contains("kestro.voxlet.speech-to-text")) << targets.toStdString();
  EXPECT_EQ(run(xclip, {"-selection", "clipboard", "-o", "-t", "kestro.voxlet.speech-to-text"}).toStdString(),
            R"({"s":"voxlet","t":"t"})");
  EXPECT_EQ(run(xclip, {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).toStdString(), "grüße & <tags>");
  EXPECT_TRUE(run(xclip, {"-selection", "clipboard", "-o", "-t", "text/html"}).contains("<b>bold</b>"));
  EXPECT_TRUE(run(xclip, {"-selection", "clipboard", "-o", "-t", "text/uri-list"}).contains("file:///tmp/one%20file.png"));

  auto mine = pasteboard.items();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].data("kestro.voxlet.speech-to-text"), R"({"s":"voxlet","t":"t"})");
  EXPECT_EQ(mine[0].filePaths(), std::vector<std::string>{"/tmp/one file.png"});

  // Another application takes the clipboard: the count moves on and we read its content.
  const auto ours = pasteboard.changeCount();
  QProcess owner;
  owner.start(xclip, {"-quiet", "-loops", "1", "-selection", "clipboard", "-i"});
  ASSERT_TRUE(owner.waitForStarted(5000));
  owner.write("from xclip");
  owner.closeWriteChannel();
  EXPECT_TRUE(pumpUntil([&] { return pasteboard.changeCount() > ours; }));
  std::optional<std::vector<PasteboardItem>> read;
  spawn(*executor_, pasteboard.readItems({std::string(pasteboard_types::plainText)}),
        [&](std::vector<PasteboardItem> items) { read = std::move(items); });
  ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }));
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].data(pasteboard_types::plainText), "from xclip");
  pumpUntil([&] { return owner.state() == QProcess::NotRunning; });
}

TEST_F(DesktopStandInsTest, SeveralImagesBecomeOneItem) {
  QtPasteboard pasteboard;
  PasteboardItem text, first, second;
  text.setString(pasteboard_types::plainText, "caption");
  first.setData(pasteboard_types::png, "png-one");
  second.setData(pasteboard_types::png, "png-two");
  EXPECT_EQ(pasteboard.writeItems({text, first, second}), PasteboardWrite::took);
  const auto items = pasteboard.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data(pasteboard_types::plainText), "caption");
  EXPECT_EQ(items[0].data(pasteboard_types::png), "png-one");
}

TEST_F(DesktopStandInsTest, WorkspaceFollowsTheActiveWindow) {
  auto workspace = X11Workspace::create(*executor_);
  ASSERT_TRUE(workspace.ok()) << workspace.error().message;
  std::vector<std::optional<RunningApplication>> activations;
  auto sub = (*workspace)->didActivateApplication.connect(
      [&](const std::optional<RunningApplication>& app) { activations.push_back(app); });

  DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  ASSERT_TRUE(pumpUntil([&] {
    auto app = (*workspace)->frontmostApplication();
    return app && app->processIdentifier == target.pid();
  })) << "frontmost never became the target";
  const auto app = (*workspace)->frontmostApplication();
  EXPECT_EQ(app->bundleIdentifier, "voxlet-target");
  EXPECT_FALSE(app->localizedName.empty());
  EXPECT_EQ((*workspace)->frontmostWindowTitle(), "Voxlet target");
  EXPECT_TRUE(pumpUntil([&] { return !activations.empty() && activations.back() == app; }));
}

TEST_F(DesktopStandInsTest, MprisPlayerIsPausedAndResumed) {
  DesktopTargetApp player;
  ASSERT_TRUE(player.start("mpris"));
  MprisMediaKeys keys;
  EXPECT_EQ(keys.togglePlayPause(), MediaKeyOutcome::Paused);
  EXPECT_TRUE(player.waitForStatus("Paused"));
  EXPECT_EQ(keys.togglePlayPause(), MediaKeyOutcome::Resumed);
  EXPECT_TRUE(player.waitForStatus("Playing"));

  // A player we did not pause is never started by the key.
  QDBusInterface remote(QStringLiteral("org.mpris.MediaPlayer2.voxlettest"), QStringLiteral("/org/mpris/MediaPlayer2"),
                        QStringLiteral("org.mpris.MediaPlayer2.Player"), QDBusConnection::sessionBus());
  remote.call(QStringLiteral("Pause"));
  EXPECT_TRUE(player.waitForStatus("Paused"));
  MprisMediaKeys fresh;
  EXPECT_EQ(fresh.togglePlayPause(), MediaKeyOutcome::NothingToDo);
}

TEST_F(DesktopStandInsTest, NamedSoundsPlayThroughPulseAudio) {
  PulseSoundPlayer player;
  ASSERT_FALSE(player.soundsDirectory().empty());
  for (const char* name : {"Pop", "Basso", "Funk", "Submarine", "Tink", "Bottle"}) {
    EXPECT_TRUE(std::filesystem::exists(player.soundsDirectory() / (std::string(name) + ".wav"))) << name;
  }
  player.play("Submarine", 0.5f);
  // The stream shows up on the sound server while it plays.
  const bool seen = pumpUntil(
      [&] {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {"list", "short", "sink-inputs"});
        pactl.waitForFinished(2000);
        return !pactl.readAllStandardOutput().trimmed().isEmpty();
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(seen);
  player.play("NoSuchSound", 1.0f);  // skipped, no crash
  player.play("../escape", 1.0f);
}

}  // namespace
}  // namespace voxlet
