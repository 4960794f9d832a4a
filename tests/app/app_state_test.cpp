// The dictation road with scripted devices and virtual time: start, stop,
// cancel, the short and the streaming path, delivery and the broadcasts.

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "support/fake_audio_devices.h"
#include "support/fake_desktop.h"
#include "support/fake_parakeet_engine.h"
#include "support/log_capture.h"
#include "support/scripted_vad_detector.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

struct RecordedBroadcasts : PluginBroadcaster {
  std::vector<std::string> calls;
  void broadcastStateChanged(const std::string& status, const std::optional<std::string>& error, const std::string&,
                             const std::optional<std::string>& id) override {
    calls.push_back("state_changed " + status + (error ? " (" + *error + ")" : "") + (id ? " +id" : ""));
  }
  void broadcastTranscriptionComplete(const std::string& text, double, const std::string&,
                                      const std::optional<std::string>& id) override {
    calls.push_back("transcription_complete " + text + (id ? " +id" : ""));
  }
  void broadcastIntermediateText(const std::string& text, const std::string&, int64_t, int64_t, std::optional<int>,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>&,
                                 const std::optional<std::string>&) override {
    calls.push_back("intermediate " + text);
  }
};

struct ScriptedTranscriber : SegmentTranscriber {
  std::string text = "hello there";
  std::optional<std::string> failure;
  bool shouldUseAPI() override { return false; }
  Task<Result<std::string>> transcribeLocal(std::vector<float>) override {
    if (failure) co_return Error(*failure);
    co_return text;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> s, double) override { { auto awaited = co_await transcribeLocal(s); co_return awaited; } }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
};

struct Road {
  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakeAudioInput input;
  AudioRecorder recorder{input, main};
  testing::FakeParakeetEngine parakeet;
  TranscriptionService transcription{{main, settings, parakeet, &main, &main}};
  HistoryStore history{main, &main};
  std::shared_ptr<testing::VadScript> vad = std::make_shared<testing::VadScript>();
  bool vadFails = false;
  ScriptedTranscriber transcriber;
  testing::FakePasteboard pasteboard;
  testing::FakeKeySynthesizer keys;
  testing::FakeWorkspace workspace;
  testing::RecordingSoundPlayer sounds;
  testing::FakeMediaKeys mediaKeys;
  MediaControlService media{mediaKeys};
  PasteService paste{main, keys, workspace};
  RecordedBroadcasts plugins;
  std::unique_ptr<AppState> app;

  explicit Road(bool failVad = false) : vadFails(failVad) {
    settings.selectedTranscriptionModel = "parakeet";
    transcription.currentModel = TranscriptionModel::parakeet;
    workspace.activate("org.gnome.TextEditor");
    AppStateDependencies deps;
    deps.main = &main;
    deps.settings = &settings;
    deps.audioRecorder = &recorder;
    deps.transcriptionService = &transcription;
    deps.historyStore = &history;
    deps.transcriber = &transcriber;
    deps.makeStreamingService = [this](double silence, double chunk) {
      VoiceActivityDetectorFactory factory = testing::scriptedDetectorFactory(vad);
      if (vadFails)
        factory = [](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
          co_return Error("model missing");
        };
      return std::make_unique<StreamingTranscriptionService>(
          main, VADConfiguration{silence}, chunk,
          StreamingServices{factory, &transcriber, [](const std::string& s) { return s; }, {}});
    };
    deps.workspace = &workspace;
    deps.pasteboard = &pasteboard;
    deps.pasteService = &paste;
    deps.mediaControl = &media;
    deps.sounds = &sounds;
    deps.plugins = &plugins;
    app = std::make_unique<AppState>(deps);
    main.advance(1s);
  }

  // Records `seconds` of audio at 48 kHz; the scripted detector decides what is speech.
  void record(double seconds) {
    app->startRecording();
    main.runUntilIdle();
    const int buffers = static_cast<int>(seconds * 48000 / 4096);
    input.pushSine(std::max(buffers, 1));
    main.runUntilIdle();
    main.advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  }
  void stopAndSettle() {
    app->stopRecording();
    for (int i = 0; i < 50; ++i) main.advance(100ms);
  }
  const TranscriptionRecord& lastRow() const { return *history.records().get().front(); }
};

