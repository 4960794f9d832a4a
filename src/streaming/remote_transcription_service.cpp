#include "streaming/remote_transcription_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>

#include "audio/wav_writer.h"
#include "core/text_rules.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "streaming/remote_audio_decoding.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {

namespace {

RemoteTranscriptionService* gShared = nullptr;

void transcriptionLog(LogLevel level, const std::string& message) {
  log(level, LogCategory::Transcription, message);
}

// NOTE: standard output of an app started from the desktop ends up in the
// journal, and these lines carry the device's dictation: they are echoed
// there only with debug logging on (the private debug file keeps them).
void printLine(const std::string& line) {
  if (logsPrivateText()) std::cout << line << std::endl;
}

// The shortest decimal form with at least one decimal: 15.0, 12.3456.
std::string plain(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string trimmed(const std::string& text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
  auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
  return std::string(begin, end);
}

std::string idleTimeoutText() {
  using std::chrono::seconds;
  return std::to_string(std::chrono::duration_cast<seconds>(RemoteTranscriptionService::kIdleTimeout).count()) + "s";
}

double seconds(size_t samples) { return static_cast<double>(samples) / RemoteTranscriptionService::kSampleRate; }

std::string isoStampForFileName(WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%SZ", &utc);
  return buffer;
}

std::string localTime(WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
  return buffer;
}

}  // namespace

struct RemoteTranscriptionService::RemoteSession {
  explicit RemoteSession(std::string id) : deviceId(std::move(id)) {}
  const std::string deviceId;
  std::vector<float> accumulatedSamples;
  std::string transcribedText;
  double transcribedSeconds = 0;  // of the batches in transcribedText
  bool isTranscribing = false;
  bool isVoiceActive = false;
  // One batch (or the stop's final step) at a time; the others wait in order.
  bool batchTurnTaken = false;
  std::deque<Completion<Unit>> batchTurnWaiters;
  bool safetyBatchPending = false;
  bool bufferFullWarned = false;
  bool stopping = false;
  // The last failure of a batch that was lost: the text has a gap.
  std::optional<std::string> lostBatchError;
  TimerHandle waitTimer;  // while in the queue
  Completion<Unit> ended;
  // The same device started again while this session's stop still ran: its
  // new dictation gathers here and is served when the stop ends.
  std::shared_ptr<RemoteSession> successor;
};

// --- service ---------------------------------------------------------------------

RemoteTranscriptionService::RemoteTranscriptionService(RemoteTranscriptionDependencies deps)
    : deps_(std::move(deps)), main_(*deps_.main) {
  if (deps_.documentsDirectory)
    debugFile_ = std::make_unique<CappedLogFile>(debugLogPath(*deps_.documentsDirectory), kDebugLogCapBytes);
  debugLog("=== Debug logging started ===");
}

RemoteTranscriptionService::~RemoteTranscriptionService() {
  idleTimer_.cancel();
  for (const SessionPtr& session : sessionQueue_) session->waitTimer.cancel();
  if (gShared == this) gShared = nullptr;
}

RemoteTranscriptionService* RemoteTranscriptionService::shared() { return gShared; }
void RemoteTranscriptionService::setShared(RemoteTranscriptionService* service) { gShared = service; }

bool RemoteTranscriptionService::isActive(const std::string& deviceId) const {
  return activeSession_ && activeSession_->deviceId == deviceId;
}

void RemoteTranscriptionService::startSession(const std::string& deviceId) {
  transcriptionLog(LogLevel::INFO, "Start session request from device: " + peerText(deviceId));
  if (isActive(deviceId) && activeSession_->stopping && !activeSession_->successor && sessionQueue_.empty()) {
    activeSession_->successor = std::make_shared<RemoteSession>(deviceId);
    forgetFinal(deviceId);
    transcriptionLog(LogLevel::INFO, "Device " + peerText(deviceId) + " started again while stopping; it is served next");
    return;
  }
  if (isActive(deviceId) && (!activeSession_->stopping || activeSession_->successor)) {
    transcriptionLog(LogLevel::DEBUG, "Device " + peerText(deviceId) + " already has active session");
    armIdleTimer();
    return;
  }
  if (heardWhileWaiting(deviceId)) {
    transcriptionLog(LogLevel::DEBUG, "Device " + peerText(deviceId) + " already in queue");
    return;
  }
  auto session = std::make_shared<RemoteSession>(deviceId);
  forgetFinal(deviceId);  // a stop from now on belongs to the new session
  // A device whose stop still runs while others wait joins the queue like
  // them and is told its place, so it knows its audio is not taken yet.
  if (activeSession_) {
    if (sessionQueue_.size() >= kMaxWaitingDevices) {
      transcriptionLog(LogLevel::WARN, "Device " + peerText(deviceId) + " refused: " + std::to_string(sessionQueue_.size()) +
                                           " devices already waiting");
      if (onSessionRefused) onSessionRefused(deviceId, kQueueFullReason);
      return;
    }
    sessionQueue_.push_back(session);
    armWaitTimer(session);
    const int position = static_cast<int>(sessionQueue_.size());
    queueCount = position;
    transcriptionLog(LogLevel::INFO, "Device " + peerText(deviceId) + " added to queue at position " + std::to_string(position));
    if (onQueueStatusChanged) onQueueStatusChanged(deviceId, position);
    return;
  }
  activate(std::move(session));
  transcriptionLog(LogLevel::INFO, "Started session for device: " + peerText(deviceId));
}

void RemoteTranscriptionService::activate(SessionPtr session) {
  session->waitTimer.cancel();
  activeSession_ = std::move(session);
  currentDeviceId = activeSession_->deviceId;
  isProcessing = true;
  armIdleTimer();
}

void RemoteTranscriptionService::armIdleTimer() {
  idleTimer_.cancel();
  if (!activeSession_) return;
  std::weak_ptr<RemoteSession> weak = activeSession_;
  idleTimer_ = main_.postAfter(kIdleTimeout, [this, weak] {
    if (auto session = weak.lock()) idleTimedOut(session);
  });
}

void RemoteTranscriptionService::idleTimedOut(const SessionPtr& session) {
  if (session != activeSession_ || session->stopping) return;
  transcriptionLog(LogLevel::WARN, "Session of device " + peerText(session->deviceId) + " idle for " + idleTimeoutText() +
                                       ", stopping it");
  spawn(main_, stopSession(session->deviceId));
}

RemoteTranscriptionService::SessionPtr RemoteTranscriptionService::heardWhileWaiting(const std::string& deviceId) {
  auto it = std::find_if(sessionQueue_.begin(), sessionQueue_.end(),
                         [&](const SessionPtr& s) { return s->deviceId == deviceId; });
  if (it == sessionQueue_.end()) return nullptr;
  armWaitTimer(*it);
  return *it;
}

void RemoteTranscriptionService::armWaitTimer(const SessionPtr& session) {
  session->waitTimer.cancel();
  std::weak_ptr<RemoteSession> weak = session;
  session->waitTimer = main_.postAfter(kIdleTimeout, [this, weak] {
    if (auto s = weak.lock()) waitTimedOut(s);
  });
}

void RemoteTranscriptionService::waitTimedOut(const SessionPtr& session) {
  auto it = std::find(sessionQueue_.begin(), sessionQueue_.end(), session);
  if (it == sessionQueue_.end()) return;
  sessionQueue_.erase(it);
  queueCount = static_cast<int>(sessionQueue_.size());
  transcriptionLog(LogLevel::WARN, "Device " + peerText(session->deviceId) + " left the queue: nothing from it for " +
                                       idleTimeoutText());
  if (onSessionRefused) onSessionRefused(session->deviceId, kQueueFullReason);
  announceQueuePositions();
}

void RemoteTranscriptionService::receiveAudio(const std::string& deviceId, std::vector<float> samples) {
  if (!isActive(deviceId)) {
    heardWhileWaiting(deviceId);
    transcriptionLog(LogLevel::DEBUG, "Ignoring audio from " + peerText(deviceId) + " - not active session");
    return;
  }
  SessionPtr session = activeSession_->successor ? activeSession_->successor : activeSession_;
  armIdleTimer();
  if (session->stopping) {
    transcriptionLog(LogLevel::DEBUG, "Ignoring audio from " + peerText(deviceId) + " - session is stopping");
    return;
  }
  // The decoders refuse such chunks already; no other road reaches the engine with them.
  if (const size_t bad = countNonFinite(samples); bad > 0) {
    transcriptionLog(LogLevel::WARN, "Ignoring audio from " + peerText(deviceId) + ": " + std::to_string(bad) +
                                         " samples are not finite numbers");
    return;
  }
  const auto cap = static_cast<size_t>(kMaxBufferedSeconds * kSampleRate);
  const size_t room = cap - std::min(cap, session->accumulatedSamples.size());
  if (samples.size() > room) {
    if (!session->bufferFullWarned)
      transcriptionLog(LogLevel::WARN, "Audio buffer of " + peerText(deviceId) + " is full (" + plain(kMaxBufferedSeconds) +
                                           "s); dropping audio until a batch takes it");
    session->bufferFullWarned = true;
    samples.resize(room);
  }
  session->accumulatedSamples.insert(session->accumulatedSamples.end(), samples.begin(), samples.end());
  const double duration = seconds(session->accumulatedSamples.size());
  transcriptionLog(LogLevel::DEBUG, "Accumulated " + formatFixed(duration, 1) + "s from " + peerText(deviceId) + " (voice: " +
                                        (session->isVoiceActive ? "active" : "inactive") + ")");
  if (session == activeSession_ && duration >= kMaxAccumulationDuration && !session->safetyBatchPending) {
    transcriptionLog(LogLevel::INFO, "Safety timeout: " + formatFixed(duration, 1) + "s exceeds " +
                                         plain(kMaxAccumulationDuration) + "s, forcing transcription");
    session->safetyBatchPending = true;
    spawn(main_, transcribeAccumulated(session, false));
  }
}

void RemoteTranscriptionService::speechStarted(const std::string& deviceId) {
  if (!isActive(deviceId)) {
    heardWhileWaiting(deviceId);
    transcriptionLog(LogLevel::DEBUG, "Ignoring speech start from " + peerText(deviceId) + " - not active session");
    return;
  }
  armIdleTimer();
  (activeSession_->successor ? activeSession_->successor : activeSession_)->isVoiceActive = true;
  transcriptionLog(LogLevel::DEBUG, "Speech started from " + peerText(deviceId));
}

Task<void> RemoteTranscriptionService::speechEnded(std::string deviceId) {
  if (!isActive(deviceId)) {
    heardWhileWaiting(deviceId);
    transcriptionLog(LogLevel::DEBUG, "Ignoring speech end from " + peerText(deviceId) + " - not active session");
    co_return;
  }
  SessionPtr session = activeSession_->successor ? activeSession_->successor : activeSession_;
  armIdleTimer();
  session->isVoiceActive = false;
  if (session->stopping || session != activeSession_) co_return;  // a successor batches once it is served
  const double duration = seconds(session->accumulatedSamples.size());
  const double threshold = deps_.chunkSeconds ? deps_.chunkSeconds() : 15.0;
  transcriptionLog(LogLevel::DEBUG, "Speech ended from " + peerText(deviceId) + " - accumulated: " + formatFixed(duration, 1) +
                                        "s, threshold: " + plain(threshold) + "s");
  if (duration >= threshold) {
    transcriptionLog(LogLevel::INFO, "Threshold met, transcribing " + formatFixed(duration, 1) + "s");
    co_await transcribeAccumulated(session, false);
  } else {
    transcriptionLog(LogLevel::DEBUG, "Below threshold (" + formatFixed(duration, 1) + "s < " + plain(threshold) +
                                          "s), waiting for more speech");
  }
}

Task<void> RemoteTranscriptionService::acquireBatchTurn(SessionPtr session) {
  if (!session->batchTurnTaken) {
    session->batchTurnTaken = true;
    co_return;
  }
  Completion<Unit> turn;
  session->batchTurnWaiters.push_back(turn);
  co_await turn;
}

void RemoteTranscriptionService::releaseBatchTurn(const SessionPtr& session) {
  if (session->batchTurnWaiters.empty()) {
    session->batchTurnTaken = false;
    return;
  }
  Completion<Unit> next = session->batchTurnWaiters.front();
  session->batchTurnWaiters.pop_front();
  next.resolve(Unit{});
}

Task<void> RemoteTranscriptionService::transcribeAccumulated(SessionPtr session, bool isFinal) {
  debugLog(std::string("🎙️ DEBUG: transcribeAccumulated called - isFinal: ") + (isFinal ? "true" : "false"));
  co_await acquireBatchTurn(session);
  std::vector<float> batch = std::exchange(session->accumulatedSamples, {});
  session->safetyBatchPending = false;
  session->bufferFullWarned = false;
  co_await runBatch(session, std::move(batch), isFinal);
  releaseBatchTurn(session);
}

Task<void> RemoteTranscriptionService::runBatch(SessionPtr session, std::vector<float> batch, bool isFinal) {
  const double duration = seconds(batch.size());
  debugLog("🎙️ DEBUG: Samples count: " + std::to_string(batch.size()) + ", duration: " + formatFixed(duration, 2) + "s");
  if (batch.empty()) {
    debugLog("🎙️ DEBUG: Samples empty, returning early");
    co_return;
  }
  session->isTranscribing = true;
  transcriptionLog(LogLevel::INFO, "Transcribing " + formatFixed(duration, 1) + "s of audio, " +
                                       std::to_string(batch.size()) + " samples");
  float sum = 0, peak = 0;
  for (float s : batch) {
    sum += std::fabs(s);
    peak = std::max(peak, std::fabs(s));
  }
  const float mean = sum / static_cast<float>(batch.size());
  debugLog("📊 DEBUG: Sample stats - avg: " + formatFixed(mean, 4) + ", max: " + formatFixed(peak, 4) +
           ", count: " + std::to_string(batch.size()) + ", duration: " + formatFixed(duration, 2) + "s");
  saveDebugAudio(batch, session->deviceId, isFinal);
  debugLog("🎤 DEBUG: Calling transcribeAndCorrect with " + std::to_string(batch.size()) +
           " samples, duration: " + plain(duration) + "s");

  Result<std::string> result = co_await transcribeWithRetries(session->deviceId, std::move(batch));
  if (!result.ok()) {
    transcriptionLog(LogLevel::ERROR, "Transcription error: " + result.error().message);
    // The batch's words are lost: the final result must not look whole.
    session->lostBatchError = kLostBatchPrefix + result.error().message;
    if (isFinal) report(*session, true);
    session->isTranscribing = false;
    co_return;
  }
  debugLog("✅ DEBUG: Transcription result: '" + result.value() + "'");
  const std::string text = trimmed(result.value());
  session->transcribedSeconds += duration;
  if (!text.empty()) {
    if (session->transcribedText.empty()) session->transcribedText = text;
    else session->transcribedText += " " + text;
  }
  copyToClipboard(session);
  const std::optional<ResultDelivery> delivery = report(*session, isFinal);
  const std::string opening = !delivery                             ? "Result not sent, no relay link"
                              : *delivery == ResultDelivery::sent ? "Sent result"
                                                                  : "Result kept until the relay link is back";
  transcriptionLog(LogLevel::INFO, opening + " (final: " + (isFinal ? "yes" : "no") +
                                       "): " + privateText(session->transcribedText, 50, "'", "'"));
  session->isTranscribing = false;
}

Task<Result<std::string>> RemoteTranscriptionService::transcribeWithRetries(std::string deviceId,
                                                                            std::vector<float> batch) {
  Duration delay = kFirstBatchRetryDelay;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kBatchAttempts;
    std::vector<float> samples;
    if (last) samples = std::move(batch);
    else samples = batch;
    Result<std::string> result = co_await deps_.transcriber->transcribe(std::move(samples));
    if (result.ok() || last) co_return result;
    transcriptionLog(LogLevel::WARN, "Transcription error: " + result.error().message + "; batch of " +
                                         peerText(deviceId) + " tried again in " +
                                         formatFixed(std::chrono::duration<double>(delay).count(), 1) + "s (attempt " +
                                         std::to_string(attempt + 1) + " of " + std::to_string(kBatchAttempts) + ")");
    co_await sleepFor(main_, delay);
    delay *= 2;
  }
}

