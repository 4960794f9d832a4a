// Speed of the Qwen3 runtime at Qwen3-1.7B's real shapes (random 4-bit
// weights, ~1 GB, written to a temporary folder at start): model load, prefill
// of a 300-token prompt, decode of 100 tokens, peak memory, and the machine's
// memory read bandwidth measured around the decode runs, so the decode speed
// can be read as a fraction of its bandwidth bound (every weight is read once
// per decoded token).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "llm/qwen3_model.h"
#include "llm/qwen3_config.h"
#include "platform/files.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct BenchModel {
  testing::TempDir dir;
  std::unique_ptr<Qwen3Model> model;
  double generateSeconds = 0;
  double loadSeconds = 0;
  size_t fileBytes = 0;
};

BenchModel& benchModel() {
  static BenchModel* shared = [] {
    auto* bench = new BenchModel();
    const auto folder = bench->dir.path() / "qwen3-1.7b-4bit";
    auto start = Clock::now();
    auto written = testing::writeQwen3ModelFolder(folder, testing::Qwen3ModelShape::qwen3_1_7B());
    if (!written.ok()) {
      std::fprintf(stderr, "cannot write the model: %s\n", written.error().message.c_str());
      std::abort();
    }
    bench->generateSeconds = seconds(start);
    bench->fileBytes = std::filesystem::file_size(folder / "model.safetensors");
    auto config = Qwen3Config::parse(*readFile(folder / "config.json"));
    start = Clock::now();
    auto model = Qwen3Model::load(folder, *config, nullptr, 8);
    if (!model.ok()) {
      std::fprintf(stderr, "cannot load the model: %s\n", model.error().message.c_str());
      std::abort();
    }
    bench->loadSeconds = seconds(start);
    bench->model = std::move(*model);
    return bench;
  }();
  return *shared;
}

std::vector<int> randomTokens(int count, int vocabulary) {
  std::vector<int> tokens(count);
  uint64_t state = 12345;
  for (auto& token : tokens) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    token = static_cast<int>((state >> 33) % static_cast<uint64_t>(vocabulary));
  }
  return tokens;
}

// Sum of a 1 GiB array over `threads` threads, best of five: GB/s.
double memoryReadBandwidth(int threads) {
  static std::vector<uint64_t> data(size_t{1} << 27, 1);  // 1 GiB
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    std::atomic<uint64_t> total{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    const size_t slice = data.size() / threads;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        uint64_t sum = 0;
        const uint64_t* p = data.data() + t * slice;
        for (size_t i = 0; i < slice; i += 4) sum += p[i] + p[i + 1] + p[i + 2] + p[i + 3];
        total += sum;
      });
    for (auto& worker : workers) worker.join();
    const double elapsed = seconds(start);
    benchmark::DoNotOptimize(total.load());
    best = std::max(best, static_cast<double>(data.size() * sizeof(uint64_t)) / elapsed / 1e9);
  }
  return best;
}

double peakResidentGB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0 / 1024.0;
  return 0;
}

// Seconds to decode `count` tokens after a 16-token prompt.
double decodeSeconds(Qwen3Model& model, int count) {
  auto cache = model.newCache();
  const auto prompt = randomTokens(16, model.config().vocabularySize);
  auto logits = model.evaluate(*cache, prompt, LogitsFor::LastToken);
  const auto start = Clock::now();
  for (int i = 0; i < count && logits.ok(); ++i) {
    const int token[] = {static_cast<int>(std::max_element(logits->begin(), logits->end()) - logits->begin())};
    logits = model.evaluate(*cache, token, LogitsFor::LastToken);
  }
  return seconds(start);
}

void BM_LoadModel(benchmark::State& state) {
  for (auto _ : state) benchModel();
  auto& bench = benchModel();
  state.counters["generate_s"] = bench.generateSeconds;
  state.counters["load_s"] = bench.loadSeconds;
  state.counters["file_GB"] = static_cast<double>(bench.fileBytes) / 1e9;
  state.counters["weights_read_per_token_GB"] = static_cast<double>(bench.model->weightBytes()) / 1e9;
}
BENCHMARK(BM_LoadModel)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Prefill300(benchmark::State& state) {
  auto& model = *benchModel().model;
  model.setThreadCount(static_cast<int>(state.range(0)));
  const auto prompt = randomTokens(300, model.config().vocabularySize);
  for (auto _ : state) {
    auto cache = model.newCache();
    auto logits = model.evaluate(*cache, prompt, LogitsFor::LastToken);
    benchmark::DoNotOptimize(logits);
  }
  state.counters["tokens_per_s"] = benchmark::Counter(300.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Prefill300)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeakMemory(benchmark::State& state) {
  auto& model = *benchModel().model;
  model.setThreadCount(8);
  for (auto _ : state) decodeSeconds(model, 10);
  // Before any bandwidth array exists: this is the runtime's own peak.
  state.counters["peak_rss_GB"] = peakResidentGB();
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Decode between two bandwidth measurements; the bound is bandwidth divided by
// the bytes read per token.
void BM_Decode100(benchmark::State& state) {
  auto& model = *benchModel().model;
  const int threads = static_cast<int>(state.range(0));
  model.setThreadCount(threads);
  double decode = 0, bandwidth = 0;
  for (auto _ : state) {
    const double before = memoryReadBandwidth(8);
    decode = decodeSeconds(model, 100);
    bandwidth = (before + memoryReadBandwidth(8)) / 2;
  }
  const double tokensPerSecond = 100.0 / decode;
  const double bound = bandwidth * 1e9 / static_cast<double>(model.weightBytes());
  state.counters["tokens_per_s"] = tokensPerSecond;
  state.counters["bandwidth_GBps"] = bandwidth;
  state.counters["bound_tokens_per_s"] = bound;
  state.counters["fraction_of_bound"] = tokensPerSecond / bound;
}
BENCHMARK(BM_Decode100)->Arg(8)->Arg(4)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
