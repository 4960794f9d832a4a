#include "transcription/engines/parakeet_transcriber.h"

#include "platform/log.h"
#include "transcription/engines/whisper_transcriber.h"

namespace voxlet {

Error makeParakeetLoadFailed(const std::string& description) {
  return Error("Failed to load Parakeet: " + description, static_cast<int>(ParakeetError::loadFailed));
}
Error makeParakeetTranscriptionFailed(const std::string& description) {
  return Error("Transcription failed: " + description, static_cast<int>(ParakeetError::transcriptionFailed));
}
Error makeParakeetNotLoaded() { return Error("Parakeet not loaded", static_cast<int>(ParakeetError::notLoaded)); }
Error makeParakeetCancelled() {
  return Error("Transcription cancelled", static_cast<int>(ParakeetError::cancelled));
}

ParakeetTranscriber::ParakeetTranscriber(ParakeetEngine& engine) : engine_(engine) {}
ParakeetTranscriber::~ParakeetTranscriber() = default;

Task<Status> ParakeetTranscriber::load() {
  log(LogLevel::INFO, LogCategory::Whisper, "Loading Parakeet models through the speech-model package");
  auto fail = [](const Error& error) -> Status {
    log(LogLevel::ERROR, LogCategory::Whisper, "Failed to load Parakeet: " + error.message);
    return makeParakeetLoadFailed(error.message);
  };
  auto folder = co_await engine_.downloadModels();
  if (!folder.ok()) co_return fail(folder.error());
  auto recognizer = co_await engine_.loadModels(folder.value());
  if (!recognizer.ok()) co_return fail(recognizer.error());
  asrManager_ = std::shared_ptr<ParakeetRecognizer>(std::move(recognizer).value());
  isLoaded_ = true;
  log(LogLevel::INFO, LogCategory::Whisper, "Parakeet models loaded successfully");
  co_return Status::success();
}

Task<Result<std::string>> ParakeetTranscriber::transcribe(std::vector<float> samples, CancellationToken cancel) {
  if (!asrManager_ || !isLoaded_) co_return makeParakeetNotLoaded();
  if (cancel.isCancelled()) co_return makeParakeetCancelled();
  // Held across the await: an unload meanwhile cannot free the recogniser.
  auto manager = asrManager_;
  auto result = co_await manager->transcribe(std::move(samples), cancel);
  if (cancel.isCancelled()) co_return makeParakeetCancelled();
  if (!result.ok()) {
    log(LogLevel::ERROR, LogCategory::Whisper, "Parakeet transcription failed: " + result.error().message);
    co_return makeParakeetTranscriptionFailed(result.error().message);
  }
  co_return trimWhitespace(result->text);
}

void ParakeetTranscriber::unload() {
  if (asrManager_) asrManager_->cleanup();
  asrManager_.reset();
  isLoaded_ = false;
  log(LogLevel::INFO, LogCategory::Whisper, "Parakeet models unloaded");
}

}  // namespace voxlet
