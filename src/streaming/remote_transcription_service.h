#pragma once
// Transcribes the speech that remote devices stream through the relay, one
// device at a time. The first device to start is served; later ones wait in a
// first-in-first-out queue and are told their position. The served device's
// audio accumulates and is transcribed in batches: at a speech end once the
// chunk-duration setting's seconds have accumulated, whenever 180 s have
// accumulated, and a final batch at its stop. After each batch the session's
// whole text so far goes back to the device and onto the pasteboard, in the
// clipboard's turn and with our paste record, as a dictation's text goes.
// A debug log and a WAV copy of every batch are kept in the Documents folder,
// private to the user: the log is capped like the app's log file (one older
// file kept), and at most 20 WAV files remain after a save.
//
// Batches of one session run one after another, so texts join in the order
// the audio came. A stop waits for the running batch, and a second stop of
// the same session only waits for the first. A device that starts again
// while its stop still runs is served right after it (its audio kept) when
// nobody waits; otherwise it joins the queue and is told its place. At most
// kMaxWaitingDevices wait; a device beyond them is refused (onSessionRefused). A served device that sends
// nothing for kIdleTimeout is stopped, and a waiting device that sends
// nothing (no start, audio or speech report) for as long leaves the queue and
// is refused with kQueueFullReason, so silent devices cannot hold the queue.
// At most kMaxBufferedSeconds of audio wait per session.
//
// A batch whose transcription fails is tried again (kBatchAttempts in all);
// one that still fails leaves a gap in the text, and the session's final
// result says so in its error beside the words that did come. The last final
// result of each recent device (kMaxKeptFinals) is kept, so a stop that the
// device repeats after its session ended (its link dropped before the answer
// reached it) is answered again.
//
// Threading: main executor only; the transcriber is awaited from there. The
// service must outlive every task it started (the composition root keeps it
// for the life of the process; tests drain their executor first).

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/capped_log_file.h"
#include "platform/desktop/pasteboard.h"
#include "platform/observable.h"
#include "platform/result.h"
#include "platform/system_log.h"
#include "streaming/remote_transcription_sessions.h"
#include "text/clipboard_turn.h"

namespace voxlet {

// Turns one batch of 16 kHz samples into its corrected text.
class RemoteBatchTranscriber {
 public:
  virtual ~RemoteBatchTranscriber() = default;
  virtual Task<Result<std::string>> transcribe(std::vector<float> samples) = 0;
};

struct RemoteTranscriptionDependencies {
  MainExecutor* main = nullptr;
  RemoteBatchTranscriber* transcriber = nullptr;
  // The chunk-duration setting in seconds (15, 30 or 60), read at each speech end.
  std::function<double()> chunkSeconds;
  Pasteboard* pasteboard = nullptr;  // optional
  // The clipboard's turn that dictations take (optional): the session's text
  // is written on it, with our paste record, as a dictation's is.
  ClipboardTurn* clipboardTurn = nullptr;
  // Where the debug log and the "RemoteAudioDebug" folder go; none: not kept.
  std::optional<std::filesystem::path> documentsDirectory;
};

class RemoteTranscriptionService final : public RemoteTranscriptionSessions {
 public:
  static constexpr int64_t kSampleRate = 16000;
  static constexpr double kMaxAccumulationDuration = 180.0;
  // Two safety batches' worth: one waiting while the one before it is still
  // transcribed at up to real time. Past it a device sends faster than we can
  // transcribe, and further audio is dropped until a batch takes the buffer.
  static constexpr double kMaxBufferedSeconds = 2 * kMaxAccumulationDuration;
  static constexpr Duration kIdleTimeout = std::chrono::seconds(120);
  // Devices that may wait behind the served one. Every move of the queue
  // tells each waiting device its place, so the relay (or anyone behind it)
  // must not be able to grow it without end.
  static constexpr size_t kMaxWaitingDevices = 16;
  static constexpr const char* kQueueFullReason = "Too many devices are waiting; try again later";
  static constexpr int kBatchAttempts = 3;
  // Before the first retry; each further retry waits twice as long.
  static constexpr Duration kFirstBatchRetryDelay = std::chrono::seconds(1);
  // The final's error when a batch was lost, followed by the last failure.
  static constexpr const char* kLostBatchPrefix = "Some of the speech could not be transcribed: ";
  static constexpr size_t kMaxKeptFinals = kMaxWaitingDevices + 1;
  static constexpr size_t kDebugFileLimit = 20;
  static constexpr size_t kDebugFilesRemoved = 10;
  static constexpr size_t kMaxDeviceFileNameLength = 64;
  static constexpr uintmax_t kDebugLogCapBytes = FileLogWriter::kDefaultCapBytes;
  // How long a copy waits for the clipboard's turn (an earlier paste's
  // target still reading); past it the copy is left out.
  static constexpr Duration kClipboardTurnWait = std::chrono::seconds(5);

