// Whisper's attention computed by our kernel, in the graphs that our 8-bit
// products take part in: the encoder's self-attention over the window, the
// decoder's cross-attention over it and its masked self-attention over the
// cache. The reference is whisper.cpp's plain (non-flash) attention with the
// same products: what the encoder hands the decoder (the cross-attention
// keys) and the decoder's logits. The processor's own form runs (AVX2 or
// AVX-512); where that is AVX-512 the AVX2 one is held to it.

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "neural/half_cache_attention.h"
#include "platform/cpu_features.h"
#include "ports/whisper_port_access.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
#include "support/whisper_outputs.h"
#include "support/relative_error.h"
#include "whisper.h"

namespace voxlet {
namespace {

// A product hook that leaves every product to ggml: the graphs count as ours
// (so our attention runs) while the 8-bit rounding stays out of the way.
wsp_ggml_tensor* ggmlsProducts(void*, wsp_ggml_context*, wsp_ggml_tensor*, wsp_ggml_tensor*) { return nullptr; }

wsp_ggml_tensor* avx2Attention(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* k, wsp_ggml_tensor* v,
                               wsp_ggml_tensor* mask, float scale) {
  return halfCacheAttentionWith(ctx, q, k, v, mask, scale, HalfAttentionForm::avx2);
}

// One transcription with the window, then tokens decoded against it (after
// a few, so the decoder's mask matters), with `attention` (nullptr: ggml's).
testing::WhisperOutputs run(whisper_context* ctx, const std::vector<float>& audio, int window,
                            voxlet_attention attention, int threads) {
  voxlet_whisper_use_matrix_product(&ggmlsProducts, nullptr);
  voxlet_whisper_use_attention(attention);
  auto out = testing::whisperOutputs(ctx, audio, window, threads, {7, 42, 300});
  voxlet_whisper_use_attention(nullptr);
  voxlet_whisper_use_matrix_product(nullptr, nullptr);
  return out;
}

TEST(WhisperAttentionTest, OursMatchesPlainAttentionOnEveryWindowAndThreadCount) {
  if (!halfCacheAttentionAvailable()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  const bool avx512 = cpu::offersAll(cpu::supportedFeatures(), {"AVX512F", "AVX512BW", "AVX512VL"});
  testing::TempDir scratch;
  const auto file = scratch.path() / "model.bin";
  ASSERT_TRUE(testing::writeWhisperModel(file, testing::WhisperModelShape::twoLayerShape()));
  whisper_context* plain = testing::openWhisper(file, false);
  whisper_context* flash = testing::openWhisper(file, true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(flash, nullptr);
  const auto audio = testing::makeTestTone(4.0);

  for (const int window : {300, 0}) {
    SCOPED_TRACE(window == 0 ? "the full window" : "a 300-frame window");
    const auto expected = run(plain, audio, window, nullptr, 2);
    const auto ggmls = run(flash, audio, window, nullptr, 2);
    const auto ours = run(flash, audio, window, &halfCacheAttention, 2);
    ASSERT_FALSE(expected.crossKeys.empty());
    // Within the caches' F16 rounding of plain attention (ggml's flash
    // attention sums a decoding step in F16 and is 1% off the logits over
    // the full window).
    EXPECT_LT(testing::relativeError(ours.crossKeys, expected.crossKeys), 1e-3) << "cross-attention keys";
    EXPECT_LT(testing::relativeError(ours.logits, expected.logits), 1e-3) << "logits";
    EXPECT_NE(ours.crossKeys, ggmls.crossKeys) << "our attention did not run";
    // Each query's attention is computed whole by one thread.
    const auto again = run(flash, audio, window, &halfCacheAttention, 3);
    EXPECT_EQ(again.crossKeys, ours.crossKeys);
    EXPECT_EQ(again.logits, ours.logits);
    if (avx512) {
      const auto avx2 = run(flash, audio, window, &avx2Attention, 3);
      EXPECT_LT(testing::relativeError(avx2.crossKeys, ours.crossKeys), 1e-6) << "the AVX2 form's cross-attention keys";
      EXPECT_LT(testing::relativeError(avx2.logits, ours.logits), 1e-6) << "the AVX2 form's logits";
    }
  }
  whisper_free(plain);
  whisper_free(flash);
}

}  // namespace
}  // namespace voxlet
