#pragma once
// The plugin server's broadcasts: what the application reports (state
// changes, segments and the entities found in them, mode switches, finished
// transcriptions and meeting transcripts) made into messages and sent to
// every connected client, serialised once for all. A finished transcription
// waits for its recording's queued entity steps; broadcasts made meanwhile
// wait behind it in the outbox, so clients see them in the order the
// application made them.
//
// Threading: main executor only; the entity steps run on the server's entity
// executor and post back. Owned by WebSocketPluginServer: it reads the
// server's dependencies, listener and connection table, and its posted work
// holds the server's lifetime token.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/net/websocket_server.h"
#include "plugins/plugin_application.h"
#include "streaming/streaming_transcription_service.h"

namespace voxlet {

struct PluginServerDependencies;

struct PluginMeetingSegment {
  std::string source;  // "mic" or "system"
  std::string text;
  int64_t startMs = 0;
  int64_t endMs = 0;
  int speakerIndex = -1;  // negative: no speaker identified
};

class WebSocketPluginBroadcaster {
 public:
  using ConnectionId = WebSocketServer::ConnectionId;

  // All but `alive` belong to the server and outlive the broadcaster; work
  // posted here is dropped once `alive` has expired.
  WebSocketPluginBroadcaster(const PluginServerDependencies& deps, const std::unique_ptr<WebSocketServer>& listener,
                             const std::map<std::string, ConnectionId>& connections, std::weak_ptr<void> alive);
  WebSocketPluginBroadcaster(const WebSocketPluginBroadcaster&) = delete;
  WebSocketPluginBroadcaster& operator=(const WebSocketPluginBroadcaster&) = delete;

  void broadcast(const PluginJson& message);
  // The connection table changed: the next broadcast makes its targets again.
  void connectionsChanged() { broadcastTargets_.reset(); }

  // Opens the recording's entity session as it starts.
  void broadcastStateChanged(const std::string& state, const std::optional<std::string>& error,
                             const std::string& audioType, const std::optional<std::string>& recordingId);
  void broadcastIntermediateText(const std::string& text, const std::string& audioType,
                                 std::optional<int64_t> speechStartMs, std::optional<int64_t> speechEndMs,
                                 std::optional<int> speakerIndex,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>& speakerTimeline,
                                 const std::optional<std::string>& recordingId);
  void broadcastModeChanged(const std::string& mode);
  void broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                      const std::string& audioType, const std::optional<std::string>& recordingId);
  void broadcastMeetingTranscriptComplete(const std::vector<PluginMeetingSegment>& segments,
                                          const std::optional<std::string>& recordingId, double duration);

 private:
  PluginApplication* application() const;
  int64_t nowMs() const;
  // The text, audio type, mode and time stamp every text broadcast starts with.
  PluginJson textPayload(const std::string& text, const std::string& audioType);
  void runEntityStep(const std::string& text, const std::optional<std::string>& recordingId);
  void sendToEveryClient(const PluginJson& message);
  void flushOutbox();

  const PluginServerDependencies& deps_;
  MainExecutor& main_;
  const std::unique_ptr<WebSocketServer>& listener_;
  const std::map<std::string, ConnectionId>& connections_;
  std::weak_ptr<void> alive_;
  // Who a broadcast goes to, made once per change of `connections_` (null
  // until the next broadcast needs it); shared with the send completions.
  struct BroadcastTargets {
    std::vector<ConnectionId> connections;
    std::map<ConnectionId, std::string> clientIds;
  };
  std::shared_ptr<const BroadcastTargets> broadcastTargets_;
  // Broadcasts in order, each sent once it and all before it are filled in.
  std::deque<std::shared_ptr<std::optional<PluginJson>>> outbox_;
};

}  // namespace voxlet
