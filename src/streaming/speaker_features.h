#pragma once
// The log-mel features the speaker encoder takes: 25 ms frames every 10 ms of
// 16 kHz audio, a scaled periodic Hann window, a 512-point FFT whose power is
// 4·|X[k]|² (the scale of a packed real FFT that doubles the DFT), 80
// triangular mel bands between 20 and 8000 Hz on unrounded bin positions, and
// the natural log with a floor. Then exactly 300 frames: the first 300, or
// the last frame repeated to fill.
//
// Immutable once built, so one instance may be shared by concurrent callers.

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace voxlet {

class SpeakerFeatures {
 public:
  static constexpr int fftSize = 512;
  static constexpr int windowSize = 400;
  static constexpr int hopSize = 160;
  static constexpr int numMels = 80;
  static constexpr int numFrames = 300;
  static constexpr int numBins = fftSize / 2 + 1;
  static constexpr float sampleRate = 16000.0f;
  static constexpr float logFloor = -23.02585f;  // nearest float to ln(1e-10)

  SpeakerFeatures();

  // Frames of `samples` (F = (n − 400) / 160 + 1, none below 400 samples),
  // computing at most `maxFrames` of them; row-major, 80 values per frame.
  std::vector<float> logMel(std::span<const float> samples, int maxFrames = numFrames) const;
  // 300 × 80 values from `frames` rows of 80.
  static std::vector<float> padOrTruncate(std::span<const float> features);
  // logMel then padOrTruncate.
  std::vector<float> modelInput(std::span<const float> samples) const;

  // P[k] = 4·|X[k]|², k = 0…256, of the 512 values in `frame`.
  void powerSpectrum(std::span<const float, fftSize> frame, std::span<float, numBins> power) const;

  const std::vector<float>& window() const { return window_; }
  // 80 rows of 257 weights.
  const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }

  static std::vector<std::vector<float>> createMelFilterbank(int numMels, int fftSize, float sampleRate, float fMin,
                                                             float fMax);

 private:
  std::vector<float> window_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<std::complex<float>> twiddles_;  // e^(−2πik/512), k < 256
  std::vector<int> bitReversed_;
};

// The front end WeSpeaker's checkpoints were trained on: Kaldi filterbanks as
// torchaudio.compliance.kaldi.fbank computes them with WeSpeaker's arguments
// (80 bands, 25 ms frames every 10 ms, no dither, Hamming window, DC offset
// removed and pre-emphasis 0.97 per frame, samples at 16-bit scale, a
// 512-point power spectrum, triangular bands on Kaldi's mel scale from 20 Hz
// to Nyquist, natural log floored at FLT_EPSILON), then each band's mean over
// the frames subtracted (per-utterance mean normalisation).
//
// Immutable once built, so one instance may be shared by concurrent callers.
class KaldiFbankFeatures {
 public:
  static constexpr int numMels = 80;
  static constexpr int windowSize = SpeakerFeatures::windowSize;
  static constexpr int hopSize = SpeakerFeatures::hopSize;
  static constexpr float preemphasis = 0.97f;
  // The embedding sees at most this much speech (ten seconds), so its cost stays bounded.
  static constexpr int maxFrames = 1000;

  KaldiFbankFeatures();

  // Frames of 16 kHz samples in [-1, 1] (F = (n − 400) / 160 + 1, none below
  // 400 samples), at most `frameLimit` of them; row-major, 80 per frame.
  std::vector<float> filterbank(std::span<const float> samples, int frameLimit = maxFrames) const;
  // filterbank with each band's mean over the frames subtracted.
  std::vector<float> modelInput(std::span<const float> samples, int frameLimit = maxFrames) const;

  // 80 rows of 257 weights (the last column, Nyquist, is zero as in Kaldi).
  const std::vector<std::vector<float>>& melFilterbank() const { return melFilterbank_; }

 private:
  SpeakerFeatures transform_;  // its FFT
  std::vector<float> window_;
  std::vector<std::vector<float>> melFilterbank_;
};

}  // namespace voxlet
