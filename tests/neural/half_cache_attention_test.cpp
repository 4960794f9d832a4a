// The attention over F16 keys and values against the same attention in
// doubles (on the F16-rounded keys and values) and against ggml's flash
// attention, which it replaces, on the layouts whisper.cpp hands it: queries
// permuted out of the projection's rows, keys and values as head views of a
// wider cache, a mask shared by the heads. Each form the processor runs is
// checked: the AVX2 one, and the AVX-512 one where it has that too.

#include "neural/half_cache_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "platform/cpu_features.h"
#include "support/safetensors_writer.h"
#include "support/case_name.h"
#include "support/relative_error.h"

namespace voxlet {
namespace {

constexpr int64_t kWidth = 64;

enum class Mask { none, beams, beamsAndAnEmptyRow, beamsAndEmptyCells, beamsWithHoles };

struct Case {
  const char* name;
  int64_t heads, queries, keys;
  int64_t cacheRows;  // rows of the cache the keys are the first of
  float scale;
  Mask mask;
};

const Case kCases[] = {
    // The encoder over a window: every frame attends to every frame; ragged
    // blocks of queries and keys.
    {"encoder window", 3, 75, 75, 75, 0.125f, Mask::none},
    // A window narrowed from a padded cache.
    {"narrowed window", 2, 61, 61, 128, 0.125f, Mask::none},
    // Cross-attention of five beams over the window.
    {"cross attention", 4, 5, 300, 300, 0.35355339f, Mask::none},
    // Self-attention of five beams over the cache, each seeing its own cells.
    {"beams over the cache", 3, 5, 40, 256, 1.0f, Mask::beams},
    // The same over the cache as whisper.cpp reads it: 256 cells, the ones
    // after the first 40 empty and masked.
    {"beams over empty cells", 3, 5, 256, 256, 1.0f, Mask::beamsAndEmptyCells},
    // Cells between the beams' own that no query sees: a recreated cache
    // leaves them as its memory was, NaN included.
    {"beams over a cache with holes", 3, 5, 60, 256, 1.0f, Mask::beamsWithHoles},
    // Shapes at the tiles' edges: one query, one vector and one more, fewer
    // keys than a tile.
    {"one query", 2, 1, 9, 9, 0.125f, Mask::none},
    {"seventeen queries", 2, 17, 7, 7, 0.125f, Mask::none},
    {"a single key", 1, 3, 1, 1, 0.125f, Mask::none},
    // A query that sees no key at all gets zeros.
    {"a query with no key", 2, 6, 20, 20, 1.0f, Mask::beamsAndAnEmptyRow},
};

float roundedToHalf(float value) { return wsp_ggml_fp16_to_fp32(wsp_ggml_fp32_to_fp16(value)); }

struct Inputs {
  std::vector<float> queries;  // [queries][heads · 64], as the projection writes them
  std::vector<float> keys;     // [cacheRows][heads · 64]
  std::vector<float> values;
  std::vector<float> mask;     // [queries][keys], 0 or -inf
};

Inputs inputsFor(const Case& c) {
  Inputs in;
  in.queries = testing::randomValues(static_cast<size_t>(c.queries * c.heads * kWidth), 11, 2.0f);
  in.keys = testing::randomValues(static_cast<size_t>(c.cacheRows * c.heads * kWidth), 12, 2.0f);
  in.values = testing::randomValues(static_cast<size_t>(c.cacheRows * c.heads * kWidth), 13, 1.0f);
  // Rows past the keys hold what a longer window left there: large, so that
  // reading them shows.
  for (int64_t r = c.keys; r < c.cacheRows; ++r)
    for (int64_t i = 0; i < c.heads * kWidth; ++i) {
      in.keys[static_cast<size_t>(r * c.heads * kWidth + i)] = 30.0f;
      in.values[static_cast<size_t>(r * c.heads * kWidth + i)] = 100.0f;
    }
  if (c.mask != Mask::none) {
    in.mask.assign(static_cast<size_t>(c.queries * c.keys), 0.0f);
    for (int64_t q = 0; q < c.queries; ++q)
      for (int64_t j = 0; j < c.keys; ++j) {
        const int64_t cells = c.mask == Mask::beamsAndEmptyCells ? 40 : c.keys;
        const bool own = j % 5 == q % 5 && j <= cells - 5 + q % 5 && !(c.mask == Mask::beamsWithHoles && j % 10 == 7);
        const bool empty = c.mask == Mask::beamsAndAnEmptyRow && q == 5;
        if (!own || empty) in.mask[static_cast<size_t>(q * c.keys + j)] = -std::numeric_limits<float>::infinity();
      }
  }
  // What no query sees may hold anything.
  for (int64_t j = 0; j < c.keys && !in.mask.empty(); ++j) {
    bool seen = false;
    for (int64_t q = 0; q < c.queries; ++q) seen |= !std::isinf(in.mask[static_cast<size_t>(q * c.keys + j)]);
    if (seen) continue;
    for (int64_t i = 0; i < c.heads * kWidth; ++i) {
      in.keys[static_cast<size_t>(j * c.heads * kWidth + i)] = std::numeric_limits<float>::quiet_NaN();
      in.values[static_cast<size_t>(j * c.heads * kWidth + i)] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return in;
}

// out[query][head][64] in doubles, keys and values rounded to F16 as the
// caches hold them.
std::vector<double> reference(const Case& c, const Inputs& in) {
  std::vector<double> out(static_cast<size_t>(c.queries * c.heads * kWidth), 0.0);
  const int64_t row = c.heads * kWidth;
  for (int64_t h = 0; h < c.heads; ++h)
    for (int64_t q = 0; q < c.queries; ++q) {
      std::vector<double> scores(static_cast<size_t>(c.keys));
      double largest = -std::numeric_limits<double>::infinity();
      for (int64_t j = 0; j < c.keys; ++j) {
        if (!in.mask.empty() && std::isinf(in.mask[static_cast<size_t>(q * c.keys + j)])) {
          scores[static_cast<size_t>(j)] = -std::numeric_limits<double>::infinity();
          continue;
        }
        double dot = 0;
        for (int64_t d = 0; d < kWidth; ++d)
          dot += double(in.queries[static_cast<size_t>(q * row + h * kWidth + d)]) *
                 roundedToHalf(in.keys[static_cast<size_t>(j * row + h * kWidth + d)]);
        scores[static_cast<size_t>(j)] = dot * c.scale + (in.mask.empty() ? 0.0 : in.mask[static_cast<size_t>(q * c.keys + j)]);
        largest = std::max(largest, scores[static_cast<size_t>(j)]);
      }
      if (std::isinf(largest)) continue;
      double sum = 0;
      for (double& s : scores) sum += s = std::exp(s - largest);
      for (int64_t j = 0; j < c.keys; ++j)
        for (int64_t d = 0; d < kWidth && scores[static_cast<size_t>(j)] > 0; ++d)
          out[static_cast<size_t>((q * c.heads + h) * kWidth + d)] +=
              scores[static_cast<size_t>(j)] / sum * roundedToHalf(in.values[static_cast<size_t>(j * row + h * kWidth + d)]);
    }
  return out;
}

// The forms this processor runs: the automatic one and, where that is the
// AVX-512 one, the AVX2 one too.
std::vector<HalfAttentionForm> formsHere() {
  std::vector<HalfAttentionForm> forms;
  if (halfCacheAttentionAvailable()) forms.push_back(HalfAttentionForm::automatic);
  if (cpu::offersAll(cpu::supportedFeatures(), {"AVX512F", "AVX512BW", "AVX512VL"}) &&
      halfCacheAttentionAvailable(HalfAttentionForm::avx2))
    forms.push_back(HalfAttentionForm::avx2);
  return forms;
}

const char* nameOf(HalfAttentionForm form) {
  return form == HalfAttentionForm::avx2 ? "the AVX2 form" : "the processor's own form";
}

// Ours in `form` (or ggml's flash attention) on whisper.cpp's layouts.
Result<std::vector<float>> attend(const Case& c, const Inputs& in, int threads, bool ggmls,
                                  HalfAttentionForm form = HalfAttentionForm::automatic) {
  GgmlCompute compute(threads);
  return compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
    wsp_ggml_tensor* rows = inputs.floats(in.queries, {c.heads * kWidth, c.queries});
    wsp_ggml_tensor* q = wsp_ggml_permute(ctx, wsp_ggml_reshape_3d(ctx, rows, kWidth, c.heads, c.queries), 0, 2, 1, 3);
    auto cache = [&](const std::vector<float>& values) {
      wsp_ggml_tensor* half =
          wsp_ggml_cast(ctx, inputs.floats(values, {c.heads * kWidth, c.cacheRows}), WSP_GGML_TYPE_F16);
      return wsp_ggml_view_3d(ctx, half, kWidth, c.keys, c.heads, half->nb[1], kWidth * sizeof(wsp_ggml_fp16_t), 0);
    };
    wsp_ggml_tensor* k = cache(in.keys);
    wsp_ggml_tensor* v = cache(in.values);
    wsp_ggml_tensor* mask = nullptr;
    if (!in.mask.empty()) mask = wsp_ggml_cast(ctx, inputs.floats(in.mask, {c.keys, c.queries}), WSP_GGML_TYPE_F16);
    wsp_ggml_tensor* out = ggmls ? wsp_ggml_flash_attn_ext(ctx, q, k, v, mask, c.scale, 0.0f, 0.0f)
                                 : halfCacheAttentionWith(ctx, q, k, v, mask, c.scale, form);
    if (out == nullptr) return Error("no attention node");
    return wsp_ggml_cont(ctx, out);
  });
}

// Whisper's encoder takes ours wherever the F16 products run: AVX2, FMA and F16C.
TEST(HalfCacheAttentionFormsTest, RunsOnEveryProcessorWithAvx2FmaAndF16c) {
  const bool avx2 = cpu::offersAll(cpu::supportedFeatures(), {"AVX", "AVX2", "FMA", "F16C"});
  EXPECT_EQ(halfCacheAttentionAvailable(), avx2);
  EXPECT_EQ(halfCacheAttentionAvailable(HalfAttentionForm::avx2), avx2);
}

class HalfCacheAttentionTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!halfCacheAttentionAvailable()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  }
};

