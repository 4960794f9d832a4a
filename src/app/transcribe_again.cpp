#include "app/transcribe_again.h"

#include <algorithm>

#include "app/history_audio.h"
#include "audio/wav_reader.h"
#include "core/text_rules.h"
#include "platform/log.h"
#include "platform/log_level.h"

namespace voxlet {

TranscribeAgain::TranscribeAgain(const AppStateDependencies& deps, Road road) : deps_(deps), road_(std::move(road)) {}

Task<Status> TranscribeAgain::transcribeAgain(Uuid recordId) {
  std::weak_ptr<TranscribeAgain*> weak = alive_;
  // The road's refusal covers a start under way, a recording being processed
  // and another row being transcribed again.
  if (road_.isBusy()) co_return Error(kBusy);
  const TranscriptionRecordList records = deps_.historyStore->records().get();
  const auto row = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == recordId; });
  if (row == records.end()) co_return Error(kNoRow);
  if ((*row)->status == TranscriptionStatus::inProgress) co_return Error(kBusy);
  const auto files = historyRecordingAudio(deps_.audioFolders, records, recordId);
  if (files.empty()) co_return Error(kNoAudio);
  if (auto nothing = road_.nothingToTranscribe()) co_return Error(*nothing);

  // Every file is read before anything runs: a damaged one stops it whole
  // rather than leaving a text with a hole in it.
  std::vector<std::vector<float>> pieces;
  for (const auto& file : files) {
    auto audio = readWAV(file);
    if (!audio.ok()) co_return audio.error();
    if (audio->sampleRate != 16000)
      co_return Error("Could not read " + file.filename().string() + ": recorded at " +
                      std::to_string(audio->sampleRate) + " Hz, not 16000 Hz");
    if (!audio->samples.empty()) pieces.push_back(std::move(audio->samples));
  }

  isTranscribingAgain_ = true;
  log(LogLevel::INFO, LogCategory::Transcription,
      "Transcribing again " + recordId.uuidString().substr(0, 8) + "... from " + std::to_string(files.size()) +
          " kept file(s)");
  // One piece per kept file, as each was transcribed the first time (the
  // whole speech of a short recording, or one segment of a long one).
  std::string text;
  std::optional<Error> failure;
  bool ranAPI = false;
  for (auto& piece : pieces) {
    const double seconds = static_cast<double>(piece.size()) / 16000.0;
    Result<std::string> result = Error("not transcribed");
    ranAPI = deps_.transcriber->shouldUseAPI();
    if (ranAPI)
      result = co_await deps_.transcriber->transcribeAPI(std::move(piece), seconds);
    else
      result = co_await deps_.transcriber->transcribeLocal(std::move(piece));
    if (weak.expired()) co_return Error("gone");
    if (road_.isQuitting()) {
      isTranscribingAgain_ = false;
      co_return Error("Voxlet is quitting");
    }
    if (!result.ok()) {
      failure = result.error();
      break;
    }
    const std::string_view pieceText = trimmingWhitespaceAndNewlines(*result);
    if (pieceText.empty()) continue;
    if (!text.empty()) text += ' ';
    text += pieceText;
  }
  isTranscribingAgain_ = false;
  if (failure) {
    log(LogLevel::ERROR, LogCategory::Transcription, "Transcribe again failed: " + failure->message);
    co_return *failure;
  }
  if (text.empty()) co_return Error(kNoSpeech);
  if (Status kept = deps_.historyStore->updateStatus(recordId, TranscriptionStatus::completed, text, std::nullopt,
                                                     false, ranAPI ? TranscriptionMode::api : TranscriptionMode::local,
                                                     std::string());
      !kept.ok()) {
    // NOTE: the words exist nowhere else: the log keeps them whole.
    log(LogLevel::ERROR, LogCategory::History, kept.error().message + ". The text transcribed again: " + text);
    co_return Error(kept.error().message + ". " + kNotSaved);
  }
  log(LogLevel::INFO, LogCategory::Transcription, "Transcribed again: " + privateText(text, std::string::npos));
  road_.clearProcessingError();
  co_return Status::success();
}

}  // namespace voxlet
