#pragma once
// What the plugin server's entity requests use of the GLiNER2 models and of
// the recent-entity list, as small interfaces so that the router stays below
// the entity subsystem: the composition root adapts the real services.
// Until the models exist, UnloadedEntityModels stands in: never loaded, so
// every model request is answered "model_not_loaded".

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/executor.h"

namespace voxlet {

class PluginEntityModels {
 public:
  using LabelledTexts = std::map<std::string, std::vector<std::string>>;
  using Relations = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
  using Schema = std::map<std::string, std::vector<std::string>>;
  using Structured = std::map<std::string, std::vector<std::map<std::string, std::string>>>;
  struct Classification {
    std::string label;
    float confidence = 0;
  };

  virtual ~PluginEntityModels() = default;
  // Thread-safe.
  virtual bool isLoaded() const = 0;
  // The serial queue "com.voxlet.gliner2.inference" on which the four
  // operations below run; null while nothing is loaded.
  virtual Executor* inferenceQueue() = 0;
  // Synchronous; called on the inference queue only.
  virtual LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels,
                                        float threshold) = 0;
  virtual std::optional<Classification> classify(const std::string& text, const std::vector<std::string>& labels,
                                                  const std::string& task) = 0;
  virtual Relations extractRelations(const std::string& text, const std::vector<std::string>& labels,
                                     float threshold) = 0;
  virtual Structured extractStructured(const std::string& text, const Schema& schema, float threshold) = 0;
  // On the inference queue: runs `work` (calls of the operations above) with
  // `expired` asked between the model's steps; once it says true they end
  // early, and the models run the user's own extraction between steps before
  // this work goes on. Answers whether `expired` ended it.
  virtual bool runBounded(const std::function<bool()>& expired, const std::function<void()>& work) {
    (void)expired;
    work();
    return false;
  }
};

class UnloadedEntityModels final : public PluginEntityModels {
 public:
  bool isLoaded() const override { return false; }
  Executor* inferenceQueue() override { return nullptr; }
  LabelledTexts extractEntities(const std::string&, const std::vector<std::string>&, float) override { return {}; }
  std::optional<Classification> classify(const std::string&, const std::vector<std::string>&,
                                         const std::string&) override {
    return std::nullopt;
  }
  Relations extractRelations(const std::string&, const std::vector<std::string>&, float) override { return {}; }
  Structured extractStructured(const std::string&, const Schema&, float) override { return {}; }
};

struct PluginRecentEntity {
  std::string name;
  std::string label;
  WallTime lastSeen;
};

// The entities recently seen in dictated and selected text, newest first.
// Thread-safe (the tracker takes its own lock).
class PluginRecentEntities {
 public:
  virtual ~PluginRecentEntities() = default;
  virtual std::vector<PluginRecentEntity> recentEntities() = 0;
};

}  // namespace voxlet
