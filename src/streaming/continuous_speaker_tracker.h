#pragma once
// Labels the speech of a meeting with speaker indices while it runs: every
// 2 s of fed speech it embeds the newest 3 s, matches the embedding against
// the speakers found so far (at most 10, learned from nothing during the
// session), and appends a timeline entry. Speaker indices are the order in
// which voices were first recognised, from 0.
//
// Thread-safety: none; it stands in for an actor. Every call comes from the
// streaming service's sequence, one at a time. The embedder is borrowed and
// outlives the tracker.
//
// With an embedding queue the network runs there, off the streaming
// service's sequence (seconds of work that would hold up key taps), and each
// result comes back to `owner` to be matched and recorded in the order the
// checks were made. Without one the embedding runs inside checkSpeaker().

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/weak_self.h"
#include "streaming/speaker_embedding_service.h"

namespace voxlet {

class ContinuousSpeakerTracker {
 public:
  struct SpeakerEntry {
    double timestamp = 0;  // seconds from the last reset
    int speakerIndex = 0;
    double duration = 0;  // seconds fed since the previous check
    bool operator==(const SpeakerEntry&) const = default;
  };
  using Embedding = std::vector<float>;

  static constexpr size_t rollingBufferCap = 48000;
  static constexpr size_t checkIntervalSamples = 32000;
  static constexpr float initialThreshold = 0.45f;
  static constexpr float thresholdFloor = 0.35f;
  static constexpr float thresholdCeiling = 0.65f;
  static constexpr float continuityBias = 0.08f;
  static constexpr float centroidUpdateMargin = 0.03f;
  static constexpr size_t embeddingBufferSize = 10;
  static constexpr size_t maxSpeakers = 10;
  static constexpr size_t newSpeakerGateCount = 2;

  ContinuousSpeakerTracker(SpeakerEmbedder& embedder, const Clock& clock, Executor* embeddingQueue = nullptr,
                           Executor* owner = nullptr);
  // Resumes anyone still waiting in settled().
  ~ContinuousSpeakerTracker();
  ContinuousSpeakerTracker(const ContinuousSpeakerTracker&) = delete;
  ContinuousSpeakerTracker& operator=(const ContinuousSpeakerTracker&) = delete;

  void reset();
  void feed(std::span<const float> samples);
  void checkSpeaker();
  // Completes once every check made so far has its entry (or was dropped);
  // touch the tracker afterwards only if it still exists.
  Task<void> settled();
  size_t checksInFlight() const { return checksInFlight_; }
  // Entries with from <= timestamp <= to, in timeline order.
  std::vector<SpeakerEntry> entries(double from, double to) const;

  size_t speechSinceLastCheck() const { return speechSinceLastCheck_; }
  const std::vector<SpeakerEntry>& timeline() const { return timeline_; }
  size_t speakerCount() const { return speakerCentroids_.size(); }
  const std::vector<Embedding>& embeddingsOf(size_t speaker) const { return speakerEmbeddings_.at(speaker); }
  const Embedding& centroidOf(size_t speaker) const { return speakerCentroids_.at(speaker); }
  size_t rollingBufferSize() const { return rollingBuffer_.size(); }
  // The wall-clock moment of the last reset (the timeline's origin).
  std::optional<WallTime> sessionStartDate() const { return sessionStartDate_; }

  float adaptiveThreshold() const;
  int assignSpeaker(const Embedding& embedding);

  static float similarity(std::span<const float> a, std::span<const float> b);
  static Embedding centroid(const std::vector<Embedding>& embeddings);

 private:
  int addSpeaker(std::vector<Embedding> embeddings);
  void updateSpeaker(const Embedding& embedding, size_t index);
  int closestSpeaker(const Embedding& embedding) const;
  void recordCheck(std::optional<Embedding> embedding, double t, size_t fed);
  void finishCheck(std::optional<Embedding> embedding, double t, size_t fed, uint64_t generation);

  SpeakerEmbedder& embedder_;
  const Clock& clock_;
  Executor* embeddingQueue_;
  Executor* owner_;
  uint64_t generation_ = 0;  // a reset drops the results of the checks before it
  size_t checksInFlight_ = 0;
  std::vector<Completion<Unit>> settledWaiters_;
  std::vector<float> rollingBuffer_;
  size_t speechSinceLastCheck_ = 0;
  std::vector<SpeakerEntry> timeline_;
  std::optional<WallTime> sessionStartDate_;
  std::optional<SteadyTime> sessionStartMonotonic_;
  std::vector<std::vector<Embedding>> speakerEmbeddings_;
  std::vector<Embedding> speakerCentroids_;
  int previousSpeakerIndex_ = -1;
  std::vector<Embedding> pendingNewSpeaker_;
  WeakSelf<ContinuousSpeakerTracker> alive_{this};
};

}  // namespace voxlet
