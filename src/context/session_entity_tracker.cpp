#include "context/session_entity_tracker.h"

#include <algorithm>
#include <sstream>

#include "platform/graphemes.h"

namespace voxlet {
namespace {

std::optional<std::string> labelOf(NameTag tag) {
  switch (tag) {
    case NameTag::personalName: return "person";
    case NameTag::placeName: return "place";
    case NameTag::organizationName: return "organization";
  }
  return std::nullopt;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

SessionEntityTracker::SessionEntityTracker(std::function<bool()> extractionEnabled, std::unique_ptr<NameTagger> tagger,
                                           Extractor extractor, const Clock& clock)
    : enabled_(std::move(extractionEnabled)), tagger_(std::move(tagger)), extractor_(std::move(extractor)),
      clock_(clock) {}

std::vector<std::string> SessionEntityTracker::splitSentences(const std::string& text) {
  auto sentences = splitSentencesICU(text);
  if (sentences.size() > 1) return sentences;
  std::vector<std::string> words;
  std::string piece;
  for (std::istringstream in(text); std::getline(in, piece, ' ');)
    if (!piece.empty()) words.push_back(piece);
  if (words.size() <= 40) return sentences;
  std::vector<std::string> runs;
  for (size_t i = 0; i < words.size(); i += 30) {
    std::string run;
    for (size_t k = i; k < std::min(i + 30, words.size()); ++k) run += (k > i ? " " : "") + words[k];
    runs.push_back(std::move(run));
  }
  return runs;
}

std::pair<SessionEntityTracker::LabelledNames, SessionEntityTracker::LabelledNames> SessionEntityTracker::processText(
    const std::string& text, const std::optional<std::string>& sessionId) {
  if (!enabled_()) return {};
  LabelledNames taggerNames;
  std::vector<std::string> selected;
  {
    std::lock_guard taggerLock(taggerLock_);
    for (const auto& name : tagger_->names(text)) {
      const auto label = labelOf(name.tag);
      const std::string found = trimmed(name.text);
      if (!label || graphemes::count(found) < 2) continue;
      auto& list = taggerNames[*label];
      if (std::find(list.begin(), list.end(), found) == list.end()) list.push_back(found);
    }
    for (const auto& sentence : splitSentences(text)) {
      if (selected.size() == maxSentences) break;
      if (!tagger_->names(sentence).empty()) selected.push_back(sentence);
    }
  }
  LabelledNames entities;
  if (!selected.empty()) {
    std::string joined;
    for (const auto& sentence : selected) joined += (joined.empty() ? "" : " ") + sentence;
    if (auto result = extractor_(joined, labels)) entities = std::move(*result);
  }
  const WallTime now = clock_.now();
  std::lock_guard guard(lock);
  if (sessionId && std::find(removed_.begin(), removed_.end(), *sessionId) == removed_.end()) {
    auto& session = sessions[*sessionId];
    for (const auto& [label, names] : entities) session[label].insert(names.begin(), names.end());
  }
  for (const auto& [label, names] : entities)
    for (const auto& name : names) {
      const RecentEntity entity{name, label, now};
      if (auto it = std::find(recentEntities.begin(), recentEntities.end(), entity); it != recentEntities.end())
        recentEntities.erase(it);
      recentEntities.insert(recentEntities.begin(), entity);
      if (recentEntities.size() > maxRecent) recentEntities.resize(maxRecent);
    }
  return {std::move(entities), std::move(taggerNames)};
}

SessionEntityTracker::LabelledNames SessionEntityTracker::sessionEntities(const std::optional<std::string>& sessionId) {
  if (!sessionId) return {};
  std::lock_guard guard(lock);
  const auto it = sessions.find(*sessionId);
  if (it == sessions.end()) return {};
  LabelledNames result;
  for (const auto& [label, names] : it->second)
    if (!names.empty()) result[label] = {names.begin(), names.end()};  // std::set keeps code-point order
  return result;
}

void SessionEntityTracker::openSession(const std::string& sessionId) {
  std::lock_guard guard(lock);
  removed_.erase(std::remove(removed_.begin(), removed_.end(), sessionId), removed_.end());
  sessions[sessionId].clear();
}

void SessionEntityTracker::removeSession(const std::string& sessionId) {
  std::lock_guard guard(lock);
  sessions.erase(sessionId);
  removed_.erase(std::remove(removed_.begin(), removed_.end(), sessionId), removed_.end());
  removed_.push_back(sessionId);
  if (removed_.size() > maxRemembered) removed_.pop_front();
}

}  // namespace voxlet
