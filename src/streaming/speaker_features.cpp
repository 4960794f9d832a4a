#include "streaming/speaker_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxlet {

SpeakerFeatures::SpeakerFeatures() {
  window_.resize(windowSize);
  for (int n = 0; n < windowSize; ++n)
    window_[static_cast<size_t>(n)] =
        static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * std::numbers::pi * n / windowSize)));

  twiddles_.resize(fftSize / 2);
  for (int k = 0; k < fftSize / 2; ++k) {
    const double angle = -2.0 * std::numbers::pi * k / fftSize;
    twiddles_[static_cast<size_t>(k)] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  }
  bitReversed_.resize(fftSize);
  int bits = 0;
  while ((1 << bits) < fftSize) ++bits;
  for (int i = 0; i < fftSize; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    bitReversed_[static_cast<size_t>(i)] = r;
  }
  melFilterbank_ = createMelFilterbank(numMels, fftSize, sampleRate, 20.0f, 8000.0f);
}

std::vector<std::vector<float>> SpeakerFeatures::createMelFilterbank(int numMels, int fftSize, float sampleRate,
                                                                      float fMin, float fMax) {
  const auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  const float melMin = mel(fMin);
  const float melMax = mel(fMax);
  const int points = numMels + 2;
  std::vector<float> bins(static_cast<size_t>(points));
  for (int j = 0; j < points; ++j) {
    const float m = melMin + ((melMax - melMin) * static_cast<float>(j)) / static_cast<float>(points - 1);
    bins[static_cast<size_t>(j)] =
        ((std::pow(10.0f, m / 2595.0f) - 1.0f) * 700.0f * static_cast<float>(fftSize)) / sampleRate;
  }
  const int binCount = fftSize / 2 + 1;
  std::vector<std::vector<float>> filters(static_cast<size_t>(numMels), std::vector<float>(static_cast<size_t>(binCount)));
  for (int i = 0; i < numMels; ++i) {
    const float left = bins[static_cast<size_t>(i)];
    const float centre = bins[static_cast<size_t>(i + 1)];
    const float right = bins[static_cast<size_t>(i + 2)];
    for (int k = 0; k < binCount; ++k) {
      const float x = static_cast<float>(k);
      float weight = 0.0f;
      if (left <= x && x <= centre && left < centre)
        weight = (x - left) / (centre - left);
      else if (centre < x && x <= right && centre < right)
        weight = (right - x) / (right - centre);
      filters[static_cast<size_t>(i)][static_cast<size_t>(k)] = weight;
    }
  }
  return filters;
}

void SpeakerFeatures::powerSpectrum(std::span<const float, fftSize> frame, std::span<float, numBins> power) const {
  std::complex<float> data[fftSize];
  for (int i = 0; i < fftSize; ++i) data[bitReversed_[static_cast<size_t>(i)]] = {frame[static_cast<size_t>(i)], 0.0f};
  for (int size = 2; size <= fftSize; size *= 2) {
    const int half = size / 2;
    const int step = fftSize / size;
    for (int start = 0; start < fftSize; start += size) {
      for (int j = 0; j < half; ++j) {
        const std::complex<float> t = twiddles_[static_cast<size_t>(j * step)] * data[start + j + half];
        data[start + j + half] = data[start + j] - t;
        data[start + j] += t;
      }
    }
  }
  for (int k = 0; k < numBins; ++k) power[static_cast<size_t>(k)] = 4.0f * std::norm(data[k]);
}

std::vector<float> SpeakerFeatures::logMel(std::span<const float> samples, int maxFrames) const {
  if (samples.size() < static_cast<size_t>(windowSize)) return {};
  const int frames = std::min(maxFrames, static_cast<int>((samples.size() - windowSize) / hopSize + 1));
  std::vector<float> features(static_cast<size_t>(std::max(0, frames)) * numMels);
  float buffer[fftSize];
  float power[numBins];
  for (int t = 0; t < frames; ++t) {
    std::fill(std::begin(buffer), std::end(buffer), 0.0f);
    const float* frame = samples.data() + static_cast<size_t>(t) * hopSize;
    for (int n = 0; n < windowSize; ++n) buffer[n] = frame[n] * window_[static_cast<size_t>(n)];
    powerSpectrum(std::span<const float, fftSize>(buffer, fftSize), std::span<float, numBins>(power, numBins));
    float* out = features.data() + static_cast<size_t>(t) * numMels;
    for (int i = 0; i < numMels; ++i) {
      const std::vector<float>& filter = melFilterbank_[static_cast<size_t>(i)];
      float energy = 0.0f;
      for (int k = 0; k < numBins; ++k) energy += power[k] * filter[static_cast<size_t>(k)];
      // A NaN energy fails the comparison and takes the floor too.
      out[i] = energy > 1e-10f ? std::log(energy) : logFloor;
    }
  }
  return features;
}

