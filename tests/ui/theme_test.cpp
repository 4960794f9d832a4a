#include "ui/theme.h"

#include <gtest/gtest.h>

#include "support/offscreen_application.h"
#include "ui/main_window/main_window_cards.h"
#include "ui/main_window/main_window_parts.h"
#include "ui/settings/settings_fakes.h"
#include "ui/settings/settings_widgets.h"
#include "ui/settings/system_audio_transcription_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFontInfo>
#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QTextBlock>
#include <QTextEdit>
#include <thread>
#include <vector>

namespace voxlet {
namespace {

struct HexCase {
  const char* text;
  int r, g, b, a;
};

TEST(ThemeTest, ColorFromHexReadsTheLengthOfTheTrimmedText) {
  const HexCase cases[] = {
      {"#F5F1EB", 0xF5, 0xF1, 0xEB, 255},
      {"F5F1EB", 0xF5, 0xF1, 0xEB, 255},
      {"  F5F1EB \n", 0xF5, 0xF1, 0xEB, 255},
      {"FFF", 255, 255, 255, 255},
      {"F80", 0xFF, 0x88, 0x00, 255},
      {"80FF0000", 255, 0, 0, 128},  // alpha first
      {"FF000080", 0, 0, 0x80, 255},
      {"", 0, 0, 0, 255},
      {"12345", 0, 0, 0, 255},
      {"F5 F1EB", 0, 0, 0, 255},  // the inner blank stays: seven characters
      {"GGGGGG", 0, 0, 0, 255},
      {"12G456", 0, 0, 0x12, 255},  // only the leading digits are read
      {"ÄFFFFFF", 0, 0, 0, 255},    // a letter of another script is kept and counted
  };
  for (const auto& c : cases) {
    const QColor color = colorFromHex(c.text);
    EXPECT_EQ(color.red(), c.r) << c.text;
    EXPECT_EQ(color.green(), c.g) << c.text;
    EXPECT_EQ(color.blue(), c.b) << c.text;
    EXPECT_EQ(color.alpha(), c.a) << c.text;
  }
  EXPECT_EQ(colorFromHex("#F5F1EB"), Theme::background());
  EXPECT_EQ(colorFromHex("F80"), colorFromHex("FF8800"));
}

TEST(ThemeTest, TokensAreSharedConstantsWithTheirValues) {
  EXPECT_EQ(Theme::success(), Theme::accent());
  EXPECT_EQ(Theme::warning(), Theme::contextFile());
  EXPECT_EQ(&Theme::accent(), &Theme::accent());
  EXPECT_EQ(Theme::accentLight().rgb(), Theme::accent().rgb());
  EXPECT_NEAR(Theme::accentLight().alphaF(), 0.12, 0.01);
  EXPECT_NEAR(Theme::recordingLight().alphaF(), 0.15, 0.01);
  EXPECT_EQ(Theme::textOnAccent(), Theme::textPrimary());
  EXPECT_EQ(Theme::cardShadow().radius, 16);
  EXPECT_EQ(Theme::cardShadow().y, 8);
  EXPECT_EQ(Theme::quickAnimation().milliseconds(), 120);
  EXPECT_EQ(Theme::standardAnimation().curve, TimingCurve::easeInOut);

  std::vector<const QColor*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &Theme::contextCode(); });
  for (auto& t : threads) t.join();
  for (const auto* c : seen) EXPECT_EQ(c, seen.front());
}

TEST(ThemeTest, ContrastRatioFollowsWcag) {
  EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_NEAR(contrastRatio(colorFromHex("777777"), Qt::white), 4.48, 0.01);
  EXPECT_NEAR(contrastRatio(Qt::white, colorFromHex("777777")), 4.48, 0.01);
  const QColor half = composited(withOpacity(Qt::black, 0.5), Qt::white);
  EXPECT_NEAR(half.red(), 128, 1);
  EXPECT_EQ(half.alpha(), 255);
}

