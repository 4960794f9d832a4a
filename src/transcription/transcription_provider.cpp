#include "transcription/transcription_provider.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "audio/wav_writer.h"
#include "core/app_settings.h"
#include "core/text_rules.h"
#include "platform/async/executor.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/utf8.h"
#include "transcription/transcription_service.h"

namespace voxlet {

namespace {

const ProcessingServices* gServices = nullptr;
AppStateAccess* gAppState = nullptr;

const ProcessingServices& services() {
  static const ProcessingServices none;
  return gServices ? *gServices : none;
}

const char* yesNo(bool value) { return value ? "true" : "false"; }

void info(const std::string& message) { log(LogLevel::INFO, LogCategory::Transcription, message); }
void debug(const std::string& message) { log(LogLevel::DEBUG, LogCategory::Transcription, message); }

double secondsSince(SteadyTime start) { return toSeconds(mainExecutor().clock().monotonicNow() - start); }
SteadyTime now() { return mainExecutor().clock().monotonicNow(); }

Error mapFailure(const Error& error) {
  if (services().api)
    if (auto api = services().api->apiErrorOf(error)) return TranscriptionProvider::mapAPIError(*api);
  return makeProcessingFailed(error.message);
}

Error missingService(const char* what) { return makeProcessingFailed(std::string(what) + " is not available"); }

}  // namespace

AppStateAccess* AppStateAccess::shared() { return gAppState; }
void AppStateAccess::setShared(AppStateAccess* state) { gAppState = state; }

std::string unusableRewrite(const std::string& why) {
  return "The rewrite came back " + why + " \u2014 your text is unchanged";
}

Error makeProcessingFailed(std::string message) {
  return Error(std::move(message), static_cast<int>(ProcessingError::processingFailed));
}
Error makeServerError(const std::string& message) {
  return Error("Server error: " + message, static_cast<int>(ProcessingError::serverError));
}
Error makeProcessingError(ProcessingError kind) {
  const int code = static_cast<int>(kind);
  switch (kind) {
    case ProcessingError::noAudioData: return Error("No audio data to process", code);
    case ProcessingError::modelNotDownloaded:
      return Error("Model not downloaded. Please download or switch to API mode.", code);
    case ProcessingError::apiKeyMissing: return Error("API key not configured", code);
    case ProcessingError::rateLimited: return Error("Rate limited. Please try again later.", code);
    case ProcessingError::processingFailed:
    case ProcessingError::serverError: break;
  }
  return Error("Processing failed", static_cast<int>(ProcessingError::processingFailed));
}

void TranscriptionProvider::setServices(const ProcessingServices* registered) { gServices = registered; }

bool TranscriptionProvider::shouldUseAPI() {
  switch (AppSettings::shared().processingMode.get()) {
    case ProcessingMode::apiOnly: return true;
    case ProcessingMode::localOnly: return false;
    case ProcessingMode::automatic: break;
  }
  AppStateAccess* state = AppStateAccess::shared();
  return !state || autoUsesCloud(state->transcriptionService(), state->cloudAddressSet());
}

bool TranscriptionProvider::autoUsesCloud(const TranscriptionService& service, bool cloudAddressSet) {
  if (!cloudAddressSet) return false;
  return !service.canServeLocally() || (!service.isLoading.get() && service.lastLoadFailure().has_value());
}

Task<Result<std::string>> TranscriptionProvider::transcribeLocal(std::vector<float> samples, TranscriptionRunOptions options) {
  co_await resumeOn(mainExecutor());
  const bool logged = options.logging == TranscriptionRunOptions::Logging::normal;
  const auto start = now();
  AppStateAccess* state = AppStateAccess::shared();
  if (!state) co_return makeProcessingFailed("App not initialized");
  TranscriptionService& service = state->transcriptionService();
  if (auto whisper = whisperModelOf(service.currentModel.get())) {
    std::error_code ec;
    if (!std::filesystem::exists(service.modelsDirectory() / std::string(rawValue(*whisper)), ec))
      co_return makeProcessingError(ProcessingError::modelNotDownloaded);
  }
  if (logged) info("transcribeLocal: " + formatFixed(static_cast<double>(samples.size()) / 16000.0, 1) + "s audio...");
  auto running = service.transcribe(std::move(samples), std::move(options));
  auto text = co_await std::move(running);
  if (!text.ok()) co_return makeProcessingFailed(text.error().message);
  if (logged) info("transcribeLocal completed in " + formatFixed(secondsSince(start), 2) + "s");
  co_return text;
}

Task<Result<std::string>> TranscriptionProvider::transcribeAPI(std::vector<float> samples, double duration) {
  co_await resumeOn(mainExecutor());
  const auto start = now();
  info("transcribeAPI: " + formatFixed(duration, 1) + "s audio...");
  CloudTranscriptionApi* api = services().api;
  if (!api) co_return missingService("The cloud API");
  // NOTE: encoding a recording takes about a millisecond per minute of audio;
  // it stays on the caller's sequence rather than paying two hops.
  const auto encodeStart = now();
  std::string wav = encodeWAV(samples);
  const double encodeSeconds = secondsSince(encodeStart);
  const auto callStart = now();
  auto call = api->stt(std::move(wav));
  auto text = co_await std::move(call);
  const double callSeconds = secondsSince(callStart);
  if (!text.ok()) co_return mapFailure(text.error());
  info("transcribeAPI completed in " + formatFixed(secondsSince(start), 2) + "s (WAV: " + formatFixed(encodeSeconds, 3) +
       "s, API: " + formatFixed(callSeconds, 2) + "s)");
  co_return text;
}

Task<Result<CloudTranscribeResponse>> TranscriptionProvider::transcribeAndCorrectAPI(std::vector<float> samples,
                                                                                     std::string appContext) {
  co_await resumeOn(mainExecutor());
  CloudTranscriptionApi* api = services().api;
  if (!api) co_return missingService("The cloud API");
  const auto encodeStart = now();
  std::string wav = encodeWAV(samples);
  debug("WAV conversion: " + formatFixed(secondsSince(encodeStart), 3) + "s, size: " + std::to_string(wav.size()) + " bytes");
  const auto callStart = now();
  auto call = api->transcribe(std::move(wav), std::move(appContext), true);
  auto response = co_await std::move(call);
  debug("API call: " + formatFixed(secondsSince(callStart), 3) + "s");
  if (!response.ok()) co_return mapFailure(response.error());
  co_return response;
}

Task<std::string> TranscriptionProvider::correctLocal(std::string text, std::string appContext,
                                                     RewritePriority priority) {
  co_await resumeOn(mainExecutor());
  const auto start = now();
  const bool useLocalLLM = AppSettings::shared().useLocalLLM.get();
  LocalLanguageModel* model = services().languageModel;
  const bool loaded = model && model->isLoaded();
  const bool warmedUp = model && model->isWarmedUp();
  info(std::string("correctLocal: useLocalLLM=") + yesNo(useLocalLLM) + ", llmLoaded=" + yesNo(loaded) +
       ", warmedUp=" + yesNo(warmedUp) + ", textLen=" + std::to_string(graphemes::count(text)));
  if (!useLocalLLM || !loaded || !services().rewriteQueue) {
    debug(std::string("Skipping local LLM - useLocalLLM:") + yesNo(useLocalLLM) + " loaded:" + yesNo(loaded));
    co_return text;
  }

  const auto buildStart = now();
  const std::string preset = AppSettings::shared().llmPromptPreset.get();
  std::string instruction;
  if (preset == "custom") {
    instruction = AppSettings::shared().llmCustomPrompt.get();
    log(LogLevel::INFO, LogCategory::LLM, ">>> Using CUSTOM prompt: " + privateText(instruction, 100, "", "..."));
  } else {
    if (auto known = model->presetInstruction(preset)) {
      instruction = *known;
      log(LogLevel::INFO, LogCategory::LLM,
          ">>> Using PRESET '" + preset + "': " + graphemes::substr(instruction, 0, 100) + "...");
    } else {
      instruction = model->presetInstruction("cleanup").value_or("");
      log(LogLevel::INFO, LogCategory::LLM, ">>> Using DEFAULT cleanup prompt (preset '" + preset + "' not found)");
    }
    if (auto hint = services().api ? services().api->contextHint(appContext) : std::nullopt) {
      instruction += " " + *hint;
      log(LogLevel::INFO, LogCategory::LLM, ">>> Added context hint: " + *hint);
    }
  }
  info("Calling LLM via queue (prompt build: " + formatFixed(secondsSince(buildStart), 3) + "s)...");

  const auto llmStart = now();
  auto queued = services().rewriteQueue->enqueue(text, std::move(instruction), priority, {});
  RewriteResult result = co_await std::move(queued);
  co_await resumeOn(mainExecutor());
  // A cut-short character or a NUL would reach the clipboard and the field.
  result.cleanedText = desktopText(result.cleanedText);
  if (trimmingWhitespaceAndNewlines(result.cleanedText).empty()) result.cleanedText = text;
  if (result.wasDropped) {
    info("correctLocal: request was dropped (queue full), returning original text");
  } else {
    info("correctLocal completed in " + formatFixed(secondsSince(start), 2) + "s (LLM: " + formatFixed(secondsSince(llmStart), 2) +
         "s). Changed: " + yesNo(result.cleanedText != text));
  }
  co_return result.cleanedText;
}

Task<Result<std::string>> TranscriptionProvider::correctAPI(std::string text, std::string appContext) {
  co_await resumeOn(mainExecutor());
  const auto start = now();
  info("correctAPI: " + std::to_string(graphemes::count(text)) + " chars...");
  CloudTranscriptionApi* api = services().api;
  if (!api) co_return missingService("The cloud API");
  auto call = api->correct(text, std::move(appContext));
  auto corrected = co_await std::move(call);
  if (!corrected.ok()) co_return mapFailure(corrected.error());
  info("correctAPI completed in " + formatFixed(secondsSince(start), 2) + "s. Changed: " + yesNo(*corrected != text));
  co_return corrected;
}

Task<Result<std::string>> TranscriptionProvider::transform(std::string text, std::optional<std::string> bundleId,
                                                           std::optional<std::string> domain, CancellationToken cancel) {
  co_await resumeOn(mainExecutor());
  ContextualPromptSource* prompts = services().prompts;
  if (!prompts) co_return missingService("The prompt store");
  std::string prompt = prompts->prompt(bundleId, domain);
  info("transform: using prompt for app=" + bundleId.value_or("nil") + ", domain=" + domain.value_or("nil"));
  debug("transform prompt: " + graphemes::substr(prompt, 0, 100) + "...");

  const bool useLocalLLM = AppSettings::shared().useLocalLLM.get();
  LocalLanguageModel* model = services().languageModel;
  if (useLocalLLM && model && model->isLoaded() && services().rewriteQueue) {
    info("transform: using local LLM");
    auto queued = services().rewriteQueue->enqueue(std::move(text), std::move(prompt), RewritePriority::primary,
                                                   std::move(cancel));
    RewriteResult result = co_await std::move(queued);
    if (result.wasStopped) {
      info("transform: the local rewrite was stopped before its answer");
      co_return makeProcessingFailed(kRewriteStopped);
    }
    // The text handed back unchanged is no rewrite: told as one, the paste
    // would count as transformed and a retry be refused.
    if (result.wasDropped) {
      info("transform: request was dropped (queue full)");
      co_return makeProcessingFailed(kLocalModelBusy);
    }
    if (result.failure) co_return makeProcessingFailed("The local language model failed: " + *result.failure);
    // Handed back as the text itself, an unusable answer would play success
    // and count the paste as transformed.
    if (result.unusable) {
      info("transform: the local model's answer was unusable (" + *result.unusable + ")");
      co_return makeProcessingFailed(unusableRewrite(*result.unusable));
    }
    co_return desktopText(result.cleanedText);
  }
  info("transform: using API (Gemini)");
  CloudTranscriptionApi* api = services().api;
  if (!api) co_return missingService("The cloud API");
  auto call = api->transform(std::move(text), std::move(prompt));
  auto transformed = co_await std::move(call);
  if (!transformed.ok()) co_return mapFailure(transformed.error());
  co_return transformed;
}

std::string TranscriptionProvider::encodeWAV(std::span<const float> samples) {
  // NOTE: recordings never come near the header's 32-bit limit (37 hours);
  // a longer one has its size fields capped rather than wrapped.
  const uint64_t dataBytes = std::min<uint64_t>(2ull * samples.size(), 0xFFFFFFFFull - 36);
  std::string out;
  out.reserve(44 + 2 * samples.size());
  appendWAVHeader(out, 16000, static_cast<uint32_t>(dataBytes));
  for (float s : samples) appendWAVSample(out, s);
  return out;
}

Error TranscriptionProvider::mapAPIError(const CloudAPIError& error) {
  if (error.kind == CloudAPIError::Kind::serverError) return makeServerError(error.message);
  if (error.statusCode == 429) return makeProcessingError(ProcessingError::rateLimited);
  if (error.statusCode == 401) return makeProcessingError(ProcessingError::apiKeyMissing);
  // The usual mistake: an address of a service with another API.
  if (error.statusCode == 404) return Error(kCloudApiNotOffered, static_cast<int>(ProcessingError::serverError));
  return makeServerError("HTTP " + std::to_string(error.statusCode));
}

}  // namespace voxlet
