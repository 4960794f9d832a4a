#pragma once
// The entity services behind the seams of the entity sheet and the plugin
// server: GLiNER2 extraction, the selection tracker, the session tracker of
// dictated text. Main thread unless said; the production graph owns each of
// them.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/entity_tracker.h"
#include "context/gliner2_service.h"
#include "context/session_entity_tracker.h"
#include "core/entity_store.h"
#include "plugins/plugin_application.h"
#include "plugins/plugin_entity_models.h"
#include "ui/sheets/entity_list_sheet.h"

namespace voxlet::wiring {

// GLiNER2 entity extraction at threshold 0.5 for the trackers, run on the
// inference queue; nothing while the models are not loaded.
std::function<std::optional<std::map<std::string, std::vector<std::string>>>(const std::string&,
                                                                           const std::vector<std::string>&)>
entityExtractor(GLiNER2Service& service);

// The entity sheet's view of the selection entity tracker; without
// accessibility or a workspace there is no tracker and the sheet shows the
// store with an empty activity log.
class SheetEntityTracker final : public EntityTrackerModel {
 public:
  SheetEntityTracker(EntityStore& store, EntityTracker* tracker, Setting<bool>& extraction,
                     const Published<ModelBootstrapService::EntityModelState>* model)
      : store_(store), tracker_(tracker), extraction_(extraction), model_(model) {}
  EntityStore& store() override { return store_; }
  Setting<bool>* extractionSwitch() override { return &extraction_; }
  const Published<ModelBootstrapService::EntityModelState>* entityModel() override { return model_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const override {
    return tracker_ ? tracker_->activityLog() : emptyLog_;
  }
  void clearActivityLog() override {
    if (tracker_) tracker_->clearActivityLog();
  }

 private:
  EntityStore& store_;
  EntityTracker* tracker_;
  Setting<bool>& extraction_;
  const Published<ModelBootstrapService::EntityModelState>* model_;
  Published<std::vector<EntityActivityEntry>> emptyLog_;
};

// The plugin server's entity requests, answered by the GLiNER2 service.
class GLiNER2PluginModels final : public PluginEntityModels {
 public:
  explicit GLiNER2PluginModels(GLiNER2Service& service) : service_(service) {}
  bool isLoaded() const override { return service_.isLoaded(); }
  Executor* inferenceQueue() override { return service_.isLoaded() ? &service_.inferenceQueue() : nullptr; }
  LabelledTexts extractEntities(const std::string& text, const std::vector<std::string>& labels,
                                float threshold) override {
    return service_.extractEntities(text, labels, threshold);
  }
  std::optional<Classification> classify(const std::string& text, const std::vector<std::string>& labels,
                                         const std::string& task) override {
    auto result = service_.classify(text, labels, task);
    if (!result) return std::nullopt;
    return Classification{result->label, result->confidence};
  }
  Relations extractRelations(const std::string& text, const std::vector<std::string>& labels,
                             float threshold) override {
    return service_.extractRelations(text, labels, threshold);
  }
  Structured extractStructured(const std::string& text, const Schema& schema, float threshold) override {
    return service_.extractStructured(text, schema, threshold);
  }
  bool runBounded(const std::function<bool()>& expired, const std::function<void()>& work) override {
    return service_.runYielding(expired, work);
  }

 private:
  GLiNER2Service& service_;
};

// The recent entities the plugin server reports, from the session tracker.
class SessionRecentEntities final : public PluginRecentEntities {
 public:
  explicit SessionRecentEntities(SessionEntityTracker& tracker) : tracker_(tracker) {}
  std::vector<PluginRecentEntity> recentEntities() override {
    std::lock_guard held(tracker_.lock);
    std::vector<PluginRecentEntity> out;
    out.reserve(tracker_.recentEntities.size());
    for (const auto& entity : tracker_.recentEntities) out.push_back({entity.name, entity.label, entity.lastSeen});
    return out;
  }

 private:
  SessionEntityTracker& tracker_;
};

// The entity steps of the plugin server's segment broadcasts, on the session tracker.
class SessionEntityAdapter final : public PluginEntitySessions {
 public:
  explicit SessionEntityAdapter(SessionEntityTracker& tracker) : tracker_(tracker) {}
  void openSession(const std::string& recordingId) override { tracker_.openSession(recordingId); }
  Extraction processText(const std::string& text, const std::optional<std::string>& sessionId) override {
    auto [entities, names] = tracker_.processText(text, sessionId);
    return {std::move(entities), std::move(names)};
  }
  LabelledNames sessionEntities(const std::optional<std::string>& recordingId) override {
    return tracker_.sessionEntities(recordingId);
  }
  void removeSession(const std::string& recordingId) override { tracker_.removeSession(recordingId); }

 private:
  SessionEntityTracker& tracker_;
};

}  // namespace voxlet::wiring