// Every text colour of the theme (it has one palette) reads at WCAG AA,
// 4.5:1, on each ground it is drawn on: the window, the cards, the fields and
// badges, the status bar's veil, the accent's washes; the labels of filled
// buttons on their fills. The small text is never large enough for 3:1.
TEST(ThemeTest, EveryTextColourReadsOnItsGrounds) {
  const QColor window = Theme::background();
  const QColor card = Theme::surface();
  const struct {
    const char* name;
    QColor ground;
  } pale[] = {
      {"background", window},
      {"surface", card},
      {"surfaceSecondary", Theme::surfaceSecondary()},
      {"surface at 80 % on the window", composited(withOpacity(card, 0.8), window)},
      {"accentLight on the window", composited(Theme::accentLight(), window)},
      {"accentLight on a card", composited(Theme::accentLight(), card)},
      {"warning at 15 % on a card", composited(withOpacity(Theme::warning(), 0.15), card)},
  };
  const struct {
    const char* name;
    QColor text;
  } texts[] = {
      {"textPrimary", Theme::textPrimary()},     {"textSecondary", Theme::textSecondary()},
      {"textTertiary", Theme::textTertiary()},   {"accentText", Theme::accentText()},
      {"warningText", Theme::warningText()},     {"errorText", Theme::errorText()},
      {"recordingText", Theme::recordingText()},
  };
  for (const auto& text : texts)
    for (const auto& ground : pale)
      EXPECT_GE(contrastRatio(text.text, ground.ground), 4.5)
          << text.name << " " << text.text.name().toStdString() << " on " << ground.name << " "
          << ground.ground.name().toStdString();
  for (const auto& [name, fill] : {std::pair{"accent", Theme::accent()}, std::pair{"success", Theme::success()},
                                   std::pair{"warning", Theme::warning()}})
    EXPECT_GE(contrastRatio(Theme::textOnAccent(), fill), 4.5)
        << "textOnAccent " << Theme::textOnAccent().name().toStdString() << " on " << name << " "
        << fill.name().toStdString();
  // The three text colours keep their order, each a step fainter than the one before.
  EXPECT_GT(contrastRatio(Theme::textPrimary(), window), contrastRatio(Theme::textSecondary(), window) * 1.3);
  EXPECT_GT(contrastRatio(Theme::textSecondary(), window), contrastRatio(Theme::textTertiary(), window) * 1.2);
}

// Text on the small pills meets WCAG AA (4.5:1) over its fill, on the
// card or the window behind it.
TEST(ThemeTest, PillTextReadsAtWcagAA) {
  testing::offscreenApplication();
  const struct {
    const char* name;
    PillStyle style;
  } pills[] = {
      {"Copy", copyButtonStyle()},
      {"Pause", downloadButtonStyle(DownloadRowDisplay::Button::pause)},
  };
  for (const auto& pill : pills)
    for (const QColor& under : {Theme::surface(), Theme::background()}) {
      const QColor fill = composited(pill.style.background, under);
      EXPECT_GE(contrastRatio(pill.style.foreground, fill), 4.5)
          << pill.name << ": " << pill.style.foreground.name().toStdString() << " on " << fill.name().toStdString();
    }
}

TEST(ThemeTest, TimingCurvesBendTheRightWay) {
  for (auto curve : {TimingCurve::linear, TimingCurve::easeIn, TimingCurve::easeOut, TimingCurve::easeInOut}) {
    const auto e = easingCurve(curve);
    EXPECT_NEAR(e.valueForProgress(0), 0, 1e-6);
    EXPECT_NEAR(e.valueForProgress(1), 1, 1e-6);
  }
  EXPECT_LT(easingCurve(TimingCurve::easeIn).valueForProgress(0.5), 0.4);
  EXPECT_GT(easingCurve(TimingCurve::easeOut).valueForProgress(0.5), 0.6);
  EXPECT_NEAR(easingCurve(TimingCurve::easeInOut).valueForProgress(0.5), 0.5, 0.01);
}

// The design's sizes are pixels at the usual text size; a larger application
// font scales them, a smaller one keeps them.
TEST(ThemeTest, FontsFollowTheApplicationsTextSize) {
  testing::offscreenApplication();
  auto pixels = [](double scale) {
    testing::ScopedTextScale text(scale);
    return std::vector<int>{QFontInfo(Theme::bodyFont().font()).pixelSize(),
                            QFontInfo(Theme::smallFont().font()).pixelSize(),
                            QFontInfo(Theme::monoFont().font()).pixelSize()};
  };
  EXPECT_EQ(pixels(1.0), (std::vector<int>{14, 10, 14}));
  EXPECT_EQ(pixels(1.5), (std::vector<int>{21, 15, 21}));
  EXPECT_EQ(pixels(0.8), (std::vector<int>{14, 10, 14}));
}

