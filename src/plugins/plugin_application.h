#pragma once
// What the plugin server needs of its neighbours, as small interfaces so that
// this layer stays below the application: the application state (recording
// control, meeting mode), the per-recording entity sessions, and the handlers
// of the request types that the server itself does not serve.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxlet {

using PluginJson = nlohmann::ordered_json;

// The live application state as plugins drive it. Main thread only.
class PluginApplication {
 public:
  enum class Phase { idle, recording, transcribing, enhancing, done, error };
  struct RecordingSnapshot {
    Phase phase = Phase::idle;
    std::string text;  // done: the transcription; error: the message
  };

  virtual ~PluginApplication() = default;
  virtual RecordingSnapshot recordingState() const = 0;
  virtual std::string originalTranscription() const = 0;
  virtual bool isMeetingMode() const = 0;
  // Why a start would be refused now (a start under way, the last recording
  // still being processed), or none.
  virtual std::optional<std::string> startRefusal() const { return std::nullopt; }
  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  virtual void cancelRecording() = 0;
  virtual void enableMeetingMode() = 0;
  virtual void disableMeetingMode() = 0;
};

// Entities found per recording, keyed by the recording id. Thread-safe: every
// operation takes the tracker's own lock.
class PluginEntitySessions {
 public:
  using LabelledNames = std::map<std::string, std::vector<std::string>>;
  struct Extraction {
    LabelledNames entities;    // the entity model's finds in the recent sentences
    LabelledNames nameTagger;  // the name tagger's finds
  };

  virtual ~PluginEntitySessions() = default;
  // Opens (or empties) the session of a recording.
  virtual void openSession(const std::string& recordingId) = 0;
  // Extracts from `text` and merges the finds into the session; both maps are
  // empty when entity extraction is switched off. May run a model: call it
  // off the main thread.
  virtual Extraction processText(const std::string& text, const std::optional<std::string>& sessionId) = 0;
  virtual LabelledNames sessionEntities(const std::optional<std::string>& recordingId) = 0;
  virtual void removeSession(const std::string& recordingId) = 0;
};

// Serves the request types that the server does not handle itself (entity
// requests, browser-extension and Claude Code routing). Main thread only.
class PluginMessageRouter {
 public:
  virtual ~PluginMessageRouter() = default;
  // Returns false for a type it does not serve; the server then applies its
  // own rule for unknown types.
  virtual bool route(const std::string& clientId, const std::string& type, const PluginJson& payload,
                     const PluginJson& message) = 0;
  // The client has gone (after the server forgot its registration).
  virtual void clientRemoved(const std::string& /*clientId*/) {}
  // The application's own user interface asks the browser extension:
  // "google_search" with a query or "ask_chatgpt" with a question.
  virtual void uiRequest(const std::string& /*type*/, const std::string& /*text*/) {}
};

}  // namespace voxlet
