#pragma once
// What the relay needs of the remote-session service, which transcribes the
// audio of remote devices (a companion phone app) one device at a time and
// queues the others. Main thread only: every call and callback runs there.

#include <functional>
#include <string>
#include <vector>

namespace voxlet {

class RemoteSessionService {
 public:
  using TranscriptionResultHandler =
      std::function<void(const std::string& deviceId, const std::string& text, bool isFinal)>;
  using QueueStatusHandler = std::function<void(const std::string& deviceId, int position)>;

  virtual ~RemoteSessionService() = default;
  virtual void startSession(const std::string& deviceId) = 0;
  // 16 kHz mono samples.
  virtual void receiveAudio(const std::string& deviceId, std::vector<float> samples) = 0;
  virtual void speechStarted(const std::string& deviceId) = 0;
  // May transcribe before it finishes; returns at once.
  virtual void speechEnded(const std::string& deviceId) = 0;
  // Transcribes the rest and reports the final text; returns at once.
  virtual void stopSession(const std::string& deviceId) = 0;
  // Where results and queue positions go (the relay's senders).
  virtual void setResultHandlers(TranscriptionResultHandler onTranscriptionResult,
                                 QueueStatusHandler onQueueStatusChanged) = 0;
};

}  // namespace voxlet