std::optional<RemoteTranscriptionSessions::ResultDelivery> RemoteTranscriptionService::report(
    const RemoteSession& session, bool isFinal) {
  const std::optional<std::string> error = isFinal ? session.lostBatchError : std::nullopt;
  if (isFinal) keepFinal(session.deviceId, session.transcribedText, error);
  if (!onTranscriptionResult) return std::nullopt;
  return onTranscriptionResult(session.deviceId, session.transcribedText, isFinal, error);
}

void RemoteTranscriptionService::keepFinal(const std::string& deviceId, const std::string& text,
                                           const std::optional<std::string>& error) {
  forgetFinal(deviceId);
  if (keptFinals_.size() >= kMaxKeptFinals) keptFinals_.pop_front();
  keptFinals_.push_back({deviceId, text, error});
}

void RemoteTranscriptionService::forgetFinal(const std::string& deviceId) {
  std::erase_if(keptFinals_, [&](const KeptFinal& kept) { return kept.deviceId == deviceId; });
}

Task<void> RemoteTranscriptionService::stopSession(std::string deviceId) {
  transcriptionLog(LogLevel::INFO, "Stop session request from device: " + peerText(deviceId));
  debugLog("🛑 DEBUG: stopSession called for " + peerText(deviceId));
  if (!isActive(deviceId)) {
    auto kept = std::find_if(keptFinals_.begin(), keptFinals_.end(),
                             [&](const KeptFinal& k) { return k.deviceId == deviceId; });
    if (kept != keptFinals_.end()) {
      // The device did not hear its answer (its link dropped): it gets it again.
      transcriptionLog(LogLevel::INFO, "Stop of " + peerText(deviceId) + " repeated; its final result is sent again");
      const KeptFinal answer = *kept;
      if (onTranscriptionResult) onTranscriptionResult(answer.deviceId, answer.text, true, answer.error);
      co_return;
    }
    debugLog("🛑 DEBUG: Not active session, removing from queue");
    removeFromQueue(deviceId);
    co_return;
  }
  SessionPtr session = activeSession_;
  if (session->stopping) {
    // Only the first stop ends the session and promotes the next device; a
    // stop that comes after the device started again ends that new session.
    const bool endsSuccessor = session->successor != nullptr;
    transcriptionLog(LogLevel::DEBUG, "Stop of " + peerText(deviceId) + " already in progress");
    co_await session->ended;
    if (endsSuccessor) co_await stopSession(deviceId);
    co_return;
  }
  session->stopping = true;
  idleTimer_.cancel();
  debugLog("🛑 DEBUG: Active session found. Accumulated samples: " + std::to_string(session->accumulatedSamples.size()) +
           ", transcribedText: '" + session->transcribedText + "'");
  if (session->batchTurnTaken) {
    transcriptionLog(LogLevel::DEBUG, "Waiting for in-progress transcription...");
    debugLog("⏳ DEBUG: Waiting for in-progress transcription...");
  }
  co_await acquireBatchTurn(session);
  if (!session->accumulatedSamples.empty()) {
    debugLog("🛑 DEBUG: Has remaining samples (" + std::to_string(session->accumulatedSamples.size()) +
             "), transcribing...");
    std::vector<float> batch = std::exchange(session->accumulatedSamples, {});
    co_await runBatch(session, std::move(batch), true);
  } else if (!session->transcribedText.empty()) {
    debugLog("🛑 DEBUG: No remaining samples, but has transcribed text. Sending: '" + session->transcribedText + "'");
    report(*session, true);
  } else {
    debugLog("🛑 DEBUG: No samples and no text. Sending empty string");
    report(*session, true);
  }
  releaseBatchTurn(session);
  if (activeSession_ == session) {
    if (session->successor) {
      activate(session->successor);
      transcriptionLog(LogLevel::INFO, "Started session for device: " + peerText(deviceId));
    } else {
      startNextSession();
    }
  }
  session->ended.resolve(Unit{});
}

