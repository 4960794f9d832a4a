// Stop-to-text: what a user waits between stopping a dictation and its text,
// for 3 s and 10 s clips, on generated models of the real shapes of the two
// local engines (Whisper large-v3-turbo, the default; Parakeet TDT 0.6B).
// Their weights are random, so the Whisper decoder is held to a fixed short
// text (about three tokens a second of speech): only compute is timed.
// Parakeet's joint network is biased so every encoder frame decodes to the
// blank with a one-frame duration: its decoder visits each frame (as many
// joint steps as real speech needs at most) and emits no text.
//
// Rows, all in one run:
//   WhisperApp/<clip s>        the app: TranscriptionService with its settings
//   WhisperAppClipContext/..   the same with the encoder context sized to the clip
//   WhisperFullBest/..         whisper.cpp's own whisper_full at its fastest
//                              (greedy, flash attention, threads = cores)
//   WhisperThreads/<n>/<clip>  whisper_full with the app's beam search at n threads
//                              (the measurement behind the thread rule)
//   ParakeetApp/.., ParakeetFullDirect/..
// Goals: WhisperApp/10 at most 6 s on 8 cores; ParakeetApp/10 at most 1 s.
// The models (about 2.8 GB) are generated into a temporary folder first.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/app_settings.h"
#include "parakeet.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/engines/whisper_tuning.h"
#include "transcription/transcription_service.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace voxlet;

struct Models {
  testing::TempHome home;
  fs::path whisper;
  fs::path parakeet;

  Models() {
    const fs::path models = home.voxlet() / "models";
    fs::create_directories(models / "parakeet");
    whisper = models / "ggml-large-v3-turbo.bin";
    parakeet = models / "parakeet" / "ggml-parakeet-tdt-0.6b-v3.bin";
    if (!testing::writeWhisperModel(whisper, testing::WhisperModelShape::largeV3TurboShape())) std::abort();
  }
  void ensureParakeet() {
    auto shape = testing::ParakeetModelShape::realShape();
    shape.blankDecoding = true;
    if (!fs::exists(parakeet) && !testing::writeParakeetModel(parakeet, shape))
      std::abort();
  }
};

Models& models() {
  static Models instance;
  return instance;
}

const std::vector<float>& clip(int seconds) {
  static const std::vector<float> three = testing::makeTestTone(3.0);
  static const std::vector<float> ten = testing::makeTestTone(10.0);
  return seconds == 3 ? three : ten;
}

int heldShortTokens(int seconds) { return 3 * seconds; }


template <typename T>
T runLong(testing::VirtualTimeExecutor& main, Task<T> task) {
  std::optional<T> result;
  spawn(main, std::move(task), [&](T value) { result.emplace(std::move(value)); });
  if (!main.runUntil([&] { return result.has_value(); }, std::chrono::minutes(10))) std::abort();
  return std::move(*result);
}

// One service per model for the whole run: loading a 1.6 GB model is not
// part of stop-to-text.
struct App {
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  SerialQueue worker{"voxlet.parakeet"};
  GgmlParakeetEngine engine;
  std::unique_ptr<TranscriptionService> service;

  explicit App(const std::string& selection) : engine(nullptr, worker, GgmlParakeetEngine::Options{}) {
    settings.selectedTranscriptionModel = selection;
    service = std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{main, settings, engine});
    if (!runLong(main, service->loadModel()).ok()) service.reset();
  }
  ~App() {
    if (service) service->cleanup();
  }
};

App& whisperApp() {
  static App app("ggml-large-v3-turbo.bin");
  return app;
}

void runApp(benchmark::State& state, App& app, WhisperConfiguration configuration) {
  if (!app.service) {
    state.SkipWithError("model did not load");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  configuration.temperatureIncrement = 0.0f;
  configuration.forcedTextTokens = heldShortTokens(seconds);
  app.service->configuration = configuration;
  state.SetLabel(configuration.threads > 0 ? "threads " + std::to_string(configuration.threads)
                                           : "threads by rule, " + std::to_string(currentWhisperThreads()) + " at start");
  for (auto _ : state) {
    auto text = runLong(app.main, app.service->transcribe(clip(seconds)));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
  }
}

void BM_WhisperApp(benchmark::State& state) {
  models();
  auto& app = whisperApp();
  runApp(state, app, tunedWhisperConfiguration(app.defaults));
}
BENCHMARK(BM_WhisperApp)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_WhisperAppClipContext(benchmark::State& state) {
  models();
  auto& app = whisperApp();
  auto configuration = tunedWhisperConfiguration(app.defaults);
  configuration.audioContextSizedToClip = true;
  runApp(state, app, configuration);
}
BENCHMARK(BM_WhisperAppClipContext)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

whisper_context* openWhisper() {
  static whisper_context* ctx = [] {
    auto params = whisper_context_default_params();
    params.flash_attn = true;
    return whisper_init_from_file_with_params(models().whisper.c_str(), params);
  }();
  return ctx;
}

void forceShortText(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens, float* logits,
                    void* user) {
  const int wanted = *static_cast<int*>(user);
  const whisper_token keep = n_tokens >= wanted ? whisper_token_eot(ctx) : static_cast<whisper_token>(n_tokens);
  for (int id = 0; id < whisper_n_vocab(ctx); ++id)
    if (id != keep) logits[id] = -INFINITY;
}

void runDirect(benchmark::State& state, whisper_full_params p, int seconds) {
  whisper_context* ctx = openWhisper();
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  int wanted = heldShortTokens(seconds);
  p.language = "en";
  p.no_context = true;
  p.print_progress = false;
  p.temperature_inc = 0.0f;
  p.logits_filter_callback = forceShortText;
  p.logits_filter_callback_user_data = &wanted;
  state.SetLabel("threads " + std::to_string(p.n_threads));
  const auto& audio = clip(seconds);
  for (auto _ : state)
    if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) state.SkipWithError("failed");
}

void BM_WhisperFullBest(benchmark::State& state) {
  auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  runDirect(state, p, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_WhisperFullBest)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The measurement behind the thread rule: the app's beam search at 4, 6, 8 threads.
void BM_WhisperThreads(benchmark::State& state) {
  auto p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = static_cast<int>(state.range(0));
  p.beam_search.beam_size = 5;
  p.greedy.best_of = 5;
  runDirect(state, p, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_WhisperThreads)
    ->ArgsProduct({{4, 6, 8}, {10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

App& parakeetApp() {
  models().ensureParakeet();
  static App app("parakeet");
  return app;
}

void BM_ParakeetApp(benchmark::State& state) {
  models().ensureParakeet();
  auto& app = parakeetApp();
  if (!app.service) {
    state.SkipWithError("model did not load");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto text = runLong(app.main, app.service->transcribe(clip(seconds)));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
  }
}
BENCHMARK(BM_ParakeetApp)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ParakeetFullDirect(benchmark::State& state) {
  models().ensureParakeet();
  parakeet_context* ctx = parakeet_init_from_file_with_params(models().parakeet.c_str(), parakeet_context_default_params());
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  const auto& audio = clip(static_cast<int>(state.range(0)));
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  state.SetLabel("threads " + std::to_string(threads));
  for (auto _ : state) {
    auto p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = threads;
    if (parakeet_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) state.SkipWithError("failed");
  }
  parakeet_free(ctx);
}
BENCHMARK(BM_ParakeetFullDirect)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