TEST_P(HalfCacheAttentionTest, MatchesTheAttentionInDoublesOnEveryThreadCount) {
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const auto expected = reference(c, in);
  for (const HalfAttentionForm form : formsHere()) {
    SCOPED_TRACE(nameOf(form));
    const auto one = attend(c, in, 1, false, form);
    ASSERT_TRUE(one.ok()) << one.error().message;
    ASSERT_EQ(one->size(), expected.size());
    EXPECT_LT(testing::largestRelativeError(*one, expected), 2e-6);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_TRUE(std::isfinite((*one)[i])) << i;
    if (c.mask == Mask::beamsAndAnEmptyRow) {
      for (int64_t i = 0; i < c.heads * kWidth; ++i) EXPECT_EQ((*one)[static_cast<size_t>(5 * c.heads * kWidth + i)], 0.0f);
    }
    // Each query is computed whole by one thread, whichever.
    for (const int threads : {3, 4}) {
      const auto several = attend(c, in, threads, false, form);
      ASSERT_TRUE(several.ok()) << several.error().message;
      EXPECT_EQ(*several, *one) << threads << " threads";
    }
  }
}

TEST_P(HalfCacheAttentionTest, MatchesGgmlsFlashAttentionWithinItsHalfRounding) {
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const auto ggmls = attend(c, in, 2, true);
  ASSERT_TRUE(ggmls.ok()) << ggmls.error().message;
  for (const HalfAttentionForm form : formsHere()) {
    SCOPED_TRACE(nameOf(form));
    const auto ours = attend(c, in, 2, false, form);
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    // ggml rounds the queries to F16 (and on some shapes the weighted sums):
    // it is up to 0.3% from the doubles where ours is within 2e-6.
    std::vector<double> ggmlAsDoubles(ggmls->begin(), ggmls->end());
    if (c.mask == Mask::beamsAndAnEmptyRow) {  // ggml leaves a query with no key undefined
      for (int64_t i = 5 * c.heads * kWidth; i < 6 * c.heads * kWidth; ++i)
        ggmlAsDoubles[static_cast<size_t>(i)] = (*ours)[static_cast<size_t>(i)];
    }
    EXPECT_LT(testing::largestRelativeError(*ours, ggmlAsDoubles), 5e-3);
  }
}

// The AVX2 form sums in the AVX-512 one's order, in smaller tiles.
TEST_P(HalfCacheAttentionTest, TheAvx2FormGivesWhatTheAvx512OneGives) {
  if (formsHere().size() < 2) GTEST_SKIP() << "needs AVX-512";
  const Case& c = GetParam();
  const Inputs in = inputsFor(c);
  const auto avx512 = attend(c, in, 3, false, HalfAttentionForm::automatic);
  const auto avx2 = attend(c, in, 2, false, HalfAttentionForm::avx2);
  ASSERT_TRUE(avx512.ok()) << avx512.error().message;
  ASSERT_TRUE(avx2.ok()) << avx2.error().message;
  const std::vector<double> asDoubles(avx512->begin(), avx512->end());
  EXPECT_LT(testing::largestRelativeError(*avx2, asDoubles), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HalfCacheAttentionTest, ::testing::ValuesIn(kCases), testing::CaseName());

}  // namespace
}  // namespace voxlet
