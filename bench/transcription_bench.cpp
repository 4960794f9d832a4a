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
//   WhisperAppBefore/<clip s>  the app's window and threads as they were: the
//                              full 30 s window, threads from the 1-minute
//                              load average (the products as now)
//   WhisperApp/<clip s>        the app: TranscriptionService with its settings,
//                              back to back as a user dictates (its 8-bit
//                              products on AVX-512 VNNI processors, else its
//                              F16 kernel on AVX2 ones)
//   WhisperFullBeam/..         the anchor: whisper.cpp's own whisper_full on the
//                              f16 file, full window, beam 5, every usable
//                              core up to 8 (so 4 under `taskset -c 4-7`)
//   WhisperWeights/<form>/<clip>  the same run on the f16 (0), Q8_0 (1) and
//                              Q5_0 (2) forms, clip-sized window; counters
//                              encode_ms and decode_step_ms
//   WhisperThreads/<n>/<clip>  whisper_full with the app's beam search at n threads
//                              (the measurement behind the thread rule)
//   WhisperFirstDictation/<order>  from the load's end to the text of a 3 s
//                              dictation waiting for it: after the warm-up run
//                              (0) or instead of it (1)
//   WhisperOpen/<packed>/<cold>  opening the turbo file: whisper.cpp's load alone
//                              (0), and the app's with its 8-bit products (1);
//                              page-cached (0) or read from the disk (1)
//   ParakeetApp/<clip s>       the app: its 8-bit model file, threads by the rule,
//                              the port's encoder and our decoding loop
//   ParakeetPortFull/<n>/<clip>  the port's parakeet_full on the f16 file at n
//                              threads (the app before: 4 threads, f16)
//   ParakeetOurs/<type>/<n>/<clip>  the port's encoder, our decoding loop,
//                              f16 (0) or 8-bit weights through ggml's
//                              products (1) or the app's 8-bit products (2)
//   ParakeetEncoder/<type>/<n>/<clip>  the encoder alone (mel features included)
// Goals: WhisperApp/10 at most 2 s on 8 idle cores; ParakeetApp/10 at most 0.5 s.
// Anchor for Parakeet: bench/parakeet_onnx (the same architecture and shapes
// in onnxruntime), run beside this one.
// The models (about 4.3 GB) are generated into a temporary folder when a row
// first needs them; the quantized forms come from ggml's own quantizer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/app_settings.h"
#include "ggml.h"
#include "parakeet.h"
#include "models/model_layout.h"
#include "platform/compute_threads.h"
#include "platform/paths.h"
#include "ports/parakeet_port_access.h"
#include "neural/int8_matrix_products.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/engines/whisper_bridge.h"
#include "platform/user_defaults.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/parakeet_decoder.h"
#include "transcription/engines/parakeet_engine.h"
#include "transcription/engines/whisper_bridge.h"
#include "transcription/engines/whisper_transcriber.h"
#include "transcription/engines/whisper_tuning.h"
#include "transcription/transcription_service.h"
#include "ggml.h"
#include "whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace voxlet;

