// The floating context strip: its size and corner frame, the symbol of each
// item kind, and the window on Qt's offscreen platform in virtual time
// (shown on the stream's flag, resized per item, deleting through the
// stream, detached at once and released after the fade).

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <fstream>

#include "platform/linux/qt_image_codec.h"
#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/floating/floating_context_layout.h"
#include "ui/floating/floating_context_window.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

ContextItem item(std::string id, ContextItemKind kind) { return ContextItem{std::move(id), std::move(kind), {}, true}; }

TEST(FloatingContextLayoutTest, HeightGrowsByOneTileAndGapPerItem) {
  EXPECT_EQ(contextStripHeight(1), 64);
  EXPECT_EQ(contextStripHeight(3), 172);
  EXPECT_EQ(contextStripHeight(10), 550);
}

TEST(FloatingContextLayoutTest, FrameSitsBesideTheRecorderPanelInEachCorner) {
  // A 1440 × 900 screen with a 25-point bar at the bottom, y growing downwards.
  const QRect visible(0, 0, 1440, 875);
  struct Case {
    FloatingWindowPosition position;
    int tiles;
    QRect frame;
  };
  const Case cases[] = {
      {FloatingWindowPosition::bottomLeft, 1, QRect(10, 641, 68, 64)},
      {FloatingWindowPosition::topRight, 1, QRect(1362, 90, 68, 64)},
      {FloatingWindowPosition::bottomRight, 3, QRect(1362, 875 - 170 - 172, 68, 172)},
      {FloatingWindowPosition::topLeft, 3, QRect(10, 90, 68, 172)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contextStripFrame(visible, c.position, c.tiles), c.frame) << static_cast<int>(c.position);
  }
  // An offset visible frame (a panel on the left) moves the strip with it.
  EXPECT_EQ(contextStripFrame(QRect(40, 30, 1000, 700), FloatingWindowPosition::topLeft, 1), QRect(50, 120, 68, 64));
}

TEST(FloatingContextLayoutTest, AudioItemsGetNoTileAndTheStripHoldsAtLeastOne) {
  const std::vector<ContextItem> items = {item("audio-0", ContextItemKind::audio("hi")),
                                          item("abc", ContextItemKind::clipboardText("x")),
                                          item("audio-1", ContextItemKind::audio())};
  ASSERT_EQ(displayedContextItems(items).size(), 1u);
  EXPECT_EQ(displayedContextItems(items)[0].id, "abc");
  EXPECT_EQ(contextStripTileCount(items), 1);
  EXPECT_EQ(contextStripTileCount({}), 1);
  EXPECT_EQ(contextStripTileCount({items[1], items[1], items[0]}), 2);
}

TEST(FloatingContextLayoutTest, EachKindHasItsSymbolAndTint) {
  struct Case {
    ContextItemKind kind;
    std::string_view symbol;
    QColor tint;
  };
  const Case cases[] = {
      {ContextItemKind::audio("t"), "text.quote", Theme::accent()},
      {ContextItemKind::clipboardText("t"), "doc.on.clipboard", Theme::contextClipboard()},
      {ContextItemKind::image("/tmp/shot.png"), "photo", Theme::contextImage()},
      {ContextItemKind::file("/src/App.SWIFT", true), "chevron.left.forwardslash.chevron.right", Theme::contextCode()},
      {ContextItemKind::file("/src/main.cpp", true), "chevron.left.forwardslash.chevron.right", Theme::contextCode()},
      {ContextItemKind::file("/notes/todo.md", true), "doc.fill", Theme::contextFile()},
      {ContextItemKind::file("/src/Makefile", true), "doc.fill", Theme::contextFile()},
      {ContextItemKind::file("/home/u/.sh", true), "doc.fill", Theme::contextFile()},
      {ContextItemKind::file("/src/archive.c.gz", false), "doc.fill", Theme::contextFile()},
  };
  for (const auto& c : cases) {
    const auto style = contextTileStyle(c.kind);
    EXPECT_EQ(style.symbol, c.symbol) << c.kind.description();
    EXPECT_EQ(style.tint, c.tint) << c.kind.description();
  }
}

class FloatingContextWindowTest : public ::testing::Test {
 protected:
  void capture(std::string id, ContextItemKind kind) {
    auto list = stream.items.get();
    list.push_back(item(std::move(id), std::move(kind)));
    stream.items = list;
    stream.hasNonTextItems = true;
    executor.runUntilIdle();
  }
  std::vector<ContextItemTile*> tiles() const { return window.tiles(); }
  QRect expectedFrame(int tiles) const {
    return contextStripFrame(QGuiApplication::primaryScreen()->availableGeometry(), position.get(), tiles);
  }

  QApplication& app = testing::offscreenApplication();  // before any widget
  testing::VirtualTimeExecutor executor;
  testing::FakePasteboard pasteboard;
  QtImageCodec codec;
  ContextStreamService stream{executor, pasteboard, codec};
  Published<FloatingWindowPosition> position{FloatingWindowPosition::bottomRight};
  FloatingContextWindow window{executor, position};
};

