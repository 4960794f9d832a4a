#pragma once
// Watches what the user selects in other applications and, once a selection
// has settled for two seconds, extracts entities from it into the entity
// store, noting what it did in a short activity log.
//
// Detection runs while the entity extraction switch is on (followSwitch);
// startDetection() and stopDetection() do it by hand. Accessibility reports selection changes desktop-wide,
// so following the frontmost application only decides which process the
// tracker counts as observed.
//
// Threading: everything public runs on the main thread; the extraction runs
// on the utility executor, at most one at a time. A newer selection
// supersedes an older one: one still waiting never runs, and the entities of
// one still running are not stored. The selection is asked for on the main
// thread when the settling time is over (accessibility is main-thread only;
// the PRIMARY selection answers from its reader's thread, never holding the
// main loop), and its answer handed to the extraction.
//
// A selection is taken when it holds 4 to 64 characters and at most
// kMaxSelectionBytes bytes: combining marks make a short selection of any
// size.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/entity_activity.h"
#include "context/screen_text_reader.h"
#include "core/entity_store.h"
#include "platform/async/executor.h"
#include "platform/desktop/accessibility.h"
#include "platform/desktop/workspace.h"
#include "platform/observable.h"
#include "platform/weak_self.h"

namespace voxlet {

class EntityTracker {
 public:
  EntityTracker(MainExecutor& main, Executor& utility, Workspace& workspace, Accessibility& accessibility,
                ScreenTextReader& reader, EntityStore& store, std::function<bool()> extractionEnabled);
  ~EntityTracker();
  EntityTracker(const EntityTracker&) = delete;
  EntityTracker& operator=(const EntityTracker&) = delete;

  static constexpr Duration debounceInterval = std::chrono::seconds(2);
  static constexpr size_t maxLogEntries = 50;
  static constexpr size_t kMaxSelectionBytes = 2048;

  EntityStore& store() { return store_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const { return activityLog_; }
  // Empties the log on the next turn of the main loop.
  void clearActivityLog();

  void startDetection();
  void stopDetection();
  // Detects while `enabled` is true: starts or stops now and at every change.
  // The switch must outlive the tracker or a later call.
  void followSwitch(const Published<bool>& enabled);
  bool isObserving() const { return isObserving_; }
  int64_t currentPid() const { return currentPid_; }

  void frontmostAppChanged(const std::optional<RunningApplication>& app);
  void scheduleExtraction();
  // Any thread: the entry shows after the call returned.
  void log(std::string message, std::optional<std::string> detail, EntityActivityEntry::Kind kind);

 private:
  void startObserving(int64_t pid);
  void stopObservingApp();
  void selectionSettled();
  void extractFromSelection(const std::string& appName, const std::optional<std::string>& selection);

  MainExecutor& main_;
  Executor& utility_;
  Workspace& workspace_;
  Accessibility& accessibility_;
  ScreenTextReader& reader_;
  EntityStore& store_;
  std::function<bool()> enabled_;

  Subscription observer_;
  bool hasObserver_ = false;
  Subscription activations_;
  Subscription switchChanges_;
  int64_t currentPid_ = 0;
  size_t lastTextHash_ = 0;  // touched by one extraction at a time
  bool isObserving_ = false;
  bool isExtracting_ = false;
  struct PendingSelection {
    std::string appName;
    std::optional<std::string> selection;
  };
  std::optional<PendingSelection> pending_;  // the newest selection waiting; guarded by extractionLock_
  std::atomic<uint64_t> selections_{0};       // numbers each selection handed to the extraction
  std::mutex extractionLock_;
  std::optional<TimerHandle> debounceWorkItem_;
  Published<std::vector<EntityActivityEntry>> activityLog_;
  WeakSelf<EntityTracker> self_{this};
};

}  // namespace voxlet
