#pragma once
// What the speech models' downloads and loads are doing, and the one rule
// for what may start meanwhile: the main window's download card and status
// bar and the Settings model rows read the same account, so they never
// disagree on whether a model downloads, is paused, or may be fetched.
//
// Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "transcription/transcription_service.h"

namespace voxlet {

struct SpeechModelWork {
  // The model whose download (or Parakeet's conversion after it) runs.
  std::optional<TranscriptionModel> downloading;
  // A download stopped with a part saved for Resume, none running.
  bool paused = false;
  // A model loads, or a switch brings one in.
  bool loading = false;
  bool operator==(const SpeechModelWork&) const = default;
};

// Why no other speech model may be downloaded, resumed or switched to now
// (the running download's own Pause and Cancel still act), or none: one at a
// time, for the disk, the line and the memory.
std::optional<std::string> modelStartRefusal(const SpeechModelWork& work);

// "Wait for the Whisper Turbo download to finish."
std::string waitForDownloadText(std::string_view model);
inline constexpr const char* kWaitForModelLoad = "Wait for the model to finish loading.";

}  // namespace voxlet
