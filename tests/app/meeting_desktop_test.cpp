// A meeting in the private desktop session: a plugin client starts a
// recording over the real plugin server and switches meeting mode on; one
// espeak-ng voice plays to the "speaker" sink (the far side, captured from its
// monitor) while another goes to "mic_feed" (the microphone). Both streams run
// through PulseAudio capture and the Silero detector of this build; a scripted
// transcriber per stream names its source. The client receives the merged
// meeting transcript.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "app/app_state.h"
#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/audio/pulse_system_audio_capture.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/process.h"
#include "plugins/web_socket_plugin_server.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
#include "support/fake_parakeet_engine.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/websocket_test_client.h"
#include "transcription/engines/silero_voice_activity_detector.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct NamedTranscriber : SegmentTranscriber {
  explicit NamedTranscriber(std::string t) : text(std::move(t)) {}
  std::string text;
  bool shouldUseAPI() override { return false; }
  Task<Result<std::string>> transcribeLocal(std::vector<float>) override { co_return text; }
  Task<Result<std::string>> transcribeAPI(std::vector<float> s, double) override {
    auto awaited = co_await transcribeLocal(std::move(s));
    co_return awaited;
  }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
};

// The application state as the plugin server drives it, and its broadcasts
// back to the server (as the composition root's adapters do).
struct PluginBridge final : PluginApplication, PluginBroadcaster {
  AppState* app = nullptr;
  WebSocketPluginServer* server = nullptr;
  RecordingSnapshot recordingState() const override {
    switch (app->state.get().kind) {
      case RecordingState::Kind::recording: return {Phase::recording, ""};
      case RecordingState::Kind::transcribing: return {Phase::transcribing, ""};
      case RecordingState::Kind::done: return {Phase::done, app->state.get().text};
      case RecordingState::Kind::error: return {Phase::error, app->state.get().text};
      default: return {Phase::idle, ""};
    }
  }
  std::string originalTranscription() const override { return app->originalTranscription.get(); }
  bool isMeetingMode() const override { return app->isMeetingMode.get(); }
  std::optional<std::string> startRefusal() const override { return app->startRefusal(); }
  void startRecording() override { app->startRecording(); }
  void stopRecording() override { app->stopRecording(); }
  void cancelRecording() override { app->cancelRecording(); }
  void enableMeetingMode() override { app->enableMeetingMode(); }
  void disableMeetingMode() override { app->disableMeetingMode(); }

  void broadcastStateChanged(const std::string& s, const std::optional<std::string>& e, const std::string& a,
                             const std::optional<std::string>& id) override {
    server->broadcastStateChanged(s, e, a, id);
  }
  void broadcastTranscriptionComplete(const std::string& t, std::optional<double> d, const std::string& a,
                                      const std::optional<std::string>& id) override {
    server->broadcastTranscriptionComplete(t, d, a, id);
  }
  void broadcastIntermediateText(const std::string& t, const std::string& a, int64_t s, int64_t e,
                                 std::optional<int> speaker,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>& timeline,
                                 const std::optional<std::string>& id) override {
    server->broadcastIntermediateText(t, a, s, e, speaker, timeline, id);
  }
  void broadcastModeChanged(const std::string& mode) override { server->broadcastModeChanged(mode); }
  void broadcastMeetingTranscriptComplete(const std::vector<MeetingTranscriptSegment>& segments,
                                          const std::optional<std::string>& id, double duration) override {
    std::vector<PluginMeetingSegment> out;
    for (const auto& s : segments) out.push_back({s.source, s.text, s.startMs, s.endMs, s.speakerIndex});
    server->broadcastMeetingTranscriptComplete(out, id, duration);
  }
};

bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

bool speechWav(const fs::path& wav, const std::string& voice, const std::string& text) {
  const auto raw = wav.parent_path() / (wav.stem().string() + ".raw.wav");
  auto say = Process::run({"espeak-ng", "-v", voice, "-w", raw.string(), text});
  if (!say.ok() || say->exitCode != 0) return false;
  auto conv = Process::run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "vol", "0.9"});
  return conv.ok() && conv->exitCode == 0;
}

std::optional<json> firstOfType(const testing::WebSocketTestClient& ws, const std::string& type) {
  for (const auto& m : ws.messages()) {
    auto message = json::parse(m, nullptr, false);
    if (!message.is_discarded() && message.value("type", "") == type) return message;
  }
  return std::nullopt;
}

