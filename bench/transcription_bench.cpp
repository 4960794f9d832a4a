// What the transcription service costs on top of the engines: 30 s of audio
// through TranscriptionService and straight through whisper_full /
// parakeet_full in the same run, on generated models of the real shapes
// (Whisper tiny.en: 384 wide, 4+4 layers; Parakeet TDT 0.6B). Their text is
// noise but their speed is real. The models are generated into a temporary
// folder when the benchmark starts.
//
// Read the ratio service/direct (goal: at most 1.03) and the real-time
// factor (seconds per 30 s of audio / 30) from the two rows of each engine.

#include <filesystem>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "core/app_settings.h"
#include "parakeet.h"
#include "platform/ml/model_file_fetcher.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/transcription_service.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace voxlet;

constexpr double kAudioSeconds = 30.0;
constexpr int kThreads = 4;

// The generated models live in a temporary HOME for the whole run.
struct Models {
  testing::TempHome home;
  fs::path whisper;
  fs::path parakeet;
  std::vector<float> audio = testing::makeTestTone(kAudioSeconds);

  Models() {
    const fs::path models = home.voxlet() / "models";
    fs::create_directories(models / "parakeet");
    whisper = models / "ggml-large-v3-turbo.bin";  // the service finds it under the selected model's name
    parakeet = models / "parakeet" / "ggml-parakeet-tdt-0.6b-v3.bin";
    if (!testing::writeWhisperModel(whisper, testing::WhisperModelShape::tinyEnShape())) std::abort();
  }
  void ensureParakeet() {
    if (!fs::exists(parakeet) && !testing::writeParakeetModel(parakeet, testing::ParakeetModelShape::realShape()))
      std::abort();
  }
};

Models& models() {
  static Models instance;
  return instance;
}

// The cache already holds the model; the fetcher is never asked.
class NoFetcher final : public ModelFileFetcher {
 public:
  Task<Status> fetch(std::string, fs::path) override { co_return Error("offline"); }
};

// runTask with a patient real-time limit: the engines run on real threads.
template <typename T>
T runLong(testing::VirtualTimeExecutor& main, Task<T> task) {
  std::optional<T> result;
  spawn(main, std::move(task), [&](T value) { result.emplace(std::move(value)); });
  if (!main.runUntil([&] { return result.has_value(); }, std::chrono::minutes(10))) std::abort();
  return std::move(*result);
}

WhisperConfiguration benchConfiguration() {
  WhisperConfiguration c;
  c.threads = kThreads;
  c.temperatureIncrement = 0.0f;  // a random model trips every fallback
  return c;
}

void BM_WhisperFullDirect(benchmark::State& state) {
  auto& m = models();
  whisper_context* ctx = whisper_init_from_file_with_params(m.whisper.c_str(), whisper_context_default_params());
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  const auto config = benchConfiguration();
  for (auto _ : state) {
    // The same parameters as the bridge sets.
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.n_threads = config.threads;
    p.beam_search.beam_size = config.beamSize;
    p.greedy.best_of = config.bestOf;
    p.beam_search.patience = 1.0f;
    p.language = "en";
    p.no_context = true;
    p.print_progress = false;
    p.suppress_blank = true;
    p.suppress_nst = true;
    p.temperature_inc = *config.temperatureIncrement;
    if (whisper_full(ctx, p, m.audio.data(), static_cast<int>(m.audio.size())) != 0) state.SkipWithError("failed");
  }
  whisper_free(ctx);
}
BENCHMARK(BM_WhisperFullDirect)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void runThroughService(benchmark::State& state, const std::string& selection) {
  auto& m = models();
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings(defaults, secrets);
  settings.selectedTranscriptionModel = selection;
  NoFetcher fetcher;
  SerialQueue worker("voxlet.parakeet");
  GgmlParakeetEngine::Options options;
  options.threads = kThreads;
  GgmlParakeetEngine engine(fetcher, worker, options);
  TranscriptionService service({main, settings, engine});
  service.configuration = benchConfiguration();
  if (!runLong(main, service.loadModel()).ok()) {
    state.SkipWithError("model did not load");
    return;
  }
  for (auto _ : state) {
    auto text = runLong(main, service.transcribe(m.audio));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
  }
  service.cleanup();
}

void BM_WhisperThroughService(benchmark::State& state) { runThroughService(state, "ggml-large-v3-turbo.bin"); }
BENCHMARK(BM_WhisperThroughService)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ParakeetFullDirect(benchmark::State& state) {
  auto& m = models();
  m.ensureParakeet();
  parakeet_context* ctx = parakeet_init_from_file_with_params(m.parakeet.c_str(), parakeet_context_default_params());
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  for (auto _ : state) {
    auto p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = kThreads;
    if (parakeet_full(ctx, p, m.audio.data(), static_cast<int>(m.audio.size())) != 0) state.SkipWithError("failed");
  }
  parakeet_free(ctx);
}
BENCHMARK(BM_ParakeetFullDirect)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ParakeetThroughService(benchmark::State& state) {
  models().ensureParakeet();
  runThroughService(state, "parakeet");
}
BENCHMARK(BM_ParakeetThroughService)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