TEST(AppStateTest, ShortRecordingIsTranscribedPastedAndBroadcast) {
  testing::LogCapture logs;
  Road road;
  road.vad->idleProbability = 1.0f;
  road.record(3.0);
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
  EXPECT_TRUE(logs.contains("[VAD] VAD filtered: "));
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  EXPECT_EQ(road.lastRow().correctedText, "hello there");
  EXPECT_EQ(road.lastRow().appContext, "org.gnome.TextEditor");
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  EXPECT_EQ(road.keys.pasteChords(), 1);
  EXPECT_EQ(road.sounds.played, (std::vector<std::string>{"Tink", "Bottle"}));
  EXPECT_EQ(road.plugins.calls, (std::vector<std::string>{"state_changed recording +id", "state_changed transcribing +id",
                                                          "state_changed done +id",
                                                          "transcription_complete hello there +id"}));
}

TEST(AppStateTest, PathDependsOnTheChunkSetting) {
  struct Case {
    double seconds;
    const char* line;
  };
  for (auto c : {Case{14.9, "[VAD] VAD filtered: "}, Case{15.0, "[VAD] Using VAD streaming transcription for long recording"}}) {
    testing::LogCapture logs;
    Road road;
    road.vad->idleProbability = 1.0f;
    road.record(c.seconds);
    road.stopAndSettle();
    EXPECT_TRUE(logs.contains(c.line)) << c.seconds;
    EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << c.seconds;
  }
}

TEST(AppStateTest, NoSpeechEndsInErrorWithFunkAndACancelledRow) {
  Road road;
  road.vad->idleProbability = 0.0f;
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error("No speech detected"));
  EXPECT_EQ(road.sounds.played.back(), "Funk");
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  EXPECT_EQ(road.keys.pasteChords(), 0);
}

TEST(AppStateTest, StreamingRecordingWhoseSegmentsAllFailedIsAnError) {
  Road road;
  road.vad->idleProbability = 1.0f;
  road.transcriber.failure = "engine exploded";
  road.record(16.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error("engine exploded"));
  EXPECT_EQ(road.sounds.played.back(), "Basso");
}

TEST(AppStateTest, FailedVadRefusesStarts) {
  Road road(/*failVad=*/true);
  EXPECT_EQ(road.app->state.get(), RecordingState::error("VAD initialization failed. Please restart the app."));
  road.app->startRecording();
  EXPECT_EQ(road.app->state.get(), RecordingState::error("VAD not ready. Please wait or restart the app."));
  EXPECT_FALSE(road.recorder.isRecording.get());
}

TEST(AppStateTest, CancelOnlyFromRecordingAndFailedStartRollsBack) {
  Road road;
  road.app->cancelRecording();
  EXPECT_TRUE(road.sounds.played.empty());
  road.record(1.0);
  road.app->cancelRecording();
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  EXPECT_EQ(road.app->recordingDuration.get(), 0);
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  EXPECT_EQ(road.sounds.played.back(), "Funk");

  road.input.startError = Error("device busy");
  road.app->startRecording();
  road.app->startRecording();  // ignored while the first start is pending
  road.main.runUntilIdle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error("device busy"));
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  EXPECT_FALSE(road.app->isUsingStreaming());
  EXPECT_EQ(road.history.records().get().size(), 2u);
}

TEST(AppStateTest, PasteWithoutCopyStillPastesOurTextThenRestoresTheClipboard) {
  Road road;
  road.settings.autoCopyToClipboard = false;
  road.pasteboard.setString("the user's clipboard");
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.app->stopRecording();
  road.main.advance(150ms);  // the paste chord is posted 0.1 s after
  EXPECT_EQ(road.keys.pasteChords(), 1);
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  road.main.advance(1s);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

TEST(AppStateTest, EqualStatesAreBroadcastOnceAndIdleCarriesNoId) {
  Road road;
  road.app->state = RecordingState::error("x");
  road.app->state = RecordingState::error("x");
  road.app->state = RecordingState::error("y");
  road.app->reset();
  EXPECT_EQ(road.plugins.calls, (std::vector<std::string>{"state_changed error (x)", "state_changed error (y)",
                                                          "state_changed idle"}));
}

}  // namespace
}  // namespace voxlet
