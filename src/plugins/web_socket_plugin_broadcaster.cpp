#include "plugins/web_socket_plugin_broadcaster.h"

#include "platform/log_level.h"
#include "plugins/plugin_wire.h"
#include "plugins/web_socket_plugin_server.h"

namespace voxlet {

namespace {

using plugin_wire::pluginLog;
using plugin_wire::serialized;
using plugin_wire::typeOf;

// The per-send lines are built only when they are written: a broadcast
// makes two for every client.
bool loggingSends() { return minimumLogLevel() == LogLevel::DEBUG; }

PluginJson labelledNames(const PluginEntitySessions::LabelledNames& names) {
  PluginJson out = PluginJson::object();
  for (const auto& [label, list] : names) out[label] = list;
  return out;
}

}  // namespace

WebSocketPluginBroadcaster::WebSocketPluginBroadcaster(const PluginServerDependencies& deps,
                                                       const std::unique_ptr<WebSocketServer>& listener,
                                                       const std::map<std::string, ConnectionId>& connections,
                                                       std::weak_ptr<void> alive)
    : deps_(deps), main_(*deps.main), listener_(listener), connections_(connections), alive_(std::move(alive)) {}

PluginApplication* WebSocketPluginBroadcaster::application() const {
  return deps_.application ? deps_.application() : nullptr;
}

int64_t WebSocketPluginBroadcaster::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(main_.clock().now().time_since_epoch()).count();
}

// Serialised once for every client.
void WebSocketPluginBroadcaster::broadcast(const PluginJson& message) {
  // Behind a completion that still waits for its entities, so that clients
  // see the broadcasts in the order the application made them.
  if (!outbox_.empty()) {
    outbox_.push_back(std::make_shared<std::optional<PluginJson>>(message));
    return;
  }
  sendToEveryClient(message);
}

void WebSocketPluginBroadcaster::flushOutbox() {
  while (!outbox_.empty() && outbox_.front()->has_value()) {
    const PluginJson message = std::move(*outbox_.front()).value();
    outbox_.pop_front();
    sendToEveryClient(message);
  }
}

void WebSocketPluginBroadcaster::sendToEveryClient(const PluginJson& message) {
  if (connections_.empty() || !listener_) return;
  const std::optional<std::string> bytes = serialized(message);
  if (!bytes) return;
  if (!broadcastTargets_) {
    auto targets = std::make_shared<BroadcastTargets>();
    for (const auto& [clientId, connection] : connections_) {
      targets->connections.push_back(connection);
      targets->clientIds[connection] = clientId;
    }
    broadcastTargets_ = std::move(targets);
  }
  std::shared_ptr<const BroadcastTargets> targets = broadcastTargets_;
  // A message passed on from a plugin keeps the type it chose.
  std::string type = peerText(typeOf(message));
  if (loggingSends())
    for (ConnectionId connection : targets->connections)
      pluginLog(LogLevel::DEBUG, "Sending " + std::to_string(bytes->size()) + " bytes to " +
                                     targets->clientIds.at(connection) + ", type=" + type);
  listener_->sendToMany(targets->connections, *bytes,
                        [targets, type = std::move(type)](ConnectionId connection, Status outcome) {
                          if (outcome.ok() && !loggingSends()) return;
                          const std::string& clientId = targets->clientIds.at(connection);
                          if (outcome.ok()) pluginLog(LogLevel::DEBUG, "Send completed to " + clientId + ", type=" + type);
                          else pluginLog(LogLevel::ERROR, "Send error to " + clientId + ": " + outcome.error().message);
                        });
}

void WebSocketPluginBroadcaster::broadcastStateChanged(const std::string& state,
                                                       const std::optional<std::string>& error,
                                                       const std::string& audioType,
                                                       const std::optional<std::string>& recordingId) {
  if (state == "recording" && recordingId && deps_.entitySessions) deps_.entitySessions->openSession(*recordingId);
  PluginJson payload = PluginJson::object();
  payload["state"] = state;
  payload["audioType"] = audioType;
  payload["ts"] = nowMs();
  if (error) payload["error"] = *error;
  if (recordingId) payload["recordingId"] = *recordingId;
  broadcast(WebSocketPluginServer::makeMessage("state_changed", std::move(payload)));
}

PluginJson WebSocketPluginBroadcaster::textPayload(const std::string& text, const std::string& audioType) {
  PluginApplication* app = application();
  PluginJson payload = PluginJson::object();
  payload["text"] = text;
  payload["audioType"] = audioType;
  payload["mode"] = app && app->isMeetingMode() ? "meeting" : "solo";
  payload["ts"] = nowMs();
  return payload;
}

void WebSocketPluginBroadcaster::broadcastIntermediateText(
    const std::string& text, const std::string& audioType, std::optional<int64_t> speechStartMs,
    std::optional<int64_t> speechEndMs, std::optional<int> speakerIndex,
    const std::optional<std::vector<SpeakerTimelineEntry>>& speakerTimeline,
    const std::optional<std::string>& recordingId) {
  if (text.empty()) return;
  PluginJson payload = textPayload(text, audioType);
  if (speechStartMs) payload["speechStartMs"] = *speechStartMs;
  if (speechEndMs) payload["speechEndMs"] = *speechEndMs;
  if (speakerIndex) payload["speakerIndex"] = *speakerIndex;
  if (recordingId) payload["recordingId"] = *recordingId;
  if (speakerTimeline && !speakerTimeline->empty()) {
    PluginJson timeline = PluginJson::array();
    for (const auto& entry : *speakerTimeline) {
      PluginJson item = PluginJson::object();
      item["timestampMs"] = entry.timestampMs;
      item["speakerIndex"] = entry.speakerIndex;
      item["durationMs"] = entry.durationMs;
      timeline.push_back(std::move(item));
    }
    payload["speakerTimeline"] = std::move(timeline);
  }
  broadcast(WebSocketPluginServer::makeMessage("intermediate_text", std::move(payload)));
  runEntityStep(text, recordingId);
}

void WebSocketPluginBroadcaster::runEntityStep(const std::string& text,
                                               const std::optional<std::string>& recordingId) {
  if (!deps_.entitySessions || !deps_.entityExecutor) return;
  std::weak_ptr<void> weak = alive_;
  WebSocketPluginBroadcaster* broadcaster = this;
  PluginEntitySessions* sessions = deps_.entitySessions;
  MainExecutor* main = &main_;
  deps_.entityExecutor->post([weak, broadcaster, sessions, main, text, recordingId] {
    if (weak.expired()) return;
    PluginEntitySessions::Extraction found = sessions->processText(text, recordingId);
    if (found.entities.empty() && found.nameTagger.empty()) return;
    PluginEntitySessions::LabelledNames session = sessions->sessionEntities(recordingId);
    main->post([weak, broadcaster, recordingId, found = std::move(found), session = std::move(session)] {
      if (weak.expired()) return;
      PluginJson payload = PluginJson::object();
      payload["ts"] = broadcaster->nowMs();
      if (recordingId) payload["recordingId"] = *recordingId;
      if (!found.entities.empty()) payload["entities"] = labelledNames(found.entities);
      if (!found.nameTagger.empty()) payload["nlTaggerEntities"] = labelledNames(found.nameTagger);
      if (!session.empty()) payload["sessionEntities"] = labelledNames(session);
      // Not through the outbox: a completion waiting there comes from the
      // same queue after this step, so this message is already ahead of it.
      broadcaster->sendToEveryClient(WebSocketPluginServer::makeMessage("intermediate_entities", std::move(payload)));
    });
  });
}

void WebSocketPluginBroadcaster::broadcastModeChanged(const std::string& mode) {
  PluginJson payload = PluginJson::object();
  payload["mode"] = mode;
  payload["ts"] = nowMs();
  broadcast(WebSocketPluginServer::makeMessage("mode_changed", std::move(payload)));
}

void WebSocketPluginBroadcaster::broadcastTranscriptionComplete(const std::string& text,
                                                                std::optional<double> duration,
                                                                const std::string& audioType,
                                                                const std::optional<std::string>& recordingId) {
  PluginJson payload = textPayload(text, audioType);
  if (duration) payload["duration"] = *duration;
  if (recordingId) payload["recordingId"] = *recordingId;
  if (deps_.entitySessions && recordingId && deps_.entityExecutor) {
    // The session's entities are read after its queued entity steps have run
    // (same serial queue); later broadcasts wait in the outbox meanwhile.
    auto slot = std::make_shared<std::optional<PluginJson>>();
    outbox_.push_back(slot);
    std::weak_ptr<void> weak = alive_;
    WebSocketPluginBroadcaster* broadcaster = this;
    PluginEntitySessions* sessions = deps_.entitySessions;
    MainExecutor* main = &main_;
    deps_.entityExecutor->post([weak, broadcaster, sessions, main, slot, id = *recordingId,
                                payload = std::move(payload)]() mutable {
      PluginEntitySessions::LabelledNames entities = sessions->sessionEntities(id);
      sessions->removeSession(id);
      main->post([weak, broadcaster, slot, entities = std::move(entities), payload = std::move(payload)]() mutable {
        if (weak.expired()) return;
        if (!entities.empty()) payload["entities"] = labelledNames(entities);
        *slot = WebSocketPluginServer::makeMessage("transcription_complete", std::move(payload));
        broadcaster->flushOutbox();
      });
    });
    return;
  }
  if (deps_.entitySessions && recordingId) {
    PluginEntitySessions::LabelledNames entities = deps_.entitySessions->sessionEntities(recordingId);
    if (!entities.empty()) payload["entities"] = labelledNames(entities);
    deps_.entitySessions->removeSession(*recordingId);
  }
  broadcast(WebSocketPluginServer::makeMessage("transcription_complete", std::move(payload)));
}

void WebSocketPluginBroadcaster::broadcastMeetingTranscriptComplete(
    const std::vector<PluginMeetingSegment>& segments, const std::optional<std::string>& recordingId,
    double duration) {
  PluginJson list = PluginJson::array();
  std::string transcript;
  for (const auto& segment : segments) {
    PluginJson item = PluginJson::object();
    item["source"] = segment.source;
    item["text"] = segment.text;
    item["startMs"] = segment.startMs;
    item["endMs"] = segment.endMs;
    std::string line = segment.source;
    if (segment.speakerIndex >= 0) {
      item["speakerIndex"] = segment.speakerIndex;
      line += "/S" + std::to_string(segment.speakerIndex);
    }
    list.push_back(std::move(item));
    if (&segment != &segments.front()) transcript += "\n";
    transcript += line + ": " + segment.text;
  }
  PluginJson payload = PluginJson::object();
  payload["duration"] = duration;
  payload["ts"] = nowMs();
  payload["segments"] = std::move(list);
  payload["transcript"] = transcript;
  if (recordingId) payload["recordingId"] = *recordingId;
  broadcast(WebSocketPluginServer::makeMessage("meeting_transcript_complete", std::move(payload)));
}

}  // namespace voxlet