std::vector<float> SpeakerFeatures::padOrTruncate(std::span<const float> features) {
  std::vector<float> fixed(static_cast<size_t>(numFrames) * numMels, 0.0f);
  const size_t frames = features.size() / numMels;
  if (frames == 0) return fixed;
  const size_t copied = std::min<size_t>(frames, numFrames);
  std::copy_n(features.begin(), copied * numMels, fixed.begin());
  for (size_t row = copied; row < static_cast<size_t>(numFrames); ++row)
    std::copy_n(features.begin() + static_cast<std::ptrdiff_t>((copied - 1) * numMels), numMels,
                fixed.begin() + static_cast<std::ptrdiff_t>(row * numMels));
  return fixed;
}

std::vector<float> SpeakerFeatures::modelInput(std::span<const float> samples) const {
  return padOrTruncate(logMel(samples, numFrames));
}

}  // namespace voxlet

namespace voxlet {

KaldiFbankFeatures::KaldiFbankFeatures() {
  // Symmetric Hamming window (divisor N − 1), as Kaldi's "hamming".
  window_.resize(windowSize);
  for (int n = 0; n < windowSize; ++n)
    window_[static_cast<size_t>(n)] =
        static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * n / (windowSize - 1)));

  // Kaldi's mel scale, 1127·ln(1 + f/700); band b spans mel points b … b+2 of
  // 82 evenly spaced ones between 20 Hz and Nyquist.
  const auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
  const double melLow = mel(20.0);
  const double melHigh = mel(SpeakerFeatures::sampleRate / 2.0);
  const double delta = (melHigh - melLow) / (numMels + 1);
  const double binWidth = SpeakerFeatures::sampleRate / SpeakerFeatures::fftSize;
  melFilterbank_.assign(numMels, std::vector<float>(SpeakerFeatures::numBins, 0.0f));
  for (int b = 0; b < numMels; ++b) {
    const double left = melLow + b * delta;
    const double centre = melLow + (b + 1) * delta;
    const double right = melLow + (b + 2) * delta;
    for (int k = 0; k < SpeakerFeatures::fftSize / 2; ++k) {
      const double m = mel(binWidth * k);
      const double weight = std::min((m - left) / (centre - left), (right - m) / (right - centre));
      melFilterbank_[static_cast<size_t>(b)][static_cast<size_t>(k)] = static_cast<float>(std::max(0.0, weight));
    }
  }
}

std::vector<float> KaldiFbankFeatures::filterbank(std::span<const float> samples, int frameLimit) const {
  if (samples.size() < static_cast<size_t>(windowSize) || frameLimit < 1) return {};
  const int frames = std::min(frameLimit, static_cast<int>((samples.size() - windowSize) / hopSize + 1));
  constexpr float kScale = 32768.0f;  // the models saw 16-bit sample values
  constexpr float kFloor = 1.1920929e-07f;  // FLT_EPSILON, Kaldi's floor before the log
  std::vector<float> features(static_cast<size_t>(frames) * numMels);
  float buffer[SpeakerFeatures::fftSize];
  float power[SpeakerFeatures::numBins];
  for (int t = 0; t < frames; ++t) {
    const float* frame = samples.data() + static_cast<size_t>(t) * hopSize;
    float mean = 0.0f;
    for (int n = 0; n < windowSize; ++n) {
      buffer[n] = frame[n] * kScale;
      mean += buffer[n];
    }
    mean /= static_cast<float>(windowSize);
    for (int n = 0; n < windowSize; ++n) buffer[n] -= mean;
    // Pre-emphasis runs backwards so each sample still sees its unfiltered
    // predecessor; the first one uses itself.
    for (int n = windowSize - 1; n > 0; --n) buffer[n] -= preemphasis * buffer[n - 1];
    buffer[0] -= preemphasis * buffer[0];
    for (int n = 0; n < windowSize; ++n) buffer[n] *= window_[static_cast<size_t>(n)];
    std::fill(buffer + windowSize, buffer + SpeakerFeatures::fftSize, 0.0f);
    transform_.powerSpectrum(std::span<const float, SpeakerFeatures::fftSize>(buffer, SpeakerFeatures::fftSize),
                             std::span<float, SpeakerFeatures::numBins>(power, SpeakerFeatures::numBins));
    float* out = features.data() + static_cast<size_t>(t) * numMels;
    for (int b = 0; b < numMels; ++b) {
      const std::vector<float>& filter = melFilterbank_[static_cast<size_t>(b)];
      float energy = 0.0f;
      for (int k = 0; k < SpeakerFeatures::numBins; ++k) energy += power[k] * filter[static_cast<size_t>(k)];
      energy *= 0.25f;  // powerSpectrum gives 4·|X|²
      // A NaN energy fails the comparison and takes the floor too.
      out[b] = std::log(energy > kFloor ? energy : kFloor);
    }
  }
  return features;
}

std::vector<float> KaldiFbankFeatures::modelInput(std::span<const float> samples, int frameLimit) const {
  std::vector<float> features = filterbank(samples, frameLimit);
  const size_t frames = features.size() / numMels;
  if (frames == 0) return features;
  for (int b = 0; b < numMels; ++b) {
    double sum = 0.0;
    for (size_t t = 0; t < frames; ++t) sum += features[t * numMels + static_cast<size_t>(b)];
    const float mean = static_cast<float>(sum / static_cast<double>(frames));
    for (size_t t = 0; t < frames; ++t) features[t * numMels + static_cast<size_t>(b)] -= mean;
  }
  return features;
}

}  // namespace voxlet
