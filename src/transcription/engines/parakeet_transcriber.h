#pragma once
// The second local engine behind the transcription service: Parakeet TDT
// through the speech-package stand-in (ParakeetEngine). The service creates
// one per load, awaits load(), transcribes one recording at a time and calls
// unload() when it releases the model.
//
// Threading: load() and transcribe() do their work on the engine's worker
// and resume on the executor they were awaited from; unload() runs on the
// main thread. Borrows the engine, which must outlive it.

#include <memory>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"
#include "transcription/engines/parakeet_engine.h"

namespace voxlet {

// Error codes of ParakeetTranscriber (Error::code).
// `cancelled` is ours: a transcription whose caller gave it up.
enum class ParakeetError : int { loadFailed = 1301, transcriptionFailed = 1302, notLoaded = 1303, cancelled = 1304 };
Error makeParakeetLoadFailed(const std::string& description);         // "Failed to load Parakeet: " + description
Error makeParakeetTranscriptionFailed(const std::string& description);  // "Transcription failed: " + description
Error makeParakeetNotLoaded();                                         // "Parakeet not loaded"
Error makeParakeetCancelled();                                         // "Transcription cancelled"

class ParakeetTranscriber {
 public:
  explicit ParakeetTranscriber(ParakeetEngine& engine);
  ~ParakeetTranscriber();
  ParakeetTranscriber(const ParakeetTranscriber&) = delete;
  ParakeetTranscriber& operator=(const ParakeetTranscriber&) = delete;

  Task<Status> load();
  // Once `cancel` is raised the call fails with `cancelled` and logs nothing.
  // A cancelled run is not begun if it has not been, and stops early (within
  // one node of the encoder's graph) if it has.
  Task<Result<std::string>> transcribe(std::vector<float> samples, CancellationToken cancel = {});
  void unload();

  bool isLoaded() const { return isLoaded_; }

 private:
  ParakeetEngine& engine_;
  // The loaded model and its recogniser in one (the package keeps the two).
  std::shared_ptr<ParakeetRecognizer> asrManager_;
  bool isLoaded_ = false;
};

}  // namespace voxlet
