// Speed of the Qwen3 runtime at Qwen3-1.7B's real shapes (random 4-bit
// weights, ~1 GB, written to a temporary folder at start): model load, prefill
// of a 300-token prompt, decode of 100 tokens, peak memory, and the machine's
// memory read bandwidth measured around the decode runs, so the decode speed
// can be read as a fraction of its bandwidth bound (every weight is read once
// per decoded token).
//
// The anchor: llama.cpp's llama-bench on a Q4_0 GGUF file of the same shapes
// (written here too), run as a separate program in turn with our runtime, so
// both see the same machine. `make bench` builds it (bench/anchor/); elsewhere
// VOXLET_LLAMA_BENCH names the program. And decode while every core is busy
// with other work, against the same machine idle: busy loops, or the shell
// command VOXLET_LOAD_COMMAND names (a parallel compile, say), run for the
// time of the loaded decode and then stopped; bench/llm-decode-under-compile.sh
// runs those benchmarks, ours and the anchor's, under a looping compile.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <time.h>

#include "ggml.h"
#include "llm/q4_kernels.h"
#include "llm/qwen3_model.h"
#include "llm/qwen3_config.h"
#include "llm/llm_thread_count.h"
#include "platform/cpu_features.h"
#include "platform/files.h"
#include "support/gguf_anchor_writer.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct BenchModel {
  testing::TempDir dir;
  testing::Qwen3ModelShape shape = testing::Qwen3ModelShape::qwen3_1_7B();
  std::unique_ptr<Qwen3Model> model;
  double generateSeconds = 0;
  double loadSeconds = 0;
  size_t fileBytes = 0;
};

// Owned here rather than leaked so main() can remove its ~2 GB folder.
BenchModel* sharedBenchModel = nullptr;