  explicit RemoteTranscriptionService(RemoteTranscriptionDependencies deps);
  ~RemoteTranscriptionService() override;
  RemoteTranscriptionService(const RemoteTranscriptionService&) = delete;
  RemoteTranscriptionService& operator=(const RemoteTranscriptionService&) = delete;

  static RemoteTranscriptionService* shared();
  static void setShared(RemoteTranscriptionService* service);

  Published<bool> isProcessing{false};
  Published<std::optional<std::string>> currentDeviceId;
  Published<int> queueCount{0};

  void startSession(const std::string& deviceId) override;
  void receiveAudio(const std::string& deviceId, std::vector<float> samples) override;
  void speechStarted(const std::string& deviceId) override;
  Task<void> speechEnded(std::string deviceId) override;
  Task<void> stopSession(std::string deviceId) override;
  void setOnTranscriptionResult(TranscriptionResultCallback callback) override {
    onTranscriptionResult = std::move(callback);
  }
  void setOnQueueStatusChanged(QueueStatusCallback callback) override { onQueueStatusChanged = std::move(callback); }
  void setOnSessionRefused(SessionRefusedCallback callback) override { onSessionRefused = std::move(callback); }

  TranscriptionResultCallback onTranscriptionResult;
  QueueStatusCallback onQueueStatusChanged;
  SessionRefusedCallback onSessionRefused;

  // A device id as a file name: characters outside [A-Za-z0-9._-] become
  // "_", at most 64 characters, never empty and never starting with ".".
  static std::string deviceFileName(const std::string& deviceId);
  static std::filesystem::path debugLogPath(const std::filesystem::path& documents);
  static std::filesystem::path debugAudioDirectory(const std::filesystem::path& documents);

 private:
  struct RemoteSession;
  using SessionPtr = std::shared_ptr<RemoteSession>;

  bool isActive(const std::string& deviceId) const;
  void activate(SessionPtr session);
  void armIdleTimer();
  void idleTimedOut(const SessionPtr& session);
  // The waiting session of `deviceId` (its wait restarts), or null.
  SessionPtr heardWhileWaiting(const std::string& deviceId);
  void armWaitTimer(const SessionPtr& session);
  void waitTimedOut(const SessionPtr& session);
  Task<void> acquireBatchTurn(SessionPtr session);
  void releaseBatchTurn(const SessionPtr& session);
  Task<void> transcribeAccumulated(SessionPtr session, bool isFinal);
  Task<void> runBatch(SessionPtr session, std::vector<float> batch, bool isFinal);
  Task<Result<std::string>> transcribeWithRetries(std::string deviceId, std::vector<float> batch);
  // Hands the session's text to onTranscriptionResult; none without one.
  std::optional<ResultDelivery> report(const RemoteSession& session, bool isFinal);
  void keepFinal(const std::string& deviceId, const std::string& text, const std::optional<std::string>& error);
  void forgetFinal(const std::string& deviceId);
  void startNextSession();
  void removeFromQueue(const std::string& deviceId);
  void announceQueuePositions();
  void copyToClipboard(const SessionPtr& session);
  Task<void> copyOnTurn(SessionPtr session);
  void debugLog(const std::string& message);
  void saveDebugAudio(const std::vector<float>& batch, const std::string& deviceId, bool isFinal);
  void cleanupOldDebugFiles(const std::filesystem::path& folder, size_t limit, size_t count);

  RemoteTranscriptionDependencies deps_;
  MainExecutor& main_;
  std::unique_ptr<CappedLogFile> debugFile_;
  std::deque<SessionPtr> sessionQueue_;
  SessionPtr activeSession_;
  TimerHandle idleTimer_;
  struct KeptFinal {
    std::string deviceId;
    std::string text;
    std::optional<std::string> error;
  };
  std::deque<KeptFinal> keptFinals_;  // oldest first, one per device
};

}  // namespace voxlet
