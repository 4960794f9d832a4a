#pragma once
// The transcription provider's seams on the real services: segments of a
// stream transcribed through the provider, the cloud API, the contextual
// prompts. Main thread; the production graph owns each of them.

#include <optional>
#include <string>
#include <vector>

#include "cloud/api_service.h"
#include "core/contextual_prompt_store.h"
#include "platform/ml/model_file_fetcher.h"
#include "platform/ml/voice_activity_detector.h"
#include "platform/user_defaults.h"
#include "streaming/streaming_transcription_service.h"
#include "transcription/apple_speech_service.h"
#include "transcription/provider_services.h"
#include "transcription/transcription_provider.h"

namespace voxlet::wiring {

class ProviderSegmentTranscriber final : public SegmentTranscriber {
 public:
  bool shouldUseAPI() override { return TranscriptionProvider::shouldUseAPI(); }
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    auto result = co_await TranscriptionProvider::transcribeLocal(std::move(samples));
    co_return result;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double duration) override {
    auto result = co_await TranscriptionProvider::transcribeAPI(std::move(samples), duration);
    co_return result;
  }
  Task<Comparison> transcribeComparison(std::vector<float> samples) override {
    auto [text, seconds] = co_await AppleSpeechService::shared().transcribe(samples);
    co_return Comparison{std::move(text), seconds};
  }
  Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) override {
    auto running = TranscriptionProvider::transcribeLocal(
        std::move(samples), TranscriptionRunOptions{std::move(cancel), TranscriptionRunOptions::Logging::silent, true});
    auto result = co_await std::move(running);
    co_return result;
  }
};

class CloudApiAdapter final : public CloudTranscriptionApi {
 public:
  explicit CloudApiAdapter(APIService& api) : api_(api) {}
  Task<Result<std::string>> stt(std::string wav) override { auto result = co_await api_.stt(std::move(wav));
    co_return result; }
  Task<Result<CloudTranscribeResponse>> transcribe(std::string wav, std::string appContext, bool correct) override {
    auto r = co_await api_.transcribe(std::move(wav), std::move(appContext),
                                      correct ? PunctuationCorrection::on : PunctuationCorrection::off);
    if (!r.ok()) co_return r.error();
    co_return CloudTranscribeResponse{r->text, r->rawText};
  }
  Task<Result<std::string>> transform(std::string text, std::string systemPrompt) override {
    auto result = co_await api_.transform(std::move(text), std::move(systemPrompt));
    co_return result;
  }
  Task<Result<std::string>> correct(std::string text, std::string appContext) override {
    auto result = co_await api_.correct(std::move(text), std::move(appContext));
    co_return result;
  }
  std::optional<CloudAPIError> apiErrorOf(const Error& error) const override {
    auto e = voxlet::apiErrorOf(error);
    if (!e) return std::nullopt;
    return CloudAPIError{e->kind == APIError::Kind::httpError ? CloudAPIError::Kind::httpError
                                                              : CloudAPIError::Kind::serverError,
                         e->statusCode, e->message};
  }
  std::optional<std::string> contextHint(std::string_view appContext) const override {
    auto hint = APIService::contextHint(appContext);
    if (!hint) return std::nullopt;
    return std::string(*hint);
  }

 private:
  APIService& api_;
};

class PromptStoreAdapter final : public ContextualPromptSource {
 public:
  explicit PromptStoreAdapter(ContextualPromptStore& store) : store_(store) {}
  std::string prompt(const std::optional<std::string>& bundleId, const std::optional<std::string>& domain) override {
    return store_.prompt(bundleId ? std::optional<std::string_view>(*bundleId) : std::nullopt,
                         domain ? std::optional<std::string_view>(*domain) : std::nullopt);
  }

 private:
  ContextualPromptStore& store_;
};

// The model is read and loaded on `loader`, off the GUI thread; a missing one
// is fetched from the model hub `defaults` names.
VoiceActivityDetectorFactory sileroFactory(ModelFileFetcher* fetcher, Executor& loader, const UserDefaults& defaults);

}  // namespace voxlet::wiring
