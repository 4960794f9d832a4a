#include "transcription/engines/whisper_transcriber.h"

#include <filesystem>
#include <limits>

#include "platform/log.h"
#include "transcription/engines/whisper_bridge.h"

namespace voxlet {

Error makeWhisperError(WhisperError kind) {
  switch (kind) {
    case WhisperError::invalidContext: return Error("Whisper context is invalid", static_cast<int>(kind));
    case WhisperError::transcriptionFailed: return Error("Transcription failed", static_cast<int>(kind));
    case WhisperError::modelNotFound: return Error("Model file not found", static_cast<int>(kind));
    case WhisperError::cancelled: return Error("Transcription cancelled", static_cast<int>(kind));
  }
  return Error("Transcription failed", static_cast<int>(WhisperError::transcriptionFailed));
}

std::string trimWhitespace(std::string_view text) {
  // ASCII blanks and line breaks, plus the UTF-8 forms of U+0085, U+00A0,
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
  auto leadingSpace = [](std::string_view s) -> size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3) {
      const auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
      if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
      if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
      if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
    }
    return 0;
  };
  auto trailingSpace = [&](std::string_view s) -> size_t {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
      if (leadingSpace(s.substr(s.size() - n)) == n) return n;
    return 0;
  };
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

Result<std::unique_ptr<WhisperTranscriber>> WhisperTranscriber::create(const std::string& modelPath, Executor* queueOn) {
  std::error_code ec;
  if (!std::filesystem::exists(modelPath, ec)) {
    log(LogLevel::ERROR, LogCategory::Whisper, "Model file not found: " + modelPath);
    return makeWhisperError(WhisperError::modelNotFound);
  }
  shim_whisper_handle* handle = shim_whisper_open(modelPath.c_str());
  if (!handle) {
    log(LogLevel::ERROR, LogCategory::Whisper, "Failed to initialize context");
    return makeWhisperError(WhisperError::invalidContext);
  }
  std::shared_ptr<shim_whisper_handle> context(handle, shim_whisper_close);
  return std::unique_ptr<WhisperTranscriber>(new WhisperTranscriber(modelPath, std::move(context), queueOn));
}

WhisperTranscriber::WhisperTranscriber(std::string modelPath, std::shared_ptr<shim_whisper_handle> context,
                                       Executor* queueOn)
    : context_(std::move(context)),
      modelPath_(std::move(modelPath)),
      queue_(queueOn ? std::make_unique<SerialQueue>("com.voxlet.whisper", *queueOn)
                     : std::make_unique<SerialQueue>("com.voxlet.whisper")),
      queueOwnsThread_(queueOn == nullptr) {}

WhisperTranscriber::~WhisperTranscriber() = default;

void WhisperTranscriber::warmUp(CancellationToken cancel) {
  if (!context_ || !shim_is_valid(context_.get())) return;
  if (cancel.isCancelled()) {
    log(LogLevel::DEBUG, LogCategory::Whisper, "Warm-up run skipped: a transcription waits for the model");
    return;
  }
  const std::vector<float> silence(16000, 0.0f);
  shim_whisper_options options{};
  options.threads = static_cast<int32_t>(currentWhisperThreads());
  options.beam_size = 1;
  options.best_of = 1;
  options.language = "en";
  options.temperature_inc = 0.0f;
  options.forced_text_tokens = 1;
  // The window a short dictation gets, so its part of the buffers is touched.
  options.audio_ctx = clipSizedAudioContext(silence.size());
  options.abort_callback = [](void* data) { return static_cast<const CancellationToken*>(data)->isCancelled(); };
  options.abort_data = &cancel;
  char* text = shim_whisper_transcribe(context_.get(), silence.data(), static_cast<int32_t>(silence.size()), &options);
  if (text) {
    shim_free_text(text);
    log(LogLevel::DEBUG, LogCategory::Whisper, "Warm-up run done");
  } else if (cancel.isCancelled()) {
    log(LogLevel::DEBUG, LogCategory::Whisper, "Warm-up run stopped: a transcription waits for the model");
  } else {
    log(LogLevel::DEBUG, LogCategory::Whisper, "Warm-up run failed");
  }
}

void WhisperTranscriber::abortRunning() {
  abort_->abortBelow.store(abort_->next.load());
  if (queueOwnsThread_) queue_->waitUntilIdle();
}

namespace {
bool fitsInt32(long long v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }
}  // namespace

Task<Result<std::string>> WhisperTranscriber::transcribe(std::vector<float> samples, WhisperConfiguration configuration,
                                                         CancellationToken cancel) {
  if (!context_ || !shim_is_valid(context_.get())) co_return makeWhisperError(WhisperError::invalidContext);
  if (!fitsInt32(configuration.threads) || !fitsInt32(configuration.beamSize) || !fitsInt32(configuration.bestOf) ||
      samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    co_return makeWhisperError(WhisperError::transcriptionFailed);

  // The work holds the context, so dropping the transcriber meanwhile is safe.
  const uint64_t ticket = abort_->next.fetch_add(1);
  auto work = [context = context_, abort = abort_, ticket, cancel, samples = std::move(samples),
               configuration = std::move(configuration)]() -> Result<std::string> {
    struct Poll {
      AbortState* state;
      uint64_t ticket;
      CancellationToken cancel;
      bool aborted() const {
        return ticket < state->abortBelow.load(std::memory_order_relaxed) || cancel.isCancelled();
      }
    } poll{abort.get(), ticket, cancel};
    if (poll.aborted()) return makeWhisperError(WhisperError::cancelled);
    shim_whisper_options options{};
    options.threads = static_cast<int32_t>(configuration.threads > 0 ? configuration.threads : currentWhisperThreads());
    options.beam_size = static_cast<int32_t>(configuration.beamSize);
    options.best_of = static_cast<int32_t>(configuration.bestOf);
    options.use_gpu = configuration.useGPU;
    options.language = configuration.language.c_str();
    options.initial_prompt = configuration.initialPrompt.empty() ? nullptr : configuration.initialPrompt.c_str();
    options.temperature_inc = configuration.temperatureIncrement.value_or(-1.0f);
    options.abort_callback = [](void* data) { return static_cast<Poll*>(data)->aborted(); };
    options.abort_data = &poll;
    options.forced_text_tokens = static_cast<int32_t>(configuration.forcedTextTokens.value_or(0));
    const int audioContext = configuration.audioContextSizedToClip ? clipSizedAudioContext(samples.size()) : 0;
    log(configuration.quietLog ? LogLevel::DEBUG : LogLevel::INFO, LogCategory::Whisper,
        encoderWindowText(audioContext, samples.size()));
    return transcribeFallingBackOnLoop(audioContext, [&](int frames) -> Result<std::string> {
      // An abort seen between passes starts no pass at full context.
      if (poll.aborted()) return makeWhisperError(WhisperError::cancelled);
      options.audio_ctx = frames;
      char* text = shim_whisper_transcribe(context.get(), samples.data(), static_cast<int32_t>(samples.size()), &options);
      if (!text) return makeWhisperError(poll.aborted() ? WhisperError::cancelled : WhisperError::transcriptionFailed);
      std::string result = trimWhitespace(text);
      shim_free_text(text);
      return result;
    });
  };
  auto running = runOn(*queue_, std::move(work));
  Result<std::string> text = co_await std::move(running);
  co_return text;
}

}  // namespace voxlet
