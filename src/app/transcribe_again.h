#pragma once
// History's Transcribe again: a row that was cancelled or failed is
// transcribed again from its kept audio through the current engine, and the
// text, completed, goes into that row. Nothing is pasted or copied and the
// recording state does not change: the user is looking at the history.
//
// Main thread only. Owned by AppState, which it asks whether the road is
// free; a recording start is refused while this runs.

#include <functional>
#include <optional>
#include <string>

#include "app/app_state_dependencies.h"
#include "platform/weak_self.h"

namespace voxlet {

class TranscribeAgain {
 public:
  // What it asks of the dictation road.
  struct Road {
    // Quitting, a start refused, or a recording under way.
    std::function<bool()> isBusy;
    std::function<bool()> isQuitting;
    std::function<std::optional<std::string>()> nothingToTranscribe;
    // A row transcribed again ends the dictation error shown for it.
    std::function<void()> clearProcessingError;
  };

  TranscribeAgain(const AppStateDependencies& deps, Road road);
  TranscribeAgain(const TranscribeAgain&) = delete;
  TranscribeAgain& operator=(const TranscribeAgain&) = delete;

  // Refused while the road is busy or another row is being transcribed
  // again. The error says why in words the history card can show.
  Task<Status> transcribeAgain(Uuid recordId);
  bool isTranscribingAgain() const { return isTranscribingAgain_; }

  static constexpr const char* kBusy = "Voxlet is busy with a recording. Try again when it is done.";
  static constexpr const char* kNoRow = "This transcription is no longer in the history";
  static constexpr const char* kNoAudio = "The audio of this recording is no longer kept";
  static constexpr const char* kNoSpeech = "No speech detected in the kept audio";
  static constexpr const char* kNotSaved = "The text is in Voxlet's log.";

 private:
  const AppStateDependencies& deps_;
  Road road_;
  bool isTranscribingAgain_ = false;
  WeakSelf<TranscribeAgain> alive_{this};
};

}  // namespace voxlet
