// The local language model's share of a quit: a dictation's background
// rewrite runs on a small generated Qwen3 (random 4-bit weights, so its
// answer runs the whole token limit), and the service is destroyed, as the
// quit does, `quit_after_ms` into the rewrite. Reports "quit_ms", from the
// destruction's start to its end (the worker finishing its job), and
// "rewrite_ms", the time the whole rewrite takes without a quit.
//   build/<preset>/bench/llm_quit_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "llm/ggml_language_model_runtime.h"
#include "llm/llm_service.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_QuitDuringARewrite(benchmark::State& state) {
  testing::TempHome home;
  UserDefaults defaults;
  UrlSessionFactory sessions;
  GgmlLanguageModelRuntime runtime;
  const testing::Qwen3ModelShape shape{1024, 3072, 12, 16, 8, 64, 0, 64, true, 1};
  const std::string text = "please send the quarterly report to the team by friday";
  std::vector<double> quits, rewrites;
  bool first = true;
  for (auto _ : state) {
    // Its own loop each time: the destroyed service's continuation stays in
    // it, never run, as in the quitting app.
    auto main = std::make_unique<testing::VirtualTimeExecutor>();
    auto service = std::make_unique<LLMService>(*main, runtime, sessions, defaults);
    if (first && !testing::writeQwen3ModelFolder(service->modelDirectory(), shape).ok()) {
      state.SkipWithError("cannot write the model");
      return;
    }
    testing::runTask(*main, service->loadModel());
    if (!service->isLoaded.get()) {
      state.SkipWithError("the model did not load");
      return;
    }
    if (first) {
      const auto start = Clock::now();
      testing::runTask(*main, service->process(text, "Fix it."));
      rewrites.push_back(ms(Clock::now() - start));
      first = false;
    }
    std::optional<LLMProcessResult> result;
    spawn(*main, service->process(text, "Fix it."), [&](LLMProcessResult r) { result = std::move(r); });
    main->runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    const auto quit = Clock::now();
    service.reset();
    const double quitMs = ms(Clock::now() - quit);
    state.SetIterationTime(quitMs / 1000);
    quits.push_back(quitMs);
  }
  std::sort(quits.begin(), quits.end());
  state.counters["quit_ms"] = quits.empty() ? 0 : quits[quits.size() / 2];
  state.counters["rewrite_ms"] = rewrites.empty() ? 0 : rewrites.front();
}

BENCHMARK(BM_QuitDuringARewrite)->ArgName("quit_after_ms")->Arg(500)->Arg(15000)->Iterations(2)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