TEST_F(FloatingContextWindowTest, ShowsOnTheFirstCaptureAndResizesPerItem) {
  window.show(stream);
  stream.appendItem(item("audio-0", ContextItemKind::audio()));
  executor.runUntilIdle();
  EXPECT_FALSE(window.isVisible()) << "audio alone does not show the strip";
  EXPECT_TRUE(window.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

  capture("abc", ContextItemKind::clipboardText("copied"));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.geometry(), expectedFrame(1)) << "the first placement jumps into the corner";
  capture("k2z", ContextItemKind::file("/src/main.cpp", true));
  EXPECT_EQ(window.targetFrame(), expectedFrame(2));
  ASSERT_EQ(tiles().size(), 2u);
  EXPECT_EQ(tiles()[1]->item().id, "k2z");

  // A corner change takes effect at the next placement only.
  const QRect bottomRight = window.targetFrame();
  position = FloatingWindowPosition::topLeft;
  executor.runUntilIdle();
  EXPECT_EQ(window.targetFrame(), bottomRight);
  stream.hasNonTextItems = true;  // the same flag again still re-places the strip
  executor.runUntilIdle();
  EXPECT_EQ(window.targetFrame(), expectedFrame(2));
}

// What was left out is said where the items are: a tile after them whose
// tooltip and accessible name carry the words; the strip shows for it even
// when nothing was kept.
TEST_F(FloatingContextWindowTest, AnItemLeftOutIsSaidInTheStrip) {
  window.show(stream);
  const std::string said = "1 copied item was left out: a recording keeps at most 32 MB of what you copy";
  stream.leftOutNotice = said;
  executor.runUntilIdle();
  EXPECT_TRUE(window.isVisible());
  ASSERT_NE(window.leftOutTile(), nullptr);
  EXPECT_EQ(window.leftOutTile()->toolTip().toStdString(), said);
  EXPECT_EQ(window.leftOutTile()->accessibleName().toStdString(), said);
  EXPECT_EQ(window.targetFrame(), expectedFrame(1));

  capture("abc", ContextItemKind::clipboardText("kept"));
  ASSERT_EQ(tiles().size(), 1u);
  ASSERT_NE(window.leftOutTile(), nullptr);
  EXPECT_EQ(window.targetFrame(), expectedFrame(2));
}

TEST_F(FloatingContextWindowTest, DeletingTilesRemovesItemsAndTheLastLeavesAnEmptyStrip) {
  window.show(stream);
  capture("abc", ContextItemKind::clipboardText("one"));
  capture("def", ContextItemKind::clipboardText("two"));
  const int tall = window.targetFrame().height();

  tiles()[0]->setHovered(true);
  tiles()[0]->requestDelete();
  executor.runUntilIdle();
  ASSERT_EQ(stream.items.get().size(), 1u);
  EXPECT_EQ(stream.items.get()[0].id, "def");
  ASSERT_EQ(tiles().size(), 1u);
  EXPECT_EQ(window.targetFrame().height(), tall - 54);

  const QRect last = window.targetFrame();
  tiles()[0]->requestDelete();
  executor.runUntilIdle();
  EXPECT_TRUE(stream.items.get().empty());
  EXPECT_TRUE(tiles().empty());
  EXPECT_TRUE(window.isVisible()) << "an empty strip stays until its owner hides it";
  EXPECT_EQ(window.targetFrame(), last);
}

TEST_F(FloatingContextWindowTest, HideDetachesAtOnceAndReleasesAfterTheFade) {
  window.show(stream);
  capture("abc", ContextItemKind::clipboardText("one"));
  auto* tile = tiles()[0];
  window.hideAnimated();
  EXPECT_FALSE(window.isBound());
  tile->requestDelete();  // a click during the fade no longer reaches the stream
  EXPECT_EQ(stream.items.get().size(), 1u);
  stream.hasNonTextItems = true;
  executor.advance(FloatingContextWindow::kFadeDuration - std::chrono::milliseconds(1));
  EXPECT_TRUE(window.isVisible());
  executor.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.hostingView(), nullptr);
  EXPECT_DOUBLE_EQ(window.windowOpacity(), 1.0);
}

TEST_F(FloatingContextWindowTest, ImageTilesLoadAThumbnailAndPreviewItWhileHovered) {
  testing::TempDir dir;
  QImage picture(600, 400, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  ASSERT_TRUE(picture.save(QString::fromStdString((dir.path() / "shot.png").string())));
  std::ofstream(dir.path() / "broken.png") << "not a picture";

  window.show(stream);
  capture("bad", ContextItemKind::image(dir.path() / "broken.png"));
  capture("img", ContextItemKind::image(dir.path() / "shot.png"));
  capture("clp", ContextItemKind::clipboardText("text"));
  // The loads run in order on one queue: once the good one is in, the broken one is done.
  ASSERT_TRUE(executor.runUntil([&] { return tiles()[1]->hasThumbnail(); }));
  EXPECT_FALSE(tiles()[0]->hasThumbnail());

  for (auto* tile : tiles()) tile->setHovered(true);
  EXPECT_FALSE(tiles()[0]->isPreviewShown());
  EXPECT_TRUE(tiles()[1]->isPreviewShown());
  EXPECT_FALSE(tiles()[2]->isPreviewShown());
  tiles()[1]->setHovered(false);
  EXPECT_FALSE(tiles()[1]->isPreviewShown());
}

TEST_F(FloatingContextWindowTest, HidingAStripNeverShownOrAlreadyGoneIsHarmless) {
  window.show(stream);
  window.hideAnimated();
  executor.advance(FloatingContextWindow::kFadeDuration);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.hostingView(), nullptr);

  auto doomed = std::make_unique<FloatingContextWindow>(executor, position);
  doomed->show(stream);
  stream.hasNonTextItems = true;  // delivery pending
  doomed->hideAnimated();
  doomed.reset();
  executor.advance(FloatingContextWindow::kFadeDuration);
}

}  // namespace
}  // namespace voxlet