BenchModel& benchModel() {
  static BenchModel* shared = sharedBenchModel = [] {
    auto* bench = new BenchModel();
    const auto folder = bench->dir.path() / "qwen3-1.7b-4bit";
    auto start = Clock::now();
    auto written = testing::writeQwen3ModelFolder(folder, bench->shape);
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

// Fresh caches, after a warm-up pass when asked.
void prefillTokens(benchmark::State& state, int count, bool warmUp) {
  auto& model = *benchModel().model;
  model.setThreadCount(static_cast<int>(state.range(0)));
  const auto prompt = randomTokens(count, model.config().vocabularySize);
  if (warmUp) {
    auto cache = model.newCache();
    benchmark::DoNotOptimize(model.evaluate(*cache, prompt, LogitsFor::LastToken));
  }
  for (auto _ : state) {
    auto cache = model.newCache();
    auto logits = model.evaluate(*cache, prompt, LogitsFor::LastToken);
    benchmark::DoNotOptimize(logits);
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Prefill300(benchmark::State& state) { prefillTokens(state, 300, false); }
BENCHMARK(BM_Prefill300)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A correction's prompt with a long context, where attention grows with the
// square of the length.
void BM_Prefill1500(benchmark::State& state) { prefillTokens(state, 1500, true); }
BENCHMARK(BM_Prefill1500)->Arg(8)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_Decode100)->Arg(8)->Arg(4)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One thread's 4-bit products on each kernel this processor runs, on the
// gate and up projections' shape (12288 x 2048): one token (decode) and four
// (a prefill's block). The same 12.6 MB of weights are read every
// iteration, from the last-level cache where it holds them: closer to the
// kernel's own rate than a decode, which reads its weights from memory.
void BM_Q4Kernel(benchmark::State& state) {
  const auto isa = static_cast<q4::Isa>(state.range(0));
  const int64_t tokens = state.range(1);
  if (isa > q4::bestIsa() ||
      (isa == q4::Isa::AvxVnni && !cpu::offersAll(cpu::supportedFeatures(), {"AVX2", "FMA", "F16C", "AVX-VNNI"}))) {
    state.SkipWithError("this processor lacks the kernel's instructions");
    return;
  }
  constexpr int64_t kRows = 12288, kColumns = 2048;
  std::mt19937 random(7);
  std::vector<uint8_t> codes(static_cast<size_t>(kRows * kColumns / 2));
  for (auto& byte : codes) byte = static_cast<uint8_t>(random());
  const size_t groups = static_cast<size_t>(kRows * kColumns / q4::kGroupSize);
  std::vector<uint16_t> scales(groups, wsp_ggml_fp32_to_fp16(0.01f)), biases(groups, wsp_ggml_fp32_to_fp16(-0.08f));
  std::vector<uint8_t> packed(q4::packedBytes(kRows, kColumns));
  q4::pack(packed.data(), codes.data(), scales.data(), biases.data(), kRows, kColumns);
  std::normal_distribution<float> value;
  std::vector<float> x(static_cast<size_t>(kColumns * tokens));
  for (auto& v : x) v = value(random);
  std::vector<uint8_t> activations(q4::quantizedRowBytes(kColumns) * static_cast<size_t>(tokens));
  for (int64_t t = 0; t < tokens; ++t)
    q4::quantizeRow(x.data() + t * kColumns, kColumns, activations.data() + t * q4::quantizedRowBytes(kColumns));
  std::vector<float> out(static_cast<size_t>(kRows * tokens));
  for (auto _ : state) {
    q4::multiply(isa, packed.data(), kRows, kColumns, activations.data(), tokens, out.data(), kRows, 0,
                 q4::tileCount(kRows));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(q4::isaName(isa));
  state.counters["GMAC_per_s"] =
      benchmark::Counter(static_cast<double>(kRows * kColumns * tokens) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Q4Kernel)
    ->ArgsProduct({{static_cast<int>(q4::Isa::Avx2), static_cast<int>(q4::Isa::AvxVnni),
                    static_cast<int>(q4::Isa::Avx512Vnni)},
                   {1, 4}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

std::filesystem::path anchorProgram() {
  if (const char* named = std::getenv("VOXLET_LLAMA_BENCH")) return named;
  return std::filesystem::path(VOXLET_BINARY_DIR) / "llama-anchor" / "bin" / "llama-bench";
}

const std::filesystem::path& anchorModel() {
  static const std::filesystem::path file = [] {
    auto path = benchModel().dir.path() / "qwen3-1.7b-q4_0.gguf";
    auto written = testing::writeQwen3Q40Gguf(path, benchModel().shape);
    if (!written.ok()) {
      std::fprintf(stderr, "cannot write the anchor's model: %s\n", written.error().message.c_str());
      std::abort();
    }
    return path;
  }();
  return file;
}

struct AnchorSpeed {
  double prefill = 0;  // tokens/s, 300-token prompt
  double decode = 0;   // tokens/s, 100 tokens
};

// One llama-bench run: a 300-token prompt and 100 generated tokens.
std::optional<AnchorSpeed> runAnchor(int threads) {
  const std::string command = "'" + anchorProgram().string() + "' -m '" + anchorModel().string() +
                              "' -p 300 -n 100 -r 1 -o json -t " + std::to_string(threads) + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  AnchorSpeed speed;
  for (const auto& run : json) {
    if (run.value("n_prompt", 0) > 0) speed.prefill = run.value("avg_ts", 0.0);
    if (run.value("n_gen", 0) > 0) speed.decode = run.value("avg_ts", 0.0);
  }
  if (speed.prefill <= 0 || speed.decode <= 0) return std::nullopt;
  return speed;
}

// Tokens/s of a 300-token prompt on a fresh cache.
double ourPrefill(Qwen3Model& model) {
  const auto prompt = randomTokens(300, model.config().vocabularySize);
  auto cache = model.newCache();
  const auto start = Clock::now();
  auto logits = model.evaluate(*cache, prompt, LogitsFor::LastToken);
  benchmark::DoNotOptimize(logits);
  return 300.0 / seconds(start);
}

bool anchorMissing(benchmark::State& state) {
  if (std::filesystem::exists(anchorProgram())) return false;
  state.SkipWithError(("no anchor: build it with bench/anchor/build-llama-anchor.sh or set VOXLET_LLAMA_BENCH (" +
                       anchorProgram().string() + ")")
                          .c_str());
  return true;
}

// Ours and the anchor in turn at one thread count (the argument); run with
// --benchmark_repetitions for medians. llama-bench runs a warm-up pass
// before it times, so ours does too: the first prompt of a new size grows the
// compute buffer and faults its pages in, which the cold figure shows apart.
void BM_VersusAnchor(benchmark::State& state) {
  if (anchorMissing(state)) return;
  auto& model = *benchModel().model;
  anchorModel();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    model.setThreadCount(threads);
    const double ourColdPrefill = ourPrefill(model);
    decodeSeconds(model, 4);
    const double ourDecode = 100.0 / decodeSeconds(model, 100);
    const double ourPrefillSpeed = ourPrefill(model);
    const auto anchor = runAnchor(threads);
    if (!anchor) {
      state.SkipWithError("llama-bench failed");
      return;
    }
    state.counters["ours_decode"] = ourDecode;
    state.counters["anchor_decode"] = anchor->decode;
    state.counters["ours_prefill"] = ourPrefillSpeed;
    state.counters["ours_prefill_cold"] = ourColdPrefill;
    state.counters["anchor_prefill"] = anchor->prefill;
    state.counters["decode_vs_anchor"] = ourDecode / anchor->decode;
    state.counters["prefill_vs_anchor"] = ourPrefillSpeed / anchor->prefill;
  }
}
BENCHMARK(BM_VersusAnchor)->Arg(8)->Arg(4)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Tokens decoded under load: at 10 to 20 tokens/s, long enough to average over
// the phases of a compile (compiling, linking, the build system's own work).
constexpr int kLoadedTokens = 150;

// Busy loops on every core, as a parallel compile makes them.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      workers_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        benchmark::DoNotOptimize(x);
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& worker : workers_) worker.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// The command VOXLET_LOAD_COMMAND names, in a process group of its own so
// that stopping it stops what it started; busy loops when none is named.
class Load {
 public:
  Load() {
    const char* command = std::getenv("VOXLET_LOAD_COMMAND");
    if (command == nullptr || *command == 0) {
      busy_.emplace();
    } else {
      child_ = fork();
      if (child_ == 0) {
        // Ends with the bench, should the bench end without stopping it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
      }
      if (child_ > 0) setpgid(child_, child_);
    }
    // For the load to be running on every core before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(command == nullptr || *command == 0 ? 300 : 3000));
  }
  bool inProcess() const { return busy_.has_value(); }
  ~Load() {
    if (child_ <= 0) return;
    kill(-child_, SIGTERM);
    waitpid(child_, nullptr, 0);
  }

 private:
  std::optional<BusyCores> busy_;
  pid_t child_ = -1;
};

// Decode at thread counts (the prompt's graph's, then the decode's; 0: the
// runtime's defaults for the machine at that moment) while every core is
// busy, and without that load just before, in tokens/s.
void BM_DecodeUnderLoad(benchmark::State& state) {
  auto& model = *benchModel().model;
  const int promptThreads = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1));
  auto counts = [&] {
    return threads > 0 ? std::pair{promptThreads, threads}
                       : std::pair{defaultLanguageModelThreads(), defaultLanguageModelDecodeThreads()};
  };
  auto idleThreads = counts(), loadedThreads = idleThreads;
  double idle = 0, loaded = 0, idleCores = 0, loadedCores = 0;
  for (auto _ : state) {
    model.setThreadCounts(idleThreads.first, idleThreads.second);
    decodeSeconds(model, 2);
    double cpu = processCpuSeconds();
    double wall = decodeSeconds(model, 20);
    idle = 20.0 / wall;
    idleCores = (processCpuSeconds() - cpu) / wall;
    Load load;
    loadedThreads = counts();
    model.setThreadCounts(loadedThreads.first, loadedThreads.second);
    cpu = processCpuSeconds();
    wall = decodeSeconds(model, kLoadedTokens);
    loaded = kLoadedTokens / wall;
    loadedCores = (processCpuSeconds() - cpu) / wall;
    if (load.inProcess()) loadedCores = 0;
  }
  state.counters["idle_threads"] = idleThreads.second;
  state.counters["loaded_threads"] = loadedThreads.second;
  state.counters["idle_tokens_per_s"] = idle;
  state.counters["loaded_tokens_per_s"] = loaded;
  state.counters["loaded_vs_idle"] = loaded / idle;
  // The cores the decode kept busy (waiting threads' spinning included): how
  // much of the machine it got, against how much it made of it. Not counted
  // under the in-process busy loops.
  state.counters["idle_cpu_cores"] = idleCores;
  state.counters["loaded_cpu_cores"] = loadedCores;
}
BENCHMARK(BM_DecodeUnderLoad)
    ->Args({8, 8})
    ->Args({4, 4})
    ->Args({2, 2})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({1, 8})
    ->Args({1, 12})
    ->Args({1, 16})
    ->Args({0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The anchor's decode at a thread count, the same machine idle and with every
// core busy, in tokens/s.
void BM_AnchorDecodeUnderLoad(benchmark::State& state) {
  if (anchorMissing(state)) return;
  anchorModel();
  const int threads = static_cast<int>(state.range(0));
  auto decode = [&](int tokens) -> double {
    const std::string command = "'" + anchorProgram().string() + "' -m '" + anchorModel().string() +
                                "' -p 0 -n " + std::to_string(tokens) + " -r 1 -o json -t " + std::to_string(threads) +
                                " 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (pclose(pipe) != 0) return 0;
    auto json = nlohmann::json::parse(output, nullptr, false);
    if (!json.is_array() || json.empty()) return 0;
    return json[0].value("avg_ts", 0.0);
  };
  double idle = 0, loaded = 0;
  for (auto _ : state) {
    idle = decode(20);
    Load load;
    loaded = decode(20);
  }
  if (idle <= 0 || loaded <= 0) {
    state.SkipWithError("llama-bench failed");
    return;
  }
  state.counters["idle_tokens_per_s"] = idle;
  state.counters["loaded_tokens_per_s"] = loaded;
  state.counters["loaded_vs_idle"] = loaded / idle;
}
BENCHMARK(BM_AnchorDecodeUnderLoad)->Arg(4)->Arg(2)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace voxlet

// The generated models live in a temporary folder that only outlives the
// process if the run is killed.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete voxlet::sharedBenchModel;
  return 0;
}
