#include "audio/sample_rate_converter.h"

#include <samplerate.h>

#include <cmath>
#include <string>

namespace voxlet {

Result<std::unique_ptr<SampleRateConverter>> SampleRateConverter::create(double inputRate, int inputChannels,
                                                                         double outputRate) {
  if (!(inputRate > 0) || inputChannels < 1 || !(outputRate > 0) || !src_is_valid_ratio(outputRate / inputRate))
    return Error("Failed to create audio converter");
  SRC_STATE* state = nullptr;
  if (inputRate <= outputRate) {
    int error = 0;
    state = src_new(SRC_SINC_FASTEST, 1, &error);
    if (!state) return Error("Failed to create audio converter: " + std::string(src_strerror(error)), error);
  }
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(state, inputRate, inputChannels, outputRate));
}

SampleRateConverter::SampleRateConverter(SRC_STATE* state, double inputRate, int channels, double outputRate)
    : state_(state), inputRate_(inputRate), channels_(channels), ratio_(outputRate / inputRate) {
  if (state_) return;
  // Kaiser-windowed sinc, cut off at 0.45 of the output rate, spanning 32
  // output periods; 512 phases between input samples.
  const double step = inputRate / outputRate;
  halfWidth_ = static_cast<int>(std::ceil(16 * step));
  phases_ = 512;
  const double cutoff = 0.45 * outputRate / inputRate;  // cycles per input sample
  const double beta = 6.0;
  auto bessel0 = [](double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
      term *= (x / (2 * k)) * (x / (2 * k));
      sum += term;
    }
    return sum;
  };
  const int taps = 2 * halfWidth_;
  kernel_.resize(static_cast<size_t>(phases_) * static_cast<size_t>(taps));
  for (int p = 0; p < phases_; ++p) {
    const double frac = double(p) / phases_;
    for (int j = 0; j < taps; ++j) {
      const double x = double(j - halfWidth_ + 1) - frac;  // distance from the output point
      const double arg = 2 * M_PI * cutoff * x;
      const double sinc = std::fabs(x) < 1e-12 ? 2 * cutoff : std::sin(arg) / (M_PI * x);
      const double r = x / halfWidth_;
      const double window = std::fabs(r) >= 1 ? 0 : bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
      kernel_[static_cast<size_t>(p) * static_cast<size_t>(taps) + static_cast<size_t>(j)] = static_cast<float>(sinc * window);
    }
  }
  // Silence before the stream, so the first output sits on the first sample.
  history_.assign(static_cast<size_t>(halfWidth_ - 1), 0.0f);
  position_ = halfWidth_ - 1;
}

SampleRateConverter::~SampleRateConverter() {
  if (state_) src_delete(state_);
}

std::vector<float> SampleRateConverter::decimate(const float* input, size_t frames) {
  history_.insert(history_.end(), input, input + frames);
  const double step = 1.0 / ratio_;
  const size_t taps = static_cast<size_t>(2 * halfWidth_);
  std::vector<float> output;
  output.reserve(static_cast<size_t>(static_cast<uint32_t>(ratio_ * static_cast<double>(frames))) + 1);
  for (;;) {
    const auto base = static_cast<size_t>(position_);
    if (base + static_cast<size_t>(halfWidth_) + 1 >= history_.size()) break;
    const auto phase = static_cast<size_t>((position_ - double(base)) * phases_ + 0.5);
    const size_t whole = phase == static_cast<size_t>(phases_) ? 1 : 0;
    const float* x = history_.data() + base + whole - static_cast<size_t>(halfWidth_ - 1);
    const float* h = kernel_.data() + (whole ? 0 : phase) * taps;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t j = 0;
    for (; j + 8 <= taps; j += 8)
      for (size_t k = 0; k < 8; ++k) acc[k] += x[j + k] * h[j + k];
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; j < taps; ++j) sum += x[j] * h[j];
    output.push_back(sum);
    position_ += step;
  }
  // Keep what the next outputs still reach back to.
  const auto keepFrom = static_cast<size_t>(position_) - static_cast<size_t>(halfWidth_ - 1);
  history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
  position_ -= double(keepFrom);
  return output;
}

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
  if (!state_) return decimate(input, frames);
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
