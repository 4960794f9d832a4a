#pragma once
// What the relay client drives of the remote-session service, which
// transcribes the speech of remote devices (the companion phone app) one
// device at a time. Devices are named by the id the relay gives them, compared
// as exact strings. A device that starts while another is served waits in a
// queue and is told its 1-based position (a device that finds the queue full
// is refused instead); the served device's audio is
// transcribed in batches, and after each batch its whole text so far goes back
// through onTranscriptionResult, marked final after its stop. A stop that
// comes again after the session has ended is answered with its final result.
//
// Main thread only: every operation and both callbacks run there.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"

namespace voxlet {

class RemoteTranscriptionSessions {
 public:
  // What became of a result handed to the link: gone out now, or kept until
  // the link is back.
  enum class ResultDelivery { sent, held };
  // (device id, the session's cumulative text, final flag, why some of the
  // device's speech is missing from the text, or none)
  using TranscriptionResultCallback = std::function<ResultDelivery(
      const std::string& deviceId, const std::string& text, bool isFinal, const std::optional<std::string>& error)>;
  // (device id, 1-based queue position)
  using QueueStatusCallback = std::function<void(const std::string& deviceId, int position)>;
  // (device id, why its start was refused): the device was not queued.
  using SessionRefusedCallback = std::function<void(const std::string& deviceId, const std::string& reason)>;

  virtual ~RemoteTranscriptionSessions() = default;

  virtual void startSession(const std::string& deviceId) = 0;
  // 16 kHz mono samples (see remote_audio_decoding.h); audio of a device that
  // is not being served is dropped.
  virtual void receiveAudio(const std::string& deviceId, std::vector<float> samples) = 0;
  virtual void speechStarted(const std::string& deviceId) = 0;
  // Completes after the batch it started, if any, has ended.
  virtual Task<void> speechEnded(std::string deviceId) = 0;
  // Completes after the final result was reported and the next waiting
  // device is served.
  virtual Task<void> stopSession(std::string deviceId) = 0;

  virtual void setOnTranscriptionResult(TranscriptionResultCallback callback) = 0;
  virtual void setOnQueueStatusChanged(QueueStatusCallback callback) = 0;
  virtual void setOnSessionRefused(SessionRefusedCallback callback) = 0;
};

}  // namespace voxlet
