#pragma once
// Joins the application state and the plugin server, which sits below it:
// the server sees the live application state (read through the process-wide
// weak reference at every call) as its PluginApplication, and the
// application's broadcasts reach the server through PluginBroadcaster.
// Main thread only.

#include "app/app_state.h"
#include "plugins/claude_code_web_socket_client.h"
#include "plugins/web_socket_plugin_server.h"

namespace voxlet {

class SharedAppStatePluginApplication final : public PluginApplication {
 public:
  // The adapter while an application state exists, else null.
  PluginApplication* current();

  RecordingSnapshot recordingState() const override;
  std::string originalTranscription() const override;
  bool isMeetingMode() const override;
  std::optional<std::string> startRefusal() const override;
  void startRecording() override;
  void stopRecording() override;
  void cancelRecording() override;
  void enableMeetingMode() override;
  void disableMeetingMode() override;
};

class PluginServerBroadcaster final : public PluginBroadcaster {
 public:
  explicit PluginServerBroadcaster(WebSocketPluginServer& server) : server_(server) {}

  void broadcastStateChanged(const std::string& status, const std::optional<std::string>& error,
                             const std::string& audioType, const std::optional<std::string>& recordingId) override;
  void broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                      const std::string& audioType,
                                      const std::optional<std::string>& recordingId) override;
  void broadcastIntermediateText(const std::string& text, const std::string& audioType, int64_t startMs,
                                 int64_t endMs, std::optional<int> speakerIndex,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>& timeline,
                                 const std::optional<std::string>& recordingId) override;
  void broadcastModeChanged(const std::string& mode) override;
  void broadcastMeetingTranscriptComplete(const std::vector<MeetingTranscriptSegment>& segments,
                                          const std::optional<std::string>& recordingId, double duration) override;

 private:
  WebSocketPluginServer& server_;
};

// Hands the relay's requests for the Claude Code plugin to the plugin server.
class PluginServerRelayForwarder final : public RelayPluginForwarder {
 public:
  explicit PluginServerRelayForwarder(WebSocketPluginServer& server) : server_(server) {}
  void forwardFromRelay(const PluginJson& message) override;

 private:
  WebSocketPluginServer& server_;
};

}  // namespace voxlet
