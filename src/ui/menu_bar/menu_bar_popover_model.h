#pragma once
// What the tray popover reads of the application state and the two calls its
// record button makes. The application state implements it through an
// adapter beside the tray; tests script it.
//
// Main thread only. The popover holds the model weakly.

#include <optional>
#include <string>

#include "app/delivery_outcome.h"
#include "app/recording_state.h"
#include "core/transcription_record.h"
#include "platform/observable.h"

namespace voxlet {

// A model fetched for this run in place of the chosen one, which is not on
// disk (Parakeet standing in for a missing Whisper model).
struct StandInDownload {
  std::string model;        // "Parakeet"
  std::string standsInFor;  // the chosen model's name
  double fraction = -1;     // of the current stage, 0 to 1; -1 when not known
  bool converting = false;  // fetched, now converted
  bool operator==(const StandInDownload&) const = default;
};

class MenuBarPopoverModel {
 public:
  virtual ~MenuBarPopoverModel() = default;
  virtual const Published<RecordingState>& state() const = 0;
  virtual const Published<double>& recordingDuration() const = 0;
  // The history store's records, newest first.
  virtual const Published<TranscriptionRecordList>& historyRecords() const = 0;
  // Whether the transcription service holds a loaded model.
  virtual const Published<bool>& isModelLoaded() const = 0;
  virtual bool isModelLoading() const { return false; }
  // Why a recording could not be transcribed now, or none.
  virtual std::optional<std::string> nothingToTranscribe() const { return std::nullopt; }
  // The start-up's download of the speech model, while it runs: its progress
  // from 0 to 1, published as it grows; none when nothing is downloaded.
  virtual const Published<std::optional<double>>* speechModelDownload() const { return nullptr; }
  // The stand-in's download and conversion while they run; none otherwise.
  virtual const Published<std::optional<StandInDownload>>* standInDownload() const { return nullptr; }
  // What became of the last dictation's text; none: said as copied.
  virtual const Published<DeliveryOutcome>* deliveryOutcome() const { return nullptr; }
  // Whether History saved the last dictation; null: said as saved.
  virtual const Published<HistoryKept>* deliveryKeptInHistory() const { return nullptr; }
  // Whether the recording's microphone is gone and asked for again.
  virtual const Published<bool>* microphoneWaiting() const { return nullptr; }
  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
};

}  // namespace voxlet
