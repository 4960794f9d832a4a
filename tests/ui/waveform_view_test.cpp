// The level meter's own timer on virtual time. The widget needs no display:
// the test application runs on Qt's offscreen platform.

#include <gtest/gtest.h>

#include "support/offscreen_application.h"
#include "support/virtual_time_executor.h"
#include "ui/components.h"

namespace voxlet {
namespace {

using testing::offscreenApplication;

TEST(WaveformViewTest, RecordingFeedsTheMeterAndStoppingLetsItRest) {
  offscreenApplication();
  testing::VirtualTimeExecutor main;
  WaveformView meter(main, 0.9f, 5, Qt::gray, false);
  meter.resize(60, 30);
  meter.show();
  EXPECT_EQ(meter.animatedLevels(), std::vector<double>(5, 0.1));
  EXPECT_FALSE(meter.isTimerRunning());

  meter.setRecording(true);
  EXPECT_TRUE(meter.isTimerRunning());
  main.advance(250ms);  // five ticks push the level in from the right
  for (double level : meter.animatedLevels()) EXPECT_GE(level, 0.75);

  meter.setLevel(0.0f);  // a new level enters at once
  EXPECT_LE(meter.animatedLevels().back(), 0.15);
  main.advance(50ms);  // and the ticks carry the new level, not the first one
  EXPECT_LE(meter.animatedLevels().back(), 0.15);

  meter.setRecording(false);
  EXPECT_FALSE(meter.isTimerRunning());
  EXPECT_EQ(meter.animatedLevels(), std::vector<double>(5, 0.1));
  main.advance(1s);
  EXPECT_EQ(meter.animatedLevels(), std::vector<double>(5, 0.1));
  EXPECT_EQ(main.pendingTimers(), 0u);
}

}  // namespace
}  // namespace voxlet
