// One speaker embedding of 3 s of audio at the real shapes: the log-mel
// features, then the ResNet34 encoder (32 base channels, blocks 3-4-6-3,
// 256 values) with random weights, whose speed is that of trained ones.
// Arguments: {threads, 1 for F16 weights, 1 for the int8 network}; the
// float network (int8 0) is the one computed before the int8 one existed.
// Goal: the int8 network ≤ 40 ms on 4 threads, and faster than onnxruntime on
// the same network (bench/networks_onnx/run.sh speaker FOLDER THREADS).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "neural/speaker_encoder.h"
#include "streaming/speaker_features.h"
#include "support/speaker_encoder_generator.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

std::vector<float> threeSeconds() {
  std::vector<float> out(48000);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / 16000;
    out[i] = 0.3f * float(std::sin(2 * M_PI * 160 * t) + 0.5 * std::sin(2 * M_PI * 320 * t));
  }
  return out;
}

const std::filesystem::path& package(bool half) {
  static testing::TempDir dir;
  static std::filesystem::path paths[2];
  auto& path = paths[half ? 1 : 0];
  if (path.empty()) {
    path = dir.path() / (half ? "f16" : "f32") / "SpeakerEmbedding.mlpackage";
    auto shape = testing::SpeakerEncoderShape::resnet34();
    shape.dtype = half ? "F16" : "F32";
    if (!testing::writeSpeakerEncoderPackage(path, shape).ok()) std::abort();
  }
  return path;
}

void BM_SpeakerEmbedding3s(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool half = state.range(1) != 0;
  const auto precision = state.range(2) != 0 ? SpeakerEncoderPrecision::int8 : SpeakerEncoderPrecision::weights;
  auto encoder = loadSpeakerEncoder(package(half), threads, precision);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().message.c_str());
    return;
  }
  const SpeakerFeatures features;
  const auto audio = threeSeconds();
  for (auto _ : state) {
    auto input = features.modelInput(audio);
    auto out = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 300, 80}, std::move(input))}});
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpeakerEmbedding3s)
    ->ArgNames({"threads", "f16", "int8"})
    ->ArgsProduct({{1, 4, 8}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The network alone on the features of 3 s, as the onnxruntime anchor runs it.
void BM_SpeakerEncoder3s(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto precision = state.range(1) != 0 ? SpeakerEncoderPrecision::int8 : SpeakerEncoderPrecision::weights;
  auto encoder = loadSpeakerEncoder(package(false), threads, precision);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().message.c_str());
    return;
  }
  const auto input = SpeakerFeatures().modelInput(threeSeconds());
  for (auto _ : state) {
    auto out = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 300, 80}, input)}});
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SpeakerEncoder3s)
    ->ArgNames({"threads", "int8"})
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SpeakerFeatures3s(benchmark::State& state) {
  const SpeakerFeatures features;
  const auto audio = threeSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(features.modelInput(audio));
}
BENCHMARK(BM_SpeakerFeatures3s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
