// The microphone recorder's conversion path (48 kHz and 44.1 kHz stereo
// buffers of 4096 frames to 16 kHz mono, appended and handed to the chunk
// callback) and the system-audio conversion. Reports real-time factors.

#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/audio_recorder.h"
#include "audio/system_audio_recorder.h"
#include "platform/log.h"
#include "support/fake_audio_devices.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

std::vector<float> sine(size_t frames, int channels, double rate) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      out[f * static_cast<size_t>(channels) + static_cast<size_t>(c)] = 0.4f * float(std::sin(2 * M_PI * 440 * double(f) / rate));
  return out;
}

void BM_RecorderConversion(benchmark::State& state) {
  setLogSink([](std::string_view) {});
  const double rate = double(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  testing::VirtualTimeExecutor executor;
  testing::FakeAudioInput input;
  input.format = {rate, channels};
  AudioRecorder recorder(input, executor, &executor);
  size_t delivered = 0;
  recorder.onAudioChunk = [&](const std::vector<float>& chunk) { delivered += chunk.size(); };
  if (!testing::runTask(executor, recorder.startRecording()).ok()) {
    state.SkipWithError("recorder did not start");
    return;
  }
  const auto buffer = sine(4096, channels, rate);
  const AudioInputBuffer tap{buffer.data(), 4096, input.format};
  size_t buffers = 0;
  for (auto _ : state) {
    recorder.processTapBuffer(tap);
    if (++buffers % 256 == 0) {
      state.PauseTiming();
      executor.runUntilIdle();  // the level updates
      (void)recorder.stopRecording();
      (void)testing::runTask(executor, recorder.startRecording());
      state.ResumeTiming();
    }
  }
  executor.runUntilIdle();
  benchmark::DoNotOptimize(delivered);
  state.counters["realtime_factor"] =
      benchmark::Counter(4096.0 / rate * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecorderConversion)->Args({48000, 1})->Args({44100, 2})->Args({48000, 2})->Unit(benchmark::kMicrosecond);

void BM_SystemAudioConversion(benchmark::State& state) {
  const auto cycle = sine(480, 2, 48000);
  SystemAudioFormat format;
  format.sampleRate = 48000;
  format.isFloat = true;
  format.channelsPerFrame = 2;
  format.bytesPerFrame = 8;
  format.bitsPerChannel = 32;
  const std::vector<SystemAudioBuffer> buffers{{cycle.data(), static_cast<uint32_t>(cycle.size() * sizeof(float))}};
  for (auto _ : state) {
    auto mono = SystemAudioRecorder::mixToMono(buffers, format);
    auto out = SystemAudioRecorder::resampleTo16k(mono, 48000);
    benchmark::DoNotOptimize(out);
  }
  state.counters["realtime_factor"] =
      benchmark::Counter(480.0 / 48000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SystemAudioConversion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
