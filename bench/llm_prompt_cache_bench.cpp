// What the reused prompt prefix saves at Qwen3-1.7B's real shapes (random
// 4-bit weights, written to a temporary folder at start): the prefill of a
// 500-token correction prompt on an empty cache against the same prompt after
// a first one that shares all but its last 40 tokens.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "llm/qwen3_config.h"
#include "llm/qwen3_model.h"
#include "llm/qwen3_prompt_cache.h"
#include "platform/files.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

constexpr int kPromptTokens = 500;
constexpr int kNewTokens = 40;

struct BenchModel {
  testing::TempDir dir;
  std::unique_ptr<Qwen3Model> model;
};

Qwen3Model& benchModel() {
  static BenchModel* shared = [] {
    auto* bench = new BenchModel();
    const auto folder = bench->dir.path() / "qwen3-1.7b-4bit";
    auto written = testing::writeQwen3ModelFolder(folder, testing::Qwen3ModelShape::qwen3_1_7B());
    if (!written.ok()) {
      std::fprintf(stderr, "cannot write the model: %s\n", written.error().message.c_str());
      std::abort();
    }
    auto config = Qwen3Config::parse(*readFile(folder / "config.json"));
    auto model = Qwen3Model::load(folder, *config, nullptr, 8);
    if (!model.ok()) {
      std::fprintf(stderr, "cannot load the model: %s\n", model.error().message.c_str());
      std::abort();
    }
    bench->model = std::move(*model);
    return bench;
  }();
  return *shared->model;
}

std::vector<int> randomTokens(int count, int vocabulary, uint64_t state) {
  std::vector<int> tokens(count);
  for (auto& token : tokens) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    token = static_cast<int>((state >> 33) % static_cast<uint64_t>(vocabulary));
  }
  return tokens;
}

enum class Cache { Empty, HoldsFirstCorrection };

void BM_CorrectionPrefill(benchmark::State& state, Cache held) {
  auto& model = benchModel();
  model.setThreadCount(static_cast<int>(state.range(0)));
  const int vocabulary = model.config().vocabularySize;
  const auto first = randomTokens(kPromptTokens, vocabulary, 1);
  auto second = first;
  const auto tail = randomTokens(kNewTokens, vocabulary, 2);
  std::copy(tail.begin(), tail.end(), second.end() - kNewTokens);
  int prefilled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Qwen3PromptCache cache(model);
    if (held == Cache::HoldsFirstCorrection && !cache.prefill(first, 512).ok()) std::abort();
    state.ResumeTiming();
    auto result = cache.prefill(second, 512);
    if (!result.ok()) std::abort();
    prefilled = result->prefilled;
  }
  state.counters["prefilled_tokens"] = prefilled;
  state.counters["prompt_tokens_per_s"] =
      benchmark::Counter(static_cast<double>(kPromptTokens) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_CorrectionPrefill, empty_cache, Cache::Empty)
    ->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CorrectionPrefill, reused_prefix, Cache::HoldsFirstCorrection)
    ->Arg(8)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
