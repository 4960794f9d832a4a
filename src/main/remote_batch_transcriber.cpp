#include "main/remote_batch_transcriber.h"

#include "transcription/transcription_provider.h"

namespace voxlet {

Task<Result<std::string>> ProviderRemoteBatchTranscriber::transcribe(std::vector<float> samples) {
  const double duration = static_cast<double>(samples.size()) / RemoteTranscriptionService::kSampleRate;
  if (TranscriptionProvider::shouldUseAPI()) {
    if (duration < 60.0) {
      Result<CloudTranscribeResponse> both =
          co_await TranscriptionProvider::transcribeAndCorrectAPI(std::move(samples), "general");
      if (!both.ok()) co_return both.error();
      co_return both.value().text;
    }
    Result<std::string> text = co_await TranscriptionProvider::transcribeAPI(std::move(samples), duration);
    if (!text.ok()) co_return text.error();
    Result<std::string> corrected = co_await TranscriptionProvider::correctAPI(text.value(), "general");
    co_return corrected;
  }
  // The user's own dictation never waits behind a device's batch.
  TranscriptionRunOptions options;
  options.priority = TranscriptionRunOptions::Priority::background;
  Result<std::string> text = co_await TranscriptionProvider::transcribeLocal(std::move(samples), std::move(options));
  if (!text.ok()) co_return text.error();
  std::string corrected =
      co_await TranscriptionProvider::correctLocal(text.value(), "general", RewritePriority::background);
  co_return corrected;
}

}  // namespace voxlet
