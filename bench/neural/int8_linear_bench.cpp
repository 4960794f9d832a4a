// The 8-bit linear layer alone at the speech encoders' shapes, in GOPS
// (two operations per multiply-add): the kernel's share of a transcription.
// Arguments: {rows, inputs, outputs, threads}.
//   628 × 1280 → 1280 / 5120   Whisper large-v3-turbo's encoder, 10 s clip
//   126 × 1024 → 4096          Parakeet's encoder, 10 s clip
//   128 × 768 → 3072           the entity encoder's window

#include <benchmark/benchmark.h>

#include "neural/ggml_network.h"
#include "neural/int8_convolution.h"
#include "support/safetensors_writer.h"

namespace voxlet {
namespace {

void BM_Int8Linear(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0)), in = static_cast<int>(state.range(1)),
            out = static_cast<int>(state.range(2)), threads = static_cast<int>(state.range(3));
  const auto linear = Int8Convolution::pack({out, in, 1, 1}, testing::randomValues(size_t(in) * out, 1, 0.05f),
                                            testing::randomValues(size_t(out), 2), Int8Activation::none);
  const auto x = testing::randomValues(size_t(in) * rows, 3, 1.0f);
  GgmlCompute compute(threads);
  for (auto _ : state) {
    auto y = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      return linear.linear(ctx, inputs.floats(x, {in, rows}));
    });
    if (!y.ok()) state.SkipWithError(y.error().message.c_str());
    benchmark::DoNotOptimize(y);
  }
  state.counters["GOPS"] = benchmark::Counter(2.0 * rows * in * out, benchmark::Counter::kIsIterationInvariantRate,
                                              benchmark::Counter::kIs1000);
}

BENCHMARK(BM_Int8Linear)
    ->Args({628, 1280, 5120, 1})
    ->Args({628, 1280, 5120, 4})
    ->Args({628, 5120, 1280, 4})
    ->Args({628, 1280, 1280, 4})
    ->Args({126, 1024, 4096, 4})
    ->Args({128, 768, 3072, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// Repacking one matrix at load, in millions of weights a second.
void BM_Int8Pack(benchmark::State& state) {
  const int in = static_cast<int>(state.range(0)), out = static_cast<int>(state.range(1));
  const auto weights = testing::randomValues(size_t(in) * out, 1, 0.05f);
  for (auto _ : state) benchmark::DoNotOptimize(Int8Convolution::pack({out, in, 1, 1}, weights, {}, Int8Activation::none));
  state.counters["Mweights"] = benchmark::Counter(double(in) * out / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_Int8Pack)->Args({1280, 5120})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
