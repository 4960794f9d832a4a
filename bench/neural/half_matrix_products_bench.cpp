// Whisper large-v3-turbo's encoder products over a 3 s clip's window (500
// rows of F32 inputs, F16 weights): ours against ggml's own F16 product, which
// it replaces on processors without AVX-512 VNNI. Ten products per graph, so
// the graph's set-up is a small share. Counter: GFLOPS.
// Arguments: {ours, outputs, depth, threads}:
//   1280 × 1280   attention's projections
//   5120 × 1280   the feed-forward layer's first product
//   1280 × 5120   its second

#include <benchmark/benchmark.h>

#include "ggml.h"
#include "neural/ggml_network.h"
#include "neural/half_matrix_products.h"
#include "support/safetensors_writer.h"

namespace voxlet {
namespace {

constexpr int64_t kRows = 500, kProducts = 10;

void BM_HalfMatrixProduct(benchmark::State& state) {
  const bool ours = state.range(0) != 0;
  const int64_t outputs = state.range(1), depth = state.range(2);
  if (ours && !halfMatrixProductsAvailable()) {
    state.SkipWithError("needs AVX2, FMA and F16C");
    return;
  }
  auto weight =
      GgmlConstants::create({{"w", {depth, outputs}, true, testing::randomValues(size_t(outputs * depth), 1, 1.0f)}});
  if (!weight.ok()) {
    state.SkipWithError(weight.error().message.c_str());
    return;
  }
  const auto rows = testing::randomValues(size_t(kRows * depth), 2, 1.0f);
  GgmlCompute compute(static_cast<int>(state.range(3)));
  for (auto _ : state) {
    auto out = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* w = (*weight)->tensor("w");
      wsp_ggml_tensor* x = inputs.floats(rows, {depth, kRows});
      wsp_ggml_tensor* sum = nullptr;
      for (int64_t i = 0; i < kProducts; ++i) {
        wsp_ggml_tensor* product = ours ? halfMatrixProduct(nullptr, ctx, w, x) : wsp_ggml_mul_mat(ctx, w, x);
        if (product == nullptr) return Error("no product node");
        sum = sum ? wsp_ggml_add(ctx, sum, product) : product;
      }
      return sum;
    });
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.counters["GFLOPS"] = benchmark::Counter(double(2 * kProducts * outputs * depth * kRows) / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(ours ? "ours" : "ggml's product");
}

BENCHMARK(BM_HalfMatrixProduct)
    ->ArgsProduct({{0, 1}, {1280}, {1280}, {1, 4, 8}})
    ->ArgsProduct({{0, 1}, {5120}, {1280}, {1, 4, 8}})
    ->ArgsProduct({{0, 1}, {1280}, {5120}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxlet
