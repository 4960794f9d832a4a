#include "audio/software_aec.h"

#include <cmath>

namespace voxlet {

namespace {

float rms(const float* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return static_cast<float>(std::sqrt(sum / double(count)));
}

}  // namespace

SoftwareAEC::SoftwareAEC(int frameSize_, float suppressRatio_, float minRefRMS_, float suppressionGain_,
                         float refSmoothing_)
    : frameSize(frameSize_ > 0 ? frameSize_ : 1),
      suppressRatio(suppressRatio_),
      minRefRMS(minRefRMS_),
      suppressionGain(suppressionGain_),
      refSmoothing(refSmoothing_) {}

std::vector<float> SoftwareAEC::process(std::span<const float> chunk) {
  std::lock_guard lock(mutex_);
  const size_t frame = static_cast<size_t>(frameSize);
  micBuf_.insert(micBuf_.end(), chunk.begin(), chunk.end());
  std::vector<float> output;
  output.reserve(chunk.size());
  size_t offset = 0;
  while (micBuf_.size() - offset >= frame) {
    const float* mic = micBuf_.data() + offset;
    const size_t outStart = output.size();
    output.insert(output.end(), mic, mic + frame);
    offset += frame;
    if (refBuf_.size() - refStart_ < frame) continue;
    const float refRMS = rms(refBuf_.data() + refStart_, frame);
    refStart_ += frame;
    const float micRMS = rms(mic, frame);
    smoothedRefRMS_ = refSmoothing * smoothedRefRMS_ + (1.0f - refSmoothing) * refRMS;
    if (smoothedRefRMS_ > minRefRMS && micRMS < suppressRatio * smoothedRefRMS_) {
      for (size_t i = outStart; i < output.size(); ++i) output[i] *= suppressionGain;
    }
  }
  // A partial frame is never gated and never held over.
  output.insert(output.end(), micBuf_.begin() + static_cast<std::ptrdiff_t>(offset), micBuf_.end());
  micBuf_.clear();
  if (refStart_ > 0 && refStart_ * 2 >= refBuf_.size()) {
    refBuf_.erase(refBuf_.begin(), refBuf_.begin() + static_cast<std::ptrdiff_t>(refStart_));
    refStart_ = 0;
  }
  return output;
}

void SoftwareAEC::appendReference(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  refBuf_.erase(refBuf_.begin(), refBuf_.begin() + static_cast<std::ptrdiff_t>(refStart_));
  refStart_ = 0;
  refBuf_.insert(refBuf_.end(), samples.begin(), samples.end());
  if (refBuf_.size() > kMaxReferenceSamples) {
    // NOTE: the oldest reference is the stalest; the newest matches what the
    // microphone hears next.
    refBuf_.erase(refBuf_.begin(), refBuf_.end() - static_cast<std::ptrdiff_t>(kMaxReferenceSamples));
  }
}

void SoftwareAEC::reset() {
  std::lock_guard lock(mutex_);
  refBuf_.clear();
  refStart_ = 0;
  micBuf_.clear();
  smoothedRefRMS_ = 0;
}

float SoftwareAEC::smoothedRefRMS() const {
  std::lock_guard lock(mutex_);
  return smoothedRefRMS_;
}

size_t SoftwareAEC::referenceCount() const {
  std::lock_guard lock(mutex_);
  return refBuf_.size() - refStart_;
}

}  // namespace voxlet
