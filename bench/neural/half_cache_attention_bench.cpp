// Whisper large-v3-turbo's unmasked attention alone (20 heads of 64, F16
// keys and values): ours in the processor's own form against ggml's flash
// attention, which it replaces. The graph also rounds the keys and values to
// F16, the same for both.
// Arguments: {ours, queries, keys, threads}:
//   500 × 500     the encoder's self-attention over a 3 s clip's window
//   1500 × 1500   the same over the full 30 s window
//   5 × 500       a decoding step's cross-attention of five beams over the 3 s window

#include <benchmark/benchmark.h>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "neural/half_cache_attention.h"
#include "support/safetensors_writer.h"

namespace voxlet {
namespace {

constexpr int64_t kHeads = 20, kWidth = 64;

void BM_HalfCacheAttention(benchmark::State& state) {
  const bool ours = state.range(0) != 0;
  const int64_t count = state.range(1), frames = state.range(2);
  if (ours && !halfCacheAttentionAvailable()) {
    state.SkipWithError("needs AVX2, FMA and F16C");
    return;
  }
  const size_t size = static_cast<size_t>(frames * kHeads * kWidth);
  const auto queries = testing::randomValues(static_cast<size_t>(count * kHeads * kWidth), 1, 1.0f);
  const auto keys = testing::randomValues(size, 2, 1.0f);
  const auto values = testing::randomValues(size, 3, 1.0f);
  GgmlCompute compute(static_cast<int>(state.range(3)));
  for (auto _ : state) {
    auto out = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      auto heads = [&](const std::vector<float>& rows, int64_t n) {
        return wsp_ggml_reshape_3d(ctx, inputs.floats(rows, {kHeads * kWidth, n}), kWidth, kHeads, n);
      };
      // As whisper.cpp lays them out: [64, rows, heads].
      wsp_ggml_tensor* q = wsp_ggml_permute(ctx, heads(queries, count), 0, 2, 1, 3);
      wsp_ggml_tensor* k = wsp_ggml_permute(ctx, wsp_ggml_cast(ctx, heads(keys, frames), WSP_GGML_TYPE_F16), 0, 2, 1, 3);
      wsp_ggml_tensor* v = wsp_ggml_permute(ctx, wsp_ggml_cast(ctx, heads(values, frames), WSP_GGML_TYPE_F16), 0, 2, 1, 3);
      const float scale = 0.125f;
      wsp_ggml_tensor* node = ours ? halfCacheAttention(ctx, q, k, v, nullptr, scale)
                                   : wsp_ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
      if (node == nullptr) return Error("no attention node");
      return node;
    });
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(ours ? "ours" : "ggml's flash attention");
}

BENCHMARK(BM_HalfCacheAttention)
    ->ArgsProduct({{0, 1}, {500}, {500}, {1, 4}})
    ->ArgsProduct({{0, 1}, {1500}, {1500}, {1, 4}})
    ->ArgsProduct({{0, 1}, {5}, {500}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxlet
