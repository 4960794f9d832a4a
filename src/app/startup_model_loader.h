#pragma once
// The speech model's load at start-up. A chosen model whose file is missing
// gives way to Parakeet for this run (unless the user stopped its download),
// and an unusable Parakeet to a Whisper file at hand; the saved choice is
// never replaced. In API-only mode only a model already on disk loads.
//
// Main thread only. Owned by AppState, which runs it in its start-up task.

#include "app/app_state_dependencies.h"
#include "platform/weak_self.h"

namespace voxlet {

class StartupModelLoader {
 public:
  explicit StartupModelLoader(const AppStateDependencies& deps);
  StartupModelLoader(const StartupModelLoader&) = delete;
  StartupModelLoader& operator=(const StartupModelLoader&) = delete;

  Task<void> loadTranscriptionModel();

 private:
  const AppStateDependencies& deps_;
  WeakSelf<StartupModelLoader> alive_{this};
};

}  // namespace voxlet
