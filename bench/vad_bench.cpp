// The voice-activity path on 10 minutes of audio: the VAD processor with the
// Silero detector (the converted model when the build made one, else a
// generated model of the same size, whose speed is the same), fed in the
// recorder's 1366-sample chunks. Reports the real-time factor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "audio/vad_processor.h"
#include "transcription/engines/silero_voice_activity_detector.h"
#include "platform/log.h"
#include "support/silero_model_fixture.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

constexpr double kAudioSeconds = 600;

// Speech-like bursts (a tone under an envelope) with pauses, 16 kHz.
std::vector<float> tenMinutes() {
  std::vector<float> out(static_cast<size_t>(kAudioSeconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / 16000;
    const bool talking = std::fmod(t, 7.0) < 5.0;
    out[i] = talking ? 0.3f * float(std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))) : 0.0f;
  }
  return out;
}

fs::path modelPath(const fs::path& scratch) {
  const fs::path converted = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (fs::exists(converted)) return converted;
  const fs::path generated = scratch / SileroVoiceActivityDetector::kModelFileName;
  testing::writeSileroModel(generated);
  return generated;
}

void BM_VADProcessorTenMinutes(benchmark::State& state) {
  setLogSink([](std::string_view) {});
  testing::TempDir scratch;
  const fs::path model = modelPath(scratch.path());
  const auto audio = tenMinutes();
  testing::VirtualTimeExecutor executor;
  VADProcessor processor(VADConfiguration{0.75}, 15.0,
                         [model](VadDetectorConfig c) { return SileroVoiceActivityDetector::create(c, nullptr, model); },
                         executor);
  if (!testing::runTask(executor, processor.initialize()).ok()) {
    state.SkipWithError("detector did not load");
    return;
  }
  size_t segments = 0;
  for (auto _ : state) {
    processor.startSession();
    for (size_t at = 0; at < audio.size(); at += 1366) {
      const size_t n = std::min<size_t>(1366, audio.size() - at);
      executor.advance(fromSeconds(double(n) / 16000));
      auto r = processor.processAudio(std::span<const float>(audio.data() + at, n));
      if (r.ok() && r.value()) ++segments;
    }
    if (processor.endSession()) ++segments;
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(kAudioSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segments"] = double(segments) / double(state.iterations());
}
BENCHMARK(BM_VADProcessorTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SileroChunk(benchmark::State& state) {
  setLogSink([](std::string_view) {});
  testing::TempDir scratch;
  auto detector = SileroVoiceActivityDetector::load(modelPath(scratch.path()));
  if (!detector.ok()) {
    state.SkipWithError("detector did not load");
    return;
  }
  const auto audio = tenMinutes();
  VadSegmentationConfig config;
  VadStreamState stream = (*detector)->makeStreamState();
  size_t at = 0;
  for (auto _ : state) {
    if (at + 4096 > audio.size()) at = 0;
    auto r = (*detector)->processStreamingChunk(std::span<const float>(audio.data() + at, 4096), stream, config, 2);
    benchmark::DoNotOptimize(r);
    stream = r->state;
    at += 4096;
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(4096.0 / 16000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SileroChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
