// The Wayland roads against a real wlroots compositor: run inside
// `scripts/desktop-session.sh --wayland` (headless sway); skipped elsewhere.
// wl-paste and wl-copy (wl-clipboard) stand for the other applications.

#include <gtest/gtest.h>

#include <QProcess>
#include <cstdlib>
#include <memory>

#include "platform/desktop/key_synthesizer.h"
#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "support/desktop_target_app.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

constexpr const char* kMetadataType = "application/x-voxlet-paste-metadata";

class WaylandRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
    testing::desktopTestApplication();
    auto connection = WaylandConnection::connect();
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    connection_ = std::move(*connection);
    const auto offered = connection_->protocols();
    ASSERT_TRUE(offered.seat && offered.dataControl && offered.virtualKeyboard);
    auto pasteboard = WlrDataControlPasteboard::create(*connection_);
    ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
    pasteboard_ = std::move(*pasteboard);
  }

  // Another client's view of the clipboard; our process serves it meanwhile.
  std::string wlPaste(const char* type) {
    QProcess paste;
    paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"),
                                             QString::fromLatin1(type)});
    EXPECT_TRUE(pumpUntil([&] { return paste.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    return paste.readAllStandardOutput().toStdString();
  }

  std::unique_ptr<WaylandConnection> connection_;
  std::unique_ptr<WlrDataControlPasteboard> pasteboard_;
};

TEST_F(WaylandRoadsTest, WritesAreConfirmedAndOtherClientsReadEveryType) {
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
    pasteboard_->writeItems({item});
    EXPECT_TRUE(pasteboard_->lastWriteConfirmed());
    EXPECT_GT(pasteboard_->changeCount(), before);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(wlPaste(type.c_str()), value) << type;
    // And through our own reading, every type keeps its meaning.
    const auto items = pasteboard_->items();
    ASSERT_EQ(items.size(), 1u);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(items[0].data(type), value) << type;
  }
}

TEST_F(WaylandRoadsTest, SeesAnotherClientsCopy) {
  pasteboard_->setString("ours");
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  const auto before = pasteboard_->changeCount();
  int notified = 0;
  auto subscription = pasteboard_->changed.connect([&] { ++notified; });
  QProcess copy;
  copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("from élsewhere")});
  ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
  EXPECT_GE(notified, 1);
  EXPECT_EQ(pasteboard_->string(), "from élsewhere");
  copy.kill();
  copy.waitForFinished(3000);
}

TEST_F(WaylandRoadsTest, PasteChordInsertsTheClipboardIntoANativeWaylandWindow) {
  // The keyboard exists before the window, as in the app (made once at start).
  auto keys = VirtualKeyboardKeySynthesizer::create(*connection_);
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  pasteboard_->setString("pasted ✓ text");
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  (*keys)->pressPasteChord(PasteChord::ControlV);
  EXPECT_TRUE(target.waitForText("pasted ✓ text", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
  (*keys)->press(SyntheticKey::Backspace, 5, std::chrono::microseconds(0));
  EXPECT_TRUE(target.waitForText("pasted ✓", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
}

}  // namespace
}  // namespace voxlet
