#include "ui/components.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "support/offscreen_application.h"
#include "ui/label_text.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

// A text cut to its room ends after a whole word, with a mark: a word cut in
// two reads as another word. Only a single word wider than the room is cut.
TEST(ComponentsTest, ACutTextEndsAfterAWholeWord) {
  testing::offscreenApplication();
  const QFont font = Theme::captionFont().font();
  const QFontMetricsF metrics(font);
  const QString text = "The service is temporarily overloaded, please try again in a few minutes";
  const QString mark = QStringLiteral("\u2026");
  for (const char* room : {"The service is temporarily overl", "The service is temporarily overloaded, ple",
                           "The servi"}) {
    const double width = metrics.horizontalAdvance(room);
    for (const QString& cut : {elideAtWord(text, font, width), wrapLines(text, font, width, 1).front()}) {
      ASSERT_TRUE(cut.endsWith(mark)) << cut.toStdString();
      EXPECT_LE(metrics.horizontalAdvance(cut), width + 0.5) << cut.toStdString();
      const QString kept = cut.chopped(1);
      EXPECT_TRUE(text.startsWith(kept)) << cut.toStdString();
      EXPECT_TRUE(text[kept.size()].isSpace() || text[kept.size()] == ',') << cut.toStdString();
      EXPECT_FALSE(kept.endsWith(',')) << cut.toStdString();
    }
  }
  EXPECT_EQ(elideAtWord(text, font, metrics.horizontalAdvance(text) + 1), text);
  const QString word = "Supercalifragilistic";
  const QString cut = elideAtWord(word, font, metrics.horizontalAdvance("Supercali"));
  EXPECT_TRUE(cut.endsWith(mark) && cut.size() > 1) << cut.toStdString();
}

// A line break in a text starts a new line: a meeting's "Me:" and "Others:"
// lines are two lines, never one line holding both (drawn, that one line
// would put two lines of text in the height of one).
TEST(ComponentsTest, ALineBreakStartsANewLine) {
  testing::offscreenApplication();
  const QFont font = Theme::bodyFont().font();
  const std::pair<std::pair<const char*, int>, std::vector<QString>> cases[] = {
      {{"Me: shall we start\nOthers: yes, go ahead", 0}, {"Me: shall we start", "Others: yes, go ahead"}},
      {{"Me: shall we start\r\nOthers: yes\rMe: good", 0}, {"Me: shall we start", "Others: yes", "Me: good"}},
      {{"Me: one\nOthers: two\nMe: three", 2}, {"Me: one", "Others: two Me: three"}},
      {{"one line\n", 0}, {"one line"}},
  };
  for (const auto& [given, lines] : cases) {
    const auto& [text, limit] = given;
    EXPECT_EQ(wrapLines(QString::fromUtf8(text), font, 400, limit), lines) << text;
  }
  EXPECT_EQ(sentencesThatFit("First line.\nSecond line.\nThird line.", font, 400, 2), "First line.\nSecond line.");
}

TEST(ComponentsTest, AppendingALevelShiftsTheMeterAndClampsTheValue) {
  struct Case {
    double level, jitter, expected;
  };
  const Case cases[] = {
      {0, 0, 0.1}, {0, 0.15, 0.15}, {0, -0.15, 0.1}, {1, -0.15, 0.85}, {1, 0.15, 1.0}, {2, -0.15, 1.0}, {0.5, 0.1, 0.6},
  };
  for (const auto& c : cases) {
    std::vector<double> levels = {0.2, 0.3, 0.4};
    appendWaveformLevel(levels, c.level, c.jitter);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_DOUBLE_EQ(levels[0], 0.3);
    EXPECT_DOUBLE_EQ(levels[1], 0.4);
    EXPECT_NEAR(levels[2], c.expected, 1e-12) << c.level << " " << c.jitter;
  }
  std::vector<double> empty;
  appendWaveformLevel(empty, 0.5, 0);
  EXPECT_EQ(empty, std::vector<double>{0.5});
}

TEST(ComponentsTest, BarHeightsHaveAFloorAndBarsWithoutALevelRest) {
  const std::vector<double> levels = {0.1, 0.5};
  EXPECT_DOUBLE_EQ(waveformBarHeight(levels, 0, 30), 4);  // 3 raised to the 4-point floor
  EXPECT_DOUBLE_EQ(waveformBarHeight(levels, 0, 60), 6);
  EXPECT_DOUBLE_EQ(waveformBarHeight(levels, 1, 60), 30);
  EXPECT_DOUBLE_EQ(waveformBarHeight(levels, 2, 60), 6);  // beyond the stored levels
  EXPECT_DOUBLE_EQ(waveformBarHeight({}, 0, 30), 3);
}

