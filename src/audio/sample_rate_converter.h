#pragma once
// Converts interleaved float frames at any rate and channel count to 16 kHz
// mono (channels averaged, then resampled), keeping the resampler's state
// from one buffer to the next so a stream converts without seams.
// Downsampling (every real microphone) uses our own polyphase windowed-sinc
// decimator; other ratios use libsamplerate.
// NOTE: libsamplerate's fastest sinc converter runs at about 180x real time
// from 48 kHz; the decimator computes only the kept output samples and runs
// several times faster at a similar stop band (about 60 dB from 8 kHz).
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

  std::vector<float> decimate(const float* input, size_t frames);

  SRC_STATE* state_;  // null when decimating
  double inputRate_;
  int channels_;
  double ratio_;
  std::vector<float> mono_;
  // Decimator: kernel table [phase][tap], input history and the position of
  // the next output in it (in input samples).
  int halfWidth_ = 0;
  int phases_ = 0;
  std::vector<float> kernel_;
  std::vector<float> history_;
  double position_ = 0;
};

}  // namespace voxlet
