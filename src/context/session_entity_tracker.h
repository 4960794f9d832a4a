#pragma once
// Entities of the text dictated during a recording, for plugins: candidate
// names from the name tagger, GLiNER2 entities from the sentences that hold
// them, accumulated per session (recording id), and the entities seen most
// recently across sessions.
//
// Threading: processText may run on several threads at once; the tagger is
// used by one call at a time (taggerLock_), and `lock` guards sessions and
// recentEntities, which the plugin server also reads and writes under it.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/ml/name_tagger.h"

namespace voxlet {

struct RecentEntity {
  std::string name;
  std::string label;
  WallTime lastSeen;
  bool operator==(const RecentEntity& other) const { return name == other.name && label == other.label; }
};

class SessionEntityTracker {
 public:
  using LabelledNames = std::map<std::string, std::vector<std::string>>;
  // The GLiNER2 extraction at threshold 0.5, run on its inference queue;
  // nullopt while the models are not loaded.
  using Extractor = std::function<std::optional<LabelledNames>(const std::string& text,
                                                               const std::vector<std::string>& labels)>;

  SessionEntityTracker(std::function<bool()> extractionEnabled, std::unique_ptr<NameTagger> tagger,
                       Extractor extractor, const Clock& clock);

  // Entities (GLiNER2) and the tagger's names.
  std::pair<LabelledNames, LabelledNames> processText(const std::string& text,
                                                      const std::optional<std::string>& sessionId);
  LabelledNames sessionEntities(const std::optional<std::string>& sessionId);
  // A recording starts a fresh session; a finished one is removed for good:
  // a late step of that recording no longer adds to it.
  void openSession(const std::string& sessionId);
  void removeSession(const std::string& sessionId);
  static std::vector<std::string> splitSentences(const std::string& text);

  const std::vector<std::string> labels = {"person", "organization", "place", "event", "product", "tech"};
  static constexpr size_t maxRecent = 100;
  static constexpr size_t maxSentences = 5;

  std::mutex lock;
  std::map<std::string, std::map<std::string, std::set<std::string>>> sessions;  // under lock
  std::vector<RecentEntity> recentEntities;                                      // under lock, newest first

 private:
  static constexpr size_t maxRemembered = 64;
  std::deque<std::string> removed_;  // under lock, the latest removed sessions
  std::function<bool()> enabled_;
  std::unique_ptr<NameTagger> tagger_;
  std::mutex taggerLock_;
  Extractor extractor_;
  const Clock& clock_;
};

}  // namespace voxlet