// Rewrites a Whisper model file with its matrices in `type` (ggml's own
// quantizer), as whisper.cpp's quantize example does: every 2-D f16/f32
// tensor except the positional embeddings and the conv biases; the conv
// kernels (3-D) stay f16. The file's ftype becomes `ftype` with ggml's
// quantization version.
bool quantizeWhisperModel(const fs::path& from, const fs::path& to, wsp_ggml_type type, int32_t ftype) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  auto copy = [&](size_t bytes) {
    std::vector<char> buffer(bytes);
    in.read(buffer.data(), static_cast<std::streamsize>(bytes));
    out.write(buffer.data(), static_cast<std::streamsize>(bytes));
    return static_cast<bool>(in);
  };
  auto readI32 = [&] {
    int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  auto writeI32 = [&](int32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };

  if (!copy(4)) return false;  // magic
  int32_t hparams[11];
  for (auto& v : hparams) v = readI32();
  hparams[10] = ftype + WSP_GGML_QNT_VERSION * WSP_GGML_QNT_VERSION_FACTOR;
  for (int32_t v : hparams) writeI32(v);
  const int32_t mels = readI32(), bins = readI32();
  writeI32(mels);
  writeI32(bins);
  if (!copy(static_cast<size_t>(mels) * bins * 4)) return false;
  const int32_t words = readI32();
  writeI32(words);
  for (int32_t i = 0; i < words; ++i) {
    const int32_t length = readI32();
    writeI32(length);
    if (!copy(static_cast<size_t>(length))) return false;
  }
  while (true) {
    const int32_t dims = readI32(), nameLength = readI32(), ttype = readI32();
    if (!in) break;
    std::vector<int32_t> ne(static_cast<size_t>(dims));
    int64_t elements = 1;
    for (auto& n : ne) elements *= (n = readI32());
    std::string name(static_cast<size_t>(nameLength), '\0');
    in.read(name.data(), nameLength);
    const bool keep = dims != 2 || name.find("positional_embedding") != std::string::npos ||
                      name.find("conv") != std::string::npos || (ttype != 0 && ttype != 1);
    writeI32(dims);
    writeI32(nameLength);
    writeI32(keep ? ttype : static_cast<int32_t>(type));
    for (int32_t n : ne) writeI32(n);
    out.write(name.data(), nameLength);
    if (keep) {
      if (!copy(static_cast<size_t>(elements) * (ttype == 1 ? 2 : 4))) return false;
      continue;
    }
    std::vector<float> values(static_cast<size_t>(elements));
    if (ttype == 1) {
      std::vector<wsp_ggml_fp16_t> halves(values.size());
      in.read(reinterpret_cast<char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
      wsp_ggml_fp16_to_fp32_row(halves.data(), values.data(), elements);
    } else {
      in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    }
    std::vector<char> packed(wsp_ggml_row_size(type, ne[0]) * static_cast<size_t>(ne[1]));
    const size_t written = wsp_ggml_wsp_quantize_chunk(type, values.data(), packed.data(), 0, ne[1], ne[0], nullptr);
    out.write(packed.data(), static_cast<std::streamsize>(written));
  }
  return static_cast<bool>(out);
}

enum class WeightForm { f16, q8_0, q5_0 };
const char* weightFormName(WeightForm form) {
  switch (form) {
    case WeightForm::f16: return "f16";
    case WeightForm::q8_0: return "q8_0";
    case WeightForm::q5_0: return "q5_0";
  }
  return "";
}

// The turbo-shaped model: the f16 file in the models folder, its quantized
// forms beside it.
struct Models {
  testing::TempHome home;
  fs::path folder;
  fs::path whisper;  // f16
  fs::path parakeet;

  Models() {
    folder = home.voxlet() / "models";
    fs::create_directories(folder / "parakeet");
    fs::create_directories(home.path() / "weights");
    whisper = folder / "ggml-large-v3-turbo.bin";
    parakeet = folder / "parakeet" / "ggml-parakeet-tdt-0.6b-v3.bin";
  }
  // Each model is written when a row first needs it (a filtered run writes one).
  void ensureWhisper() {
    if (!fs::exists(whisper) && !testing::writeWhisperModel(whisper, testing::WhisperModelShape::largeV3TurboShape()))
      std::abort();
  }
  fs::path weights(WeightForm form) {
    ensureWhisper();
    if (form == WeightForm::f16) return whisper;
    const fs::path file = home.path() / "weights" / (std::string("turbo-") + weightFormName(form) + ".bin");
    if (fs::exists(file)) return file;
    const bool q8 = form == WeightForm::q8_0;
    if (!quantizeWhisperModel(whisper, file, q8 ? WSP_GGML_TYPE_Q8_0 : WSP_GGML_TYPE_Q5_0,
                              q8 ? WSP_GGML_FTYPE_MOSTLY_Q8_0 : WSP_GGML_FTYPE_MOSTLY_Q5_0))
      std::abort();
    return file;
  }
  fs::path parakeetHalf;
  void ensureParakeet() {
    if (fs::exists(parakeet)) return;
    auto shape = testing::ParakeetModelShape::realShape();
    shape.blankDecoding = true;
    parakeetHalf = home.path() / "parakeet-f16.bin";
    if (!testing::writeParakeetModel(parakeetHalf, shape) || !testing::writeParakeetEightBitCopy(parakeetHalf, parakeet)) std::abort();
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

// The thread rule before: idle cores from the 1-minute load average.
int threadsByLoadAverage() {
  double load = 0.0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0.0;
    std::fclose(file);
  }
  return computeThreadsFor(std::thread::hardware_concurrency(), load);
}

void runApp(benchmark::State& state, App& app, WhisperConfiguration configuration,
            const std::function<int()>& threadsEachTime = {}) {
  if (!app.service) {
    state.SkipWithError("model did not load");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  configuration.temperatureIncrement = 0.0f;
  configuration.forcedTextTokens = heldShortTokens(seconds);
  double threads = 0;
  for (auto _ : state) {
    // What the transcription will choose (or is given), as it starts.
    if (threadsEachTime) configuration.threads = threadsEachTime();
    app.service->configuration = configuration;
    threads += configuration.threads > 0 ? configuration.threads : currentWhisperThreads();
    auto text = runLong(app.main, app.service->transcribe(clip(seconds)));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
  }
  state.counters["threads"] = benchmark::Counter(threads, benchmark::Counter::kAvgIterations);
  state.SetLabel(configuration.audioContextSizedToClip ? "clip-sized window" : "full window");
}

// The app as it stands: the clip-sized window and the thread rule, run back
// to back as a user dictates.
void BM_WhisperApp(benchmark::State& state) {
  models();
  auto& app = whisperApp();
  runApp(state, app, tunedWhisperConfiguration(app.defaults));
}

// The app before: the full 30 s window and threads from the 1-minute load
// average, which counts the previous transcription.
void BM_WhisperAppBefore(benchmark::State& state) {
  models();
  auto& app = whisperApp();
  auto configuration = tunedWhisperConfiguration(app.defaults);
  configuration.audioContextSizedToClip = false;
  configuration.threads = threadsByLoadAverage();
  runApp(state, app, configuration, [] { return threadsByLoadAverage(); });
}

whisper_context* openWhisper(const fs::path& file) {
  static std::pair<fs::path, whisper_context*> open{{}, nullptr};
  if (open.first != file) {
    if (open.second) whisper_free(open.second);  // one large model in memory at a time
    if (file == models().whisper) models().ensureWhisper();
    auto params = whisper_context_default_params();
    params.flash_attn = true;
    open = {file, whisper_init_from_file_with_params(file.c_str(), params)};
  }
  return open.second;
}

void forceShortText(whisper_context* ctx, whisper_state*, const whisper_token_data*, int n_tokens, float* logits,
                    void* user) {
  const int wanted = *static_cast<int*>(user);
  const whisper_token keep = n_tokens >= wanted ? whisper_token_eot(ctx) : static_cast<whisper_token>(n_tokens);
  for (int id = 0; id < whisper_n_vocab(ctx); ++id)
    if (id != keep) logits[id] = -INFINITY;
}

void runDirect(benchmark::State& state, whisper_full_params p, int seconds, const fs::path& file = models().whisper) {
  whisper_context* ctx = openWhisper(file);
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
  double encodeMs = 0, stepMs = 0;
  for (auto _ : state) {
    whisper_reset_timings(ctx);
    if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) state.SkipWithError("failed");
    if (whisper_timings* timings = whisper_get_timings(ctx)) {
      encodeMs += timings->encode_ms;
      stepMs += timings->batchd_ms > 0 ? timings->batchd_ms : timings->decode_ms;
      delete timings;
    }
  }
  state.counters["encode_ms"] = benchmark::Counter(encodeMs, benchmark::Counter::kAvgIterations);
  state.counters["decode_step_ms"] = benchmark::Counter(stepMs, benchmark::Counter::kAvgIterations);
}

int anchorThreads() { return static_cast<int>(std::min(8u, std::max(1u, usableCores()))); }

whisper_full_params appLikeBeamSearch(int threads) {
  auto p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = threads;
  p.beam_search.beam_size = 5;
  p.greedy.best_of = 5;
  p.beam_search.patience = 1.0f;
  return p;
}

// The anchor: whisper.cpp's own whisper_full on the f16 file at full context
// with the app's sampling (beam 5) on every usable core up to 8.
void BM_WhisperFullBeam(benchmark::State& state) {
  runDirect(state, appLikeBeamSearch(anchorThreads()), static_cast<int>(state.range(0)));
}

// Weights: the same run (beam 5, the anchor's threads, clip-sized window) on the f16,
// Q8_0 and Q5_0 forms of the model; encode_ms is the encoder's pass,
// decode_step_ms one decoder step of the five beams.
void BM_WhisperWeights(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(1));
  auto p = appLikeBeamSearch(anchorThreads());
  p.audio_ctx = clipSizedAudioContext(clip(seconds).size());
  const auto form = static_cast<WeightForm>(state.range(0));
  runDirect(state, p, seconds, models().weights(form));
  state.SetLabel(std::string(weightFormName(form)) + ", threads " + std::to_string(p.n_threads));
}

// The measurement behind the thread rule: the app's beam search at 4, 6, 8 threads.
void BM_WhisperThreads(benchmark::State& state) {
  runDirect(state, appLikeBeamSearch(static_cast<int>(state.range(0))), static_cast<int>(state.range(1)));
}

// Drops the file's pages from the page cache (clean pages need no root), so
// the next open reads it from the disk.
void evictFromPageCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void BM_WhisperOpen(benchmark::State& state) {
  models().ensureWhisper();
  const bool packed = state.range(0) != 0;
  const bool cold = state.range(1) != 0;
  state.SetLabel(std::string(packed ? "load and 8-bit products" : "whisper.cpp's load") +
                 (cold ? ", cold cache" : ", page-cached"));
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evictFromPageCache(models().whisper);
      state.ResumeTiming();
    }
    // Freeing the model is not part of the load.
    if (packed) {
      shim_whisper_handle* handle = shim_whisper_open(models().whisper.c_str());
      if (!handle) state.SkipWithError("model did not load");
      state.PauseTiming();
      shim_whisper_close(handle);
    } else {
      auto params = whisper_context_default_params();
      params.flash_attn = true;
      whisper_context* ctx = whisper_init_from_file_with_params(models().whisper.c_str(), params);
      if (!ctx) state.SkipWithError("model did not load");
      state.PauseTiming();
      whisper_free(ctx);
    }
    state.ResumeTiming();
  }
}
// Rows: whisper.cpp's load, then the app's, page-cached (…/0), then each with
// the file evicted from the page cache before every iteration (…/1).
BENCHMARK(BM_WhisperOpen)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// From the model's load to the text of a 3 s dictation that was waiting
// for it: the warm-up run on silence first, then the dictation (0, as the
// load did before), or the dictation alone, its warm-up skipped (1). A fresh
// context for each iteration; opening it is not timed.
void BM_WhisperFirstDictation(benchmark::State& state) {
  models().ensureWhisper();
  const bool warmUpFirst = state.range(0) == 0;
  state.SetLabel(warmUpFirst ? "warm-up, then the dictation" : "the dictation, no warm-up");
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  auto configuration = tunedWhisperConfiguration(defaults);
  configuration.temperatureIncrement = 0.0f;
  configuration.forcedTextTokens = heldShortTokens(3);
  for (auto _ : state) {
    state.PauseTiming();
    auto created = WhisperTranscriber::create(models().whisper.string());
    if (!created.ok()) {
      state.SkipWithError("model did not load");
      break;
    }
    auto transcriber = std::move(created).value();
    state.ResumeTiming();
    if (warmUpFirst) {
      transcriber->warmUp();
    } else {
      CancellationSource waiting;
      waiting.cancel();
      transcriber->warmUp(waiting.token());
    }
    auto text = runLong(main, transcriber->transcribe(clip(3), configuration));
    if (!text.ok()) state.SkipWithError(text.error().message.c_str());
    state.PauseTiming();
    transcriber.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WhisperFirstDictation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Before, after and the anchor one after the other for each clip, so their
// ratios come from the same minutes of a shared machine.
BENCHMARK(BM_WhisperAppBefore)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperApp)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperFullBeam)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperAppBefore)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperApp)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperFullBeam)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WhisperWeights)
    ->ArgsProduct({{0, 1, 2}, {3, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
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

// range(0): 0 f16 weights, 1 q8_0 weights through ggml's products, 2 q8_0
// weights through the app's 8-bit products.
void runOurs(benchmark::State& state, bool decode) {
  const int form = static_cast<int>(state.range(0));
  parakeet_context* ctx = openParakeet(form != 0);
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
  static std::unique_ptr<Int8MatrixProducts> products;
  if (form == 2 && !products) products = packParakeetEncoderProducts(ctx, static_cast<int>(usableCores()));
  const int threads = static_cast<int>(state.range(1));
  const auto& audio = clip(static_cast<int>(state.range(2)));
  const char* names[] = {"f16", "q8_0 ggml", "q8_0 int8 products"};
  state.SetLabel(std::string(names[form]) + ", threads " + std::to_string(threads));
  for (auto _ : state) {
    const float* frames = nullptr;
    int count = 0, width = 0;
    int64_t stride = 0;
    if (voxlet_parakeet_encode(ctx, audio.data(), static_cast<int>(audio.size()), threads, nullptr, nullptr,
                               form == 2 ? &Int8MatrixProducts::product : nullptr, products.get(), &frames, &count,
                               &width, &stride) != 0) {
      state.SkipWithError("failed");
      break;
    }
    if (decode) benchmark::DoNotOptimize(decoder->decode(frames, count, stride, threads));
  }
}

void BM_ParakeetOurs(benchmark::State& state) { runOurs(state, true); }
BENCHMARK(BM_ParakeetOurs)
    ->ArgsProduct({{0, 1, 2}, {4, 8}, {3, 10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_ParakeetEncoder(benchmark::State& state) { runOurs(state, false); }
BENCHMARK(BM_ParakeetEncoder)
    ->ArgsProduct({{0, 1, 2}, {8}, {10}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
