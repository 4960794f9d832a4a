// The user's clipboard kept across a paste without copy, on each desktop's
// own clipboard road, with real owners of the three kinds users copy most:
// plain text, an image offered only as JPEG, and a file manager's copy.
// X11 (xclip) runs in scripts/desktop-session.sh, sway's and KDE's
// data-control (wl-copy) in --wayland and --kwin, GNOME's remote-desktop
// clipboard (a second session of its own as the other application) in
// --mutter; each suite is skipped elsewhere.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"
#include "text/user_clipboard.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

using testing::pumpUntil;
using namespace std::chrono_literals;

struct Kind {
  const char* name;
  std::string type;
  std::string bytes;
};

std::vector<Kind> kinds() {
  std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01", 13);
  for (int i = 0; i < 40000; ++i) jpeg.push_back(static_cast<char>(i * 7));
  jpeg += std::string("\xff\xd9", 2);
  return {
      {"plain text", "text/plain", "what the user copied ✓"},
      {"an image offered only as JPEG", "image/jpeg", jpeg},
      {"a file manager's copy", "x-special/gnome-copied-files", "copy\nfile:///home/user/report.pdf"},
  };
}

// Runs a command while the Qt event loop goes on (our own clipboard may have
// to serve it) and gives its output, or nothing when it failed.
std::optional<std::string> runPumping(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 20s)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().toStdString();
}

// A clipboard owner in another process that offers `kind` alone, alive until
// the test ends or another owner takes the clipboard.
class OwnerProcess {
 public:
  OwnerProcess(const QString& program, const QStringList& arguments, const std::string& bytes) {
    process_.start(program, arguments);
    process_.waitForStarted();
    process_.write(bytes.data(), static_cast<qint64>(bytes.size()));
    process_.closeWriteChannel();
  }
  ~OwnerProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished();
  }

 private:
  QProcess process_;
};

// How the test sees one desktop: our pasteboard on its road, another
// application copying `kind`, and another application reading a type.
struct Desktop {
  Pasteboard& pasteboard;
  std::function<std::shared_ptr<void>(const Kind&)> copy;
  std::function<std::optional<std::string>(const std::string& type)> read;
};

// Our dictation goes on the clipboard, the target application reads it,
// and afterwards every other application reads what the user had, byte for byte.
void expectKeptAcrossAPaste(Desktop& desktop) {
  QtMainExecutor main;
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const auto before = desktop.pasteboard.changeCount();
    const auto owner = desktop.copy(kind);
    ASSERT_TRUE(pumpUntil([&] { return desktop.read(kind.type) == kind.bytes; }, 20s)) << "the owner never offered it";
    ASSERT_TRUE(pumpUntil([&] { return desktop.pasteboard.changeCount() != before; }, 20s));

    std::optional<UserClipboard> user;
    spawn(main, UserClipboard::take(desktop.pasteboard), [&](UserClipboard taken) { user = std::move(taken); });
    ASSERT_TRUE(pumpUntil([&] { return user.has_value(); }, 20s));
    ASSERT_EQ(VoxletPasteMetadata::writeText(desktop.pasteboard, "the dictated words",
                                             VoxletPasteMetadata::current(false, 1.5, std::chrono::system_clock::now())),
              PasteboardWrite::took);
    user->ourWriteIs(desktop.pasteboard.changeCount());
    // The paste: the focused application reads our text.
    ASSERT_TRUE(pumpUntil([&] { return desktop.read("text/plain") == "the dictated words"; }, 20s));

    EXPECT_EQ(user->putBack(desktop.pasteboard), UserClipboard::PutBack::restored);
    EXPECT_TRUE(pumpUntil([&] { return desktop.read(kind.type) == kind.bytes; }, 20s))
        << "read back: " << desktop.read(kind.type).value_or("<nothing>").size() << " bytes";
    EXPECT_NE(desktop.read("text/plain"), "the dictated words");
  }
}

