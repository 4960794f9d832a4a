#include "main/plugin_server_adapter.h"

namespace voxlet {

namespace {

PluginApplication::Phase phaseOf(RecordingState::Kind kind) {
  switch (kind) {
    case RecordingState::Kind::idle: return PluginApplication::Phase::idle;
    case RecordingState::Kind::recording: return PluginApplication::Phase::recording;
    case RecordingState::Kind::transcribing: return PluginApplication::Phase::transcribing;
    case RecordingState::Kind::enhancing: return PluginApplication::Phase::enhancing;
    case RecordingState::Kind::done: return PluginApplication::Phase::done;
    case RecordingState::Kind::error: return PluginApplication::Phase::error;
  }
  return PluginApplication::Phase::idle;
}

}  // namespace

PluginApplication* SharedAppStatePluginApplication::current() { return AppState::shared() ? this : nullptr; }

PluginApplication::RecordingSnapshot SharedAppStatePluginApplication::recordingState() const {
  AppState* app = AppState::shared();
  if (!app) return {};
  const RecordingState& state = app->state.get();
  return {phaseOf(state.kind), state.text};
}

std::string SharedAppStatePluginApplication::originalTranscription() const {
  AppState* app = AppState::shared();
  return app ? app->originalTranscription.get() : std::string();
}

bool SharedAppStatePluginApplication::isMeetingMode() const {
  AppState* app = AppState::shared();
  return app && app->isMeetingMode.get();
}

std::optional<std::string> SharedAppStatePluginApplication::startRefusal() const {
  AppState* app = AppState::shared();
  return app ? app->startRefusal() : std::nullopt;
}

void SharedAppStatePluginApplication::startRecording() {
  if (AppState* app = AppState::shared()) app->startRecording();
}

void SharedAppStatePluginApplication::stopRecording() {
  if (AppState* app = AppState::shared()) app->stopRecording();
}

void SharedAppStatePluginApplication::cancelRecording() {
  if (AppState* app = AppState::shared()) app->cancelRecording();
}

void SharedAppStatePluginApplication::enableMeetingMode() {
  if (AppState* app = AppState::shared()) app->enableMeetingMode();
}

void SharedAppStatePluginApplication::disableMeetingMode() {
  if (AppState* app = AppState::shared()) app->disableMeetingMode();
}

void PluginServerBroadcaster::broadcastStateChanged(const std::string& status, const std::optional<std::string>& error,
                                                    const std::string& audioType,
                                                    const std::optional<std::string>& recordingId) {
  server_.broadcastStateChanged(status, error, audioType, recordingId);
}

void PluginServerBroadcaster::broadcastTranscriptionComplete(const std::string& text, std::optional<double> duration,
                                                             const std::string& audioType,
                                                             const std::optional<std::string>& recordingId) {
  server_.broadcastTranscriptionComplete(text, duration, audioType, recordingId);
}

void PluginServerBroadcaster::broadcastIntermediateText(
    const std::string& text, const std::string& audioType, int64_t startMs, int64_t endMs,
    std::optional<int> speakerIndex, const std::optional<std::vector<SpeakerTimelineEntry>>& timeline,
    const std::optional<std::string>& recordingId) {
  server_.broadcastIntermediateText(text, audioType, startMs, endMs, speakerIndex, timeline, recordingId);
}

void PluginServerBroadcaster::broadcastModeChanged(const std::string& mode) { server_.broadcastModeChanged(mode); }

void PluginServerBroadcaster::broadcastMeetingTranscriptComplete(const std::vector<MeetingTranscriptSegment>& segments,
                                                                 const std::optional<std::string>& recordingId,
                                                                 double duration) {
  std::vector<PluginMeetingSegment> out;
  for (const auto& s : segments) out.push_back({s.source, s.text, s.startMs, s.endMs, s.speakerIndex});
  server_.broadcastMeetingTranscriptComplete(out, recordingId, duration);
}

void PluginServerRelayForwarder::forwardFromRelay(const PluginJson& message) { server_.forwardFromRelay(message); }

}  // namespace voxlet
