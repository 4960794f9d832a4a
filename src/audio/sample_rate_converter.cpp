#include "audio/sample_rate_converter.h"

#include <samplerate.h>

#include <cmath>
#include <string>

namespace voxlet {

Result<std::unique_ptr<SampleRateConverter>> SampleRateConverter::create(double inputRate, int inputChannels,
                                                                         double outputRate) {
  if (!(inputRate > 0) || inputChannels < 1 || !(outputRate > 0) || !src_is_valid_ratio(outputRate / inputRate))
    return Error("Failed to create audio converter");
  int error = 0;
  // NOTE: the fastest band-limited converter: speech needs nothing finer,
  // and it keeps the capture thread far below real time.
  SRC_STATE* state = src_new(SRC_SINC_FASTEST, 1, &error);
  if (!state) return Error("Failed to create audio converter: " + std::string(src_strerror(error)), error);
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(state, inputRate, inputChannels, outputRate));
}

SampleRateConverter::SampleRateConverter(SRC_STATE* state, double inputRate, int channels, double outputRate)
    : state_(state), inputRate_(inputRate), channels_(channels), ratio_(outputRate / inputRate) {}

SampleRateConverter::~SampleRateConverter() { src_delete(state_); }

std::vector<float> SampleRateConverter::convert(const float* interleaved, size_t frames) {
  if (!interleaved || frames == 0) return {};
  const float* input = interleaved;
  if (channels_ > 1) {
    mono_.resize(frames);
    const float scale = 1.0f / static_cast<float>(channels_);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (int c = 0; c < channels_; ++c) sum += interleaved[f * static_cast<size_t>(channels_) + static_cast<size_t>(c)];
      mono_[f] = sum * scale;
    }
    input = mono_.data();
  }
  const size_t capacity = static_cast<size_t>(static_cast<uint32_t>(ratio_ * static_cast<double>(frames))) + 1;
  std::vector<float> output(capacity);
  size_t produced = 0;
  size_t used = 0;
  // The filter's output per call wobbles by a sample; never leave input
  // behind, or the stream would lose a few samples at every buffer.
  for (int round = 0; round < 4 && used < frames; ++round) {
    if (output.size() - produced < 16) output.resize(output.size() + 16);
    SRC_DATA data{};
    data.data_in = input + used;
    data.input_frames = static_cast<long>(frames - used);
    data.data_out = output.data() + produced;
    data.output_frames = static_cast<long>(output.size() - produced);
    data.end_of_input = 0;  // the stream goes on: keep the filter's state
    data.src_ratio = ratio_;
    if (src_process(state_, &data) != 0) return {};
    used += static_cast<size_t>(data.input_frames_used);
    produced += static_cast<size_t>(data.output_frames_gen);
  }
  output.resize(produced);
  return output;
}

}  // namespace voxlet