void RemoteTranscriptionService::startNextSession() {
  idleTimer_.cancel();
  activeSession_.reset();
  currentDeviceId = std::nullopt;
  isProcessing = false;
  if (sessionQueue_.empty()) {
    transcriptionLog(LogLevel::DEBUG, "Queue empty");
    return;
  }
  SessionPtr next = sessionQueue_.front();
  sessionQueue_.pop_front();
  queueCount = static_cast<int>(sessionQueue_.size());
  activate(next);
  transcriptionLog(LogLevel::INFO, "Started next session: " + peerText(next->deviceId));
  announceQueuePositions();
}

void RemoteTranscriptionService::removeFromQueue(const std::string& deviceId) {
  auto it = std::find_if(sessionQueue_.begin(), sessionQueue_.end(),
                         [&](const SessionPtr& s) { return s->deviceId == deviceId; });
  if (it == sessionQueue_.end()) return;
  (*it)->waitTimer.cancel();
  sessionQueue_.erase(it);
  queueCount = static_cast<int>(sessionQueue_.size());
  announceQueuePositions();
}

void RemoteTranscriptionService::announceQueuePositions() {
  // Copied first: a callback may start or stop sessions.
  std::vector<std::string> waiting;
  for (const auto& s : sessionQueue_) waiting.push_back(s->deviceId);
  for (size_t i = 0; i < waiting.size(); ++i)
    if (onQueueStatusChanged) onQueueStatusChanged(waiting[i], static_cast<int>(i + 1));
}

