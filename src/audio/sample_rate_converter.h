#pragma once
// Converts interleaved float frames at any rate and channel count to 16 kHz
// mono (channels averaged, then libsamplerate), keeping the resampler's state
// from one buffer to the next so a stream converts without seams.
//
// Thread-safety: none; one converter belongs to one capture stream and is
// used on its capture thread.

#include <memory>
#include <span>
#include <vector>

#include "platform/result.h"

typedef struct SRC_STATE_tag SRC_STATE;

namespace voxlet {

class SampleRateConverter {
 public:
  static Result<std::unique_ptr<SampleRateConverter>> create(double inputRate, int inputChannels,
                                                             double outputRate = 16000);
  ~SampleRateConverter();
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // Converts `frames` interleaved frames. The output holds at most
  // trunc(outputRate / inputRate * frames) + 1 samples; early calls yield
  // fewer while the filter fills, and may yield none.
  std::vector<float> convert(const float* interleaved, size_t frames);

  double inputRate() const { return inputRate_; }
  int inputChannels() const { return channels_; }

 private:
  SampleRateConverter(SRC_STATE* state, double inputRate, int channels, double outputRate);

  SRC_STATE* state_;
  double inputRate_;
  int channels_;
  double ratio_;
  std::vector<float> mono_;
};

}  // namespace voxlet