TEST(X11ClipboardRestoreTest, EveryKindComesBackAfterAPasteWithoutCopy) {
  if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs the X11 desktop session";
  testing::desktopTestApplication();
  QtPasteboard pasteboard;
  Desktop desktop{
      pasteboard,
      [](const Kind& kind) {
        return std::make_shared<OwnerProcess>(
            QStringLiteral("xclip"),
            QStringList{"-quiet", "-selection", "clipboard", "-t", QString::fromStdString(kind.type), "-i"},
            kind.bytes);
      },
      [](const std::string& type) {
        return runPumping(QStringLiteral("xclip"),
                          {"-selection", "clipboard", "-o", "-t", QString::fromStdString(type)});
      }};
  expectKeptAcrossAPaste(desktop);
}

// sway's and KDE's road: wlr-data-control, wl-copy as the other application.
void expectKeptOnDataControl() {
  auto connection = WaylandConnection::connect();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  auto pasteboard = WlrDataControlPasteboard::create(**connection);
  ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
  Desktop desktop{
      **pasteboard,
      [](const Kind& kind) {
        return std::make_shared<OwnerProcess>(
            QStringLiteral("wl-copy"), QStringList{"--foreground", "--type", QString::fromStdString(kind.type)},
            kind.bytes);
      },
      [](const std::string& type) {
        return runPumping(QStringLiteral("wl-paste"), {"--no-newline", "--type", QString::fromStdString(type)});
      }};
  expectKeptAcrossAPaste(desktop);
}

TEST(WaylandClipboardRestoreTest, EveryKindComesBackAfterAPasteWithoutCopy) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  expectKeptOnDataControl();
}

TEST(KwinClipboardRestoreTest, EveryKindComesBackAfterAPasteWithoutCopy) {
  if (!std::getenv("WAYLAND_DISPLAY") || std::getenv("SWAYSOCK")) GTEST_SKIP() << "needs desktop-session.sh --kwin";
  testing::desktopTestApplication();
  auto* bus = QDBusConnection::sessionBus().interface();
  if (!bus || !bus->isServiceRegistered(QStringLiteral("org.kde.KWin")).value())
    GTEST_SKIP() << "needs desktop-session.sh --kwin";
  expectKeptOnDataControl();
}

std::unique_ptr<MutterRemoteDesktopSession> openSession() {
  auto session = MutterRemoteDesktopSession::start();
  EXPECT_TRUE(session.ok()) << session.error().message;
  if (!session.ok()) return nullptr;
  auto open = std::move(*session);
  EXPECT_TRUE(pumpUntil([&] { return open->isOpen(); }, 20s));
  return open;
}

TEST(GnomeClipboardRestoreTest, EveryKindComesBackAfterAPasteWithoutCopy) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  testing::desktopTestApplication();
  if (!MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  auto ours = openSession();
  auto theirs = openSession();
  ASSERT_TRUE(ours && theirs);
  RemoteDesktopPasteboard pasteboard(*ours);
  RemoteDesktopPasteboard other(*theirs);
  Desktop desktop{pasteboard,
                  [&](const Kind& kind) {
                    PasteboardItem item;
                    item.setData(kind.type, kind.bytes);
                    EXPECT_EQ(other.writeItems({item}), PasteboardWrite::took);
                    return std::shared_ptr<void>();
                  },
                  [&](const std::string& type) -> std::optional<std::string> {
                    const auto items = other.items();
                    if (items.empty()) return std::nullopt;
                    return items.front().data(type);
                  }};
  expectKeptAcrossAPaste(desktop);
}