void RemoteTranscriptionService::copyToClipboard(const SessionPtr& session) {
  // Held, not watched: the final batch's copy runs after its stop has let
  // go of the session, and it is copied like every batch before it.
  main_.post([this, s = session] { spawn(main_, copyOnTurn(s)); });
}

Task<void> RemoteTranscriptionService::copyOnTurn(SessionPtr s) {
  Pasteboard* pasteboard = deps_.pasteboard;
  // Nothing heard yet is nothing to copy: the user's clipboard stays. The
  // clipboard is not cleared first, so a write that does not take leaves it too.
  if (!pasteboard || trimmingWhitespaceAndNewlines(s->transcribedText).empty()) co_return;
  // In the turn, so it never lands where a dictation's paste is being read,
  // and with our record, so the clipboard watcher of a recording does not
  // take it for the user's copy.
  ClipboardTurn* turn = deps_.clipboardTurn;
  if (turn) {
    const bool taken = co_await turn->take(kClipboardTurnWait);
    if (!taken) {
      transcriptionLog(LogLevel::WARN, "An earlier paste's keys have not been answered: the session's text was not "
                                       "put on the clipboard");
      co_return;
    }
  }
  const std::string text = s->transcribedText;
  const PasteboardWrite wrote = VoxletPasteMetadata::writeText(
      *pasteboard, text, VoxletPasteMetadata::current(false, s->transcribedSeconds, main_.clock().now()));
  if (wrote == PasteboardWrite::took && turn) turn->wroteOurText(pasteboard->changeCount(), text);
  if (turn) turn->end();
  if (wrote == PasteboardWrite::took) {
    printLine("📋 DEBUG: Copied to clipboard: '" + text + "'");
    co_return;
  }
  transcriptionLog(LogLevel::ERROR, "Could not copy the session's text to the clipboard");
  printLine("📋 DEBUG: Could not copy to clipboard: '" + text + "'");
}

