#include "streaming/continuous_speaker_tracker.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/log.h"

namespace voxlet {

namespace {
void speakerLog(LogLevel level, const std::string& message) { log(level, LogCategory::Speaker, message); }
}  // namespace

ContinuousSpeakerTracker::ContinuousSpeakerTracker(SpeakerEmbedder& embedder, const Clock& clock,
                                                   Executor* embeddingQueue, Executor* owner)
    : embedder_(embedder), clock_(clock), embeddingQueue_(owner ? embeddingQueue : nullptr), owner_(owner) {}

ContinuousSpeakerTracker::~ContinuousSpeakerTracker() {
  alive_.reset();
  for (auto& waiter : settledWaiters_) waiter.resolve(Unit{});
}

Task<void> ContinuousSpeakerTracker::settled() {
  if (checksInFlight_ == 0) co_return;
  Completion<Unit> done;
  settledWaiters_.push_back(done);
  co_await done;  // the tracker may be gone from here on
}

void ContinuousSpeakerTracker::reset() {
  ++generation_;
  rollingBuffer_.clear();
  timeline_.clear();
  speakerEmbeddings_.clear();
  speakerCentroids_.clear();
  pendingNewSpeaker_.clear();
  speechSinceLastCheck_ = 0;
  previousSpeakerIndex_ = -1;
  sessionStartDate_ = clock_.now();
  sessionStartMonotonic_ = clock_.monotonicNow();
}

void ContinuousSpeakerTracker::feed(std::span<const float> samples) {
  if (samples.empty()) return;
  if (samples.size() >= rollingBufferCap) {
    rollingBuffer_.assign(samples.end() - static_cast<std::ptrdiff_t>(rollingBufferCap), samples.end());
  } else {
    rollingBuffer_.insert(rollingBuffer_.end(), samples.begin(), samples.end());
    if (rollingBuffer_.size() > rollingBufferCap)
      rollingBuffer_.erase(rollingBuffer_.begin(),
                           rollingBuffer_.end() - static_cast<std::ptrdiff_t>(rollingBufferCap));
  }
  speechSinceLastCheck_ += samples.size();
  if (speechSinceLastCheck_ >= checkIntervalSamples) checkSpeaker();
}

void ContinuousSpeakerTracker::checkSpeaker() {
  const size_t fed = speechSinceLastCheck_;
  speechSinceLastCheck_ = 0;
  if (!embedder_.isLoaded() || rollingBuffer_.size() < static_cast<size_t>(SpeakerEmbeddingService::minSamples)) return;
  // The entry's time is the moment of the check, wherever the network runs.
  const double t = sessionStartMonotonic_ ? toSeconds(clock_.monotonicNow() - *sessionStartMonotonic_) : 0.0;
  if (!embeddingQueue_) return recordCheck(embedder_.embedding(rollingBuffer_), t, fed);
  ++checksInFlight_;
  std::weak_ptr<ContinuousSpeakerTracker*> weak = alive_.weak();
  embeddingQueue_->post([weak, embedder = &embedder_, owner = owner_, samples = rollingBuffer_, t, fed,
                         generation = generation_] {
    if (weak.expired()) return;  // gone: nobody wants the result (no lock() off the owner's sequence)
    std::optional<Embedding> embedding = embedder->embedding(samples);
    owner->post([weak, embedding = std::move(embedding), t, fed, generation]() mutable {
      if (auto* self = lock(weak)) self->finishCheck(std::move(embedding), t, fed, generation);
    });
  });
}

void ContinuousSpeakerTracker::finishCheck(std::optional<Embedding> embedding, double t, size_t fed,
                                           uint64_t generation) {
  --checksInFlight_;
  if (generation == generation_) recordCheck(std::move(embedding), t, fed);
  if (checksInFlight_ > 0) return;
  for (auto& waiter : std::exchange(settledWaiters_, {})) waiter.resolve(Unit{});
}

void ContinuousSpeakerTracker::recordCheck(std::optional<Embedding> embedding, double t, size_t fed) {
  if (!embedding) return;
  if (std::any_of(embedding->begin(), embedding->end(), [](float v) { return !std::isfinite(v); })) {
    speakerLog(LogLevel::WARN, "ContinuousTracker: NaN embedding — discarding");
    return;
  }
  const int speaker = assignSpeaker(*embedding);
  timeline_.push_back({t, speaker, static_cast<double>(fed) / 16000.0});
  speakerLog(LogLevel::DEBUG, "ContinuousTracker: speaker=" + std::to_string(speaker) + ", t=" + formatFixed(t, 1) +
                                  "s, speakers=" + std::to_string(speakerCentroids_.size()));
}

std::vector<ContinuousSpeakerTracker::SpeakerEntry> ContinuousSpeakerTracker::entries(double from, double to) const {
  std::vector<SpeakerEntry> out;
  for (const auto& e : timeline_)
    if (from <= e.timestamp && e.timestamp <= to) out.push_back(e);
  return out;
}

float ContinuousSpeakerTracker::similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0;
  float sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

ContinuousSpeakerTracker::Embedding ContinuousSpeakerTracker::centroid(const std::vector<Embedding>& embeddings) {
  if (embeddings.empty()) return {};
  const size_t d = embeddings.front().size();
  Embedding mean(d, 0.0f);
  for (const auto& e : embeddings)
    for (size_t i = 0; i < d && i < e.size(); ++i) mean[i] += e[i];
  const float count = static_cast<float>(embeddings.size());
  for (float& v : mean) v /= count;
  float squares = 0;
  for (float v : mean) squares += v * v;
  const float norm = std::sqrt(squares);
  if (norm > 0) {
    const float scale = 1.0f / norm;
    for (float& v : mean) v *= scale;
  }
  return mean;
}

float ContinuousSpeakerTracker::adaptiveThreshold() const {
  if (speakerCentroids_.size() < 2) return initialThreshold;
  double intraSum = 0;
  size_t intraCount = 0;
  for (size_t s = 0; s < speakerEmbeddings_.size(); ++s) {
    if (speakerEmbeddings_[s].size() < 2) continue;
    for (const auto& e : speakerEmbeddings_[s]) intraSum += similarity(e, speakerCentroids_[s]);
    intraCount += speakerEmbeddings_[s].size();
  }
  float inter = 0;
  for (size_t j = 0; j < speakerCentroids_.size(); ++j)
    for (size_t k = j + 1; k < speakerCentroids_.size(); ++k)
      inter = std::max(inter, similarity(speakerCentroids_[j], speakerCentroids_[k]));
  if (intraCount == 0) return initialThreshold;
  float threshold = 0.4f * static_cast<float>(intraSum / static_cast<double>(intraCount)) + 0.6f * inter;
  if (threshold <= thresholdFloor) threshold = thresholdFloor;
  if (threshold > thresholdCeiling) threshold = thresholdCeiling;
  speakerLog(LogLevel::DEBUG, "ContinuousTracker adaptive threshold: " + formatFixed(threshold, 3));
  return threshold;
}

int ContinuousSpeakerTracker::closestSpeaker(const Embedding& embedding) const {
  float best = -1;
  int index = 0;
  for (size_t i = 0; i < speakerCentroids_.size(); ++i) {
    float score = similarity(embedding, speakerCentroids_[i]);
    if (static_cast<int>(i) == previousSpeakerIndex_) score += continuityBias;
    if (score > best) {
      best = score;
      index = static_cast<int>(i);
    }
  }
  return index;
}

int ContinuousSpeakerTracker::assignSpeaker(const Embedding& embedding) {
  const float threshold = adaptiveThreshold();
  float best = threshold;
  std::optional<size_t> match;
  for (size_t i = 0; i < speakerCentroids_.size(); ++i) {
    float score = similarity(embedding, speakerCentroids_[i]);
    if (static_cast<int>(i) == previousSpeakerIndex_) score += continuityBias;
    if (score > best) {
      best = score;
      match = i;
    }
  }
  if (match) {
    if (similarity(embedding, speakerCentroids_[*match]) > threshold + centroidUpdateMargin)
      updateSpeaker(embedding, *match);
    pendingNewSpeaker_.clear();
    previousSpeakerIndex_ = static_cast<int>(*match);
    return previousSpeakerIndex_;
  }
  if (speakerCentroids_.size() >= maxSpeakers) {
    pendingNewSpeaker_.clear();
    previousSpeakerIndex_ = closestSpeaker(embedding);
    return previousSpeakerIndex_;
  }
  // A new voice must be heard twice in a row, alike both times, before it
  // becomes a speaker: one odd embedding (a cough, crosstalk) opens nothing.
  pendingNewSpeaker_.push_back(embedding);
  if (pendingNewSpeaker_.size() >= newSpeakerGateCount) {
    const float mutual = similarity(embedding, pendingNewSpeaker_[pendingNewSpeaker_.size() - 2]);
    if (mutual > initialThreshold) {
      const int index = addSpeaker(std::exchange(pendingNewSpeaker_, {}));
      previousSpeakerIndex_ = index;
      speakerLog(LogLevel::INFO,
                 "ContinuousTracker: new speaker S" + std::to_string(index) + " (mutual=" + formatFixed(mutual, 3) + ")");
      return index;
    }
    pendingNewSpeaker_.erase(pendingNewSpeaker_.begin(), pendingNewSpeaker_.end() - 1);
  }
  if (!speakerCentroids_.empty()) {
    previousSpeakerIndex_ = closestSpeaker(embedding);
    return previousSpeakerIndex_;
  }
  const int index = addSpeaker({embedding});
  pendingNewSpeaker_.clear();
  previousSpeakerIndex_ = index;
  speakerLog(LogLevel::INFO, "ContinuousTracker: first speaker S" + std::to_string(index));
  return index;
}

int ContinuousSpeakerTracker::addSpeaker(std::vector<Embedding> embeddings) {
  const int index = static_cast<int>(speakerCentroids_.size());
  speakerCentroids_.push_back(centroid(embeddings));
  speakerEmbeddings_.push_back(std::move(embeddings));
  return index;
}

void ContinuousSpeakerTracker::updateSpeaker(const Embedding& embedding, size_t index) {
  auto& list = speakerEmbeddings_[index];
  list.push_back(embedding);
  if (list.size() > embeddingBufferSize) list.erase(list.begin());
  speakerCentroids_[index] = centroid(list);
}

}  // namespace voxlet
