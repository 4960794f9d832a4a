// The Kaldi filterbank front end against torchaudio.compliance.kaldi.fbank
// (WeSpeaker's arguments) on real speech from espeak-ng.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "streaming/speaker_features.h"
#include "support/spoken_wav.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

struct Clip {
  const char* name;
  const char* voice;
  const char* text;
  double padSeconds;  // digital silence around the speech: frames at the log floor
};

class KaldiFbankReferenceTest : public ::testing::TestWithParam<Clip> {};

double largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
  return worst;
}

TEST_P(KaldiFbankReferenceTest, MatchesTorchaudioOnSpeech) {
  const Clip& clip = GetParam();
  testing::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  ASSERT_TRUE(testing::speakToWav(clip.text, clip.voice, clip.padSeconds, wav).ok());
  auto reference = testing::runKaldiFbankReference(wav);
  ASSERT_TRUE(reference.ok()) << reference.error().message;

  const KaldiFbankFeatures features;
  const int frames = static_cast<int>(reference->fbank.size() / 80);
  ASSERT_GT(frames, 100);
  // Every frame, not the service's ten-second cap.
  const auto fbank = features.filterbank(reference->samples, frames + 10);
  ASSERT_EQ(fbank.size(), reference->fbank.size());
  const auto cmn = features.modelInput(reference->samples, frames + 10);
  ASSERT_EQ(cmn.size(), reference->cmn.size());

  // Both sides compute in float32; log energies of 16-bit speech lie between
  // the floor (−15.9) and about 25, so 2e-3 is a few float steps of the sums.
  EXPECT_LT(largestDifference(fbank, reference->fbank), 2e-3);
  EXPECT_LT(largestDifference(cmn, reference->cmn), 2e-3);
  if (clip.padSeconds > 0) {
    // The silent frames sit exactly on the floor, as in torchaudio.
    EXPECT_FLOAT_EQ(fbank[0], std::log(1.1920929e-07f));
    EXPECT_FLOAT_EQ(reference->fbank[0], std::log(1.1920929e-07f));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Voices, KaldiFbankReferenceTest,
    ::testing::Values(Clip{"male", "en-us", "The quarterly numbers look better than we expected, so let us move on.", 0.3},
                      Clip{"female", "en-us+f3", "Could you send me the slides before Thursday afternoon?", 0.0},
                      Clip{"german", "de", "Wir treffen uns morgen um neun Uhr im kleinen Saal.", 0.1}),
    [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

TEST(KaldiFbankFeaturesTest, FramesFollowKaldiSnipEdgesAndTheCap) {
  const KaldiFbankFeatures features;
  struct Case {
    size_t samples;
    int limit;
    size_t frames;
  };
  for (const Case& c : {Case{399, 1000, 0}, Case{400, 1000, 1}, Case{559, 1000, 1}, Case{560, 1000, 2},
                        Case{16000, 1000, 98}, Case{16000, 50, 50}, Case{200000, KaldiFbankFeatures::maxFrames, 1000}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples");
    std::vector<float> samples(c.samples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    EXPECT_EQ(features.filterbank(samples, c.limit).size(), c.frames * 80);
    const auto normalised = features.modelInput(samples, c.limit);
    ASSERT_EQ(normalised.size(), c.frames * 80);
    // Per band, the frames' mean is gone.
    for (size_t b = 0; b < 80 && c.frames > 0; ++b) {
      double sum = 0;
      for (size_t t = 0; t < c.frames; ++t) sum += normalised[t * 80 + b];
      EXPECT_NEAR(sum / static_cast<double>(c.frames), 0.0, 1e-4);
    }
  }
}

}  // namespace
}  // namespace voxlet
