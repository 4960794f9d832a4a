#pragma once
// What the processing provider needs of its neighbours, as narrow interfaces:
// the cloud API client, the local language model with its request queue, the
// contextual prompt store and the live application state. The composition
// root adapts the real services to them; tests use fakes.
//
// All calls are made on the main thread; the asynchronous ones may resume on
// any executor (the provider hops back itself).

#include <optional>
#include <string>
#include <string_view>

#include "platform/async/task.h"
#include "platform/result.h"

namespace voxlet {

class TranscriptionService;

// An answer of the cloud API with a status other than 200.
struct CloudAPIError {
  enum class Kind { httpError, serverError };
  Kind kind = Kind::httpError;
  int statusCode = 0;   // httpError
  std::string message;  // serverError: the server's "error" text
};

struct CloudTranscribeResponse {
  std::string text;     // corrected when correction was asked for
  std::string rawText;  // the uncorrected transcription
};

class CloudTranscriptionApi {
 public:
  virtual ~CloudTranscriptionApi() = default;
  virtual Task<Result<std::string>> stt(std::string wav) = 0;
  virtual Task<Result<CloudTranscribeResponse>> transcribe(std::string wav, std::string appContext, bool correct) = 0;
  virtual Task<Result<std::string>> transform(std::string text, std::string systemPrompt) = 0;
  virtual Task<Result<std::string>> correct(std::string text, std::string appContext) = 0;
  // The cloud's own answer error carried by `error`; nothing for the HTTP
  // client's and the decoder's errors.
  virtual std::optional<CloudAPIError> apiErrorOf(const Error& error) const = 0;
  // The context hint of an app category ("code", "email", "chat", "notes",
  // "search", "social"); nothing for "general" and any other text.
  virtual std::optional<std::string> contextHint(std::string_view appContext) const = 0;
};

enum class RewritePriority { primary, background };

struct RewriteResult {
  std::string cleanedText;  // the request's own text when the model was not used
  std::string rawOutput;
  bool wasDropped = false;  // pushed out of a full queue before it ran
  std::optional<std::string> failure{};  // why the model gave no answer (not loaded, generation failed)
  std::optional<std::string> unusable{};  // why its answer was not used ("empty", "too short")
  bool wasStopped = false;  // cancelled by the caller or stopped by the quit before its answer
};

// The local language model's request queue: one generation at a time, every
// caller answered exactly once. `cancel` skips a waiting request and stops a
// running one at its next token.
class LocalRewriteQueue {
 public:
  virtual ~LocalRewriteQueue() = default;
  virtual Task<RewriteResult> enqueue(std::string text, std::string prompt, RewritePriority priority,
                                      CancellationToken cancel) = 0;
};

// The local language model's state and its writing-style presets.
class LocalLanguageModel {
 public:
  virtual ~LocalLanguageModel() = default;
  virtual bool isLoaded() const = 0;
  virtual bool isWarmedUp() const = 0;
  // The instruction of a preset ("cleanup", "professional", "casual",
  // "concise"); nothing for "custom" and unknown texts.
  virtual std::optional<std::string> presetInstruction(std::string_view preset) const = 0;
};

// The per-application and per-website prompts.
class ContextualPromptSource {
 public:
  virtual ~ContextualPromptSource() = default;
  virtual std::string prompt(const std::optional<std::string>& bundleId, const std::optional<std::string>& domain) = 0;
};

// The live application state, as far as the provider reads it. The
// application state registers itself while it lives.
class AppStateAccess {
 public:
  virtual ~AppStateAccess() = default;
  virtual TranscriptionService& transcriptionService() = 0;
  // Whether a cloud API address is set, whatever the processing mode.
  virtual bool cloudAddressSet() const = 0;

  // The live application state, or null before it exists and after it is gone.
  // Main thread only.
  static AppStateAccess* shared();
  static void setShared(AppStateAccess* state);
};

// The provider's collaborators; registered by the composition root (or a test).
struct ProcessingServices {
  CloudTranscriptionApi* api = nullptr;
  LocalRewriteQueue* rewriteQueue = nullptr;
  LocalLanguageModel* languageModel = nullptr;
  ContextualPromptSource* prompts = nullptr;
};

}  // namespace voxlet
