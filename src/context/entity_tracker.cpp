#include "context/entity_tracker.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "core/sqlite_database.h"
#include "platform/graphemes.h"
#include "platform/log.h"

namespace voxlet {

EntityTracker::EntityTracker(MainExecutor& main, Executor& utility, Workspace& workspace, Accessibility& accessibility,
                             ScreenTextReader& reader, EntityStore& store, std::function<bool()> extractionEnabled)
    : main_(main), utility_(utility), workspace_(workspace), accessibility_(accessibility), reader_(reader),
      store_(store), enabled_(std::move(extractionEnabled)) {}

EntityTracker::~EntityTracker() {
  switchChanges_ = {};
  if (debounceWorkItem_) debounceWorkItem_->cancel();
  if (isObserving_) {
    isObserving_ = false;
    activations_ = {};
    stopObservingApp();
    voxlet::log(LogLevel::INFO, LogCategory::App, "EntityTracker detection stopped");
  }
  self_.reset();
}

void EntityTracker::startDetection() {
  if (isObserving_) return;
  isObserving_ = true;
  activations_ = workspace_.didActivateApplication.connect(
      [this](const std::optional<RunningApplication>& app) { frontmostAppChanged(app); });
  frontmostAppChanged(workspace_.frontmostApplication());
}

void EntityTracker::stopDetection() {
  if (!isObserving_) return;
  isObserving_ = false;
  activations_ = {};
  stopObservingApp();
  voxlet::log(LogLevel::INFO, LogCategory::App, "EntityTracker detection stopped");
}

void EntityTracker::followSwitch(const Published<bool>& enabled) {
  switchChanges_ = enabled.subscribe([this](const bool& on) { on ? startDetection() : stopDetection(); });
  enabled.get() ? startDetection() : stopDetection();
}

void EntityTracker::frontmostAppChanged(const std::optional<RunningApplication>& app) {
  if (!app || app->processIdentifier == currentPid_) return;
  stopObservingApp();
  startObserving(app->processIdentifier);
}

void EntityTracker::startObserving(int64_t pid) {
  currentPid_ = pid;
  observer_ = accessibility_.observeSelectionChanges([this] { scheduleExtraction(); });
  hasObserver_ = true;
}

void EntityTracker::stopObservingApp() {
  if (!hasObserver_) return;
  observer_ = {};
  hasObserver_ = false;
  currentPid_ = 0;
}

void EntityTracker::scheduleExtraction() {
  if (debounceWorkItem_) debounceWorkItem_->cancel();
  debounceWorkItem_ = main_.postAfter(debounceInterval, [weak = self_.weak()] {
    if (auto* self = lock(weak)) self->selectionSettled();
  });
}

void EntityTracker::selectionSettled() {
  const auto app = workspace_.frontmostApplication();
  std::string appName = app && !app->localizedName.empty() ? app->localizedName : "Unknown";
  reader_.selectedText([weak = self_.weak(), &utility = utility_,
                         appName = std::move(appName)](std::optional<std::string> selection) {
    utility.post([weak, appName, selection = std::move(selection)] {
      if (auto* self = lock(weak)) self->extractFromSelection(appName, selection);
    });
  });
}

void EntityTracker::extractFromSelection(const std::string& appName, const std::optional<std::string>& selection) {
  if (!enabled_()) return;
  const uint64_t number = ++selections_;
  {
    std::lock_guard guard(extractionLock_);
    if (isExtracting_) {
      pending_ = PendingSelection{appName, selection};  // replaces an older one still waiting
      return;
    }
    isExtracting_ = true;
  }
  [&] {
    if (!selection || selection->size() > kMaxSelectionBytes) return;
    const size_t characters = graphemes::count(*selection);
    if (characters < 4 || characters > 64) return;
    const size_t hash = std::hash<std::string>{}(*selection);
    if (hash == lastTextHash_) return;
    lastTextHash_ = hash;
    log("Selection in " + appName, std::to_string(characters) + " chars", EntityActivityEntry::Kind::textChange);
    const auto started = std::chrono::steady_clock::now();
    const auto entities = reader_.extractEntities(*selection);
    if (number != selections_.load()) {
      lastTextHash_ = 0;  // superseded while it ran: this text may come again
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (entities.empty()) return;
    store_.addEntities(entities, appName);
    std::map<std::string, int> groups;
    for (const auto& entity : entities) ++groups[std::string(displayName(entity.type))];
    std::string detail;
    for (const auto& [name, count] : groups) detail += (detail.empty() ? "" : ", ") + name + ": " + std::to_string(count);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.0f", ms);
    log("Selection: " + std::to_string(entities.size()) + " entities (" + elapsed + "ms)", detail,
        EntityActivityEntry::Kind::extraction);
  }();
  std::optional<PendingSelection> next;
  {
    std::lock_guard guard(extractionLock_);
    isExtracting_ = false;
    next = std::exchange(pending_, std::nullopt);
  }
  if (next)
    utility_.post([weak = self_.weak(), next = std::move(*next)] {
      if (auto* self = lock(weak)) self->extractFromSelection(next.appName, next.selection);
    });
}

void EntityTracker::log(std::string message, std::optional<std::string> detail, EntityActivityEntry::Kind kind) {
  main_.post([weak = self_.weak(), message = std::move(message), detail = std::move(detail), kind] {
    auto* self = lock(weak);
    if (!self) return;
    auto entries = self->activityLog_.get();
    entries.insert(entries.begin(), EntityActivityEntry{Uuid::random(), self->main_.clock().now(), message, detail, kind});
    if (entries.size() > maxLogEntries) entries.resize(maxLogEntries);
    self->activityLog_.set(std::move(entries));
  });
}

void EntityTracker::clearActivityLog() {
  main_.post([weak = self_.weak()] {
    if (auto* self = lock(weak)) self->activityLog_.set({});
  });
}

}  // namespace voxlet
