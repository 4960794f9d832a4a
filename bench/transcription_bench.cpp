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
//   ParakeetApp/<clip s>       the app: its 8-bit model file, threads by the rule,
//                              the port's encoder and our decoding loop
//   ParakeetPortFull/<n>/<clip>  the port's parakeet_full on the f16 file at n
//                              threads (the app before: 4 threads, f16)
//   ParakeetOurs/<type>/<n>/<clip>  the port's encoder, our decoding loop,
//                              f16 (0) or 8-bit (1) weights, n threads
//   ParakeetEncoder/<type>/<n>/<clip>  the encoder alone (mel features included)
// Goals: WhisperApp/10 at most 6 s on 8 cores; ParakeetApp/10 at most 0.5 s.
// Anchor for Parakeet: bench/parakeet_onnx (the same architecture and shapes
// in onnxruntime), run beside this one.
// The models (about 3.5 GB) are generated into a temporary folder first.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/app_settings.h"
#include "ggml.h"
#include "parakeet.h"
#include "platform/compute_threads.h"
#include "platform/paths.h"
#include "ports/parakeet_port_access.h"
#include "platform/user_defaults.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/parakeet_decoder.h"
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
  }
  // Each model is written when a row first needs it (a filtered run writes one).
  void ensureWhisper() {
    if (!fs::exists(whisper) && !testing::writeWhisperModel(whisper, testing::WhisperModelShape::largeV3TurboShape()))
      std::abort();
  }
  fs::path parakeetHalf;
  void ensureParakeet() {
    if (fs::exists(parakeet)) return;
    auto shape = testing::ParakeetModelShape::realShape();
    shape.blankDecoding = true;
    parakeetHalf = home.path() / "parakeet-f16.bin";
    if (!testing::writeParakeetModel(parakeetHalf, shape) || !writeEightBitCopy(parakeetHalf, parakeet)) std::abort();
  }

  // The f16 file with its f16 tensors in q8_0 and ftype 7, as the app's
  // conversion writes them.
  static bool writeEightBitCopy(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    auto copy = [&](size_t n) {
      std::vector<char> b(n);
      in.read(b.data(), static_cast<std::streamsize>(n));
      out.write(b.data(), static_cast<std::streamsize>(n));
      return b;
    };
    auto i32 = [&] {
      int32_t v = 0;
      in.read(reinterpret_cast<char*>(&v), 4);
      return v;
    };
    copy(4);
    int32_t header[15];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    header[6] = 7;
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    const int32_t mels = i32(), bins = i32();
    out.write(reinterpret_cast<const char*>(&mels), 4);
    out.write(reinterpret_cast<const char*>(&bins), 4);
    copy(static_cast<size_t>(mels) * bins * 4);
    const int32_t window = i32();
    out.write(reinterpret_cast<const char*>(&window), 4);
    copy(static_cast<size_t>(window) * 4 + static_cast<size_t>(header[13]) * 4);
    const int32_t words = i32();
    out.write(reinterpret_cast<const char*>(&words), 4);
    for (int32_t i = 0; i < words; ++i) {
      const int32_t length = i32();
      out.write(reinterpret_cast<const char*>(&length), 4);
      copy(static_cast<size_t>(length));
    }
    while (true) {
      int32_t record[3];
      if (!in.read(reinterpret_cast<char*>(record), sizeof record)) break;
      int32_t ne[4] = {1, 1, 1, 1};
      in.read(reinterpret_cast<char*>(ne), 4 * record[0]);
      std::string name(static_cast<size_t>(record[1]), '\0');
      in.read(name.data(), record[1]);
      const int64_t n = int64_t{ne[0]} * ne[1] * ne[2] * ne[3];
      std::vector<char> data(static_cast<size_t>(n) * (record[2] == 1 ? 2 : 4));
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      if (record[2] == 1) {
        std::vector<float> values(static_cast<size_t>(n));
        wsp_ggml_fp16_to_fp32_row(reinterpret_cast<const wsp_ggml_fp16_t*>(data.data()), values.data(), n);
        data.resize(wsp_ggml_row_size(WSP_GGML_TYPE_Q8_0, n));
        data.resize(wsp_ggml_wsp_quantize_chunk(WSP_GGML_TYPE_Q8_0, values.data(), data.data(), 0, n / ne[0], ne[0],
                                                nullptr));
        record[2] = WSP_GGML_TYPE_Q8_0;
      }
      out.write(reinterpret_cast<const char*>(record), sizeof record);
      out.write(reinterpret_cast<const char*>(ne), 4 * record[0]);
      out.write(name.data(), static_cast<std::streamsize>(name.size()));
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return static_cast<bool>(out);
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
  models().ensureWhisper();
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
    models().ensureWhisper();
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
  state.SetLabel("threads by rule, " + std::to_string(currentComputeThreads()) + " at start");
  for (auto _ : state) {
    auto text = runLong(app.main, app.service->transcribe(clip(seconds)));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
  }
}
BENCHMARK(BM_ParakeetApp)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

parakeet_context* openParakeet(bool eightBit) {
  models().ensureParakeet();
  static parakeet_context* contexts[2] = {nullptr, nullptr};
  if (!contexts[eightBit]) {
    auto params = parakeet_context_default_params();
    params.use_gpu = false;
    const fs::path& file = eightBit ? models().parakeet : models().parakeetHalf;
    contexts[eightBit] = parakeet_init_from_file_with_params(file.c_str(), params);
  }
  return contexts[eightBit];
}

// The app before: the port's own loop at fixed threads, f16 weights.
void BM_ParakeetPortFull(benchmark::State& state) {
  parakeet_context* ctx = openParakeet(false);
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const auto& audio = clip(static_cast<int>(state.range(1)));
  state.SetLabel("threads " + std::to_string(threads));
  for (auto _ : state) {
    auto p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = threads;
    if (parakeet_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_ParakeetPortFull)
    ->ArgsProduct({{4, 8}, {3, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void runOurs(benchmark::State& state, bool decode) {
  const bool eightBit = state.range(0) != 0;
  parakeet_context* ctx = openParakeet(eightBit);
  if (!ctx) {
    state.SkipWithError("model did not load");
    return;
  }
  voxlet_parakeet_decoder_weights weights{};
  std::optional<ParakeetGreedyDecoder> decoder;
  if (voxlet_parakeet_get_decoder_weights(ctx, &weights)) decoder = ParakeetGreedyDecoder::create(weights);
  if (!decoder) {
    state.SkipWithError("decoder weights not readable");
    return;
  }
  const int threads = static_cast<int>(state.range(1));
  const auto& audio = clip(static_cast<int>(state.range(2)));
  state.SetLabel(std::string(eightBit ? "q8_0" : "f16") + ", threads " + std::to_string(threads));
  for (auto _ : state) {
    const float* frames = nullptr;
    int count = 0, width = 0;
    int64_t stride = 0;
    if (voxlet_parakeet_encode(ctx, audio.data(), static_cast<int>(audio.size()), threads, nullptr, nullptr, &frames,
                               &count, &width, &stride) != 0) {
      state.SkipWithError("failed");
      break;
    }
    if (decode) benchmark::DoNotOptimize(decoder->decode(frames, count, stride));
  }
}

void BM_ParakeetOurs(benchmark::State& state) { runOurs(state, true); }
BENCHMARK(BM_ParakeetOurs)
    ->ArgsProduct({{0, 1}, {4, 8}, {3, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_ParakeetEncoder(benchmark::State& state) { runOurs(state, false); }
BENCHMARK(BM_ParakeetEncoder)
    ->ArgsProduct({{0, 1}, {8}, {10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
