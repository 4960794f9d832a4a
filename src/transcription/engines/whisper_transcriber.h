#pragma once
// Local Whisper transcription over the bridge: one transcriber owns one open
// model file and runs every transcription on its serial queue
// "com.voxlet.whisper", so callers await it without blocking the main thread.
//
// Threading: create() is slow (it loads the whole model) and runs on whatever
// thread the caller chooses. transcribe() may be called from any executor and
// resumes there; calls run one after the other on the queue against the same
// context. The transcriber may be dropped while a transcription runs: the
// context stays open until that transcription has finished.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/serial_queue.h"
#include "models/model_layout.h"
#include "platform/async/task.h"
#include "platform/result.h"
#include "transcription/engines/whisper_tuning.h"

struct shim_whisper_handle;

namespace voxlet {

// WhisperModel, its file names and presence rules live with the model layout.

struct WhisperConfiguration {
  int threads = 0;  // 0: chosen for each transcription from the cores and the load
  int beamSize = 5;
  int bestOf = 5;
  bool useGPU = true;
  std::string language = "en";
  std::string initialPrompt;  // empty: no prompt
  // Absent keeps whisper.cpp's temperature fallback; tests and benchmarks set 0.
  std::optional<float> temperatureIncrement;
  // Runs the encoder only over the clip plus a margin (at least 10 s) instead
  // of the full 30 s window: a short dictation's encoder costs a third. Output
  // that looks like a loop is transcribed again at full context, since stock
  // models can repeat themselves at reduced context.
  bool audioContextSizedToClip = true;
  // Benchmarks only: see forced_text_tokens in the bridge.
  std::optional<int> forcedTextTokens;
  // A run ahead of the user's stop writes its encoder window at DEBUG only, so
  // a run that is dropped leaves no trace at INFO.
  bool quietLog = false;

  bool operator==(const WhisperConfiguration&) const = default;
};

// Error codes of WhisperTranscriber (Error::code).
// `cancelled` is ours: a transcription ended by abortRunning().
enum class WhisperError : int { invalidContext = 1101, transcriptionFailed = 1102, modelNotFound = 1103, cancelled = 1104 };
Error makeWhisperError(WhisperError kind);

class WhisperTranscriber {
 public:
  // Opens the model. Fails with modelNotFound (log "Model file not found: "
  // + path) or, when whisper.cpp cannot open the file, with invalidContext
  // (log "Failed to initialize context"). `queueOn` runs the serial queue on
  // another executor (tests); by default the queue owns a thread.
  static Result<std::unique_ptr<WhisperTranscriber>> create(const std::string& modelPath, Executor* queueOn = nullptr);
  ~WhisperTranscriber();
  WhisperTranscriber(const WhisperTranscriber&) = delete;
  WhisperTranscriber& operator=(const WhisperTranscriber&) = delete;

  // The trimmed text of all segments; an empty text when whisper.cpp finds no
  // segment. Fails with invalidContext or transcriptionFailed; with
  // `cancelled` once `cancel` is raised (whisper.cpp polls it as it runs, so
  // the queue is free again soon after).
  Task<Result<std::string>> transcribe(std::vector<float> samples, WhisperConfiguration configuration,
                                       CancellationToken cancel = {});

  const std::string& modelPath() const { return modelPath_; }

  // One short run on silence, on the calling thread, before the transcriber
  // is shared: the first dictation then finds its buffers and threads ready
  // instead of paying for them (about half a second on the default model).
  // Not begun, or ended early, once `cancel` is raised: a dictation waiting
  // for the model warms it itself. A failure is logged only.
  void warmUp(CancellationToken cancel = {});

  // Ends every transcription asked for so far as soon as whisper.cpp next
  // looks (they fail with `cancelled`) and, when the queue owns its thread,
  // waits until that thread is idle. Later transcriptions run normally.
  void abortRunning();

 private:
  WhisperTranscriber(std::string modelPath, std::shared_ptr<shim_whisper_handle> context, Executor* queueOn);

  // Transcriptions are numbered as they are asked for; those below
  // `abortBelow` are to end.
  struct AbortState {
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> abortBelow{0};
  };

  std::shared_ptr<shim_whisper_handle> context_;
  std::shared_ptr<AbortState> abort_ = std::make_shared<AbortState>();
  std::string modelPath_;
  std::unique_ptr<SerialQueue> queue_;
  bool queueOwnsThread_;
};

// Whitespace and newlines trimmed from both ends (ASCII and Unicode spaces).
std::string trimWhitespace(std::string_view text);

}  // namespace voxlet
