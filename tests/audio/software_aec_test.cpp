#include "audio/software_aec.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace voxlet {
namespace {

SoftwareAEC makeGate() { return SoftwareAEC(320, 0.5f, 0.005f, 0.05f, 0.7f); }

// A constant signal of the given RMS (all samples equal).
std::vector<float> level(size_t n, float rms) { return std::vector<float>(n, rms); }

TEST(SoftwareAECTest, OutputKeepsTheInputLengthAndPassesTailsUnchanged) {
  for (size_t n : {0u, 1u, 86u, 319u, 320u, 321u, 1366u, 4096u}) {
    SoftwareAEC gate = makeGate();
    gate.appendReference(level(8000, 0.1f));
    std::vector<float> chunk(n, 0.01f);
    const auto out = gate.process(chunk);
    ASSERT_EQ(out.size(), n) << n;
    // The tail of a chunk (and a chunk shorter than a frame) is never gated.
    const size_t tail = n % 320;
    for (size_t i = n - tail; i < n; ++i) EXPECT_FLOAT_EQ(out[i], 0.01f) << n;
    // Whole frames consumed one reference frame each, none for the tail.
    EXPECT_EQ(gate.referenceCount(), 8000 - (n / 320) * 320) << n;
  }
}

TEST(SoftwareAECTest, GatesQuietMicrophoneUnderLoudReferenceAndPassesLoudOnes) {
  SoftwareAEC gate = makeGate();
  gate.appendReference(level(320 * 3, 0.1f));
  // Smoothed level after the first frame: 0.03; the gate acts below 0.015.
  auto quiet = gate.process(level(320, 0.01f));
  EXPECT_NEAR(gate.smoothedRefRMS(), 0.03f, 1e-6);
  for (float v : quiet) ASSERT_FLOAT_EQ(v, 0.01f * 0.05f);
  // Second frame: smoothed 0.051; a mic RMS of exactly half passes... a
  // larger one certainly does.
  auto loud = gate.process(level(320, 0.03f));
  EXPECT_NEAR(gate.smoothedRefRMS(), 0.051f, 1e-6);
  for (float v : loud) ASSERT_FLOAT_EQ(v, 0.03f);
}

TEST(SoftwareAECTest, WithoutReferenceFramesPassAndTheLevelHolds) {
  SoftwareAEC gate = makeGate();
  gate.appendReference(level(320, 0.1f));
  (void)gate.process(level(320, 0.0f));
  const float held = gate.smoothedRefRMS();
  const auto out = gate.process(level(640, 0.001f));
  for (float v : out) ASSERT_FLOAT_EQ(v, 0.001f);
  EXPECT_FLOAT_EQ(gate.smoothedRefRMS(), held);
}

TEST(SoftwareAECTest, SilentReferenceDecaysTheLevelUntilTheGateStops) {
  SoftwareAEC gate = makeGate();
  gate.appendReference(level(320, 0.1f));
  gate.appendReference(level(320 * 10, 0.0f));
  (void)gate.process(level(320, 0.0f));  // smoothed 0.03
  float expected = 0.03f;
  bool stoppedGating = false;
  for (int i = 0; i < 10; ++i) {
    const auto out = gate.process(level(320, 0.001f));
    expected *= 0.7f;
    EXPECT_NEAR(gate.smoothedRefRMS(), expected, 1e-6);
    const bool gated = out[0] < 0.001f;
    EXPECT_EQ(gated, expected > 0.005f) << "frame " << i;
    stoppedGating = stoppedGating || !gated;
  }
  EXPECT_TRUE(stoppedGating);
}

TEST(SoftwareAECTest, ResetStartsTheLevelFromZero) {
  SoftwareAEC gate = makeGate();
  gate.appendReference(level(640, 0.1f));
  (void)gate.process(level(320, 0.0f));
  gate.reset();
  EXPECT_EQ(gate.referenceCount(), 0u);
  gate.appendReference(level(320, 0.1f));
  (void)gate.process(level(320, 0.0f));
  EXPECT_NEAR(gate.smoothedRefRMS(), 0.03f, 1e-6);
}

TEST(SoftwareAECTest, ReferenceIsBoundedToTheNewestSamples) {
  SoftwareAEC gate = makeGate();
  for (int i = 0; i < 20; ++i) gate.appendReference(level(16000, 0.001f * float(i + 1)));
  EXPECT_EQ(gate.referenceCount(), SoftwareAEC::kMaxReferenceSamples);
  // The oldest kept frame comes from the 16th second (index 15).
  (void)gate.process(level(320, 0.0f));
  EXPECT_NEAR(gate.smoothedRefRMS(), 0.3f * 0.016f, 1e-6);
}

TEST(SoftwareAECTest, FeedProcessAndResetFromThreeThreadsDoNotRace) {
  SoftwareAEC gate = makeGate();
  std::thread feeder([&] {
    for (int i = 0; i < 2000; ++i) gate.appendReference(level(160, 0.1f));
  });
  std::thread resetter([&] {
    for (int i = 0; i < 200; ++i) gate.reset();
  });
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(gate.process(level(437, 0.01f)).size(), 437u);
  feeder.join();
  resetter.join();
  EXPECT_LE(gate.referenceCount(), SoftwareAEC::kMaxReferenceSamples);
}

}  // namespace
}  // namespace voxlet
