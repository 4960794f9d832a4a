// GNOME's road against a real mutter: run inside
// `scripts/desktop-session.sh --mutter` (headless mutter on the session bus);
// skipped elsewhere. A second remote-desktop session of ours stands for the
// other applications' view of the clipboard.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <memory>

#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"
#include "platform/linux/desktop/remote_desktop_pasteboard.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

constexpr const char* kMetadataType = "application/x-voxlet-paste-metadata";

std::unique_ptr<MutterRemoteDesktopSession> startSession() {
  auto session = MutterRemoteDesktopSession::start();
  EXPECT_TRUE(session.ok()) << session.error().message;
  return session.ok() ? std::move(*session) : nullptr;
}

class GnomeRemoteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --mutter";
    testing::desktopTestApplication();
    if (!MutterRemoteDesktopSession::offered()) GTEST_SKIP() << "needs desktop-session.sh --mutter";
    ours_ = startSession();
    theirs_ = startSession();
    ASSERT_TRUE(ours_ && theirs_);
    // Starting returns at once; the sessions are set up by the answers.
    ASSERT_TRUE(pumpUntil([&] { return ours_->isOpen() && theirs_->isOpen(); }, std::chrono::seconds(20)));
    pasteboard_ = std::make_unique<RemoteDesktopPasteboard>(*ours_);
    other_ = std::make_unique<RemoteDesktopPasteboard>(*theirs_);
  }

  std::unique_ptr<MutterRemoteDesktopSession> ours_;
  std::unique_ptr<MutterRemoteDesktopSession> theirs_;
  std::unique_ptr<RemoteDesktopPasteboard> pasteboard_;
  std::unique_ptr<RemoteDesktopPasteboard> other_;
};

