// The history sheet's cards on a real X display: a meeting's row, whose
// "Me:" and "Others:" lines are two lines of text, shows both lines whole,
// each as tall as the same line drawn on its own, not two lines squeezed
// into the height of one and cut at their top and bottom.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScreen>
#include <cmath>

#include "core/history_store.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/sheets/history_sheet.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

bool isInk(QColor c) {
  const QColor ink = Theme::textPrimary();
  return std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) + std::abs(c.blue() - ink.blue()) < 90;
}

// Rows of text in `area`: [top, bottom] of each run of pixel rows that hold ink.
std::vector<std::pair<int, int>> inkBands(const QImage& image, const QRect& area) {
  std::vector<std::pair<int, int>> bands;
  const QRect r = area.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    bool any = false;
    for (int x = r.left(); x <= r.right() && !any; ++x) any = isInk(image.pixelColor(x, y));
    if (!any) continue;
    if (!bands.empty() && bands.back().second == y - 1)
      bands.back().second = y;
    else
      bands.push_back({y, y});
  }
  return bands;
}

// How tall the ink of `line` is when drawn alone, as the card draws a line.
int inkHeightAlone(const QString& line, const QFont& font) {
  const double height = std::ceil(QFontMetricsF(font).lineSpacing());
  QImage image(900, static_cast<int>(height) * 3, QImage::Format_ARGB32);
  image.fill(Theme::surface());
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font);
    p.setPen(Theme::textPrimary());
    p.drawText(QRectF(0, height, 900, height), Qt::AlignLeft | Qt::AlignVCenter, line);
  }
  const auto bands = inkBands(image, image.rect());
  if (bands.empty()) return 0;
  return bands.back().second - bands.front().first + 1;
}

TEST(HistoryCardDesktopTest, AMeetingRowShowsItsTwoLinesWhole) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  testing::TempDir dir;
  testing::VirtualTimeExecutor main;
  testing::FakePasteboard pasteboard;
  HistoryStore store(main, dir.path() / "history.sqlite", &main);
  const QString me = "Me: shall we start";
  const QString others = "Others: yes, go ahead";
  TranscriptionRecord row;
  row.id = Uuid::random();
  row.timestamp = std::chrono::system_clock::now() - std::chrono::minutes(5);
  row.duration = 7.4;
  row.originalText = row.correctedText = (me + "\n" + others).toStdString();
  row.status = TranscriptionStatus::completed;
  store.addRecord(row);

  HistorySheet sheet(store, pasteboard, main);
  sheet.resize(480, 420);
  sheet.show();
  ASSERT_TRUE(testing::pumpUntil([&] { return sheet.isVisible() && sheet.windowHandle() && sheet.windowHandle()->isExposed(); },
                                 std::chrono::seconds(5)));
  QScreen* screen = sheet.screen();
  ASSERT_NE(screen, nullptr);
  QListView* list = sheet.listView();
  ASSERT_TRUE(testing::pumpUntil([&] { return list->model()->rowCount() == 1; }, std::chrono::seconds(5)));
  const QRect item = list->visualRect(list->model()->index(0, 0));
  const QPoint origin = list->viewport()->mapTo(&sheet, item.topLeft());
  // The card's text: inside its 16-point padding, above its metadata row.
  const QFont body = Theme::bodyFont().font();
  const int metadata = static_cast<int>(std::ceil(QFontMetricsF(Theme::smallFont().font()).lineSpacing())) + 4;
  const QRect text(origin.x() + 24 + 16, origin.y() + 16, item.width() - 2 * 24 - 2 * 16,
                   item.height() - 12 - 2 * 16 - metadata);
  // The whole card, padding included: ink in the padding would be text drawn outside its lines.
  const QRect card(origin.x() + 24, origin.y(), item.width() - 2 * 24, item.height() - 12);
  // Painted once both lines show.
  QImage shot;
  testing::pumpUntil([&] {
    shot = screen->grabWindow(sheet.winId()).toImage();
    return inkBands(shot, text).size() == 2;
  }, std::chrono::seconds(5));
  const QString path = QStringLiteral(VOXLET_BINARY_DIR "/history_card_meeting_row.png");
  shot.save(path);

  const auto bands = inkBands(shot, text);
  ASSERT_EQ(bands.size(), 2u) << path.toStdString();
  EXPECT_EQ(inkBands(shot, QRect(card.left(), card.top(), card.width(), text.top() - card.top())).size(), 0u)
      << path.toStdString();
  const int heights[] = {inkHeightAlone(me, body), inkHeightAlone(others, body)};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(bands[i].second - bands[i].first + 1, heights[i] - 1) << "line " << i << " " << path.toStdString();
    EXPECT_GT(bands[i].first, text.top()) << "line " << i << " cut at its top " << path.toStdString();
  }
  EXPECT_LT(bands[1].second, text.bottom()) << "the second line cut at its bottom " << path.toStdString();
  sheet.hide();
}

}  // namespace
}  // namespace voxlet