// --- debug files -------------------------------------------------------------------

std::string RemoteTranscriptionService::deviceFileName(const std::string& deviceId) {
  std::string name;
  for (char c : deviceId) {
    if (name.size() == kMaxDeviceFileNameLength) break;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    name += allowed ? c : '_';
  }
  // Never ".", "..", empty or hidden (the clean-up skips hidden files).
  if (name.empty()) name = "_";
  if (name.front() == '.') name.front() = '_';
  return name;
}

std::filesystem::path RemoteTranscriptionService::debugLogPath(const std::filesystem::path& documents) {
  return documents / "RemoteTranscription_Debug.log";
}

std::filesystem::path RemoteTranscriptionService::debugAudioDirectory(const std::filesystem::path& documents) {
  return documents / "RemoteAudioDebug";
}

void RemoteTranscriptionService::debugLog(const std::string& message) {
  if (debugFile_) (void)debugFile_->append("[" + localTime(main_.clock().now()) + "] " + message + "\n");
  printLine(message);
}

void RemoteTranscriptionService::saveDebugAudio(const std::vector<float>& batch, const std::string& deviceId,
                                                bool isFinal) {
  if (!deps_.documentsDirectory) {
    transcriptionLog(LogLevel::WARN, "Could not get documents directory");
    return;
  }
  const std::filesystem::path folder = debugAudioDirectory(*deps_.documentsDirectory).lexically_normal();
  (void)ensureDirectory(folder);
  cleanupOldDebugFiles(folder, kDebugFileLimit, kDebugFilesRemoved);
  const std::string name = deviceFileName(deviceId) + "_" + isoStampForFileName(main_.clock().now()) + "_" +
                           (isFinal ? "FINAL" : "PARTIAL") + "_" + std::to_string(batch.size()) + "samples.wav";
  const std::filesystem::path path = (folder / name).lexically_normal();
  if (path.parent_path() != folder) {
    transcriptionLog(LogLevel::ERROR, "Failed to save debug audio: the file name leaves its folder");
    return;
  }
  if (Status written = writeWAV(batch, kSampleRate, path); !written.ok()) {
    transcriptionLog(LogLevel::ERROR, "Failed to save debug audio: " + written.error().message);
    return;
  }
  transcriptionLog(LogLevel::INFO, "Saved debug audio: " + path.string());
  printLine("🎵 DEBUG: Audio saved to " + path.string());
}

void RemoteTranscriptionService::cleanupOldDebugFiles(const std::filesystem::path& folder, size_t limit, size_t count) {
  struct Entry {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  std::vector<Entry> wavs;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(".") || path.extension() != ".wav") continue;
    std::error_code timeError;
    auto modified = it->last_write_time(timeError);
    wavs.push_back({path, timeError ? std::filesystem::file_time_type::min() : modified});
  }
  if (error) {
    printLine("Failed to cleanup old debug files: " + error.message());
    return;
  }
  if (wavs.size() < limit) return;
  std::stable_sort(wavs.begin(), wavs.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  const size_t taken = std::min(count, wavs.size());
  for (size_t i = 0; i < taken; ++i) {
    std::error_code removeError;
    std::filesystem::remove(wavs[i].path, removeError);
    transcriptionLog(LogLevel::DEBUG, "Deleted old debug audio: " + wavs[i].path.filename().string());
  }
  printLine("🗑️ DEBUG: Cleaned up " + std::to_string(taken) + " old audio files");
}

}  // namespace voxlet
