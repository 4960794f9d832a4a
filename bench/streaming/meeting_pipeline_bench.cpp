// The meeting pipeline without transcription on 10 minutes of two-stream
// audio (microphone and system audio, each with its own talkers and pauses):
// voice activity, the rule-based segmenter, the continuous speaker tracker
// with a fast stand-in embedder, the segment worker with an instant
// transcriber, and the merge into one transcript. Single-threaded, virtual
// time advanced 256 ms per chunk. Reports the real-time factor (meeting
// seconds per second of work) with two detectors: an energy threshold (the
// pipeline's own cost) and Silero (what the application runs).
// With Silero also the real speaker-embedding service (the size of the
// published ResNet34) in place of the stand-in embedder.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "app/app_state.h"
#include "neural/speaker_encoder.h"
#include "platform/log.h"
#include "platform/system_log.h"
#include "streaming/speaker_embedding_service.h"
#include "streaming/streaming_transcription_service.h"
#include "support/silero_model_fixture.h"
#include "support/speaker_encoder_generator.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"
#include "transcription/engines/silero_voice_activity_detector.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

constexpr double kMeetingSeconds = 600;
constexpr size_t kChunk = 4096;

// Talkers take turns: `voices` tones (one per speaker) in 6 s turns with a
// pause after every third turn; the second stream is offset by half a turn.
std::vector<float> stream(double pitch, double offset) {
  std::vector<float> out(static_cast<size_t>(kMeetingSeconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / 16000 + offset;
    const int turn = static_cast<int>(t / 6.0);
    const bool pause = turn % 3 == 2 && std::fmod(t, 6.0) > 2.5;
    const double f = pitch * (1.0 + 0.25 * (turn % 2));
    out[i] = pause ? 0.0f : 0.3f * float(std::sin(2 * M_PI * f * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
  }
  return out;
}

// Speech is any chunk louder than a whisper; events on the edges.
class EnergyDetector final : public VoiceActivityDetector {
 public:
  VadStreamState makeStreamState() override { return {}; }
  Result<VadStreamResult> processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                const VadSegmentationConfig&, int) override {
    double sum = 0;
    for (float v : chunk) sum += double(v) * v;
    const bool speech = std::sqrt(sum / double(chunk.size())) > 0.01;
    VadStreamResult result{state, std::nullopt, speech ? 1.0f : 0.0f, {}};
    result.state.processedSamples += static_cast<int64_t>(chunk.size());
    if (speech != speaking_)
      result.event = VadStreamEvent{speech ? VadEventKind::speechStart : VadEventKind::speechEnd,
                                    result.state.processedSamples, 0};
    speaking_ = speech;
    return result;
  }

 private:
  bool speaking_ = false;
};

// A unit vector chosen by the buffer's dominant pitch (zero crossings).
class FastEmbedder final : public SpeakerEmbedder {
 public:
  bool isLoaded() const override { return true; }
  std::optional<std::vector<float>> embedding(std::span<const float> samples) override {
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    const size_t bucket = std::min<size_t>(crossings * 16000 / samples.size() / 2 / 60, 255);
    std::vector<float> v(SpeakerEmbeddingService::embeddingDim, 0.0f);
    v[bucket] = 1.0f;
    return v;
  }
};

struct InstantTranscriber : SegmentTranscriber {
  bool shouldUseAPI() override { return false; }
  Task<Result<std::string>> transcribeLocal(std::vector<float>) override { co_return std::string("words"); }
  Task<Result<std::string>> transcribeAPI(std::vector<float>, double) override { co_return std::string("words"); }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
};

void runMeeting(benchmark::State& state, const VoiceActivityDetectorFactory& detector, SpeakerEmbedder& embedder) {
  setLogSink([](std::string_view) {});
  setLevelledLogSink([](LogLevel, std::string_view) {});
  const auto mic = stream(140, 0), system = stream(220, 3);
  testing::VirtualTimeExecutor main;
  InstantTranscriber transcriber;
  auto make = [&] {
    return std::make_unique<StreamingTranscriptionService>(
        main, VADConfiguration{0.75}, 2.0, StreamingServices{detector, &transcriber, nullptr, nullptr, &embedder});
  };
  size_t merged = 0;
  for (auto _ : state) {
    auto micStream = make(), systemStream = make();
    if (!testing::runTask(main, micStream->initialize()).ok() || !testing::runTask(main, systemStream->initialize()).ok()) {
      state.SkipWithError("detector did not load");
      return;
    }
    for (auto* s : {micStream.get(), systemStream.get()}) {
      testing::runTask(main, s->enableMeetingSegmentation());
      testing::runTask(main, s->startSession());
    }
    for (size_t at = 0; at + kChunk <= mic.size(); at += kChunk) {
      (void)testing::runTask(main, micStream->processAudio({mic.begin() + static_cast<std::ptrdiff_t>(at),
                                                      mic.begin() + static_cast<std::ptrdiff_t>(at + kChunk)}));
      (void)testing::runTask(main, systemStream->processAudio({system.begin() + static_cast<std::ptrdiff_t>(at),
                                                         system.begin() + static_cast<std::ptrdiff_t>(at + kChunk)}));
      main.advance(256ms);
    }
    for (auto* s : {micStream.get(), systemStream.get()}) {
      bool done = false;
      spawn(main, s->endSession(), [&](std::string) { done = true; });
      while (!done) main.advance(100ms);
    }
    merged = mergeMeetingTranscript(micStream->timestampedSegments(), systemStream->timestampedSegments()).size();
    benchmark::DoNotOptimize(merged);
  }
  state.counters["segments"] = double(merged);
  state.counters["realtime_x"] =
      benchmark::Counter(kMeetingSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MeetingPipelineEnergyDetector(benchmark::State& state) {
  FastEmbedder embedder;
  runMeeting(
      state,
      [](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
        co_return std::unique_ptr<VoiceActivityDetector>(std::make_unique<EnergyDetector>());
      },
      embedder);
}

VoiceActivityDetectorFactory sileroDetector(const testing::TempDir& scratch) {
  fs::path model = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (!fs::exists(model)) {
    model = scratch.path() / SileroVoiceActivityDetector::kModelFileName;
    testing::writeSileroModel(model);
  }
  return [model](VadDetectorConfig c) { return SileroVoiceActivityDetector::create(c, nullptr, model); };
}

void BM_MeetingPipelineSilero(benchmark::State& state) {
  testing::TempDir scratch;
  FastEmbedder embedder;
  runMeeting(state, sileroDetector(scratch), embedder);
}

// Silero and the speaker-embedding service with the real-size ResNet34 (random
// weights) on 2 threads: argument 1 the int8 network the application runs, 0
// the float one it ran before. Goal: at least 20 times real time.
void BM_MeetingPipelineSileroRealEncoder(benchmark::State& state) {
  testing::TempDir scratch;
  const auto package = scratch.path() / "speaker" / "SpeakerEmbedding.mlpackage";
  if (!testing::writeSpeakerEncoderPackage(package, testing::SpeakerEncoderShape::resnet34()).ok()) {
    state.SkipWithError("cannot write the speaker model");
    return;
  }
  const auto precision = state.range(0) != 0 ? SpeakerEncoderPrecision::int8 : SpeakerEncoderPrecision::weights;
  SpeakerEmbeddingService embedder(package.parent_path(),
                                   [precision](const fs::path& at) { return loadSpeakerEncoder(at, 2, precision); });
  embedder.loadModel();
  if (!embedder.isLoaded()) {
    state.SkipWithError("the speaker model did not load");
    return;
  }
  runMeeting(state, sileroDetector(scratch), embedder);
}

BENCHMARK(BM_MeetingPipelineEnergyDetector)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MeetingPipelineSilero)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MeetingPipelineSileroRealEncoder)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace voxlet