TEST(ComponentsTest, AllBarsTurnToTheRecordingColourAboveSevenTenths) {
  const QColor c = Theme::accent();
  EXPECT_EQ(waveformBarColor(0.8f, true, c), Theme::recording());
  EXPECT_EQ(waveformBarColor(0.7f, true, c), c);
  EXPECT_EQ(waveformBarColor(0.9f, false, c), c);
}

TEST(ComponentsTest, FilledWavePathRunsFromTheBottomLeftAlongTheWaveAndBack) {
  const auto path = FilledWavePath{0, 6, 1.2}.path(QRectF(0, 0, 100, 40));
  ASSERT_EQ(path.elementCount(), 1 + 101 + 1 + 1);  // start, x = 0…100, bottom right, close
  EXPECT_EQ(QPointF(path.elementAt(0)), QPointF(0, 40));
  EXPECT_EQ(QPointF(path.elementAt(1)), QPointF(0, 12));
  EXPECT_DOUBLE_EQ(path.elementAt(101).x, 100);
  EXPECT_EQ(QPointF(path.elementAt(102)), QPointF(100, 40));

  const auto wide = FilledWavePath{0, 6, 1.2}.path(QRectF(0, 0, 100.5, 40));
  EXPECT_DOUBLE_EQ(wide.elementAt(101).x, 100);  // 100.5 itself is no sample
  EXPECT_DOUBLE_EQ(wide.elementAt(102).x, 100.5);

  // A quarter period further on, the wave is at its crest (y grows downwards).
  const auto shifted = FilledWavePath{M_PI / 2, 6, 1}.path(QRectF(0, 0, 100, 40));
  EXPECT_NEAR(shifted.elementAt(1).y, 18, 1e-9);
}

TEST(ComponentsTest, IconCircleMetrics) {
  const auto m = iconCircleMetrics(40, std::nullopt);
  EXPECT_DOUBLE_EQ(m.symbolSize, 18);
  EXPECT_DOUBLE_EQ(m.innerDisc, 36);
  EXPECT_DOUBLE_EQ(m.ring, 38);
  EXPECT_DOUBLE_EQ(iconCircleMetrics(40, 14).symbolSize, 14);
}

// A large rounded rectangle's shadow is drawn from a small one's pieces; it
// must match, pixel for pixel, the shadow blurred at full size (which any
// other shape gets: here the same outline with a stray point inside, drawn the
// same) wherever the painter has moved it, also when the rounded one is drawn
// again from the kept piece and under a clip of several rectangles.
TEST(ComponentsTest, RoundedRectangleShadowsMatchTheFullBlur) {
  testing::offscreenApplication();
  struct Case {
    QRectF rect;
    double radius;
    double blur;
  };
  const Case cases[] = {{{1, 1, 398, 597}, 16, 3},      {{0.5, 0.5, 300.25, 40.5}, 12, 5},
                        {{2, 3, 60, 500}, 24, 6},        {{1, 1, 500, 30}, 9, 3},
                        {{0, 0, 80, 80}, 40, 2},         {{1.5, 2.25, 250.75, 180.5}, 0, 4},
                        {{0, 0, 20, 20}, 6, 3},          {{1, 1, 398, 140}, 16, 3}};
  struct Placement {
    QPointF translate;
    bool clipped;
  };
  // Moved by whole and half pixels, also to above the image's top (a card
  // scrolled up out of sight), and clipped to two separate bands.
  const Placement placements[] = {{{0, 0}, false},  {{7, 5}, false},   {{0.5, 0.5}, false},
                                  {{3, -60.5}, false}, {{-2, -61}, false}, {{4, 2}, true}};
  for (const Case& c : cases) {
    for (const Placement& at : placements) {
      const QPainterPath rounded = roundedRect(c.rect, c.radius);
      QPainterPath other = rounded;
      other.moveTo(c.rect.center());
      const QColor color(20, 30, 40, 90);
      auto paint = [&](const QPainterPath& shape) {
        QImage image(static_cast<int>(c.rect.right()) + 24, static_cast<int>(c.rect.bottom()) + 24,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        if (at.clipped) {
          QRegion bands(0, 0, image.width(), image.height() / 3);
          bands += QRegion(0, image.height() / 2, image.width() / 2, image.height() / 4);
          painter.setClipRegion(bands);
        }
        painter.translate(at.translate);
        paintShadow(painter, shape, color, c.blur, QPointF(0, 1.5));
        return image;
      };
      const QImage full = paint(other);
      EXPECT_EQ(paint(rounded), full) << c.rect.width() << "x" << c.rect.height() << " r" << c.radius << " at "
                                      << at.translate.x() << "," << at.translate.y() << (at.clipped ? " clipped" : "");
      EXPECT_EQ(paint(rounded), full) << "drawn again: " << c.rect.width() << "x" << c.rect.height();
    }
  }
}

}  // namespace
}  // namespace voxlet