// A font change while the windows are open: the fonts set from the tokens
// grow with it, once each (a child's inherited size is not scaled again),
// a label that only inherits follows too, so do the fonts widgets keep for
// their own drawing (a pill button's, the system-audio transcript's rows),
// the layout makes room for the larger text, and going back restores every
// size.
TEST(ThemeTest, WidgetFontsFollowAnApplicationFontChange) {
  testing::offscreenApplication();
  testing::ScopedTextScale usual(1.0);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  QLabel* body = makeLabel("Pause audio while recording", Theme::bodyFont(), Theme::textPrimary(), &window);
  layout->addWidget(body);
  auto* group = new QWidget(&window);
  group->setFont(Theme::captionFont().font());
  auto* groupLayout = new QVBoxLayout(group);
  auto* inherits = new QLabel("inherits the group's font", group);
  auto* weighted = new QLabel("sets only a weight", group);
  QFont bold;
  bold.setWeight(QFont::Bold);
  weighted->setFont(bold);
  groupLayout->addWidget(inherits);
  groupLayout->addWidget(weighted);
  layout->addWidget(group);
  auto* pill = new PillButton("Start Recording", PillStyle{"", 0, fontOf(Theme::bodyFont(), QFont::Medium),
                                                           Theme::textOnAccent(), Theme::accent()});
  layout->addWidget(pill);
  testing::FakeSystemAudio audio;
  audio.segments = std::vector<SystemAudioSegment>{{0, 5500, "the weekly planning meeting", 0}};
  audio.count = 1;
  auto* meeting = new SystemAudioTranscriptionView(audio);
  layout->addWidget(meeting);
  window.show();
  QApplication::processEvents();
  auto rowHeight = [&] {
    QTextDocument* document = meeting->transcript()->document();
    return document->documentLayout()->blockBoundingRect(document->firstBlock()).height();
  };

  const double bodyPoints = body->font().pointSizeF();
  const double captionPoints = inherits->font().pointSizeF();
  const double appPoints = weighted->font().pointSizeF();
  const int bodyHeight = body->height();
  const QSize bodyHint = body->sizeHint();
  const double pillPoints = pill->style().font.pointSizeF();
  const QSize pillHint = pill->sizeHint();
  const double rowPoints = meeting->transcript()->document()->defaultFont().pointSizeF();
  const double rowLine = rowHeight();
  EXPECT_DOUBLE_EQ(bodyPoints, Theme::bodyFont().font().pointSizeF());
  {
    testing::ScopedTextScale large(1.5);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_DOUBLE_EQ(body->font().pointSizeF(), bodyPoints * 1.5);
    EXPECT_DOUBLE_EQ(body->font().pointSizeF(), Theme::bodyFont().font().pointSizeF()) << "as a font made now";
    EXPECT_DOUBLE_EQ(group->font().pointSizeF(), captionPoints * 1.5);
    EXPECT_DOUBLE_EQ(inherits->font().pointSizeF(), captionPoints * 1.5);
    EXPECT_NEAR(weighted->font().pointSizeF(), appPoints * 1.5, 0.01);
    EXPECT_EQ(weighted->font().weight(), QFont::Bold);
    EXPECT_GT(body->height(), bodyHeight) << "the layout makes room";
    EXPECT_DOUBLE_EQ(pill->style().font.pointSizeF(), pillPoints * 1.5);
    EXPECT_EQ(pill->style().font.weight(), QFont::Medium);
    EXPECT_GT(pill->sizeHint().height(), pillHint.height()) << "the pill's text is drawn larger";
    EXPECT_DOUBLE_EQ(meeting->transcript()->document()->defaultFont().pointSizeF(), rowPoints * 1.5);
    EXPECT_GT(rowHeight(), rowLine * 1.3) << "the transcript's rows are drawn larger";
  }
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_DOUBLE_EQ(body->font().pointSizeF(), bodyPoints);
  EXPECT_DOUBLE_EQ(inherits->font().pointSizeF(), captionPoints);
  EXPECT_NEAR(weighted->font().pointSizeF(), appPoints, 0.01);
  EXPECT_EQ(body->sizeHint(), bodyHint) << "the window may stay larger; the label wants its old size";
  EXPECT_EQ(pill->sizeHint(), pillHint);
  EXPECT_DOUBLE_EQ(rowHeight(), rowLine);
}

}  // namespace
}  // namespace voxlet