// GNOME ended our session (as its indicator's Stop does) after the user
// copied elsewhere: the paste opens a new one to read what the user had, so
// that comes back after the paste instead of the dictation staying.
TEST(GnomeClipboardRestoreTest, TheUsersCopyComesBackWhenGnomeEndedOurSessionBeforeThePaste) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  testing::desktopTestApplication();
  if (!MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "needs desktop-session.sh --mutter";
  auto ours = openSession();
  auto theirs = openSession();
  ASSERT_TRUE(ours && theirs);
  RemoteDesktopPasteboard pasteboard(*ours);
  RemoteDesktopPasteboard other(*theirs);
  QtMainExecutor main;
  const auto theirText = [&]() -> std::optional<std::string> {
    const auto items = other.items();
    if (items.empty()) return std::nullopt;
    return items.front().data("text/plain");
  };
  EXPECT_EQ(other.setString("what the user copied ✓"), PasteboardWrite::took);
  ASSERT_TRUE(pumpUntil([&] { return !ours->owner().mimeTypes.empty() && !ours->owner().ours; }, 20s));
  auto stop = QDBusMessage::createMethodCall(QString::fromLatin1(MutterRemoteDesktopSession::kServiceName),
                                             QString::fromStdString(ours->objectPath()),
                                             QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"),
                                             QStringLiteral("Stop"));
  ASSERT_EQ(QDBusConnection::sessionBus().call(stop).type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(pumpUntil([&] { return !ours->isOpen(); }, 20s));

  std::optional<UserClipboard> user;
  spawn(main, UserClipboard::take(pasteboard), [&](UserClipboard taken) { user = std::move(taken); });
  ASSERT_TRUE(pumpUntil([&] { return user.has_value(); }, 20s));
  EXPECT_EQ(user->kept().items.size(), 1u) << "nothing of the user's copy was read";
  if (!user->kept().items.empty()) {
    EXPECT_EQ(user->kept().items.front().data("text/plain"), "what the user copied ✓");
  }
  ASSERT_EQ(VoxletPasteMetadata::writeText(pasteboard, "the dictated words",
                                           VoxletPasteMetadata::current(false, 1.5, std::chrono::system_clock::now())),
            PasteboardWrite::took);
  user->ourWriteIs(pasteboard.changeCount());
  ASSERT_TRUE(pumpUntil([&] { return theirText() == "the dictated words"; }, 20s));
  EXPECT_EQ(user->putBack(pasteboard), UserClipboard::PutBack::restored);
  EXPECT_TRUE(pumpUntil([&] { return theirText() == "what the user copied ✓"; }, 20s))
      << "read back: " << theirText().value_or("<nothing>");
}

// An owner that takes the clipboard and never answers: nothing could be
// read, so the dictation stays rather than an empty clipboard, and the log
// says the user's content could not be kept.
TEST(X11ClipboardRestoreTest, AnOwnerThatNeverAnswersLeavesTheDictationNotNothing) {
  if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs the X11 desktop session";
  testing::desktopTestApplication();
  testing::LogCapture logs;
  QtPasteboard pasteboard;
  QtMainExecutor main;
  // An xclip that owns the clipboard, stopped: it answers nothing.
  QProcess silent;
  silent.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t", "text/plain", "-i"});
  ASSERT_TRUE(silent.waitForStarted());
  silent.write("kept?");
  silent.closeWriteChannel();
  const auto xclipOut = [] {
    return runPumping(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", "text/plain"});
  };
  ASSERT_TRUE(pumpUntil([&] { return xclipOut() == "kept?"; }, 20s));
  ASSERT_EQ(::kill(static_cast<pid_t>(silent.processId()), SIGSTOP), 0);
  std::optional<UserClipboard> user;
  spawn(main, UserClipboard::take(pasteboard), [&](UserClipboard taken) { user = std::move(taken); });
  ASSERT_TRUE(pumpUntil([&] { return user.has_value(); }, 20s));
  EXPECT_TRUE(user->kept().held);
  EXPECT_TRUE(user->kept().items.empty());
  EXPECT_EQ(VoxletPasteMetadata::writeText(pasteboard, "the dictated words", std::nullopt), PasteboardWrite::took);
  user->ourWriteIs(pasteboard.changeCount());
  EXPECT_EQ(user->putBack(pasteboard), UserClipboard::PutBack::notKept);
  EXPECT_EQ(xclipOut(), "the dictated words");
  EXPECT_TRUE(logs.contains("The clipboard could not be kept"));
  ::kill(static_cast<pid_t>(silent.processId()), SIGKILL);
  silent.waitForFinished();
}

}  // namespace
}  // namespace voxlet