TEST(MeetingDesktopTest, BothStreamsOfAMeetingReachThePluginClientAsOneTranscript) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  const fs::path silero = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (!fs::exists(silero)) GTEST_SKIP() << "no converted Silero model in this build";
  testing::desktopTestApplication();
  QtMainExecutor main;

  testing::TempHome home;
  const fs::path far = home.path() / "far.wav", near = home.path() / "near.wav";
  ASSERT_TRUE(speechWav(far, "en-us+m3", "good morning everyone, thank you for joining the weekly planning call"));
  ASSERT_TRUE(speechWav(near, "en-us+f3", "hello, I have the numbers for the third quarter ready to share"));

  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  settings.systemAudioEnabled = true;
  settings.autoPasteToActiveApp = false;
  settings.autoCopyToClipboard = false;
  settings.selectedTranscriptionModel = "parakeet";
  testing::FakeParakeetEngine parakeet;
  TranscriptionService transcription{{main, settings, parakeet, &main, &main}};
  HistoryStore history{main, &main};
  PulseAudioInput input;
  AudioRecorder recorder{input, main};
  PulseSystemAudioCapture systemCapture;
  NamedTranscriber micWords("spoken into the microphone"), farWords("played by the far side");
  testing::FakePasteboard pasteboard;
  testing::FakeWorkspace workspace;
  testing::RecordingSoundPlayer sounds;
  QtImageCodec codec;
  auto detector = [silero](VadDetectorConfig config) { return SileroVoiceActivityDetector::create(config, nullptr, silero); };
  auto streaming = [&](SegmentTranscriber& transcriber) {
    return [&main, &transcriber, detector](double silence, double chunk) {
      return std::make_unique<StreamingTranscriptionService>(
          main, VADConfiguration{silence}, chunk,
          StreamingServices{detector, &transcriber, [](const std::string& s) { return s; }, {}});
    };
  };

  PluginBridge bridge;
  PluginServerDependencies serverDeps;
  serverDeps.main = &main;
  serverDeps.makeListener = QtWebSocketServer::factory("meeting-test-plugins");
  serverDeps.port = 0;
  serverDeps.application = [&bridge]() -> PluginApplication* { return &bridge; };
  WebSocketPluginServer server(std::move(serverDeps));
  bridge.server = &server;

  AppStateDependencies deps;
  deps.main = &main;
  deps.settings = &settings;
  deps.audioRecorder = &recorder;
  deps.transcriptionService = &transcription;
  deps.historyStore = &history;
  deps.transcriber = &micWords;
  deps.makeStreamingService = streaming(micWords);
  deps.makeSystemAudioService = [&] {
    return std::make_unique<SystemAudioTranscriptionService>(
        main, std::make_unique<SystemAudioRecorder>(systemCapture, main), [] { return std::pair{0.75, 15.0}; },
        streaming(farWords));
  };
  deps.workspace = &workspace;
  deps.pasteboard = &pasteboard;
  deps.sounds = &sounds;
  deps.plugins = &bridge;
  deps.imageCodec = &codec;
  deps.systemAudioDebugLog = home.path() / "system-audio-debug.log";
  auto app = std::make_unique<AppState>(deps);
  bridge.app = app.get();
  ASSERT_TRUE(spin([&] { return app->isVADReady.get(); }, std::chrono::seconds(20)));

  server.start();
  ASSERT_TRUE(spin([&] { return server.isRunning.get(); }, std::chrono::seconds(5)));
  testing::WebSocketTestClient ws(&main);
  ASSERT_EQ(ws.connect(*server.listeningPort()), 101);

  ws.sendText(R"({"type":"start_recording"})");
  ASSERT_TRUE(spin([&] { return app->systemAudioService() && app->systemAudioService()->isActive.get(); },
                   std::chrono::seconds(10)));
  ws.sendText(R"({"type":"set_mode","payload":{"mode":"meeting"}})");
  ASSERT_TRUE(spin(
      [&] {
        return app->streamingService()->isMeetingSegmentationEnabled() &&
               app->systemAudioService()->streamingService()->isMeetingSegmentationEnabled();
      },
      std::chrono::seconds(5)));
  // A monitor carries only the audio played after a record stream connected:
  // wait until the sound server holds both of ours (microphone and system).
  const std::string ours = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  ASSERT_TRUE(spin(
      [&] {
        auto outputs = Process::run({"pactl", "list", "source-outputs"});
        if (!outputs.ok() || outputs->exitCode != 0) return false;
        size_t streams = 0;
        for (auto at = outputs->standardOutput.find(ours); at != std::string::npos;
             at = outputs->standardOutput.find(ours, at + 1))
          ++streams;
        return streams >= 2;
      },
      std::chrono::seconds(20)));

  QProcess farSide, nearSide;
  farSide.start("paplay", {"-d", "speaker", QString::fromStdString(far.string())});
  nearSide.start("paplay", {"-d", "mic_feed", QString::fromStdString(near.string())});
  ASSERT_TRUE(spin([&] { return farSide.state() == QProcess::NotRunning && nearSide.state() == QProcess::NotRunning; },
                   std::chrono::seconds(30)));
  spin([] { return false; }, std::chrono::milliseconds(1000));
  ws.sendText(R"({"type":"stop_recording"})");

  ASSERT_TRUE(spin([&] { return firstOfType(ws, "meeting_transcript_complete").has_value(); }, std::chrono::seconds(60)))
      << "state: " << app->state.get().statusString();
  const json transcript = *firstOfType(ws, "meeting_transcript_complete");
  const json& segments = transcript["payload"]["segments"];
  std::vector<std::string> sources;
  int64_t previousStart = 0;
  for (const auto& segment : segments) {
    sources.push_back(segment["source"]);
    EXPECT_EQ(segment["text"], segment["source"] == "mic" ? "spoken into the microphone" : "played by the far side");
    EXPECT_GE(segment["startMs"].get<int64_t>(), previousStart);
    previousStart = segment["startMs"].get<int64_t>();
  }
  EXPECT_NE(std::find(sources.begin(), sources.end(), "mic"), sources.end()) << transcript.dump();
  EXPECT_NE(std::find(sources.begin(), sources.end(), "system"), sources.end()) << transcript.dump();
  ASSERT_TRUE(firstOfType(ws, "mode_changed").has_value());
  EXPECT_EQ((*firstOfType(ws, "mode_changed"))["payload"]["mode"], "meeting");
  // The far side's words also went out as they were transcribed.
  bool systemIntermediate = false;
  for (const auto& m : ws.messages()) {
    auto message = json::parse(m, nullptr, false);
    if (!message.is_discarded() && message.value("type", "") == "intermediate_text" &&
        message["payload"].value("audioType", "") == "system")
      systemIntermediate = true;
  }
  EXPECT_TRUE(systemIntermediate);

  server.stop();
  app->cleanup();
  spin([] { return false; }, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace voxlet
