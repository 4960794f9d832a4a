#include "ui/theme.h"

#include <gtest/gtest.h>

#include "support/offscreen_application.h"

#include <QFontInfo>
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
  EXPECT_EQ(Theme::textOnAccent(), QColor(Qt::white));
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

}  // namespace
}  // namespace voxlet