TEST_F(GnomeRemoteDesktopTest, WritesAreConfirmedAndAnotherClientReadsEveryType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"plain text, Unicode", {{"text/plain", "Grüße ✓ — 日本"}}},
      {"text, HTML and our metadata",
       {{"text/plain", "hello"}, {"text/html", "<b>hello</b>"}, {kMetadataType, "{\"duration\":2.5}"}}},
      {"large text", {{"text/plain", std::string(300000, 'x') + "end"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteboardItem item;
    for (const auto& [type, value] : c.entries) item.setData(type, value);
    const auto before = pasteboard_->changeCount();
    EXPECT_EQ(pasteboard_->writeItems({item}), PasteboardWrite::took);
    EXPECT_TRUE(pasteboard_->lastWriteConfirmed());
    EXPECT_GT(pasteboard_->changeCount(), before);
    // The other session hears of the new owner, then reads each type through the compositor.
    ASSERT_TRUE(pumpUntil([&] { return !other_->items().empty(); }, std::chrono::seconds(20)));
    const auto theirs = other_->items();
    ASSERT_EQ(theirs.size(), 1u);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(theirs[0].data(type), value) << type;
    EXPECT_TRUE(pasteboard_->lastWriteServed());
    // Our own view, which the compositor does not let us read back, is what we offered.
    const auto mine = pasteboard_->items();
    ASSERT_EQ(mine.size(), 1u);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(mine[0].data(type), value) << type;
  }
}

TEST_F(GnomeRemoteDesktopTest, SeesAnotherClientsCopyAndLetsGoOfOurs) {
  EXPECT_EQ(pasteboard_->setString("ours"), PasteboardWrite::took);
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  const auto before = pasteboard_->changeCount();
  int notified = 0;
  auto subscription = pasteboard_->changed.connect([&] { ++notified; });
  EXPECT_EQ(other_->setString("from élsewhere"), PasteboardWrite::took);
  ASSERT_TRUE(other_->lastWriteConfirmed());
  ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
  EXPECT_GE(notified, 1);
  EXPECT_EQ(pasteboard_->string(), "from élsewhere");
  // Clearing is for our own content only: the other application's stays.
  pasteboard_->clearContents();
  EXPECT_EQ(pasteboard_->string(), "from élsewhere");
}

TEST_F(GnomeRemoteDesktopTest, ASessionTheCompositorEndedIsReplacedOnTheNextWrite) {
  const std::string ended = ours_->objectPath();
  auto stop = QDBusMessage::createMethodCall(QString::fromLatin1(MutterRemoteDesktopSession::kServiceName),
                                             QString::fromStdString(ended),
                                             QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"),
                                             QStringLiteral("Stop"));
  ASSERT_EQ(QDBusConnection::sessionBus().call(stop).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(pasteboard_->setString("after a restart"), PasteboardWrite::took);
  EXPECT_TRUE(pasteboard_->lastWriteConfirmed());
  EXPECT_NE(ours_->objectPath(), ended);
  ASSERT_TRUE(pumpUntil([&] { return other_->string() == "after a restart"; }, std::chrono::seconds(20)));
}

// Another session offers a hundred thousand types of 256 bytes: our session
// keeps the first 1024 (as on X11), a read asks for no more, and what was
// left out is told in one line for the owner and at most one for the read.
TEST_F(GnomeRemoteDesktopTest, AnOwnerOfManyTypesIsReadUpToTheCapAndTheRestLoggedOnce) {
  constexpr size_t kCap = 1024;
  constexpr size_t kOffered = 100000;
  std::vector<std::string> types = {"text/plain;charset=utf-8"};
  for (size_t i = 1; i < kOffered; ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "application/x-many-%06zu-", i);
    types.push_back(prefix + std::string(256 - std::strlen(prefix), 'n'));
  }
  std::vector<std::string> served;
  theirs_->onTransfer([&](const std::string& mimeType, uint32_t serial) {
    served.push_back(mimeType);
    theirs_->serveTransfer(serial, std::make_shared<const std::string>(mimeType.substr(0, 4)));
  });
  testing::LogCapture logs;
  // mutter takes longer to take so many types than a call may wait for its
  // answer; the owner change is what counts. (Whatever an earlier test left
  // on the clipboard is announced before it.)
  theirs_->setSelection(types);
  ASSERT_TRUE(pumpUntil(
      [&] { return ours_->owner().mimeTypes.size() > 1 && ours_->owner().mimeTypes[1] == types[1]; },
      std::chrono::seconds(120)));
  EXPECT_EQ(ours_->owner().mimeTypes.size(), kCap);

  QtMainExecutor main;
  std::optional<PasteboardSnapshot> read;
  spawn(main, pasteboard_->readAll(), [&](PasteboardSnapshot snapshot) { read = std::move(snapshot); });
  ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(read->held);
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].data("text/plain"), "text");
  EXPECT_LE(read->items[0].types().size(), kCap);
  EXPECT_LE(served.size(), kCap);
  for (const auto& type : served) {
    if (type.starts_with("application/x-many-")) {
      EXPECT_LT(type, "application/x-many-001024") << "past the cap";
    }
  }
  size_t naming = 0;
  for (const auto& line : logs.lines()) naming += line.find("application/x-many-") != std::string::npos;
  EXPECT_LE(naming, 2u) << "one line for the cap, at most one for the read's limit";
  EXPECT_TRUE(logs.contains("The clipboard's owner offers 100000 types: only the first 1024 are read; left out: 98976 types "
                            "(\"application/x-many-001024-nnn"));
}

TEST_F(GnomeRemoteDesktopTest, PasteChordInsertsTheClipboardIntoANativeWaylandWindow) {
  RemoteDesktopKeySynthesizer keys(*ours_);
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  EXPECT_EQ(pasteboard_->setString("pasted ✓ text"), PasteboardWrite::took);
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  keys.pressPasteChord(PasteChord::ControlV);
  EXPECT_TRUE(target.waitForText("pasted ✓ text", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
  EXPECT_TRUE(pasteboard_->lastWriteServed());
  keys.press(SyntheticKey::Backspace, 5, std::chrono::microseconds(0));
  EXPECT_TRUE(target.waitForText("pasted ✓", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
}

}  // namespace
}  // namespace voxlet
