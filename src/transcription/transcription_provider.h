#pragma once
// The one place that chooses between the local engines and the cloud API, and
// the thin layer through which the other components reach every processing
// step: local and cloud transcription, cloud transcription with correction,
// local and cloud correction, and transformation with a contextual prompt.
// Every failure becomes a ProcessingError whose text can be shown to the user.
//
// Stateless: all operations are static. They read the settings, the live
// application state and the language model on the main thread (they hop
// there themselves) and may be started from any executor; any number may run
// at once. The collaborators are registered with setServices().

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"
#include "transcription/provider_services.h"
#include "transcription/transcription_service.h"

namespace voxlet {

// Error codes of processing (Error::code), in the order of the cases.
enum class ProcessingError : int {
  processingFailed = 1401,  // the message itself
  serverError = 1402,       // "Server error: " + message
  noAudioData = 1403,       // "No audio data to process"
  modelNotDownloaded = 1404,
  apiKeyMissing = 1405,
  rateLimited = 1406,
};
// A 404 from the cloud API (a server error): the address answers, but not
// the requests Voxlet sends.
inline constexpr const char* kCloudApiNotOffered =
    "The server at the API URL does not offer Voxlet's transcription API (HTTP 404). The README's \"Cloud API\" "
    "section says what it must answer.";
// A local rewrite pushed out of the language model's full queue.
inline constexpr const char* kLocalModelBusy =
    "The local language model has too many requests waiting. Try again in a moment.";
// Said when the local model's answer was unusable ("empty", "too short").
std::string unusableRewrite(const std::string& why);
// A local rewrite stopped before its answer (its caller cancelled it, or the app quits).
inline constexpr const char* kRewriteStopped = "The rewrite was stopped before it finished.";
Error makeProcessingFailed(std::string message);
Error makeServerError(const std::string& message);
Error makeProcessingError(ProcessingError kind);  // the four fixed texts

class TranscriptionProvider {
 public:
  TranscriptionProvider() = delete;

  // Registers the collaborators (null unregisters). Main thread.
  static void setServices(const ProcessingServices* services);

  // Auto takes the cloud only when it can serve (an address is set) and the
  // local model cannot, or its last load failed; a local model still
  // loading, unloaded for inactivity or on disk is waited for.
  static bool shouldUseAPI();
  static bool autoUsesCloud(const TranscriptionService& service, bool cloudAddressSet);
  // `options` as TranscriptionService::transcribe takes them; a silent run
  // writes none of the provider's lines either.
  static Task<Result<std::string>> transcribeLocal(std::vector<float> samples, TranscriptionRunOptions options = {});
  static Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double duration);
  static Task<Result<CloudTranscribeResponse>> transcribeAndCorrectAPI(std::vector<float> samples, std::string appContext);
  // A background correction (a remote device's batch) waits behind every
  // primary one in the language model's queue.
  static Task<std::string> correctLocal(std::string text, std::string appContext,
                                        RewritePriority priority = RewritePriority::primary);
  static Task<Result<std::string>> correctAPI(std::string text, std::string appContext);
  // `cancel` stops a local rewrite at its next token (it then fails).
  static Task<Result<std::string>> transform(std::string text, std::optional<std::string> bundleId,
                                             std::optional<std::string> domain, CancellationToken cancel = {});

  // The bytes of a 16-bit PCM mono WAV file at 16000 Hz (44-byte header).
  static std::string encodeWAV(std::span<const float> samples);
  static Error mapAPIError(const CloudAPIError& error);
};

}  // namespace voxlet
