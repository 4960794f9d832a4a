#pragma once
// The start-up's model work: the bootstrap, and beside it the speech model's
// load, which begins as soon as its file is on disk, so that a dictation at
// start-up waits only for its own model, not for the language model's
// download and load. A load that must fetch first comes after the
// bootstrap's downloads. A chosen model whose file is missing gives way to
// Parakeet for this run (unless the user stopped its download), and an
// unusable Parakeet to a Whisper file at hand; the saved choice is never
// replaced. In API-only mode only a model already on disk loads.
//
// Main thread only. Owned by AppState, which runs it in its start-up task.

#include <optional>

#include "app/app_state_dependencies.h"
#include "platform/weak_self.h"

namespace voxlet {

class StartupModelLoader {
 public:
  explicit StartupModelLoader(const AppStateDependencies& deps);
  StartupModelLoader(const StartupModelLoader&) = delete;
  StartupModelLoader& operator=(const StartupModelLoader&) = delete;

  // The bootstrap and the speech model's load; returns when both are over.
  Task<void> bringUpModels();
  Task<void> loadTranscriptionModel();
  // Quit: what is under way ends without a stand-in, a fallback or a new
  // download or load (a download paused by the quit is no failure).
  void stopForQuit() { quitting_ = true; }

 private:
  // Awaited by the load while its file is missing: the bootstrap may fetch it.
  Task<void> whisperStepDone();
  Task<void> bootstrapDone();
  // A chosen Parakeet not on disk: a Whisper file at hand loads and serves
  // while Parakeet is fetched and then replaces it. False when none could.
  Task<bool> standInWhileParakeetDownloads(TranscriptionModel chosen);

  // Whether the loader is to go on after a wait: not once it is gone or the app quits.
  bool goesOn(const std::weak_ptr<StartupModelLoader*>& weak) const { return !weak.expired() && !quitting_; }

  std::optional<Completion<Unit>> bootstrapped_;
  bool quitting_ = false;
  const AppStateDependencies& deps_;
  WeakSelf<StartupModelLoader> alive_{this};
};

}  // namespace voxlet
