// A window shorter than the model's (the clip-sized encoder window) attends to
// its own frames only. whisper.cpp's flash-attention graphs read the cache
// rows up to the next multiple of 256 frames, which a shorter window never
// writes: its output then depended on the padding and on the windows run
// before it.

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ports/whisper_port_access.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
#include "support/whisper_outputs.h"
#include "support/relative_error.h"
#include "whisper.h"

namespace voxlet {
namespace {

// One transcription with the window, then a few tokens decoded against it.
testing::WhisperOutputs run(whisper_context* ctx, const std::vector<float>& audio, int window) {
  return testing::whisperOutputs(ctx, audio, window, 2, {7, 42});
}

TEST(WhisperWindowAttentionTest, AShortWindowAttendsToItsOwnFramesWhateverRanBefore) {
  testing::TempDir scratch;
  const auto model = scratch.path() / "model.bin";
  ASSERT_TRUE(testing::writeWhisperModel(model, testing::WhisperModelShape::twoLayerShape()));
  whisper_context* plain = testing::openWhisper(model, false);
  whisper_context* flash = testing::openWhisper(model, true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(flash, nullptr);
  const auto audio = testing::makeTestTone(4.0);

  // Plain attention reads exactly the window's rows: the reference, up to
  // the caches' F16 rounding. Over the full window a decoding step's flash
  // attention sums in F16 and alone differs by about 1%, so the logits are
  // held to the short window.
  for (const int window : {300, 0}) {
    SCOPED_TRACE(window == 0 ? "the full window" : "a 300-frame window");
    const auto expected = run(plain, audio, window);
    const auto actual = run(flash, audio, window);
    ASSERT_FALSE(expected.crossKeys.empty());
    EXPECT_LT(testing::relativeError(actual.crossKeys, expected.crossKeys), 0.005) << "cross-attention keys";
    if (window != 0) {
      EXPECT_LT(testing::relativeError(actual.logits, expected.logits), 0.01) << "logits";
    }
  }
  // The full window above filled every padded row; a short one again gives
  // what it gave before.
  const auto first = run(flash, audio, 300);
  run(flash, audio, 0);
  const auto again = run(flash, audio, 300);
  EXPECT_EQ(again.crossKeys, first.crossKeys);
  EXPECT_EQ(again.logits, first.logits);
  whisper_free(plain);
  whisper_free(flash);
}

}  // namespace
}  // namespace voxlet
