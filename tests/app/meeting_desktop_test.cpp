// A meeting in the private desktop session: a plugin client starts a
// recording over the real plugin server and switches meeting mode on; one
// espeak-ng voice plays to the "speaker" sink (the far side, captured from its
// monitor) while another goes to "mic_feed" (the microphone). Both streams run
// through PulseAudio capture and the Silero detector of this build; a scripted
// transcriber per stream names its source. The client receives the merged
// meeting transcript.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "app/app_state.h"
#include "audio/wav_reader.h"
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

// Seconds of a 16 kHz mono 16-bit WAV as sox writes it (44-byte header).
double wavSeconds(const fs::path& wav) {
  std::error_code error;
  const auto bytes = fs::file_size(wav, error);
  return error || bytes < 44 ? 0.0 : static_cast<double>(bytes - 44) / 32000.0;
}

// Seconds from the first to the last audible sample of a 16 kHz WAV: the
// utterance without the silence espeak-ng puts around it.
double voicedSeconds(const fs::path& wav) {
  auto audio = readWAV(wav);
  if (!audio.ok()) return 0;
  const auto& s = audio->samples;
  auto loud = [](float v) { return std::fabs(v) > 0.01f; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  const auto last = std::find_if(s.rbegin(), s.rend(), loud);
  if (first == s.end()) return 0;
  return static_cast<double>((s.rend() - last) - (first - s.begin())) / 16000.0;
}

// The application with both real captures, the Silero detector, the plugin
// server and one client connected to it.
struct MeetingDesk {
  QtMainExecutor main;
  testing::TempHome home;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakeParakeetEngine parakeet;
  TranscriptionService transcription{{main, settings, parakeet, &main, &main}};
  HistoryStore history{main, &main};
  PulseAudioInput input;
  AudioRecorder recorder{input, main};
  PulseSystemAudioCapture systemCapture;
  NamedTranscriber micWords{"spoken into the microphone"}, farWords{"played by the far side"};
  // The length of every segment each side transcribed, in queue order.
  std::vector<double> micSegmentSeconds, farSegmentSeconds;
  testing::FakePasteboard pasteboard;
  testing::FakeWorkspace workspace;
  testing::RecordingSoundPlayer sounds;
  QtImageCodec codec;
  PluginBridge bridge;
  std::unique_ptr<WebSocketPluginServer> server;
  std::unique_ptr<AppState> app;
  std::unique_ptr<testing::WebSocketTestClient> ws;

  explicit MeetingDesk(const fs::path& silero) {
    settings.systemAudioEnabled = true;
    settings.autoPasteToActiveApp = false;
    settings.autoCopyToClipboard = false;
    settings.selectedTranscriptionModel = "parakeet";
    auto detector = [silero](VadDetectorConfig config) { return SileroVoiceActivityDetector::create(config, nullptr, silero); };
    auto streaming = [this, detector](SegmentTranscriber& transcriber) {
      return [this, &transcriber, detector](double silence, double chunk) {
        auto& kept = &transcriber == &micWords ? micSegmentSeconds : farSegmentSeconds;
        return std::make_unique<StreamingTranscriptionService>(
            main, VADConfiguration{silence}, chunk,
            StreamingServices{detector, &transcriber, [](const std::string& s) { return s; },
                              [&kept](std::vector<float> samples, WallTime, bool, const Uuid&) {
                                kept.push_back(static_cast<double>(samples.size()) / 16000.0);
                              }});
      };
    };
    PluginServerDependencies serverDeps;
    serverDeps.main = &main;
    serverDeps.makeListener = QtWebSocketServer::factory("meeting-test-plugins");
    serverDeps.port = 0;
    serverDeps.application = [this]() -> PluginApplication* { return &bridge; };
    server = std::make_unique<WebSocketPluginServer>(std::move(serverDeps));
    bridge.server = server.get();

    AppStateDependencies deps;
    deps.main = &main;
    deps.settings = &settings;
    deps.audioRecorder = &recorder;
    deps.transcriptionService = &transcription;
    deps.historyStore = &history;
    deps.transcriber = &micWords;
    deps.makeStreamingService = streaming(micWords);
    deps.makeSystemAudioService = [this, streaming] {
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
    app = std::make_unique<AppState>(deps);
    bridge.app = app.get();
  }
  ~MeetingDesk() {
    server->stop();
    app->cleanup();
    spin([] { return false; }, std::chrono::milliseconds(200));
  }

  // Ready, the client connected and a recording started with both captures.
  void startRecording() {
    ASSERT_TRUE(spin([&] { return app->isVADReady.get(); }, std::chrono::seconds(20)));
    server->start();
    ASSERT_TRUE(spin([&] { return server->isRunning.get(); }, std::chrono::seconds(5)));
    ws = std::make_unique<testing::WebSocketTestClient>(&main);
    ASSERT_EQ(ws->connect(*server->listeningPort()), 101);
    ws->sendText(R"({"type":"start_recording"})");
    ASSERT_TRUE(spin([&] { return app->systemAudioService() && app->systemAudioService()->isActive.get(); },
                     std::chrono::seconds(10)));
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
  }
  // Plays a file to a sink and waits until the player is done.
  static bool play(const std::string& sink, const fs::path& wav) {
    QProcess player;
    player.start("paplay", {"-d", QString::fromStdString(sink), QString::fromStdString(wav.string())});
    return spin([&] { return player.state() == QProcess::NotRunning; }, std::chrono::seconds(60)) &&
           player.exitCode() == 0;
  }
  size_t micSegments() const { return app->streamingService()->transcribedSegments().size(); }
  // A moment after the last words, the client stops the recording; the
  // sources of the meeting transcript it receives, in order.
  std::vector<std::string> stopForTranscriptSources() {
    spin([] { return false; }, std::chrono::milliseconds(1500));
    ws->sendText(R"({"type":"stop_recording"})");
    EXPECT_TRUE(spin([&] { return firstOfType(*ws, "meeting_transcript_complete").has_value(); },
                     std::chrono::seconds(60)))
        << "state: " << app->state.get().statusString();
    std::vector<std::string> sources;
    if (auto transcript = firstOfType(*ws, "meeting_transcript_complete"))
      for (const auto& segment : (*transcript)["payload"]["segments"]) sources.push_back(segment["source"]);
    return sources;
  }
  // The text of the row, once History has it completed.
  std::string completedRow() {
    EXPECT_TRUE(spin([&] { return !history.records().get().empty() &&
                                  history.records().get().front()->status == TranscriptionStatus::completed; },
                     std::chrono::seconds(10)));
    return history.records().get().empty() ? std::string() : history.records().get().front()->correctedText;
  }
};

TEST(MeetingDesktopTest, BothStreamsOfAMeetingReachThePluginClientAsOneTranscript) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  const fs::path silero = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (!fs::exists(silero)) GTEST_SKIP() << "no converted Silero model in this build";
  testing::desktopTestApplication();
  MeetingDesk desk(silero);
  const fs::path far = desk.home.path() / "far.wav", near = desk.home.path() / "near.wav";
  ASSERT_TRUE(speechWav(far, "en-us+m3", "good morning everyone, thank you for joining the weekly planning call"));
  ASSERT_TRUE(speechWav(near, "en-us+f3", "hello, I have the numbers for the third quarter ready to share"));
  ASSERT_NO_FATAL_FAILURE(desk.startRecording());
  auto& app = desk.app;
  auto& ws = *desk.ws;
  ws.sendText(R"({"type":"set_mode","payload":{"mode":"meeting"}})");
  ASSERT_TRUE(spin(
      [&] {
        return app->streamingService()->isMeetingSegmentationEnabled() &&
               app->systemAudioService()->streamingService()->isMeetingSegmentationEnabled();
      },
      std::chrono::seconds(5)));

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
}

// The user speaks once; the others then talk long enough for the meeting to
// switch itself on; the user speaks twice more. All three utterances are the
// user's segments, each as long as its speech, in the order they were said
// among the others' words, and History keeps both sides in that order.
TEST(MeetingDesktopTest, SpeechBeforeTheMeetingSwitchedOnIsKept) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  const fs::path silero = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (!fs::exists(silero)) GTEST_SKIP() << "no converted Silero model in this build";
  testing::desktopTestApplication();
  MeetingDesk desk(silero);
  const fs::path first = desk.home.path() / "first.wav", second = desk.home.path() / "second.wav",
                 third = desk.home.path() / "third.wav", others = desk.home.path() / "others.wav";
  ASSERT_TRUE(speechWav(first, "en-us+f3", "good morning all"));
  ASSERT_TRUE(speechWav(second, "en-us+f3", "I agree with the plan for the release next month"));
  ASSERT_TRUE(speechWav(third, "en-us+f3", "thank you, I will write the summary after the call"));
  ASSERT_TRUE(speechWav(others, "en-us+m3",
                        "thanks for joining everyone. let us go through the numbers of the last quarter first. "
                        "sales grew in every region, and the new customers in the north came in faster than we "
                        "planned. the support team answered more calls than ever, and the waiting time still went "
                        "down. next we look at the release, which moves to the second week of next month, because "
                        "the testing of the new installer needs more time than anyone expected at the start"));
  ASSERT_GE(wavSeconds(others), 16.0);
  // Shorter than the 2 s at which the meeting's chunks close a segment at a
  // pause: only the switch itself can send it out alone.
  ASSERT_LT(voicedSeconds(first), 2.0);
  ASSERT_NO_FATAL_FAILURE(desk.startRecording());
  auto& app = desk.app;

  ASSERT_TRUE(MeetingDesk::play("mic_feed", first));
  spin([] { return false; }, std::chrono::milliseconds(1500));
  ASSERT_FALSE(app->isMeetingMode.get());
  QProcess othersTalk;
  othersTalk.start("paplay", {"-d", "speaker", QString::fromStdString(others.string())});
  // The first utterance goes out when the meeting comes on, while the others
  // still talk: it is not held for the user's next words.
  ASSERT_TRUE(spin([&] { return desk.micSegments() == 1; }, std::chrono::seconds(30)))
      << "the speech from before the switch waits for the next";
  EXPECT_TRUE(app->isMeetingMode.get());
  EXPECT_EQ(othersTalk.state(), QProcess::Running) << "the first segment came only after the others";
  ASSERT_TRUE(spin([&] { return othersTalk.state() == QProcess::NotRunning; }, std::chrono::seconds(60)));
  ASSERT_TRUE(MeetingDesk::play("mic_feed", second));
  ASSERT_TRUE(spin([&] { return desk.micSegments() == 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(MeetingDesk::play("mic_feed", third));
  spin([] { return false; }, std::chrono::milliseconds(1500));
  desk.ws->sendText(R"({"type":"stop_recording"})");

  ASSERT_TRUE(spin([&] { return firstOfType(*desk.ws, "meeting_transcript_complete").has_value(); },
                   std::chrono::seconds(60)))
      << "state: " << app->state.get().statusString();
  const json transcript = *firstOfType(*desk.ws, "meeting_transcript_complete");
  std::vector<std::string> sources;
  for (const auto& segment : transcript["payload"]["segments"]) sources.push_back(segment["source"]);
  // Me, then the others (in one segment or more), then me twice.
  ASSERT_GE(sources.size(), 4u) << transcript.dump();
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "mic"), 3) << transcript.dump();
  EXPECT_EQ(sources.front(), "mic") << transcript.dump();
  EXPECT_EQ(sources[sources.size() - 2], "mic") << transcript.dump();
  EXPECT_EQ(sources.back(), "mic") << transcript.dump();
  for (size_t i = 1; i + 2 < sources.size(); ++i) EXPECT_EQ(sources[i], "system") << transcript.dump();

  // Each of the user's segments holds the whole of its utterance: the
  // detector's chunks (0.256 s) may add a little around it, never lose its end.
  ASSERT_EQ(desk.micSegmentSeconds.size(), 3u);
  const std::vector<fs::path> said = {first, second, third};
  for (size_t i = 0; i < said.size(); ++i) {
    const double voiced = voicedSeconds(said[i]);
    std::cerr << "utterance " << i + 1 << ": " << voiced << " s voiced, segment " << desk.micSegmentSeconds[i]
              << " s\n";
    EXPECT_GE(desk.micSegmentSeconds[i], voiced - 0.3) << "utterance " << i + 1;
  }
  double othersKept = 0;
  for (double seconds : desk.farSegmentSeconds) othersKept += seconds;
  std::cerr << "others: " << voicedSeconds(others) << " s voiced, segments " << othersKept << " s\n";
  EXPECT_GE(othersKept, voicedSeconds(others) * 0.85);

  ASSERT_TRUE(spin([&] { return !desk.history.records().get().empty() &&
                                desk.history.records().get().front()->status == TranscriptionStatus::completed; },
                   std::chrono::seconds(10)));
  const std::string kept = desk.history.records().get().front()->correctedText;
  const std::string me = "Me: spoken into the microphone", them = "Others: played by the far side";
  size_t mine = 0;
  for (size_t at = kept.find(me); at != std::string::npos; at = kept.find(me, at + 1)) ++mine;
  EXPECT_EQ(mine, 3u) << kept;
  // The others' lines come after the first of the user's and before the second.
  EXPECT_EQ(kept.rfind(me + "\n" + me), kept.size() - 2 * me.size() - 1) << kept;
  EXPECT_EQ(kept.find(me + "\n" + them), 0u) << kept;
}

// Short turns alternating within seconds, played through the real sinks
// with the meeting on: the user (at 0 s, 1.8 s), the others (7.9-22 s), the
// user (24.1 s), the others briefly (32.3 s, 2.5 s), the user again (39.6 s).
// The plugin client and History get five lines in the order of the turns,
// each segment holding its turn's speech.
TEST(MeetingDesktopTest, ShortAlternatingTurnsAreFiveLinesInTheirOrder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  const fs::path silero = testing::binaryDir() / "models" / SileroVoiceActivityDetector::kModelFileName;
  if (!fs::exists(silero)) GTEST_SKIP() << "no converted Silero model in this build";
  testing::desktopTestApplication();
  MeetingDesk desk(silero);
  struct Turn {
    double at;  // seconds into the timeline
    double slot;  // until the next turn begins
    const char* sink;
    const char* voice;
    const char* words;
  };
  const std::vector<Turn> turns = {
      {0.0, 7.9, "mic_feed", "en-us+f3", "good morning, everyone"},
      {7.9, 16.2, "speaker", "en-us+m3",
       "thanks for joining. the numbers of the last quarter came in this morning, sales grew in every region, and "
       "the new customers in the north signed up faster than we planned for the whole year"},
      {24.1, 8.2, "mic_feed", "en-us+f3", "that is great news"},
      {32.3, 7.3, "speaker", "en-us+m3", "yes, we are very happy"},
      {39.6, 5.0, "mic_feed", "en-us+f3", "see you next week"},
  };
  std::vector<fs::path> wavs;
  for (size_t i = 0; i < turns.size(); ++i) {
    wavs.push_back(desk.home.path() / ("turn" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(speechWav(wavs.back(), turns[i].voice, turns[i].words));
    // Each turn ends more than the detector's silence before the next.
    ASSERT_LT(wavSeconds(wavs.back()), turns[i].slot - 1.0) << turns[i].words;
  }
  ASSERT_NO_FATAL_FAILURE(desk.startRecording());
  auto& app = desk.app;
  desk.ws->sendText(R"({"type":"set_mode","payload":{"mode":"meeting"}})");
  ASSERT_TRUE(spin(
      [&] {
        return app->streamingService()->isMeetingSegmentationEnabled() &&
               app->systemAudioService()->streamingService()->isMeetingSegmentationEnabled();
      },
      std::chrono::seconds(5)));

  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<QProcess>> players;
  for (size_t i = 0; i < turns.size(); ++i) {
    const auto due = begin + std::chrono::milliseconds(static_cast<int64_t>(turns[i].at * 1000));
    spin([&] { return std::chrono::steady_clock::now() >= due; }, std::chrono::seconds(60));
    players.push_back(std::make_unique<QProcess>());
    players.back()->start("paplay", {"-d", turns[i].sink, QString::fromStdString(wavs[i].string())});
  }
  ASSERT_TRUE(spin(
      [&] {
        return std::all_of(players.begin(), players.end(),
                           [](const auto& p) { return p->state() == QProcess::NotRunning; });
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(desk.stopForTranscriptSources(), (std::vector<std::string>{"mic", "system", "mic", "system", "mic"}));

  // Each segment against the speech of its turn: the detector's chunks
  // (0.256 s) may add a little around it, never lose its end.
  for (size_t i = 0, mic = 0, far = 0; i < turns.size(); ++i) {
    const bool mine = std::string(turns[i].sink) == "mic_feed";
    auto& side = mine ? desk.micSegmentSeconds : desk.farSegmentSeconds;
    size_t& next = mine ? mic : far;
    const double voiced = voicedSeconds(wavs[i]);
    ASSERT_LT(next, side.size()) << "no segment for turn " << i + 1;
    std::cerr << "turn " << i + 1 << " (" << (mine ? "me" : "others") << " at " << turns[i].at << " s): " << voiced
              << " s voiced, segment " << side[next] << " s\n";
    EXPECT_GE(side[next], voiced - 0.3) << "turn " << i + 1;
    EXPECT_LE(side[next], voiced + 1.5) << "turn " << i + 1;
    ++next;
  }
  EXPECT_EQ(desk.micSegmentSeconds.size(), 3u);
  EXPECT_EQ(desk.farSegmentSeconds.size(), 2u);

  const std::string me = "Me: spoken into the microphone", them = "Others: played by the far side";
  EXPECT_EQ(desk.completedRow(), me + "\n" + them + "\n" + me + "\n" + them + "\n" + me);
}

}  // namespace
}  // namespace voxlet
