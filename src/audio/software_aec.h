#pragma once
// SoftwareAEC: the echo gate of meetings. Not an adaptive canceller: each
// 20 ms microphone frame is compared with the matching frame of the system
// audio (the reference) and attenuated when the reference is clearly louder,
// so the far side's voice picked up by the microphone is not transcribed as
// the user's speech.
//
// Thread-safety: every member may be called from any thread. process() runs
// on the capture thread, appendReference() on the system-audio queue and
// reset() on the main thread; one mutex guards the buffers and the level.
// The reference buffer is bounded (kMaxReferenceSamples): when the reference
// runs ahead of the microphone, its oldest samples are dropped.

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace voxlet {

class SoftwareAEC {
 public:
  static constexpr size_t kMaxReferenceSamples = 5 * 16000;

  SoftwareAEC(int frameSize, float suppressRatio, float minRefRMS, float suppressionGain, float refSmoothing);

  // Returns the chunk with its gated frames attenuated; same length.
  std::vector<float> process(std::span<const float> chunk);
  // Appends system-audio samples to the reference.
  void appendReference(std::span<const float> samples);
  // Empties both buffers and sets the smoothed reference level to 0.
  void reset();

  float smoothedRefRMS() const;
  size_t referenceCount() const;

  const int frameSize;
  const float suppressRatio;
  const float minRefRMS;
  const float suppressionGain;
  const float refSmoothing;

 private:
  mutable std::mutex mutex_;
  std::vector<float> refBuf_;  // guarded by mutex_
  size_t refStart_ = 0;         // consumed prefix of refBuf_, guarded by mutex_
  std::vector<float> micBuf_;  // guarded by mutex_; empty between calls
  float smoothedRefRMS_ = 0;   // guarded by mutex_
};

}  // namespace voxlet
