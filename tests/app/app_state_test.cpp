// The dictation road with scripted devices and virtual time: start, stop,
// cancel, the short and the streaming path, delivery and the broadcasts.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

#include "app/app_state.h"
#include "app/history_audio.h"
#include "app/transcriber_availability.h"
#include "audio/audio_saving_service.h"
#include "audio/wav_reader.h"
#include "audio/wav_writer.h"

#include <nlohmann/json.hpp>
#include "context/context_detection_service.h"
#include "platform/files.h"
#include "platform/linux/net/qt_websocket_server.h"
#include "plugins/web_socket_plugin_server.h"
#include "platform/linux/qt_image_codec.h"
#include "core/text_rules.h"
#include "platform/utf8.h"
#include "text/voxlet_paste_metadata.h"
#include "transcription/transcription_provider.h"
#include "support/fake_audio_devices.h"
#include "support/held_executor.h"
#include "support/fake_desktop.h"
#include "support/fake_parakeet_engine.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/scripted_vad_detector.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "support/websocket_test_client.h"

namespace voxlet {
namespace {

struct RecordedBroadcasts : PluginBroadcaster {
  std::vector<std::string> calls;
  void broadcastStateChanged(const std::string& status, const std::optional<std::string>& error,
                             const std::string& audioType, const std::optional<std::string>& id) override {
    calls.push_back((audioType == "system" ? "system state_changed " : "state_changed ") + status + (error ? " (" + *error + ")" : "") + (id ? " +id" : ""));
  }
  void broadcastTranscriptionComplete(const std::string& text, std::optional<double>, const std::string& audioType,
                                      const std::optional<std::string>& id) override {
    calls.push_back((audioType == "system" ? "system transcription_complete " : "transcription_complete ") + text +
                    (id ? " +id" : ""));
  }
  void broadcastModeChanged(const std::string& mode) override { calls.push_back("mode_changed " + mode); }
  std::vector<MeetingTranscriptSegment> meeting;
  void broadcastMeetingTranscriptComplete(const std::vector<MeetingTranscriptSegment>& segments,
                                          const std::optional<std::string>&, double) override {
    meeting = segments;
    calls.push_back("meeting_transcript_complete " + std::to_string(segments.size()));
  }
  void broadcastIntermediateText(const std::string& text, const std::string& audioType, int64_t, int64_t, std::optional<int>,
                                 const std::optional<std::vector<SpeakerTimelineEntry>>&,
                                 const std::optional<std::string>&) override {
    calls.push_back((audioType == "system" ? "system intermediate " : "intermediate ") + text);
  }
};

struct ScriptedTranscriber : SegmentTranscriber {
  std::string text = "hello there";
  std::optional<std::string> failure;
  // When gated, local transcriptions wait until the test resolves the gate.
  bool gated = false;
  Completion<Unit> gate;
  bool useAPI = false;  // the processing mode's road
  bool shouldUseAPI() override { return useAPI; }
  int calls = 0;
  std::vector<std::vector<float>> localInputs;
  // What the next transcriptions answer, one each in turn, before `text`
  // and `failure` apply again.
  struct Answer {
    std::string text;
    std::optional<std::string> failure;
  };
  std::deque<Answer> answers;
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    localInputs.push_back(samples);
    if (gated) co_await gate;
    ++calls;
    if (!answers.empty()) {
      Answer next = answers.front();
      answers.pop_front();
      if (next.failure) co_return Error(*next.failure);
      co_return next.text;
    }
    if (failure) co_return Error(*failure);
    co_return text;
  }
  // Transcriptions ahead of the stop, when switched on: their inputs are
  // recorded; a gated one waits until the test resolves aheadGate.
  bool runsAhead = false;
  bool aheadFails = false;
  std::optional<Completion<Unit>> aheadGate;
  std::vector<std::vector<float>> aheadInputs;
  Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) override {
    if (!runsAhead) co_return Error("no run ahead");
    aheadInputs.push_back(samples);
    if (aheadGate) {
      Completion<Unit> gate = *aheadGate;
      co_await gate;
    }
    if (cancel.isCancelled()) co_return Error("cancelled");
    if (aheadFails) co_return Error("failed ahead");
    co_return std::string("said ahead");
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> s, double) override { { auto awaited = co_await transcribeLocal(s); co_return awaited; } }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
};

struct RecordedPanels : ShellPanels {
  std::string status;
  std::optional<bool> recordingIcon;  // the status item's look, once set
  void setupFloatingWindow() override {}
  void setupStatusItem() override {}
  void updateIcon(bool recording) override { recordingIcon = recording; }
  void showContextStrip(ContextStreamService&) override {}
  void hideContextStrip() override {}
  void closeFloatingWindow() override {}
  void updateStatus(const std::string& text) override { status = text; }
};

// What the tracker needs besides the focused element: a correction answers
// only when a test gives it its answer; nothing is transformed here.
struct NoRecentDictations : RecentDictations {
  void add(const std::string&) override {}
  std::optional<std::string> formattedContext() const override { return std::nullopt; }
};
struct ScriptedRewriter : PasteRewriter {
  std::optional<std::string> correction;
  Task<Result<std::string>> correct(std::string, std::string) override {
    if (correction) co_return *correction;
    co_return Error("no rewriter");
  }
  Task<Result<std::string>> transform(std::string, std::optional<std::string>, std::optional<std::string>,
                                      CancellationToken) override {
    co_return Error("no rewriter");
  }
  bool isLocalModelLoaded() const override { return false; }
};
struct NoFrontmostContext : FrontmostContext {
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override { return {}; }
};

struct FakeSpeakerModel : MeetingSpeakerModel {
  bool installed = true;
  std::optional<std::string> downloadFailure;
  std::optional<Completion<Unit>> downloadGate;  // when set, the download ends when it resolves
  std::vector<std::string> calls;
  bool isInstalled() const override { return installed; }
  Task<Status> downloadIfNeeded() override {
    calls.push_back("download");
    if (downloadGate) co_await *downloadGate;
    if (downloadFailure) co_return Error(*downloadFailure);
    installed = true;
    co_return Status::success();
  }
  void loadModel() override { calls.push_back("load"); }
  void unloadModel() override { calls.push_back("unload"); }
};

// The desktop's image codec, counting the calls made outside the context's worker.
class WhereCodec final : public ImageCodec {
 public:
  explicit WhereCodec(std::function<bool()> onWorker) : onWorker_(std::move(onWorker)) {}
  std::optional<std::string> pngFromData(std::string_view data) const override {
    count();
    return real_.pngFromData(data);
  }
  std::optional<std::string> pngFromFile(const std::filesystem::path& path) const override {
    count();
    return real_.pngFromFile(path);
  }
  std::uint64_t maxEncodedBytes() const override { return real_.maxEncodedBytes(); }

  mutable int onWorker = 0;
  mutable int elsewhere = 0;

 private:
  void count() const { ++(onWorker_() ? onWorker : elsewhere); }
  QtImageCodec real_;
  std::function<bool()> onWorker_;
};

// Where the recorder opens and closes the microphone: on the main loop, or,
// while a test holds it, only once the test releases it.
class MicrophoneHost final : public Executor {
 public:
  explicit MicrophoneHost(Executor& main) : main_(main) {}
  void post(std::function<void()> work) override {
    if (holding) held.post(std::move(work));
    else main_.post(std::move(work));
  }
  bool runsTasksOnCurrentThread() const override { return main_.runsTasksOnCurrentThread(); }
  void release() {
    holding = false;
    held.runAll();
  }

  bool holding = false;
  testing::HeldExecutor held;

 private:
  Executor& main_;
};

Task<void> whenReleased(Completion<Unit> release) { co_await release; }

struct Road {
  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  MicrophoneHost microphone{main};
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakeAudioInput input;
  AudioRecorder recorder{input, main, &microphone};
  testing::FakeParakeetEngine parakeet;
  TranscriptionService transcription{{main, settings, parakeet, &main, &main}};
  HistoryStore history{main, &main};
  std::shared_ptr<testing::VadScript> vad = std::make_shared<testing::VadScript>();
  bool vadFails = false;
  ScriptedTranscriber transcriber;
  SegmentTranscriber* segmentTranscriber = &transcriber;  // `prepare` may put another in
  testing::FakePasteboard pasteboard;
  testing::FakeKeySynthesizer keys;
  testing::FakeWorkspace workspace;
  testing::RecordingSoundPlayer sounds;
  testing::FakeMediaKeys mediaKeys;
  MediaControlService media{mediaKeys};
  PasteService paste{main, keys, workspace};
  RecordedBroadcasts plugins;
  RecordedPanels panels;
  testing::TempDir screenshots;
  // Where the context's work runs: marked, on the main loop, unless a test
  // holds it (`prepare` sets contextWorker).
  testing::MarkedExecutor markedContextWork{main};
  Executor* contextWorker = &markedContextWork;
  WhereCodec codec{[this] { return contextWorker->runsTasksOnCurrentThread(); }};
  ContextDetectionService detection{workspace};
  // System audio: a scripted capture at 16 kHz mono float, its own detector script.
  testing::FakeSystemAudioCapture systemCapture;
  std::shared_ptr<testing::VadScript> systemVad = std::make_shared<testing::VadScript>();
  bool systemInitFails = false;
  FakeSpeakerModel speakerModel;
  bool cloudAddress = true;
  bool ownPanelFocused = false;
  bool startupDownloadStopped = false;
  std::optional<double> speechModelDownload;  // the fraction of a download under way
  Published<bool> downloadingModel{false};
  Published<double> downloadProgress{0.0};
  Published<double> parakeetProgress{0.0};
  int standInFailuresForgotten = 0;
  // A start-up bootstrap that runs until the test releases it (the language
  // model's download, say), its Whisper step over at once: set in `prepare`.
  std::optional<Completion<Unit>> bootstrap;
  // This start's Whisper step, held until the test releases it (its download).
  std::optional<Completion<Unit>> whisperStep;
  // Where the paste lands, told by the focused element: only with `withTracker`.
  bool withTracker = false;
  testing::FakeAccessibility accessibility;
  // Where the tracker asks accessibility; null: on the caller.
  Executor* accessibilityQueue = nullptr;
  NoRecentDictations recentDictations;
  ScriptedRewriter rewriter;
  NoFrontmostContext frontmostContext;
  // The one turn on the clipboard the dictations and the tracker share.
  ClipboardTurn clipboardTurn{main};
  std::unique_ptr<TransformationTracker> tracker;
  // The recording archive, on the main loop and its clock, once a test keeps audio.
  std::unique_ptr<AudioSavingService> saving;
  std::unique_ptr<AppState> app;

  // `prepare` runs before the application state starts up.
  explicit Road(bool failVad = false, bool canPaste = true, const std::function<void(Road&)>& prepare = {})
      : vadFails(failVad) {
    settings.selectedTranscriptionModel = "parakeet";
    transcription.currentModel = TranscriptionModel::parakeet;
    if (prepare) prepare(*this);
    workspace.activate("org.gnome.TextEditor");
    AppStateDependencies deps;
    deps.main = &main;
    deps.settings = &settings;
    deps.audioRecorder = &recorder;
    deps.transcriptionService = &transcription;
    deps.historyStore = &history;
    deps.transcriber = segmentTranscriber;
    deps.makeStreamingService = [this](double silence, double chunk) {
      VoiceActivityDetectorFactory factory = testing::scriptedDetectorFactory(vad);
      if (vadFails)
        factory = [](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
          co_return Error("model missing");
        };
      return std::make_unique<StreamingTranscriptionService>(
          main, VADConfiguration{silence}, chunk,
          StreamingServices{factory, segmentTranscriber, [](const std::string& s) { return s; },
                            [this](std::vector<float> samples, WallTime date, bool meeting, const Uuid& id) {
                              if (saving) saving->save(std::move(samples), date, meeting, id);
                            },
                            nullptr, nullptr, &main});
    };
    deps.saveRecording = [this](std::vector<float> samples, WallTime start, const Uuid& id) {
      if (saving) saving->save(std::move(samples), start, false, id);
    };
    deps.makeContextStream = [this] {
      return std::make_unique<ContextStreamService>(
          main, pasteboard, codec,
          [this] { return std::make_unique<ScreenshotMonitor>(main, screenshots.path(), &main); }, contextWorker);
    };
    deps.contextDetection = &detection;
    deps.workspace = &workspace;
    deps.pasteboard = &pasteboard;
    deps.clipboardTurn = &clipboardTurn;
    deps.pasteService = canPaste ? &paste : nullptr;
    deps.mediaControl = &media;
    deps.sounds = &sounds;
    deps.plugins = &plugins;
    deps.imageCodec = &codec;
    deps.panels = &panels;
    systemCapture.format = SystemAudioFormat{16000, true, false, false, 4, 1, 32};
    deps.makeSystemAudioService = [this] {
      return std::make_unique<SystemAudioTranscriptionService>(
          main, std::make_unique<SystemAudioRecorder>(systemCapture, main, main), [] { return std::pair{0.75, 15.0}; },
          [this](double silence, double chunk) {
            VoiceActivityDetectorFactory factory = testing::scriptedDetectorFactory(systemVad);
            if (systemInitFails)
              factory = [](VadDetectorConfig) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
                co_return Error("no system model");
              };
            return std::make_unique<StreamingTranscriptionService>(
                main, VADConfiguration{silence}, chunk,
                StreamingServices{factory, &transcriber, [](const std::string& s) { return s; }, {}, nullptr, nullptr,
                                  &main});
          });
    };
    deps.speakerModel = &speakerModel;
    deps.systemAudioDebugLog = home.path() / "system-audio-debug.log";
    deps.cloudAddressSet = [this] { return cloudAddress; };
    deps.focusIsOnOwnPanel = [this] { return ownPanelFocused; };
    deps.startupDownloadStopped = [this] { return startupDownloadStopped; };
    deps.speechModelDownload = [this] { return speechModelDownload; };
    deps.isDownloadingModel = &downloadingModel;
    deps.speechModelDownloadProgress = &downloadProgress;
    deps.parakeetDownloadProgress = &parakeetProgress;
    deps.forgetStandInFailure = [this] { ++standInFailuresForgotten; };
    if (bootstrap) {
      deps.startBootstrap = [release = *bootstrap] { return whenReleased(release); };
      deps.whisperStepDone = []() -> Task<void> { co_return; };
    }
    if (whisperStep) deps.whisperStepDone = [release = *whisperStep] { return whenReleased(release); };
    deps.audioFolders = {micFolder()};
    if (withTracker) {
      tracker = std::make_unique<TransformationTracker>(TransformationTracker::Collaborators{
          main, settings, pasteboard, paste, keys, accessibility, workspace, sounds, recentDictations, rewriter,
          frontmostContext, accessibilityQueue, &clipboardTurn});
      deps.tracker = tracker.get();
    }
    appDeps = deps;
    app = std::make_unique<AppState>(deps);
    main.advance(1s);
  }
  AppStateDependencies appDeps;

  // The app quits and starts again on the same home, history and devices.
  void quitAndStartAgain() {
    app->cleanup();
    main.runUntilIdle();
    app.reset();
    app = std::make_unique<AppState>(appDeps);
    main.advance(1s);
  }
  // Reads a kept file of the row back.
  size_t keptSamples(const Uuid& id) const {
    size_t total = 0;
    for (const auto& f : historyRecordingAudio({micFolder()}, history.records().get(), id)) {
      auto audio = readWAV(f);
      if (audio.ok()) total += audio->samples.size();
    }
    return total;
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
  std::filesystem::path micFolder() const { return home.voxlet() / "audio" / "mic"; }
  void keepAudio() { saving = std::make_unique<AudioSavingService>(main, main.clock()); }
  // The names of the files History finds for the row.
  std::vector<std::string> audioOf(const Uuid& id) const {
    std::vector<std::string> names;
    for (const auto& f : historyRecordingAudio({micFolder()}, history.records().get(), id))
      names.push_back(f.filename().string());
    return names;
  }
  const TranscriptionRecord& row(const Uuid& id) const {
    for (const auto& r : history.records().get())
      if (r->id == id) return *r;
    throw std::logic_error("no such row");
  }
  // Runs a task to its end in virtual time.
  Status run(Task<Status> task) {
    std::optional<Status> result;
    spawn(main, std::move(task), [&](Status s) { result = std::move(s); });
    for (int i = 0; i < 50 && !result; ++i) main.advance(100ms);
    return result.value_or(Error("did not finish"));
  }
};

// Whisper Turbo chosen and not on disk, Parakeet unable to load, no cloud address.
void withNothingToTranscribe(Road& r) {
  r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
  r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
  r.parakeet.downloadError = "no Parakeet model";
  r.cloudAddress = false;
}

// On a first start the transcription service makes ~/.voxlet (for its model
// folder) before the history store opens its file; both end up the user's alone.
TEST(AppStateTest, TheFirstStartKeepsTheFolderAndTheHistoryPrivate) {
  testing::ScopedUmask mask(022);
  Road road;
  EXPECT_EQ(testing::permissionBits(road.home.voxlet()), 0700);
  EXPECT_EQ(testing::permissionBits(road.home.voxlet() / "history.sqlite"), 0600);
}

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

// Without debug logging the lines about a dictation give its length, not
// its text: the journal is readable by more than the user.
TEST(AppStateTest, DictationLinesGiveOnlyTheLengthUnlessDebugLoggingIsOn) {
  struct Case {
    double seconds;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {3.0, {"[Transcription] >>> RAW TEXT (no LLM): ", "[Transcription] >>> PASTE RAW (transform via Right Alt): "}},
      {15.0, {"[Transcription] >>> LONG PATH PASTE RAW: "}},
  };
  for (const auto& c : cases)
    for (LogLevel minimum : {LogLevel::INFO, LogLevel::DEBUG}) {
      SCOPED_TRACE(std::to_string(c.seconds) + (minimum == LogLevel::DEBUG ? "s, debug" : "s"));
      testing::ScopedMinimumLogLevel level(minimum);
      testing::LogCapture logs;
      Road road;
      road.vad->idleProbability = 1.0f;
      road.record(c.seconds);
      road.stopAndSettle();
      ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
      const std::string text = road.lastRow().correctedText;  // ASCII: a character a byte
      ASSERT_NE(text.find("hello there"), std::string::npos);
      const std::string shown =
          minimum == LogLevel::DEBUG ? text : "(" + std::to_string(text.size()) + " characters)";
      for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line + shown)) << line;
      if (minimum == LogLevel::INFO) {
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hello"), std::string::npos) << line;
      }
    }
}

// A recording started within the half second after a dictation's delivery
// keeps the recording icon and the media it paused: what the delivery does
// later is no longer the latest. Once it ends, both come back; a start that
// fails gives them back at once.
TEST(AppStateTest, ARecordingStartedRightAfterADeliveryKeepsItsIconAndPausedMedia) {
  for (const bool microphoneFails : {false, true}) {
    SCOPED_TRACE(microphoneFails ? "the microphone fails" : "it records");
    Road road;
    road.settings.pauseAudioWhileRecording = true;
    road.vad->idleProbability = 1.0f;
    road.record(3.0);
    ASSERT_EQ(road.panels.recordingIcon, true);
    ASSERT_FALSE(road.mediaKeys.playing);
    road.app->stopRecording();
    for (int i = 0; i < 100 && road.keys.pasteChords() == 0; ++i) road.main.advance(10ms);
    ASSERT_EQ(road.keys.pasteChords(), 1);

    road.main.advance(100ms);
    if (microphoneFails) road.input.startError = Error("no microphone");
    road.app->startRecording();
    road.main.runUntilIdle();
    road.main.advance(10ms);
    if (microphoneFails) {
      ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::error));
      EXPECT_EQ(road.panels.recordingIcon, false);
      EXPECT_TRUE(road.mediaKeys.playing);
      road.main.advance(500ms);
      EXPECT_EQ(road.panels.recordingIcon, false);
      EXPECT_TRUE(road.mediaKeys.playing);
      EXPECT_EQ(road.mediaKeys.presses, 2);
      continue;
    }
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
    EXPECT_FALSE(road.mediaKeys.playing) << "the new recording resumed the media it should keep paused";
    road.main.advance(500ms);
    EXPECT_EQ(road.panels.recordingIcon, true);
    EXPECT_FALSE(road.mediaKeys.playing);
    EXPECT_EQ(road.mediaKeys.presses, 1);

    road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
    road.main.runUntilIdle();
    road.main.advance(3s);
    road.stopAndSettle();
    EXPECT_EQ(road.keys.pasteChords(), 2);
    EXPECT_EQ(road.panels.recordingIcon, false);
    EXPECT_TRUE(road.mediaKeys.playing);
    EXPECT_EQ(road.mediaKeys.presses, 2);
  }
}

// With Voxlet's own window focused, a paste would type into ourselves: the
// text goes to the clipboard only, whatever the copy setting says.
TEST(AppStateTest, OwnWindowFrontmostGetsNoSyntheticPaste) {
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy on" : "copy off");
    Road road;
    road.settings.autoCopyToClipboard = copy;
    road.workspace.activate(RunningApplication{"voxlet", "Voxlet", static_cast<std::int64_t>(::getpid())});
    road.vad->idleProbability = 1.0f;
    road.record(3.0);
    road.stopAndSettle();
    EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
    EXPECT_EQ(road.keys.pasteChords(), 0);
    EXPECT_TRUE(road.keys.events.empty());
    EXPECT_EQ(road.pasteboard.string(), "hello there");
  }
}

// A compositor that focuses our recording panel does not make it the place
// the user works in: the paste goes out (and the focus is handed back).
TEST(AppStateTest, OwnPanelFocusedStillGetsThePaste) {
  Road road;
  road.ownPanelFocused = true;
  road.workspace.activate(RunningApplication{"voxlet", "Voxlet", static_cast<std::int64_t>(::getpid())});
  road.vad->idleProbability = 1.0f;
  road.record(3.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
  EXPECT_EQ(road.keys.pasteChords(), 1);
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

// One second of speech, then silence in which the detector sees it end.
void scriptSpeechThenSilence(testing::VadScript& vad) {
  vad.add(4, 1.0f, VadEventKind::speechStart);
  vad.add(2, 0.0f);
  vad.add(1, 0.0f, VadEventKind::speechEnd);
  vad.idleProbability = 0.0f;
}

TEST(AppStateTest, TheStopTakesTheTextTranscribedSinceTheEndOfSpeech) {
  for (const bool aheadFails : {false, true}) {
    Road road;
    road.transcriber.runsAhead = true;
    road.transcriber.aheadFails = aheadFails;
    scriptSpeechThenSilence(*road.vad);
    road.record(3.0);
    ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u) << aheadFails;
    EXPECT_EQ(road.transcriber.aheadInputs[0].size(), 4 * VADProcessor::kChunkSize);
    road.stopAndSettle();
    const std::string expected = aheadFails ? "hello there" : "said ahead";
    EXPECT_EQ(road.app->state.get(), RecordingState::done(expected)) << aheadFails;
    EXPECT_EQ(road.pasteboard.string(), expected);
    EXPECT_EQ(road.lastRow().correctedText, expected);
    if (aheadFails) {
      // A failed run ahead is not used: the stop transcribes the very same speech afresh.
      ASSERT_EQ(road.transcriber.localInputs.size(), 1u);
      const auto& a = road.transcriber.aheadInputs[0];
      const auto& b = road.transcriber.localInputs[0];
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    } else {
      EXPECT_TRUE(road.transcriber.localInputs.empty());
    }
  }
}

TEST(AppStateTest, TheEndOfSpeechSettingSwitchesTheRunAheadOff) {
  Road road;
  road.defaults.set(kTranscribeAtEndOfSpeechKey, false);
  road.transcriber.runsAhead = true;
  scriptSpeechThenSilence(*road.vad);
  road.record(3.0);
  EXPECT_TRUE(road.transcriber.aheadInputs.empty());
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
}

TEST(AppStateTest, CancelDuringARunAheadDiscardsItWithoutATrace) {
  testing::LogCapture logs;
  Road road;
  road.transcriber.runsAhead = true;
  road.transcriber.aheadGate.emplace();
  scriptSpeechThenSilence(*road.vad);
  road.record(3.0);
  ASSERT_EQ(road.transcriber.aheadInputs.size(), 1u);
  road.app->cancelRecording();
  road.transcriber.aheadGate->resolve(Unit{});
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  EXPECT_EQ(road.lastRow().correctedText, "");
  EXPECT_EQ(road.keys.pasteChords(), 0);
  EXPECT_EQ(road.sounds.played, (std::vector<std::string>{"Tink", "Funk"}));
  EXPECT_TRUE(road.transcriber.localInputs.empty());
  std::vector<std::string> traces;
  for (const auto& line : logs.lines())
    if (line.find("ahead") != std::string::npos || line.find("[Transcription]") != std::string::npos)
      traces.push_back(line);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_NE(traces[0].find("[VAD] Transcription ahead of the stop dropped: the recording was cancelled"), std::string::npos);
}

// The production transcriber's shape: the road and both engines through the processing provider.
struct ProviderTranscriber : SegmentTranscriber {
  std::vector<std::vector<float>> aheadInputs;
  std::vector<std::vector<float>> localInputs;
  bool shouldUseAPI() override { return TranscriptionProvider::shouldUseAPI(); }
  Task<Result<std::string>> transcribeLocal(std::vector<float> samples) override {
    localInputs.push_back(samples);
    auto running = TranscriptionProvider::transcribeLocal(std::move(samples));
    auto text = co_await std::move(running);
    co_return text;
  }
  Task<Result<std::string>> transcribeAPI(std::vector<float> samples, double duration) override {
    auto running = TranscriptionProvider::transcribeAPI(std::move(samples), duration);
    auto text = co_await std::move(running);
    co_return text;
  }
  Task<Comparison> transcribeComparison(std::vector<float>) override { co_return Comparison{}; }
  Task<Result<std::string>> transcribeLocalSpeculatively(std::vector<float> samples, CancellationToken cancel) override {
    aheadInputs.push_back(samples);
    auto running = TranscriptionProvider::transcribeLocal(
        std::move(samples), TranscriptionRunOptions{std::move(cancel), TranscriptionRunOptions::Logging::silent, true});
    auto text = co_await std::move(running);
    co_return text;
  }
};

// With whisper.cpp itself (a generated model, temperature 0): the text pasted
// from the run at the end of speech is the text pasted when the same speech
// is transcribed after the stop. Each road loads the model afresh, since
// whisper.cpp's output on random weights also depends on the runs a context
// made before.
TEST(AppStateTest, WhisperTextFromTheEndOfSpeechIsTheTextOfARunAfterTheStop) {
  struct Outcome {
    std::string pasted;
    std::vector<float> speech;
  };
  auto dictate = [](bool ahead) -> Outcome {
    ProviderTranscriber provider;
    Road road(false, true, [&](Road& r) {
      r.segmentTranscriber = &provider;
      r.defaults.set(kTranscribeAtEndOfSpeechKey, ahead);
    });
    const auto model = road.home.voxlet() / "models" / "ggml-large-v3-turbo.bin";
    std::filesystem::create_directories(model.parent_path());
    EXPECT_TRUE(testing::writeWhisperModel(model));
    road.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
    EXPECT_TRUE(testing::runTask(road.main, road.transcription.loadModel()).ok());
    WhisperConfiguration configuration;
    configuration.threads = 2;
    configuration.temperatureIncrement = 0.0f;
    road.transcription.configuration = configuration;

    testing::LogCapture logs;
    scriptSpeechThenSilence(*road.vad);
    road.record(3.0);
    EXPECT_EQ(provider.aheadInputs.size(), ahead ? 1u : 0u);
    EXPECT_FALSE(logs.contains("[Transcription]")) << "the run ahead wrote to the log";
    road.stopAndSettle();
    EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
    EXPECT_EQ(logs.contains("Using the transcription started at the end of speech"), ahead);
    EXPECT_EQ(provider.localInputs.size(), ahead ? 0u : 1u);
    Outcome outcome{road.pasteboard.string().value_or(""), {}};
    if (!provider.aheadInputs.empty()) outcome.speech = provider.aheadInputs[0];
    if (!provider.localInputs.empty()) outcome.speech = provider.localInputs[0];
    return outcome;
  };
  const Outcome ahead = dictate(true);
  const Outcome afterStop = dictate(false);
  EXPECT_FALSE(ahead.pasted.empty());
  EXPECT_EQ(ahead.pasted, afterStop.pasted);
  ASSERT_EQ(ahead.speech.size(), afterStop.speech.size());
  EXPECT_EQ(std::memcmp(ahead.speech.data(), afterStop.speech.data(), ahead.speech.size() * sizeof(float)), 0);
}

// A cloud that answers every recording, and counts them.
struct CountingCloud final : CloudTranscriptionApi {
  int calls = 0;
  Task<Result<std::string>> stt(std::string) override {
    ++calls;
    co_return std::string("from the cloud");
  }
  Task<Result<CloudTranscribeResponse>> transcribe(std::string, std::string, bool) override {
    ++calls;
    co_return CloudTranscribeResponse{"from the cloud", "from the cloud"};
  }
  Task<Result<std::string>> transform(std::string, std::string) override { co_return Error("no transform"); }
  Task<Result<std::string>> correct(std::string, std::string) override { co_return Error("no correction"); }
  std::optional<CloudAPIError> apiErrorOf(const Error&) const override { return std::nullopt; }
  std::optional<std::string> contextHint(std::string_view) const override { return std::nullopt; }
};

// The road of the application: the provider reads this road's settings and
// reaches its cloud; the Parakeet engine holds its loads until released.
struct ProviderRoad {
  explicit ProviderRoad(bool cloudAddress, const std::function<void(Road&)>& prepare = {})
      : road(false, true, [&](Road& r) {
          r.segmentTranscriber = &provider;
          r.cloudAddress = cloudAddress;
          r.parakeet.holdLoads = true;
          r.parakeet.text = "good morning everyone";
          AppSettings::setShared(&r.settings);
          if (prepare) prepare(r);
        }) {
    services.api = &cloud;
    TranscriptionProvider::setServices(&services);
  }
  ~ProviderRoad() {
    TranscriptionProvider::setServices(nullptr);
    AppSettings::setShared(previousSettings);
  }
  // A short dictation of speech, stopped; the processing may still wait.
  void dictate() {
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.app->stopRecording();
    road.main.runUntilIdle();
  }

  AppSettings* previousSettings = &AppSettings::shared();
  ProviderTranscriber provider;
  CountingCloud cloud;
  ProcessingServices services;
  Road road;
};

// Auto waits for the local model while it loads, at the start or after an
// unload for inactivity, whether or not a cloud address is set: the row ends
// completed with the local text, and nothing goes to the cloud.
TEST(AppStateTest, InAutoADictationStoppedWhileTheModelLoadsWaitsForIt) {
  struct Case {
    const char* name;
    bool afterInactivity;
    bool cloudAddress;
  };
  const Case cases[] = {
      {"the start-up load, no cloud address", false, false},
      {"the start-up load, a cloud address", false, true},
      {"the load after an unload for inactivity, no cloud address", true, false},
      {"the load after an unload for inactivity, a cloud address", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderRoad p(c.cloudAddress);
    auto& road = p.road;
    ASSERT_EQ(road.settings.processingMode.get(), ProcessingMode::automatic);
    if (c.afterInactivity) {
      road.parakeet.releaseLoads();
      road.main.runUntilIdle();
      ASSERT_TRUE(road.transcription.isLoaded.get());
      road.main.advance(TranscriptionService::kInactivityTimeout + 60s);
      ASSERT_TRUE(road.transcription.wasAutoUnloaded.get());
    }
    ASSERT_FALSE(road.transcription.isLoaded.get());
    EXPECT_EQ(road.app->nothingToTranscribe(), std::nullopt);

    p.dictate();
    EXPECT_TRUE(road.transcription.isLoading.get());
    for (int i = 0; i < 30; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.app->state.get(), RecordingState::transcribing());
    EXPECT_EQ(road.app->transcriptionEngine.get(), TranscriptionEngine::parakeet);
    EXPECT_EQ(road.app->modelWait.get(), std::optional<std::string>(kLoadingSpeechModel));
    EXPECT_EQ(road.lastRow().mode, TranscriptionMode::local);

    road.parakeet.releaseLoads();
    for (int i = 0; i < 10; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.app->state.get(), RecordingState::done("Good morning everyone"));
    EXPECT_EQ(road.app->modelWait.get(), std::nullopt);
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
    EXPECT_EQ(road.lastRow().correctedText, "Good morning everyone");
    EXPECT_EQ(road.lastRow().mode, TranscriptionMode::local);
    EXPECT_EQ(p.cloud.calls, 0);
  }
}

// Parakeet chosen and on disk, Auto with or without a cloud address, the
// bootstrap busy (a Whisper file or the language model still coming): the
// speech model loads beside it, and a dictation at start-up waits for that
// load alone, ends with the local text and never with a load failure.
TEST(AppStateTest, ADictationAtStartUpWaitsOnlyForItsOwnModelNotTheBootstrap) {
  for (const bool cloudAddress : {false, true}) {
    SCOPED_TRACE(cloudAddress ? "a cloud address" : "no cloud address");
    Completion<Unit> bootstrap;
    ProviderRoad p(cloudAddress, [&](Road& r) { r.bootstrap = bootstrap; });
    auto& road = p.road;
    EXPECT_EQ(road.parakeet.loads, 1) << "the speech model's load waits for the bootstrap";

    p.dictate();
    for (int i = 0; i < 30; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.app->state.get(), RecordingState::transcribing());
    EXPECT_EQ(road.app->modelWait.get(), std::optional<std::string>(kLoadingSpeechModel));
    road.main.advance(TranscriptionService::kLoadWaitLimit);  // a slow disk, the bootstrap still busy
    EXPECT_EQ(road.app->state.get(), RecordingState::transcribing());

    road.parakeet.releaseLoads();
    for (int i = 0; i < 10; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.app->state.get(), RecordingState::done("Good morning everyone"));
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
    EXPECT_EQ(road.lastRow().mode, TranscriptionMode::local);
    EXPECT_EQ(p.cloud.calls, 0);
    bootstrap.resolve(Unit{});
    road.main.runUntilIdle();
  }
}

// A load slower than the wait's limit (a cold file on a slow disk) is
// waited for to its end; the panel says the time the last load took, even
// above the limit.
TEST(AppStateTest, ALoadSlowerThanTheWaitLimitStillEndsTheDictationWithItsText) {
  ProviderRoad p(false, [](Road& r) {
    r.defaults.set(TranscriptionService::kLoadSecondsKey, nlohmann::json{{"parakeet", 150.0}});
  });
  auto& road = p.road;
  p.dictate();
  EXPECT_EQ(road.app->modelWait.get(), std::optional<std::string>(std::string(kLoadingSpeechModel) + " 3 min left"));
  road.main.advance(TranscriptionService::kLoadWaitLimit + 30s);
  EXPECT_EQ(road.app->state.get(), RecordingState::transcribing());
  EXPECT_TRUE(road.app->modelWait.get().value_or("").ends_with(" s left")) << road.app->modelWait.get().value_or("");
  road.parakeet.releaseLoads();
  for (int i = 0; i < 10; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::done("Good morning everyone"));
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
}

// A load that fails ends the waiting dictation failed with the load's own
// error, not with a cloud the user did not ask for.
TEST(AppStateTest, ALoadThatFailsEndsTheWaitingDictationWithItsOwnError) {
  for (const bool cloudAddress : {false, true}) {
    SCOPED_TRACE(cloudAddress ? "a cloud address" : "no cloud address");
    ProviderRoad p(cloudAddress);
    auto& road = p.road;
    p.dictate();
    road.main.advance(1s);
    EXPECT_EQ(road.app->state.get(), RecordingState::transcribing());
    road.parakeet.loadError = "model file damaged";
    road.parakeet.releaseLoads();
    for (int i = 0; i < 10; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.app->state.get(), RecordingState::error("Failed to load Parakeet: model file damaged"));
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::failed);
    EXPECT_EQ(road.lastRow().failureReason, "Failed to load Parakeet: model file damaged");
    EXPECT_EQ(road.sounds.played.back(), "Basso");
    EXPECT_EQ(p.cloud.calls, 0);
    EXPECT_EQ(road.app->modelWait.get(), std::nullopt);
  }
}

// What the last load of the model took tells the wait its time left, which
// counts down each second.
TEST(AppStateTest, TheWaitForTheModelSaysItsTimeLeft) {
  ProviderRoad p(false);
  auto& road = p.road;
  road.main.advance(6s);
  road.parakeet.releaseLoads();  // the start-up load took about seven seconds
  road.main.runUntilIdle();
  road.main.advance(TranscriptionService::kInactivityTimeout + 60s);
  ASSERT_TRUE(road.transcription.wasAutoUnloaded.get());

  p.dictate();  // the load began at the start, two seconds ago
  const auto left = [&] {
    const std::string text = road.app->modelWait.get().value_or("");
    const std::string prefix = std::string(kLoadingSpeechModel) + " ";
    if (!text.starts_with(prefix) || !text.ends_with(" s left")) return -1;
    return std::stoi(text.substr(prefix.size()));
  };
  const int first = left();
  EXPECT_GE(first, 4);
  EXPECT_LE(first, 5);
  road.main.advance(1s);
  EXPECT_EQ(left(), first - 1);
  road.parakeet.releaseLoads();
  for (int i = 0; i < 10; ++i) road.main.advance(100ms);
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
  EXPECT_EQ(road.app->modelWait.get(), std::nullopt);
}

TEST(AppStateTest, NoSpeechEndsInErrorWithFunkAndACancelledRow) {
  Road road;
  road.vad->idleProbability = 0.0f;
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error("No speech detected"));
  EXPECT_EQ(road.sounds.played.back(), "Funk");
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);  // the stored value stays
  EXPECT_EQ(road.lastRow().failureReason, "No speech detected");  // what History shows
  EXPECT_EQ(road.keys.pasteChords(), 0);
}

// "Yes." is one chunk of speech to the detector, the least it hears: a
// dictation all the same, on the short road and in a meeting alike.
TEST(AppStateTest, AOneWordDictationIsTranscribed) {
  for (const bool meeting : {false, true}) {
    SCOPED_TRACE(meeting ? "in a meeting" : "alone");
    Road road;
    road.vad->add(1, 1.0f, VadEventKind::speechStart);
    road.transcriber.text = "Yes.";
    road.app->startRecording();
    road.main.runUntilIdle();
    if (meeting) {
      road.app->enableMeetingMode();
      road.main.runUntilIdle();
    }
    road.input.pushSine(static_cast<int>(1.0 * 48000 / 4096));
    road.main.runUntilIdle();
    road.main.advance(1s);
    road.stopAndSettle();
    EXPECT_EQ(road.app->state.get(), RecordingState::done("Yes.")) << road.app->state.get().text;
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  }
}

// An empty transcription is no speech on every road: nothing goes on the
// clipboard, no keys go out, and History keeps the recording as one with no
// speech rather than a completed row of no words.
TEST(AppStateTest, AnEmptyTranscriptionIsNoSpeechOnEveryRoad) {
  struct Case {
    const char* name;
    double seconds;
    float speech;  // what the detector hears
    const char* text;
    bool cloud;  // the road the recording takes
    bool blank;  // speech was heard: the answer, not the voice, was missing
  };
  const Case cases[] = {
      {"a long recording of silence", 16.0, 0.0f, "hello there", false, false},
      {"a long recording the model hears nothing in", 16.0, 1.0f, "", false, true},
      {"a short recording the model hears only spaces in", 2.0, 1.0f, " \n ", false, true},
      {"a short recording the cloud answers blank", 2.0, 1.0f, "", true, true},
      {"a long recording the cloud answers blank", 16.0, 1.0f, "", true, true},
  };
  for (const auto& c : cases) {
    for (const bool autoCopy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (autoCopy ? ", auto-copy on" : ", auto-copy off"));
      Road road;
      road.transcriber.useAPI = c.cloud;
      road.settings.autoCopyToClipboard = autoCopy;
      EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
      const int writes = road.pasteboard.writes;
      road.vad->idleProbability = c.speech;
      road.transcriber.text = c.text;
      road.record(c.seconds);
      road.stopAndSettle();
      EXPECT_EQ(road.app->state.get(), RecordingState::error("No speech detected"));
      EXPECT_EQ(road.pasteboard.writes, writes);
      EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
      EXPECT_EQ(road.keys.pasteChords(), 0);
      EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::none);
      EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
      EXPECT_EQ(road.lastRow().failureReason, "No speech detected");
      EXPECT_EQ(road.sounds.played.back(), "Funk");
      EXPECT_EQ(road.app->lastTranscriptionWasBlank(), c.blank);
    }
  }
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

// Over 15 s of speech, a pause, then 2.5 s more: the long road in two
// segments, with nothing copied.
void scriptTwoSegments(testing::VadScript& vad) {
  vad.add(60, 1.0f, VadEventKind::speechStart);
  vad.add(1, 0.0f, VadEventKind::speechEnd);
  vad.add(10, 1.0f, VadEventKind::speechStart);
  vad.idleProbability = 0.0f;
}

// A segment that failed is a failure when no words came, whatever the
// others answered: a blank answer beside it is no sign of silence. The row
// fails with the reason, every segment's audio is kept, and Transcribe again
// completes it. Words beside a failed segment are still delivered.
TEST(AppStateTest, AFailedSegmentWithNoWordsIsAFailureNotSilence) {
  using Answer = ScriptedTranscriber::Answer;
  const std::string down = "Connection failed: Network is unreachable";
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool cloud = false;
    bool copiedText = false;  // a text copied while speaking cuts the first segment
    std::optional<std::string> words;  // none: the recording fails with `down`
  };
  const Answer blank{" \n", std::nullopt};
  const Answer failed{"", down};
  const std::vector<Case> cases = {
      {"blank, then failed", {blank, failed}, false, false, std::nullopt},
      {"failed, then blank", {failed, blank}, false, false, std::nullopt},
      {"over the cloud API", {blank, failed}, true, false, std::nullopt},
      {"with a text copied while speaking", {blank, failed}, false, true, std::nullopt},
      {"failed beside words", {failed, {"the words", std::nullopt}}, false, false, "the words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.keepAudio();
    road.transcriber.useAPI = c.cloud;
    road.transcriber.answers.assign(c.answers.begin(), c.answers.end());
    if (c.copiedText) {
      road.vad->idleProbability = 1.0f;
      road.app->startRecording();
      road.main.runUntilIdle();
      road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
      road.main.runUntilIdle();
      EXPECT_EQ(road.pasteboard.setString("copied while speaking"), PasteboardWrite::took);
      road.main.advance(2s);
      road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
      road.main.runUntilIdle();
      road.main.advance(2s);
    } else {
      scriptTwoSegments(*road.vad);
      road.record(20.0);
    }
    const Uuid id = road.lastRow().id;
    road.stopAndSettle();
    ASSERT_EQ(road.transcriber.calls, 2);
    if (c.words) {
      EXPECT_EQ(road.app->state.get(), RecordingState::done(*c.words));
      EXPECT_EQ(road.row(id).status, TranscriptionStatus::completed);
      continue;
    }
    EXPECT_EQ(road.app->state.get(), RecordingState::error(down));
    EXPECT_EQ(road.sounds.played.back(), "Basso");
    EXPECT_EQ(road.keys.pasteChords(), 0);
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::failed);
    EXPECT_EQ(road.row(id).failureReason, down);
    EXPECT_EQ(road.audioOf(id).size(), 2u);
    road.transcriber.text = "said again";
    ASSERT_TRUE(road.run(road.app->transcribeAgain(id)).ok());
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::completed);
    EXPECT_EQ(road.row(id).correctedText, "said again said again");
  }
}

TEST(AppStateTest, ACapturedClipboardTextSendsEvenAShortRecordingDownTheStreamingPath) {
  testing::LogCapture logs;
  Road road;
  road.vad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_EQ(road.pasteboard.setString("copied while speaking"), PasteboardWrite::took);
  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(2s);
  road.stopAndSettle();
  EXPECT_TRUE(logs.contains("[VAD] Using VAD streaming transcription for long recording"));
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
}

// Who gets what from the pasteboard, by the copy and paste settings, with and
// without a captured attachment, for plain- and rich-text targets.
TEST(AppStateTest, PasteboardOutcomeByCase) {
  struct Case {
    const char* name;
    bool copy, paste, attachment;
    const char* target;  // frontmost application
    int chords;
    bool plainDuringPaste;  // only text/plain while the chord is pressed (else HTML too)
    bool htmlAfter;         // the full HTML export lands afterwards
  };
  const Case cases[] = {
      {"copy+paste", true, true, false, "org.gnome.TextEditor", 1, false, false},
      {"attachment, plain target", true, true, true, "org.gnome.TextEditor", 1, true, true},
      {"attachment, rich target", true, true, true, "slack", 1, false, true},
      {"copy only", true, false, false, "org.gnome.TextEditor", 0, false, false},
      {"copy only, attachment", true, false, true, "org.gnome.TextEditor", 0, false, true},
      {"paste only, attachment", false, true, true, "slack", 1, false, true},
      {"neither", false, false, true, "org.gnome.TextEditor", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.workspace.activate(c.target);
    road.settings.autoCopyToClipboard = c.copy;
    road.settings.autoPasteToActiveApp = c.paste;
    road.vad->idleProbability = 1.0f;
    road.app->startRecording();
    road.main.runUntilIdle();
    if (c.attachment) {
      EXPECT_EQ(road.pasteboard.setString("copied while speaking"), PasteboardWrite::took);
    }
    road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
    road.main.runUntilIdle();
    road.main.advance(2s);
    const int64_t before = road.pasteboard.changeCount();
    road.app->stopRecording();
    for (int i = 0; i < 100 && road.keys.pasteChords() == 0; ++i) road.main.advance(10ms);
    ASSERT_EQ(road.keys.pasteChords(), c.chords);
    if (c.chords) {
      const auto during = road.pasteboard.string().value_or("");
      EXPECT_NE(during.find("hello there"), std::string::npos) << during;
      if (c.attachment) {
        EXPECT_NE(during.find("copied while speaking"), std::string::npos) << during;
      }
      EXPECT_EQ(road.pasteboard.data(pasteboard_types::html).has_value(), !c.plainDuringPaste);
      EXPECT_EQ(road.pasteboard.data(VoxletPasteMetadata::pasteboardType()).has_value(), !c.plainDuringPaste);
    }
    for (int i = 0; i < 30; ++i) road.main.advance(100ms);
    EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
    const auto after = road.pasteboard.string().value_or("");
    if (!c.copy && !c.paste) {
      EXPECT_EQ(road.pasteboard.changeCount(), before);
      continue;
    }
    EXPECT_NE(after.find("hello there"), std::string::npos) << after;
    EXPECT_TRUE(road.pasteboard.data(VoxletPasteMetadata::pasteboardType()).has_value());
    const auto html = road.pasteboard.data(pasteboard_types::html);
    if (c.htmlAfter) {
      ASSERT_TRUE(html.has_value());
      EXPECT_NE(html->find("copied while speaking"), std::string::npos) << *html;
    }
  }
}

// The delivery reads the frontmost application once and every step of the
// paste uses that read: the own-window check, the plain-text choice and the
// paste chord (a terminal's).
TEST(AppStateTest, TheDeliveryReadsTheFrontmostApplicationOnce) {
  for (bool attachment : {false, true}) {
    SCOPED_TRACE(attachment ? "with an attachment" : "text only");
    Road road;
    road.settings.llmContextAware = false;
    road.workspace.activate("org.gnome.Terminal");
    road.vad->idleProbability = 1.0f;
    road.app->startRecording();
    road.main.runUntilIdle();
    if (attachment) {
      EXPECT_EQ(road.pasteboard.setString("copied while speaking"), PasteboardWrite::took);
    }
    road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
    road.main.runUntilIdle();
    road.main.advance(2s);
    road.workspace.frontmostReads = 0;
    road.app->stopRecording();
    for (int i = 0; i < 30; ++i) road.main.advance(100ms);
    ASSERT_EQ(road.keys.pasteChords(), 1);
    EXPECT_EQ(road.keys.events.back().chord, PasteChord::ControlShiftV);
    EXPECT_EQ(road.workspace.frontmostReads, 1);
  }
}

// A missing Whisper file gives way to Parakeet for the run, never as the
// saved choice; a download the user paused or cancelled gives way to nothing.
TEST(AppStateTest, ParakeetStandsInForAMissingWhisperModelWithoutReplacingTheChoice) {
  enum class Parakeet { loads, missing, notTried };
  struct Case {
    const char* name;
    bool downloadStopped;
    Parakeet parakeet;
  };
  const Case cases[] = {
      {"Parakeet loads", false, Parakeet::loads},
      {"Parakeet has no model", false, Parakeet::missing},
      {"the download was stopped by the user", true, Parakeet::notTried},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road(false, true, [&](Road& r) {
      r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
      r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
      r.startupDownloadStopped = c.downloadStopped;
      if (c.parakeet != Parakeet::loads) r.parakeet.downloadError = "no Parakeet model";
    });
    road.main.runUntilIdle();
    EXPECT_EQ(road.settings.selectedTranscriptionModel.get(), "ggml-large-v3-turbo.bin");
    EXPECT_EQ(road.defaults.stringForKey("selectedTranscriptionModel").value_or("ggml-large-v3-turbo.bin"),
              "ggml-large-v3-turbo.bin");
    EXPECT_EQ(road.app->state.get(), RecordingState::idle());
    EXPECT_EQ(logs.contains("[App] Saved model Whisper Turbo not found, using Parakeet"),
              c.parakeet != Parakeet::notTried);
    switch (c.parakeet) {
      case Parakeet::loads:
        EXPECT_EQ(road.transcription.currentModel.get(), TranscriptionModel::parakeet);
        EXPECT_TRUE(road.transcription.isLoaded.get());
        EXPECT_EQ(road.standInFailuresForgotten, 0);
        break;
      case Parakeet::missing:
        EXPECT_EQ(road.transcription.currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
        EXPECT_FALSE(road.transcription.isLoaded.get());
        // The window stays idle and offers the download; the reason is logged.
        EXPECT_TRUE(logs.contains("Whisper Turbo is not downloaded and Parakeet is not available"));
        EXPECT_TRUE(logs.contains("Failed to load local model: "));
        EXPECT_EQ(road.standInFailuresForgotten, 1);
        break;
      case Parakeet::notTried:
        EXPECT_EQ(road.transcription.currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
        EXPECT_FALSE(road.transcription.isLoaded.get());
        EXPECT_FALSE(road.transcription.isLoading.get());
        EXPECT_EQ(road.parakeet.downloads, 0);
        EXPECT_TRUE(logs.contains("[App] Saved model Whisper Turbo not downloaded: its download was stopped"));
        break;
    }
  }
}

// API-only mode transcribes in the cloud: neither the start nor a recording
// fetches a speech model that is not on disk (Parakeet's load would download
// it), whichever model is chosen.
TEST(AppStateTest, ApiOnlyModeFetchesNoSpeechModel) {
  for (const bool whisperChosen : {true, false}) {
    SCOPED_TRACE(whisperChosen ? "Whisper chosen" : "Parakeet chosen");
    testing::LogCapture logs;
    Road road(false, true, [&](Road& r) {
      r.settings.processingMode = ProcessingMode::apiOnly;
      if (whisperChosen) {
        r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
        r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
      }
    });
    road.main.runUntilIdle();
    EXPECT_TRUE(logs.contains("[App] API-only mode: "));
    road.app->startRecording();
    road.main.runUntilIdle();
    ASSERT_EQ(road.app->state.get(), RecordingState::recording());
    road.app->cancelRecording();
    road.main.runUntilIdle();
    EXPECT_EQ(road.parakeet.downloads, 0);
    EXPECT_FALSE(road.transcription.isLoaded.get());
    EXPECT_FALSE(road.transcription.isLoading.get());
  }
}

// The card names what transcribes: the cloud API on its road, else the local model.
TEST(AppStateTest, TheEngineOfTheProcessingIsPublished) {
  for (const bool api : {true, false}) {
    SCOPED_TRACE(api ? "cloud" : "local");
    Road road;
    road.transcriber.useAPI = api;
    road.vad->idleProbability = 1.0f;
    road.record(3.0);
    road.app->stopRecording();
    EXPECT_EQ(road.app->transcriptionEngine.get(),
              api ? TranscriptionEngine::cloudAPI : TranscriptionEngine::parakeet);
    for (int i = 0; i < 50; ++i) road.main.advance(100ms);
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
    EXPECT_EQ(road.app->transcriptionEngine.get(),
              api ? TranscriptionEngine::cloudAPI : TranscriptionEngine::parakeet);
  }
}

// The processing mode switched during the recording: the row's badge names
// the road taken at the stop, not the one read at the start, whether the
// dictation completes or fails.
TEST(AppStateTest, TheRowsModeIsTheRoadChosenAtTheStop) {
  for (const bool apiAtStart : {false, true}) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(apiAtStart ? "cloud, then local" : "local, then cloud") + (fails ? ", failed" : ""));
      Road road;
      road.transcriber.useAPI = apiAtStart;
      road.vad->idleProbability = 1.0f;
      if (fails) road.transcriber.failure = "engine exploded";
      road.record(3.0);
      ASSERT_EQ(road.lastRow().mode, apiAtStart ? TranscriptionMode::api : TranscriptionMode::local);
      road.transcriber.useAPI = !apiAtStart;
      road.stopAndSettle();
      EXPECT_EQ(road.lastRow().status, fails ? TranscriptionStatus::failed : TranscriptionStatus::completed);
      EXPECT_EQ(road.lastRow().mode, apiAtStart ? TranscriptionMode::local : TranscriptionMode::api);
    }
  }
}

// With no speech model usable and no cloud address (as the processing mode
// allows), a record tap is refused with the failure sound and the reason:
// nothing is recorded, no history row is left behind. While the model is
// being downloaded the reason is the wait, not a step to take.
TEST(AppStateTest, ARecordTapWithNothingToTranscribeIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    ProcessingMode mode;
    bool whisperFile;
    bool cloud;
    std::optional<std::string> refusal;
    std::optional<double> download = std::nullopt;
  };
  const Case cases[] = {
      {"auto, nothing", ProcessingMode::automatic, false, false, kNoTranscriberAuto},
      {"auto, cloud only", ProcessingMode::automatic, false, true, std::nullopt},
      {"auto, model only", ProcessingMode::automatic, true, false, std::nullopt},
      {"local only, cloud only", ProcessingMode::localOnly, false, true, kNoTranscriberLocalOnly},
      {"API only, model only", ProcessingMode::apiOnly, true, false, kNoTranscriberApiOnly},
      {"API only, cloud", ProcessingMode::apiOnly, false, true, std::nullopt},
      {"auto, downloading", ProcessingMode::automatic, false, false,
       "You can record when the download finishes (2%)", 0.0237},
      {"local only, downloading, size unknown", ProcessingMode::localOnly, false, true,
       "You can record when the download finishes", -1.0},
      {"auto, downloading, cloud", ProcessingMode::automatic, false, true, std::nullopt, 0.5},
      {"API only, downloading", ProcessingMode::apiOnly, false, false, kNoTranscriberApiOnly, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(false, true, [&](Road& r) {
      r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
      r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
      r.parakeet.downloadError = "no Parakeet model";
      r.settings.processingMode = c.mode;
      r.cloudAddress = c.cloud;
      r.speechModelDownload = c.download;
      if (c.whisperFile) {
        std::filesystem::create_directories(r.home.voxlet() / "models");
        ASSERT_TRUE(testing::writeWhisperModel(r.home.voxlet() / "models" / "ggml-large-v3-turbo.bin"));
      }
    });
    road.main.runUntilIdle();
    ASSERT_EQ(road.app->state.get(), RecordingState::idle());
    EXPECT_EQ(road.app->nothingToTranscribe(), c.refusal);
    road.app->startRecording();
    road.main.runUntilIdle();
    if (c.refusal) {
      EXPECT_EQ(road.app->state.get(), RecordingState::error(*c.refusal));
      EXPECT_FALSE(road.recorder.isRecording.get());
      EXPECT_TRUE(road.history.records().get().empty());
      ASSERT_FALSE(road.sounds.played.empty());
      EXPECT_EQ(road.sounds.played.back(), "Basso");
    } else {
      EXPECT_EQ(road.app->state.get(), RecordingState::recording());
      road.app->cancelRecording();
      road.main.runUntilIdle();
    }
  }
}

// A download started while a start stands refused for want of a model
// answers the refusal, whether a window shows it or not: the refusal would go
// on saying there is no model on its way. Other errors, and a refusal that
// already says to wait, stay.
TEST(AppStateTest, ADownloadStartedUnderARefusalForWantOfAModelAnswersIt) {
  Road road(false, true, withNothingToTranscribe);
  road.main.runUntilIdle();
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_EQ(road.app->state.get(), RecordingState::error(kNoTranscriberAuto));
  road.downloadingModel = true;
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());

  const std::pair<std::string, bool> cases[] = {
      {kNoTranscriberLocalOnly, true},
      {kSetAsideModel, true},
      {downloadUnderWayReason(0.02), false},
      {kNoTranscriberApiOnly, false},
      {"Microphone permission denied", false},
  };
  for (const auto& [message, answered] : cases) {
    road.downloadingModel = false;
    road.speechModelDownload.reset();
    road.app->state = RecordingState::error(message);
    road.speechModelDownload = 0.02;  // a download under way says how far it is
    road.downloadingModel = true;
    EXPECT_EQ(road.app->state.get(), answered ? RecordingState::idle() : RecordingState::error(message)) << message;
  }
  // A download that ends answers nothing.
  road.app->state = RecordingState::error(kNoTranscriberAuto);
  road.downloadingModel = false;
  EXPECT_EQ(road.app->state.get(), RecordingState::error(kNoTranscriberAuto));
}

// "You can record when the download finishes (N%)" counts on with the
// download, rather than standing at the figure of the tap.
TEST(AppStateTest, ARefusalThatSaysToWaitFollowsTheDownload) {
  Road road(false, true, withNothingToTranscribe);
  road.main.runUntilIdle();
  road.speechModelDownload = 0.05;
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_EQ(road.app->state.get(), RecordingState::error(downloadUnderWayReason(0.05)));
  road.speechModelDownload = 0.42;
  road.downloadProgress = 0.42;
  EXPECT_EQ(road.app->state.get(), RecordingState::error("You can record when the download finishes (42%)"));
  // Any other state is left alone.
  road.app->state = RecordingState::error(kNoTranscriberAuto);
  road.downloadProgress = 0.5;
  EXPECT_EQ(road.app->state.get(), RecordingState::error(kNoTranscriberAuto));
}

// A first start without the chosen Whisper file falls back to Parakeet, whose
// load fetches its model first. Until that download ends a tap is the same
// wait as during the Whisper download, not a recording that would end in a
// cloud error; a cloud address serves meanwhile where the mode allows it.
// Once Parakeet has loaded, the notice folds and a tap records.
TEST(AppStateTest, ATapWhileTheStandInModelDownloadsIsRefusedAsTheWait) {
  struct Case {
    const char* name;
    ProcessingMode mode;
    bool cloud;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"auto, no cloud", ProcessingMode::automatic, false, "You can record when the download finishes (18%)"},
      {"local only", ProcessingMode::localOnly, true, "You can record when the download finishes (18%)"},
      {"auto, cloud", ProcessingMode::automatic, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(false, true, [&](Road& r) {
      r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
      r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
      r.parakeet.modelsPresent = false;
      r.parakeet.holdDownloads = true;
      r.settings.processingMode = c.mode;
      r.cloudAddress = c.cloud;
    });
    road.main.runUntilIdle();
    ASSERT_EQ(road.transcription.currentModel.get(), TranscriptionModel::parakeet);
    ASSERT_TRUE(road.transcription.isLoading.get());
    road.speechModelDownload = 0.18;
    road.parakeetProgress = 0.18;
    road.app->startRecording();
    road.main.runUntilIdle();
    if (c.refusal) {
      EXPECT_EQ(road.app->state.get(), RecordingState::error(*c.refusal));
      EXPECT_FALSE(road.recorder.isRecording.get());
      EXPECT_TRUE(road.history.records().get().empty());
      // Its size not known yet, or converting: the wait without a figure.
      road.speechModelDownload.reset();
      road.parakeetProgress = 0.19;
      EXPECT_EQ(road.app->state.get(), RecordingState::error("You can record when the download finishes"));
    } else {
      EXPECT_EQ(road.app->state.get(), RecordingState::recording());
      road.app->cancelRecording();
      road.main.runUntilIdle();
    }
    road.speechModelDownload.reset();
    road.parakeet.releaseDownloads();
    road.main.runUntilIdle();
    ASSERT_TRUE(road.transcription.isLoaded.get());
    EXPECT_EQ(road.app->state.get(), RecordingState::idle());
    road.app->startRecording();
    road.main.runUntilIdle();
    EXPECT_EQ(road.app->state.get(), RecordingState::recording());
    road.app->cancelRecording();
    road.main.runUntilIdle();
  }
}

// The wait says what is true now: once the download paused or ended, it no
// longer says to wait for it; it folds, and the window's card shows what
// the download left (paused, damaged, failed, ready).
TEST(AppStateTest, AWaitThatNoLongerHoldsFolds) {
  struct Case {
    const char* name;
    std::function<void(Road&)> download;
  };
  const Case cases[] = {
      {"Whisper paused",
       [](Road& r) {
         r.speechModelDownload.reset();
         r.downloadingModel = false;
       }},
      {"Whisper set aside as damaged",
       [](Road& r) {
         r.speechModelDownload.reset();
         r.transcription.setAsideModel = WhisperModel::largev3turbo;
       }},
      {"Whisper ready",
       [](Road& r) {
         std::filesystem::create_directories(r.home.voxlet() / "models");
         ASSERT_TRUE(testing::writeWhisperModel(r.home.voxlet() / "models" / "ggml-large-v3-turbo.bin"));
         r.speechModelDownload.reset();
         r.downloadProgress = 1.0;
       }},
      {"Parakeet paused",
       [](Road& r) {
         r.speechModelDownload.reset();
         r.parakeetProgress = 0.18;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(false, true, withNothingToTranscribe);
    road.main.runUntilIdle();
    road.downloadingModel = true;
    road.speechModelDownload = 0.18;
    road.downloadProgress = 0.18;
    road.app->startRecording();
    road.main.runUntilIdle();
    ASSERT_EQ(road.app->state.get(), RecordingState::error("You can record when the download finishes (18%)"));
    c.download(road);
    EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  }
}

// One tap keeps the wait up as long as other notices stand, not for the
// whole download (the window's card keeps the progress); a new tap says it
// again, and its time starts anew.
TEST(AppStateTest, AWaitNoticeStandsAsLongAsOtherNotices) {
  Road road(false, true, withNothingToTranscribe);
  road.main.runUntilIdle();
  road.speechModelDownload = 0.1;
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_EQ(road.app->state.get(), RecordingState::error(downloadUnderWayReason(0.1)));
  // The tray's tooltip says the wait, and keeps it as no last error.
  EXPECT_EQ(road.panels.status, "Voxlet: " + downloadUnderWayReason(0.1));
  road.main.advance(kNoticeStands - 100ms);
  // The figure moving on does not keep it up longer.
  road.speechModelDownload = 0.3;
  road.downloadProgress = 0.3;
  EXPECT_EQ(road.app->state.get(), RecordingState::error(downloadUnderWayReason(0.3)));
  road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  EXPECT_EQ(road.panels.status, "Voxlet: Idle");
  road.main.advance(10min);
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());

  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error(downloadUnderWayReason(0.3)));
  road.main.advance(kNoticeStands - 1s);
  road.app->startRecording();
  road.main.runUntilIdle();
  road.main.advance(kNoticeStands - 100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::error(downloadUnderWayReason(0.3)));
  road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  // Other refusals stay until the user acts.
  road.speechModelDownload.reset();
  road.app->startRecording();
  road.main.runUntilIdle();
  road.main.advance(10min);
  EXPECT_EQ(road.app->state.get(), RecordingState::error(kNoTranscriberAuto));
}

// A screenshot saved as JPEG during the recording reaches the clipboard as a
// PNG image item of the rich paste (the capture keeps the file as it is).
// A Parakeet choice saved by an earlier start no longer strands the user
// when Parakeet cannot load but a Whisper file is there.
TEST(AppStateTest, AnUnusableParakeetChoiceUsesThePresentWhisperFile) {
  testing::LogCapture logs;
  Road road(false, true, [](Road& r) {
    r.parakeet.downloadError = "no Parakeet model";
    std::filesystem::create_directories(r.home.voxlet() / "models");
    ASSERT_TRUE(testing::writeWhisperModel(r.home.voxlet() / "models" / "ggml-large-v3-turbo.bin"));
  });
  road.main.runUntilIdle();
  EXPECT_EQ(road.transcription.currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
  EXPECT_TRUE(road.transcription.isLoaded.get());
  EXPECT_EQ(road.settings.selectedTranscriptionModel.get(), "parakeet");
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  EXPECT_TRUE(logs.contains("[App] Model Whisper Turbo loaded successfully"));
}

// A quit while the start-up's speech model downloads: the download ends
// (paused by the quit, or with whatever error its closing files gave), and
// nothing is said or loaded for it: no Parakeet is fetched for a Whisper
// model that did not come, no failure is told of a Parakeet that did not,
// and the choice stays the user's.
TEST(AppStateTest, AQuitDuringTheStartUpDownloadLoadsAndFetchesNothingElse) {
  for (const bool parakeetChosen : {true, false}) {
    SCOPED_TRACE(parakeetChosen ? "Parakeet chosen, a Whisper file at hand" : "Whisper chosen, first start");
    testing::LogCapture logs;
    Road road(false, true, [&](Road& r) {
      r.parakeet.modelsPresent = false;
      r.parakeet.holdDownloads = true;
      std::filesystem::create_directories(r.home.voxlet() / "models");
      if (parakeetChosen) {
        ASSERT_TRUE(testing::writeWhisperModel(r.home.voxlet() / "models" / "ggml-large-v3-turbo.bin"));
      } else {
        r.settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
        r.transcription.currentModel = TranscriptionModel::whisperLargeV3Turbo;
        r.whisperStep.emplace();
      }
    });
    road.main.runUntilIdle();
    EXPECT_EQ(road.parakeet.downloads, parakeetChosen ? 1 : 0);
    road.app->cleanup();
    road.parakeet.downloadError = "Cannot write chunk 3: Resource temporarily unavailable";
    road.parakeet.releaseDownloads();
    if (road.whisperStep) road.whisperStep->resolve(Unit{});
    road.main.runUntilIdle();
    road.main.advance(5s);
    EXPECT_EQ(road.parakeet.downloads, parakeetChosen ? 1 : 0);
    EXPECT_FALSE(road.transcription.isLoaded.get());
    EXPECT_FALSE(road.transcription.isLoading.get());
    EXPECT_FALSE(logs.contains("Parakeet unavailable"));
    EXPECT_FALSE(logs.contains("not found, using Parakeet"));
    EXPECT_FALSE(logs.contains("Failed to load local model"));
    EXPECT_EQ(road.transcription.currentModel.get(),
              parakeetChosen ? TranscriptionModel::parakeet : TranscriptionModel::whisperLargeV3Turbo);
  }
}

TEST(AppStateTest, RichPasteConvertsAJpegScreenshotToPng) {
  Road road;
  road.workspace.activate("slack");
  road.vad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();

  QImage picture(16, 12, QImage::Format_RGB32);
  picture.fill(qRgb(200, 30, 30));
  const auto shot = road.screenshots.path() / "Screenshot.jpg";
  ASSERT_TRUE(picture.save(QString::fromStdString(shot.string()), "jpeg", 95));
  std::filesystem::last_write_time(
      shot, std::chrono::file_clock::from_sys(
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(road.main.now())));
  road.main.advance(ScreenshotMonitor::kScanInterval);
  road.main.runUntilIdle();

  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(2s);
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done));

  std::optional<std::string> png;
  for (const auto& item : road.pasteboard.items())
    if (auto bytes = item.data(pasteboard_types::png)) png = bytes;
  ASSERT_TRUE(png.has_value()) << "the image was left out of the rich paste";
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const QImage offered = QImage::fromData(QByteArray(png->data(), static_cast<qsizetype>(png->size())), "png");
  EXPECT_EQ(offered.size(), QSize(16, 12));
  EXPECT_NEAR(qRed(offered.pixel(8, 6)), 200, 12);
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
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.app->stopRecording();
  road.main.advance(150ms);  // the paste chord is posted 0.1 s after
  EXPECT_EQ(road.keys.pasteChords(), 1);
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  road.main.advance(1s);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

// Whatever the user had copied comes back whole, in every type its owner
// offered, and an empty clipboard is empty again.
TEST(AppStateTest, PasteWithoutCopyPutsBackEveryTypeTheUserHad) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> copied;
  };
  const Case cases[] = {
      {"plain text", {{"text/plain", "the user's clipboard"}}},
      {"an image offered only as JPEG", {{"image/jpeg", std::string("\xff\xd8\xff\xe0\0JFIF", 10)}}},
      {"a file manager's copy", {{"x-special/gnome-copied-files", "copy\nfile:///home/user/report.pdf"}}},
      {"rich text with a custom type",
       {{"text/plain", "a"}, {"text/html", "<b>a</b>"}, {"application/x-editor-private", std::string("\0\1", 2)}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.settings.autoCopyToClipboard = false;
    std::vector<PasteboardItem> before;
    if (!c.copied.empty()) {
      PasteboardItem item;
      for (const auto& [type, bytes] : c.copied) item.setData(type, bytes);
      before.push_back(std::move(item));
      EXPECT_EQ(road.pasteboard.writeItems(before), PasteboardWrite::took);
    }
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.app->stopRecording();
    road.main.advance(150ms);
    EXPECT_EQ(road.keys.pasteChords(), 1);
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    road.main.advance(1s);
    const auto after = road.pasteboard.items();
    ASSERT_EQ(after.size(), before.size());
    if (!before.empty()) {
      EXPECT_EQ(after.front().entries(), before.front().entries());
    }
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pasted);
  }
}

// An owner that answers no read: the dictation stays on the clipboard rather
// than nothing, and the log says the user's content could not be kept.
TEST(AppStateTest, PasteWithoutCopyNeverEmptiesAClipboardItCouldNotRead) {
  testing::LogCapture logs;
  Road road;
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.pasteboard.silenceOwner();
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.app->stopRecording();
  road.main.advance(2s);
  EXPECT_EQ(road.keys.pasteChords(), 1);
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  EXPECT_TRUE(logs.contains("The clipboard could not be kept"));
  EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pastedAndCopied);
}

// What the focused application pastes: the clipboard as it is when the
// paste keys reach it.
struct PasteTarget {
  std::vector<std::optional<std::string>> received;
  explicit PasteTarget(Road& road) {
    road.keys.executor = &road.main;
    road.keys.onDelivered = [this, &road] { received.push_back(road.pasteboard.string()); };
  }
};

// Waits, as a nested event loop does, running whatever falls due meanwhile.
std::function<void()> nestedWait(Road& road, Duration wait) {
  return [&road, wait] { road.main.advance(wait); };
}

// With auto-copy off the user's clipboard comes back only once the keys
// reached the target, however late the key road or a wait before the keys
// makes them: the target always receives the dictation.
TEST(AppStateTest, PasteWithoutCopyPutsTheUserClipboardBackOnlyAfterTheKeys) {
  struct Case {
    const char* name;
    std::chrono::milliseconds late;
    Duration ownWindowCheck;  // how long the check for our own focused window waits
    Duration roadWait;        // how long the key road waits before the keys (the panel yielding the focus)
  };
  const Case cases[] = {
      {"keys taken at once", 0ms, 0ms, 0ms},
      {"keys taken 300 ms late", 300ms, 0ms, 0ms},
      {"keys taken 450 ms late", 450ms, 0ms, 0ms},
      {"keys taken 700 ms late", 700ms, 0ms, 0ms},
      {"the own-window check waits 500 ms", 0ms, 500ms, 0ms},
      {"the key road waits 500 ms for the focus", 0ms, 0ms, 500ms},
      {"a 550 ms wait for the record key's release and late keys", 450ms, 0ms, 550ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = false;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    if (c.late > 0ms) {
      road.keys.delivery = testing::FakeKeySynthesizer::Delivery::late;
      road.keys.lateBy = c.late;
    }
    if (c.ownWindowCheck > 0ms)
      road.paste.setFocusCheck([&road, wait = c.ownWindowCheck]() -> std::optional<std::string> {
        road.main.advance(wait);
        return std::nullopt;
      });
    if (c.roadWait > 0ms) road.keys.beforeKeys = nestedWait(road, c.roadWait);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
    EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pasted);
  }
}

// Keys that never reached the target paste nothing: the text waits on the
// clipboard, the user is told to paste it, and the user's old content is
// never put back over it; while keys are pending nothing is put back.
TEST(AppStateTest, APasteWhoseKeysDidNotGoOutLeavesTheDictationOnTheClipboard) {
  struct Case {
    const char* name;
    testing::FakeKeySynthesizer::Delivery delivery;
    Duration ownWindowCheck;
    bool ownWindowFocused;
  };
  using Delivery = testing::FakeKeySynthesizer::Delivery;
  const Case cases[] = {
      {"the key road dropped the chord", Delivery::refused, 0ms, false},
      {"the own-window check found our window after 500 ms", Delivery::atOnce, 500ms, true},
      {"the key road never answered", Delivery::held, 0ms, false},
  };
  for (const auto& c : cases) {
    for (const bool autoCopy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (autoCopy ? ", auto-copy on" : ", auto-copy off"));
      testing::LogCapture logs;
      Road road;
      PasteTarget target(road);
      road.settings.autoCopyToClipboard = autoCopy;
      EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
      road.keys.delivery = c.delivery;
      if (c.ownWindowCheck > 0ms)
        road.paste.setFocusCheck([&road, c]() -> std::optional<std::string> {
          road.main.advance(c.ownWindowCheck);
          if (!c.ownWindowFocused) return std::nullopt;
          return "the keyboard focus is on Voxlet's window \"Voxlet\"";
        });
      road.vad->idleProbability = 1.0f;
      road.record(2.0);
      road.stopAndSettle();
      road.main.advance(10s);
      EXPECT_TRUE(target.received.empty());
      EXPECT_EQ(road.pasteboard.string(), "hello there");
      if (c.delivery == Delivery::held) {
        // Still on its way: not pasted, not copied, and nothing put back yet.
        EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::none);
        road.keys.deliverHeld(false);
        road.main.advance(2s);
        EXPECT_EQ(road.pasteboard.string(), "hello there");
      }
      EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pressPaste);
      EXPECT_TRUE(logs.contains("[App] Copied — press Ctrl+V"));
      EXPECT_EQ(road.panels.status, "Copied — press Ctrl+V");
    }
  }
}

// A clipboard that takes no write (a Wayland road whose connection is being
// made again, a refused selection) never gets paste keys: they would paste
// the user's old content. The user is told the text is only in History, in
// the log too, and the user's content is left as it was.
TEST(AppStateTest, AClipboardThatTakesNoWriteGetsNoKeysAndTheUserIsTold) {
  struct Case {
    const char* name;
    bool autoCopy;
    bool autoPaste;
    bool canPaste;
  };
  const Case cases[] = {
      {"paste and copy", true, true, true},
      {"paste without copy", false, true, true},
      {"copy without paste", true, false, true},
      {"no key synthesis, auto-copy on", true, true, false},
      {"no key synthesis, auto-copy off", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road(/*failVad=*/false, c.canPaste);
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = c.autoCopy;
    road.settings.autoPasteToActiveApp = c.autoPaste;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.pasteboard.dropWrites();
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    road.main.advance(5s);
    EXPECT_EQ(road.keys.pasteChords(), 0);
    EXPECT_TRUE(target.received.empty());
    EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::notOnClipboard);
    EXPECT_TRUE(logs.contains("[App] Could not put the text on the clipboard — it is in History"));
    EXPECT_FALSE(logs.contains("Copied — press Ctrl+V"));
    EXPECT_EQ(road.panels.status, "Could not put the text on the clipboard — it is in History");
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
    EXPECT_EQ(road.lastRow().correctedText, "hello there");
  }
}

// A paste held back (our own window has the focus) tells the user to press
// Ctrl+V only with the dictation on the clipboard.
TEST(AppStateTest, PressCtrlVIsSaidOnlyWithTheDictationOnTheClipboard) {
  for (const bool autoCopy : {true, false}) {
    SCOPED_TRACE(autoCopy ? "auto-copy on" : "auto-copy off");
    Road road;
    road.paste.setFocusCheck([] { return std::optional<std::string>("the keyboard focus is on Voxlet's window"); });
    road.settings.autoCopyToClipboard = autoCopy;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.pasteboard.dropWrites();
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    EXPECT_EQ(road.keys.pasteChords(), 0);
    EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::notOnClipboard);
  }
}

// The clipboard takes writes again after a failed one (the connection came
// back): the next dictation is pasted as usual.
TEST(AppStateTest, AFailedWriteDoesNotStopTheNextDictation) {
  Road road;
  PasteTarget target(road);
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.pasteboard.dropWrites();
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::notOnClipboard);
  road.pasteboard.dropWrites(false);
  road.transcriber.text = "second dictation";
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"second dictation"}));
  EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pasted);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

// A second dictation that ends while the first one's keys are on their way
// (the road waits before its keys, the desktop answers late, the target
// reads a moment after the keys) goes on the clipboard only once the first
// target had the time to read its own text: each target pastes its own
// dictation, and what comes back in the end is what the user had, never a
// dictation.
TEST(AppStateTest, TwoDictationsCloseTogetherEachPasteTheirOwnTextAndGiveTheUserTheirClipboardBack) {
  using Delivery = testing::FakeKeySynthesizer::Delivery;
  struct Case {
    const char* name;
    std::chrono::milliseconds roadWait;  // before the first road asks whether to send its keys
    bool firstKeysHeld;                  // the first answer comes only once the second dictation ended
    std::chrono::milliseconds readAfter;  // how long after the keys the target reads the clipboard
  };
  const Case cases[] = {
      {"the first road waits 4 s before its keys", 4000ms, false, 0ms},
      {"the first keys are answered after the second dictation", 0ms, true, 0ms},
      {"the target reads 800 ms after the first keys", 0ms, true, 800ms},
  };
  for (const auto& c : cases) {
    for (const bool autoCopy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (autoCopy ? ", auto-copy on" : ", auto-copy off"));
      Road road;
      PasteTarget target(road);
      road.keys.onDelivered = [&] {
        road.main.postAfter(c.readAfter, [&] { target.received.push_back(road.pasteboard.string()); });
      };
      road.settings.autoCopyToClipboard = autoCopy;
      EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
      road.keys.waitBeforeProceed = c.roadWait;
      if (c.firstKeysHeld) road.keys.delivery = Delivery::held;
      road.vad->idleProbability = 1.0f;
      road.record(2.0);
      road.app->stopRecording();
      road.main.advance(200ms);
      // The second paste's road sends its keys at once.
      road.transcriber.text = "second dictation";
      road.keys.delivery = Delivery::atOnce;
      road.keys.waitBeforeProceed = 0ms;
      road.record(2.0);
      road.app->stopRecording();
      road.main.advance(500ms);
      road.keys.deliverHeld();
      road.main.advance(15s);
      EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there", "second dictation"}));
      EXPECT_EQ(road.pasteboard.string(), autoCopy ? "second dictation" : "the user's clipboard");
      EXPECT_EQ(road.app->deliveryOutcome().get(),
                autoCopy ? DeliveryOutcome::pastedAndCopied : DeliveryOutcome::pasted);
    }
  }
}

// One chord whose answer does not come holds a later dictation only so
// long: that one is then neither copied nor pasted, and the user is told it
// is in History. The first target still reads its own text when its keys
// come at last.
TEST(AppStateTest, AChordThatStaysUnansweredHoldsALaterDictationOnlySoLong) {
  for (const bool autoCopy : {false, true}) {
    SCOPED_TRACE(autoCopy ? "auto-copy on" : "auto-copy off");
    testing::LogCapture logs;
    Road road;
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = autoCopy;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.keys.delivery = testing::FakeKeySynthesizer::Delivery::held;
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    road.transcriber.text = "second dictation";
    road.record(2.0);
    road.app->stopRecording();
    road.main.advance(TranscriptionDelivery::kEarlierPasteWait - 1s);
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::none);
    road.main.advance(2s);
    EXPECT_EQ(road.keys.pasteChords(), 1);
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::notOnClipboard);
    EXPECT_EQ(road.panels.status, "Could not put the text on the clipboard — it is in History");
    EXPECT_TRUE(logs.contains("An earlier paste's keys have not been answered"));
    EXPECT_EQ(road.lastRow().correctedText, "second dictation");
    road.keys.deliverHeld();
    road.main.advance(2s);
    EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
    EXPECT_EQ(road.pasteboard.string(), autoCopy ? "hello there" : "the user's clipboard");
  }
}

// Whatever replaced our text before the keys is taken for the user's only
// when it is not ours: a copy of our own text (GNOME keeps one when it ends
// our session) leaves the user's content the one that comes back. A
// put-back the clipboard does not take leaves the dictation there, and the
// outcome says so instead of "pasted".
TEST(AppStateTest, OnlyTheUsersOwnContentComesBackAndAFailedPutBackIsTold) {
  enum class Fault { ourTextCopied, putBackRefused };
  struct Case {
    const char* name;
    Fault fault;
    const char* clipboardAfter;
    DeliveryOutcome outcome;
    const char* logged;
  };
  const Case cases[] = {
      {"the desktop put a copy of our text in our write's place", Fault::ourTextCopied, "the user's clipboard",
       DeliveryOutcome::pasted, "The clipboard holds our own text"},
      {"the clipboard refuses the put-back", Fault::putBackRefused, "hello there", DeliveryOutcome::pastedAndCopied,
       "The clipboard was not put back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road;
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = false;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    bool copied = false;
    if (c.fault == Fault::ourTextCopied) {
      road.keys.beforeKeys = [&] {
        if (!std::exchange(copied, true)) {
          EXPECT_EQ(road.pasteboard.setString("hello there"), PasteboardWrite::took);
        }
      };
    } else {
      road.keys.onDelivered = [&] {
        target.received.push_back(road.pasteboard.string());
        road.pasteboard.dropWrites();
      };
    }
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
    EXPECT_EQ(road.pasteboard.string(), c.clipboardAfter);
    EXPECT_EQ(road.app->deliveryOutcome().get(), c.outcome);
    EXPECT_TRUE(logs.contains(c.logged));
  }
}

// Runs the loop until the target received `n` pastes (10 s at most).
void untilPasted(Road& road, const PasteTarget& target, size_t n) {
  for (int i = 0; i < 200 && target.received.size() < n; ++i) road.main.advance(50ms);
}

// A copied text holding a NUL (some X clients end their text with one) or
// bytes that are not UTF-8 goes with the dictation cleaned: the paste never
// stops at the NUL, and the whole dictation reaches the target.
TEST(AppStateTest, ACopiedTextWithANulOrInvalidUtf8NeverCutsThePastedDictation) {
  struct Case {
    const char* name;
    std::string copied;
    std::string kept;
  };
  const Case cases[] = {
      {"ended by a NUL", std::string("copied words\0", 13), "copied words"},
      {"a NUL inside", std::string("copied\0words", 12), "copiedwords"},
      {"invalid UTF-8", "copied \xff\xfe words", "copied \xEF\xBF\xBD\xEF\xBF\xBD words"},
  };
  for (const auto& c : cases) {
    for (const char* target : {"org.gnome.TextEditor", "slack"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + target);
      Road road;
      PasteTarget pasted(road);
      road.workspace.activate(target);
      road.vad->idleProbability = 1.0f;
      road.app->startRecording();
      road.main.runUntilIdle();
      EXPECT_EQ(road.pasteboard.setString(c.copied), PasteboardWrite::took);
      road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
      road.main.runUntilIdle();
      road.main.advance(2s);
      road.stopAndSettle();
      ASSERT_EQ(pasted.received.size(), 1u);
      const std::string text = pasted.received[0].value_or("");
      EXPECT_EQ(text.find('\0'), std::string::npos);
      EXPECT_TRUE(isValidUtf8(text)) << text;
      EXPECT_EQ(text, "hello there " + c.kept);
    }
  }
}

// A screenshot-sized image copied while speaking is converted, saved and
// rendered for the paste on the context's worker: the main loop runs on
// meanwhile, nothing decodes or encodes an image on it, and the paste goes
// out with the image once the worker is done.
TEST(AppStateTest, ACopiedScreenshotSizedImageIsNeverConvertedOnTheMainThread) {
  testing::TempDir runtime;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::HeldExecutor worker;
  Road road(false, true, [&](Road& r) { r.contextWorker = &worker; });
  PasteTarget pasted(road);
  road.workspace.activate("slack");
  road.settings.autoCopyToClipboard = false;
  road.vad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  worker.runAll();  // the sweep of old scratch copies
  // The desktop's other image type: it must be decoded and encoded as PNG.
  QImage screenshot(2560, 1440, QImage::Format_ARGB32);
  screenshot.fill(qRgba(40, 90, 160, 200));
  QByteArray tiff;
  QBuffer buffer(&tiff);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(screenshot.save(&buffer, "tiff"));
  ASSERT_GT(tiff.size(), 14'000'000);
  PasteboardItem copied;
  copied.setData("image/tiff", tiff.toStdString());
  EXPECT_EQ(road.pasteboard.writeItems({copied}), PasteboardWrite::took);
  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(2s);
  // The read came back; its conversion waits on the worker, and the main
  // loop is free: it ran everything else it had.
  EXPECT_FALSE(worker.held.empty());
  EXPECT_EQ(road.main.runUntilIdle(), 0u);
  EXPECT_FALSE(road.app->contextStream()->hasNonTextItems.get());
  worker.runAll();
  road.main.advance(100ms);
  ASSERT_TRUE(road.app->contextStream()->hasNonTextItems.get());

  road.app->stopRecording();
  for (int i = 0; i < 30; ++i) road.main.advance(100ms);
  // The export waits on the worker; the main loop does not.
  EXPECT_FALSE(worker.held.empty());
  EXPECT_EQ(road.keys.pasteChords(), 0);
  EXPECT_EQ(road.main.runUntilIdle(), 0u);
  worker.runAll();
  for (int i = 0; i < 30 && pasted.received.empty(); ++i) road.main.advance(100ms);
  ASSERT_EQ(pasted.received.size(), 1u);
  const std::string text = pasted.received[0].value_or("");
  EXPECT_NE(text.find("hello there"), std::string::npos) << text;
  EXPECT_NE(text.find("[img:1]"), std::string::npos) << text;
  EXPECT_EQ(road.codec.elsewhere, 0);
  EXPECT_GT(road.codec.onWorker, 0);
  for (int i = 0; i < 30; ++i) road.main.advance(100ms);
  std::optional<std::string> png;
  for (const auto& item : road.pasteboard.items())
    if (!png) png = item.data(pasteboard_types::png);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(QImage::fromData(QByteArray(png->data(), static_cast<qsizetype>(png->size()))).size(), QSize(2560, 1440));
}

// The picture and the exports made on the worker reach the clipboard as the
// very buffers the worker made, in every write of the delivery (the copy
// before the paste, the paste, the export left after it): the main thread
// copies none of their bytes.
TEST(AppStateTest, TheDeliveryWritesTheWorkersBuffersWithoutCopyingThem) {
  // Context work on a worker held by the test, scratch copies in a folder of their own.
  struct {
    testing::TempDir runtime;
    testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
    testing::HeldExecutor worker;
  } context;
  testing::HeldExecutor& worker = context.worker;
  Road road(false, true, [&](Road& r) { r.contextWorker = &worker; });
  PasteTarget pasted(road);
  road.workspace.activate("slack");
  road.vad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  worker.runAll();
  QImage picture(320, 200, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x * 7 % 256, y * 13 % 256, (x ^ y) % 256));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "png"));
  const std::string copied = png.toStdString();
  PasteboardItem copy;
  copy.setData(pasteboard_types::png, copied);
  EXPECT_EQ(road.pasteboard.writeItems({copy}), PasteboardWrite::took);
  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(2s);
  worker.runAll();
  road.main.advance(100ms);
  ASSERT_TRUE(road.app->contextStream()->hasNonTextItems.get());

  road.app->stopRecording();
  for (int i = 0; i < 60; ++i) {
    worker.runAll();
    road.main.advance(100ms);
  }
  ASSERT_EQ(pasted.received.size(), 1u);

  std::vector<const std::vector<PasteboardItem>*> ours;
  for (const auto& write : road.pasteboard.written)
    if (!write.empty() && write.front().hasType(VoxletPasteMetadata::pasteboardType())) ours.push_back(&write);
  ASSERT_EQ(ours.size(), 3u) << "the copy, the paste and the export left after it";
  std::set<const std::string*> pngBuffers;
  std::vector<std::vector<const std::string*>> htmlPieces;
  for (const auto* write : ours) {
    for (const auto& item : *write) {
      if (const auto* bytes = item.bytes(pasteboard_types::png)) {
        ASSERT_EQ(bytes->pieces().size(), 1u);
        EXPECT_EQ(*bytes->pieces().front(), copied);
        pngBuffers.insert(bytes->pieces().front().get());
      }
    }
    const auto* html = write->front().bytes(pasteboard_types::html);
    ASSERT_NE(html, nullptr);
    std::vector<const std::string*> pieces;
    for (const auto& piece : html->pieces()) pieces.push_back(piece.get());
    htmlPieces.push_back(pieces);
  }
  EXPECT_EQ(pngBuffers.size(), 1u) << "the picture was copied between the writes";
  // The export left on the clipboard before and after the paste: one buffer.
  ASSERT_EQ(htmlPieces.front().size(), 3u);
  ASSERT_EQ(htmlPieces.back().size(), 3u);
  EXPECT_EQ(htmlPieces.front()[1], htmlPieces.back()[1]) << "the export was copied between the writes";
  EXPECT_GT(htmlPieces.front()[1]->size(), copied.size()) << "the export embeds the picture";
}

// A recording keeps a bounded total of what is copied: a copy past it is
// left out, and the panel says so beside the result.
TEST(AppStateTest, ACopyLeftOutIsSaidBesideTheResult) {
  testing::TempDir runtime;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::LogCapture logs;
  Road road;
  PasteTarget pasted(road);
  road.vad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_EQ(road.pasteboard.setString(std::string(20 * 1024 * 1024, 'a')), PasteboardWrite::took);
  road.main.advance(500ms);
  EXPECT_EQ(road.pasteboard.setString(std::string(20 * 1024 * 1024, 'b')), PasteboardWrite::took);
  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(2s);
  road.stopAndSettle();
  ASSERT_EQ(pasted.received.size(), 1u);
  const std::string text = pasted.received[0].value_or("");
  EXPECT_NE(text.find("aaaa"), std::string::npos);
  EXPECT_EQ(text.find("bbbb"), std::string::npos);
  EXPECT_NE(text.find("hello there"), std::string::npos);
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
  EXPECT_EQ(road.app->startNotice.get(),
            "1 copied item was left out: a recording keeps at most 32 MB of what you copy");
  EXPECT_TRUE(logs.contains("ContextStream: left out clipboardText"));
  // The next recording starts with nothing said.
  road.record(1.0);
  EXPECT_EQ(road.app->startNotice.get(), std::nullopt);
}

// The user copies a line during the next recording just as a paste's keys
// are about to go: that paste takes the copy for the user's content, writes
// its text again and puts the copy back after. The copy is still the
// user's: it goes with the dictation being spoken.
TEST(AppStateTest, ACopyMadeWhileAnEarlierPasteTakesTheClipboardGoesWithTheNextDictation) {
  Road road;
  PasteTarget pasted(road);
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  // The first paste's road waits before its keys; the copy comes at the
  // end of that wait, right before the road asks whether to send them.
  road.keys.waitBeforeProceed = 1500ms;
  bool copied = false;
  road.keys.beforeKeys = [&] {
    if (std::exchange(copied, true)) return;
    road.main.postAfter(1500ms, [&] {
      EXPECT_EQ(road.pasteboard.setString("a line copied while speaking"), PasteboardWrite::took);
    });
  };
  road.app->stopRecording();
  road.main.advance(200ms);
  road.transcriber.text = "second dictation";
  road.record(4.0);
  ASSERT_TRUE(copied);
  road.keys.waitBeforeProceed = 0ms;
  road.stopAndSettle();
  untilPasted(road, pasted, 2);
  ASSERT_EQ(pasted.received.size(), 2u);
  EXPECT_EQ(pasted.received[0], "hello there");
  const std::string second = pasted.received[1].value_or("");
  EXPECT_NE(second.find("second dictation"), std::string::npos) << second;
  EXPECT_NE(second.find("a line copied while speaking"), std::string::npos) << second;
}


// With auto-copy off the user's content comes back a second after the keys.
// A recording that runs by then does not take it for a copy the user made
// while speaking: the next dictation pastes its own words, and nothing of
// the user's content goes with it. What the user does copy meanwhile is
// still taken.
TEST(AppStateTest, TheUsersContentPutBackIsNotTakenForACopyMadeDuringTheNextRecording) {
  struct Case {
    const char* name;
    std::optional<std::string> copiedWhileSpeaking;
  };
  const Case cases[] = {
      {"nothing copied while speaking", std::nullopt},
      {"a line copied while speaking", "a line copied while speaking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = false;
    EXPECT_EQ(road.pasteboard.setString("the user copied this secret line"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.app->stopRecording();
    untilPasted(road, target, 1);
    ASSERT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
    // The next recording starts before the user's content is back, and
    // runs past it.
    road.transcriber.text = "second dictation";
    road.record(2.0);
    if (c.copiedWhileSpeaking) {
      EXPECT_EQ(road.pasteboard.setString(*c.copiedWhileSpeaking), PasteboardWrite::took);
      road.main.advance(1s);
    }
    road.stopAndSettle();
    road.main.advance(5s);
    ASSERT_EQ(target.received.size(), 2u);
    const std::string second = target.received[1].value_or("");
    EXPECT_EQ(second.find("secret"), std::string::npos) << second;
    EXPECT_NE(second.find("second dictation"), std::string::npos) << second;
    if (c.copiedWhileSpeaking) {
      EXPECT_NE(second.find(*c.copiedWhileSpeaking), std::string::npos) << second;
    } else {
      EXPECT_EQ(second, "second dictation");
      EXPECT_EQ(road.pasteboard.string(), "the user copied this secret line");
    }
  }
}

// A correction and a dictation close together take turns on the
// clipboard: neither reads the other's text for the user's content, and
// what the user had is what is on the clipboard at the end.
TEST(AppStateTest, ACorrectionAndADictationCloseTogetherTakeTurnsOnTheClipboard) {
  enum class First { correction, dictation };
  struct Case {
    const char* name;
    First first;
  };
  const Case cases[] = {
      {"a dictation ends within a second of the correction's keys", First::correction},
      {"a correction is tapped within a second of the dictation's keys", First::dictation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(/*failVad=*/false, /*canPaste=*/true, [](Road& r) { r.withTracker = true; });
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = false;
    road.rewriter.correction = "Hello there.";
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    std::optional<bool> corrected;
    const auto correct = [&] {
      spawn(road.main, road.tracker->performContextCorrection(), [&](bool done) { corrected = done; });
    };
    if (c.first == First::correction) {
      road.record(2.0);
      road.app->stopRecording();
      road.main.advance(5s);
      ASSERT_EQ(target.received.size(), 1u);
      // The next dictation is recorded while the correction runs, and ends
      // right after the correction's keys.
      road.transcriber.text = "second dictation";
      road.record(2.0);
      correct();
      untilPasted(road, target, 2);
      road.app->stopRecording();
    } else {
      road.record(2.0);
      road.app->stopRecording();
      untilPasted(road, target, 1);
      correct();
    }
    road.main.advance(15s);
    EXPECT_EQ(corrected, true);
    const auto& got = target.received;
    EXPECT_EQ(got.size(), c.first == First::correction ? 3u : 2u);
    EXPECT_TRUE(std::find(got.begin(), got.end(), "Hello there.") != got.end());
    EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
  }
}

// The correction's paste by the clipboard follows the dictation's rule: a
// copy of our own replacement that the desktop put in our write's place is
// not the user's content, and a put-back the clipboard refuses is told.
TEST(AppStateTest, TheCorrectionGivesBackOnlyTheUsersContentAndTellsAFailedPutBack) {
  enum class Fault { ourTextCopied, putBackRefused };
  struct Case {
    const char* name;
    Fault fault;
    const char* clipboardAfter;
    std::optional<std::string> told;
  };
  const Case cases[] = {
      {"the desktop put a copy of our replacement in our write's place", Fault::ourTextCopied,
       "the user's clipboard", std::nullopt},
      {"the clipboard refuses the put-back", Fault::putBackRefused, "Hello there.",
       TransformationTracker::kClipboardNotPutBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(/*failVad=*/false, /*canPaste=*/true, [](Road& r) { r.withTracker = true; });
    PasteTarget target(road);
    road.settings.autoCopyToClipboard = false;
    road.rewriter.correction = "Hello there.";
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    ASSERT_EQ(road.pasteboard.string(), "the user's clipboard");
    bool copied = false;
    if (c.fault == Fault::ourTextCopied) {
      road.keys.beforeKeys = [&] {
        if (!std::exchange(copied, true)) {
          EXPECT_EQ(road.pasteboard.setString("Hello there."), PasteboardWrite::took);
        }
      };
    } else {
      road.keys.onDelivered = [&] {
        target.received.push_back(road.pasteboard.string());
        road.pasteboard.dropWrites();
      };
    }
    std::optional<bool> corrected;
    spawn(road.main, road.tracker->performContextCorrection(), [&](bool done) { corrected = done; });
    road.main.advance(5s);
    EXPECT_EQ(corrected, true);
    EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there", "Hello there."}));
    EXPECT_EQ(road.pasteboard.string(), c.clipboardAfter);
    if (c.told) {
      EXPECT_EQ(road.app->state.get(), RecordingState::error(*c.told));
    } else {
      EXPECT_FALSE(road.app->state.get().is(RecordingState::Kind::error));
    }
  }
}

// Three dictations close together, the first one's keys unanswered: the
// second one's wait ends while the third is the one shown. The user is
// told of the second all the same, and its History row says it was not
// delivered; the third, pasted at last, is not marked.
TEST(AppStateTest, EveryDictationThatWasNotDeliveredIsTold) {
  testing::LogCapture logs;
  Road road;
  PasteTarget target(road);
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.keys.delivery = testing::FakeKeySynthesizer::Delivery::held;
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.stopAndSettle();
  road.transcriber.text = "second dictation";
  road.record(2.0);
  road.app->stopRecording();
  road.main.advance(200ms);
  road.transcriber.text = "third dictation";
  road.record(2.0);
  road.app->stopRecording();
  // Past the second one's wait, within the third one's.
  road.main.advance(TranscriptionDelivery::kEarlierPasteWait - 2s);
  EXPECT_TRUE(logs.contains("An earlier paste's keys have not been answered"));
  EXPECT_EQ(road.panels.status, TranscriptionDelivery::kEarlierNotOnClipboard);
  road.keys.delivery = testing::FakeKeySynthesizer::Delivery::atOnce;
  road.keys.deliverHeld();
  road.main.advance(10s);
  EXPECT_EQ(target.received,
            (std::vector<std::optional<std::string>>{"hello there", "third dictation"}));
  EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pasted);
  std::map<std::string, std::string> reasons;
  for (const auto& row : road.history.records().get()) {
    EXPECT_EQ(row->status, TranscriptionStatus::completed);
    reasons[row->correctedText] = row->failureReason;
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"hello there", ""},
                                                          {"second dictation", TranscriptionDelivery::kNotDeliveredRow},
                                                          {"third dictation", ""}}));
}

// Keys the road held for a long while and then delivered: the target gets
// the dictation, and the user's content comes back after.
TEST(AppStateTest, KeysDeliveredLongAfterThePastePasteTheDictation) {
  Road road;
  PasteTarget target(road);
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.keys.delivery = testing::FakeKeySynthesizer::Delivery::held;
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.stopAndSettle();
  road.main.advance(10s);
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  road.keys.deliverHeld();
  road.main.runUntilIdle();
  EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
  EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pasted);
  road.main.advance(2s);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

// A second paste that starts while the first one's put-back is still due
// finds only our first dictation on the clipboard: what comes back in the
// end is the user's content, not that dictation.
TEST(AppStateTest, BackToBackPastesWithoutCopyPutBackTheUsersContent) {
  Road road;
  PasteTarget target(road);
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.keys.delivery = testing::FakeKeySynthesizer::Delivery::held;
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.stopAndSettle();
  road.record(2.0);
  road.keys.delivery = testing::FakeKeySynthesizer::Delivery::atOnce;
  road.app->stopRecording();
  road.keys.deliverHeld();  // the first paste lands as the second one starts
  road.main.advance(5s);
  EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there", "hello there"}));
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

// A copy the user makes while the dictation is delivered is neither pasted
// in its place nor overwritten by an older snapshot: the target receives
// the dictation, and the user's newest copy is what stays (with auto-copy
// on, the dictation stays, as it would have without the copy).
TEST(AppStateTest, AUserCopyDuringTheDeliveryIsNeitherPastedNorLost) {
  enum class When { snapshotRead, insertionPoint, ownWindowCheck, keyRoadWait, afterTheKeys };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {
      {"while the user's clipboard is read", When::snapshotRead},
      {"while the accessibility bus says where the paste lands", When::insertionPoint},
      {"while the own-window check waits", When::ownWindowCheck},
      {"while the key road waits for the focus", When::keyRoadWait},
      {"after the keys, before the put-back", When::afterTheKeys},
  };
  for (const auto& c : cases) {
    for (const bool autoCopy : {false, true}) {
      if (c.when == When::snapshotRead && autoCopy) continue;  // nothing is read with auto-copy on
      SCOPED_TRACE(std::string(c.name) + (autoCopy ? ", auto-copy on" : ", auto-copy off"));
      Road road(/*failVad=*/false, /*canPaste=*/true, [](Road& r) {
        r.withTracker = true;
        r.accessibility.element = std::make_shared<testing::FakeTextElement>("typed so far", TextRange{12, 0});
      });
      PasteTarget target(road);
      road.settings.autoCopyToClipboard = autoCopy;
      EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
      bool copied = false;
      const auto copyOnce = [&] {
        if (std::exchange(copied, true)) return;
        EXPECT_EQ(road.pasteboard.setString("a newer copy"), PasteboardWrite::took);
      };
      switch (c.when) {
        case When::snapshotRead: road.pasteboard.holdReads(); break;
        case When::insertionPoint: road.accessibility.whileAsked = copyOnce; break;
        case When::ownWindowCheck:
          road.paste.setFocusCheck([&]() -> std::optional<std::string> {
            copyOnce();
            return std::nullopt;
          });
          break;
        case When::keyRoadWait: road.keys.beforeKeys = copyOnce; break;
        case When::afterTheKeys:
          road.keys.onDelivered = [&] {
            target.received.push_back(road.pasteboard.string());
            road.main.postAfter(200ms, copyOnce);
          };
          break;
      }
      road.vad->idleProbability = 1.0f;
      road.record(2.0);
      if (c.when == When::snapshotRead) {
        road.app->stopRecording();
        road.main.advance(1s);
        copyOnce();
        road.pasteboard.finishReads();
        road.main.advance(5s);
      } else {
        road.stopAndSettle();
      }
      ASSERT_TRUE(copied);
      EXPECT_EQ(target.received, (std::vector<std::optional<std::string>>{"hello there"}));
      EXPECT_EQ(road.pasteboard.string(),
                autoCopy && c.when != When::afterTheKeys ? "hello there" : "a newer copy");
      EXPECT_EQ(road.app->deliveryOutcome().get(),
                autoCopy ? DeliveryOutcome::pastedAndCopied : DeliveryOutcome::pasted);
    }
  }
}

// The user may switch applications while a slow owner hands its clipboard
// over: the chord suits the application that has the focus when the keys go.
TEST(AppStateTest, ThePasteChordFollowsTheApplicationFrontmostWhenTheKeysGo) {
  Road road;
  road.settings.autoCopyToClipboard = false;
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  road.pasteboard.holdReads();
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.app->stopRecording();
  road.main.advance(1s);
  EXPECT_EQ(road.keys.pasteChords(), 0);
  road.workspace.activate("org.gnome.Console");
  road.pasteboard.finishReads();
  road.main.advance(2s);
  ASSERT_EQ(road.keys.pasteChords(), 1);
  EXPECT_EQ(road.keys.events.back().chord, PasteChord::ControlShiftV);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
}

// What the result card and the popover are told: pasted, copied, both, or
// the text waits on the clipboard for the user.
TEST(AppStateTest, TheDeliveryOutcomeSaysWhatHappenedToTheText) {
  struct Case {
    const char* name;
    bool autoCopy;
    bool autoPaste;
    bool canPaste;
    bool keysHeldBack;
    DeliveryOutcome expected;
  };
  const Case cases[] = {
      {"paste and copy", true, true, true, false, DeliveryOutcome::pastedAndCopied},
      {"paste without copy", false, true, true, false, DeliveryOutcome::pasted},
      {"copy without paste", true, false, true, false, DeliveryOutcome::copied},
      {"neither", false, false, true, false, DeliveryOutcome::none},
      {"no key synthesis", false, true, false, false, DeliveryOutcome::pressPaste},
      {"keys held back, auto-copy off", false, true, true, true, DeliveryOutcome::pressPaste},
      {"keys held back, auto-copy on", true, true, true, true, DeliveryOutcome::pressPaste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(/*failVad=*/false, c.canPaste);
    road.settings.autoCopyToClipboard = c.autoCopy;
    road.settings.autoPasteToActiveApp = c.autoPaste;
    if (c.keysHeldBack)
      road.paste.setFocusCheck([] { return std::optional<std::string>("the keyboard focus is on Voxlet's window"); });
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    EXPECT_EQ(road.app->deliveryOutcome().get(), c.expected);
    const bool onClipboard = c.expected != DeliveryOutcome::pasted && c.expected != DeliveryOutcome::none;
    EXPECT_EQ(road.pasteboard.string(), onClipboard ? "hello there" : "the user's clipboard");
  }
}

TEST(AppStateTest, WithoutKeySynthesisTheTextIsCopiedButNotPastedAndTheUserIsTold) {
  // Auto-copy off must not leave the text nowhere: it still goes on the clipboard.
  for (const bool autoCopy : {true, false}) {
    SCOPED_TRACE(autoCopy ? "auto-copy on" : "auto-copy off");
    testing::LogCapture logs;
    Road road(/*failVad=*/false, /*canPaste=*/false);
    road.settings.autoCopyToClipboard = autoCopy;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    road.main.advance(1s);
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    EXPECT_TRUE(logs.contains("[App] Auto-paste unavailable: no key synthesis on this display"));
    EXPECT_TRUE(logs.contains("[App] Copied — press Ctrl+V"));
    EXPECT_EQ(road.panels.status, "Copied — press Ctrl+V");
  }
}

// The keys would land in a window of ours: nothing is pressed, the text
// stays on the clipboard (even with auto-copy off), the user is told, and
// the row still completes.
TEST(AppStateTest, APasteHeldBackForOurOwnFocusLeavesTheTextOnTheClipboardAndSaysSo) {
  for (const bool autoCopy : {true, false}) {
    SCOPED_TRACE(autoCopy ? "auto-copy on" : "auto-copy off");
    testing::LogCapture logs;
    Road road;
    road.paste.setFocusCheck([] { return std::optional<std::string>("the keyboard focus is on Voxlet's window"); });
    road.settings.autoCopyToClipboard = autoCopy;
    EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.stopAndSettle();
    road.main.advance(1s);
    EXPECT_EQ(road.keys.pasteChords(), 0);
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    EXPECT_TRUE(logs.contains("[App] Paste keys held back: the keyboard focus is on Voxlet's window"));
    EXPECT_TRUE(logs.contains("[App] Copied — press Ctrl+V"));
    EXPECT_EQ(road.panels.status, "Copied — press Ctrl+V");
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  }
}

// Paste keys on a control that takes no text would press it, and the text
// would be nowhere: they are not sent, and the text waits on the clipboard.
// Any element that might take a paste (or none known) is pasted into.
TEST(AppStateTest, APasteIsSentOnlyWhereTheFocusMayTakeText) {
  struct Case {
    const char* name;
    std::optional<std::string> role;  // none: no focused element reported
    bool editable;
    bool trusted;
    bool pasted;
  };
  const Case cases[] = {
      {"push button", "push button", false, true, false},
      {"toggle button", "toggle button", false, true, false},
      {"check box", "check box", false, true, false},
      {"radio button", "radio button", false, true, false},
      {"menu item", "menu item", false, true, false},
      {"entry", "entry", true, true, true},
      {"text", "text", true, true, true},
      {"terminal", "terminal", false, true, true},
      {"browser document", "document web", false, true, true},
      {"frame", "frame", false, true, true},
      {"unknown role", "", false, true, true},
      {"an editable control in a button's role", "push button", true, true, true},
      {"no focused element", std::nullopt, false, true, true},
      {"accessibility off", "push button", false, false, true},
  };
  for (const auto& c : cases) {
    for (const bool autoCopy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (autoCopy ? ", auto-copy on" : ", auto-copy off"));
      testing::LogCapture logs;
      Road road(/*failVad=*/false, /*canPaste=*/true, [&](Road& r) {
        r.withTracker = true;
        r.accessibility.trusted = c.trusted;
        if (c.role) {
          auto element = std::make_shared<testing::FakeTextElement>();
          element->roleName = *c.role;
          element->editable = c.editable;
          element->textReadable = element->rangeReadable = c.editable;
          r.accessibility.element = element;
        }
      });
      road.settings.autoCopyToClipboard = autoCopy;
      EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
      road.vad->idleProbability = 1.0f;
      road.record(2.0);
      road.stopAndSettle();
      road.main.advance(1s);
      EXPECT_EQ(road.keys.pasteChords(), c.pasted ? 1 : 0);
      if (c.pasted) {
        EXPECT_EQ(road.app->deliveryOutcome().get(),
                  autoCopy ? DeliveryOutcome::pastedAndCopied : DeliveryOutcome::pasted);
        continue;
      }
      EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pressPaste);
      EXPECT_EQ(road.pasteboard.string(), "hello there");
      EXPECT_EQ(road.panels.status, "Copied — press Ctrl+V");
      EXPECT_TRUE(logs.contains("[App] The focused control takes no text: result left on the clipboard, not pasted"));
      EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
    }
  }
}

// The accessibility queue of an application that answers only when the test
// says (each call may wait out the bus's time-out): notes when it was asked.
struct SlowAccessibility final : Executor {
  explicit SlowAccessibility(const Clock& clock) : clock(clock) {}
  void post(std::function<void()> work) override {
    if (!askedAt) askedAt = clock.monotonicNow();
    held.post(std::move(work));
  }
  bool runsTasksOnCurrentThread() const override { return held.runsTasksOnCurrentThread(); }
  const Clock& clock;
  testing::HeldExecutor held;
  std::optional<SteadyTime> askedAt;
};

// Where the paste lands is asked before the keys; an application slow to say
// does not hold them past the paste delay, and its late answer only tells the
// recorded paste where it began, whether the field was read before the keys
// or after them (the caret then stands after the pasted words).
TEST(AppStateTest, ALateInsertionPointDoesNotHoldThePasteKeys) {
  struct Case {
    const char* name;
    std::string field;
    std::int64_t caret;
  };
  const Case cases[] = {{"read before the keys", "Dear Ann, ", 10},
                        {"read after the keys", "Dear Ann, hello there", 21}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::unique_ptr<SlowAccessibility> queue;
    auto element = std::make_shared<testing::FakeTextElement>(c.field, TextRange{c.caret, 0});
    Road road(/*failVad=*/false, /*canPaste=*/true, [&](Road& r) {
      queue = std::make_unique<SlowAccessibility>(r.main.clock());
      r.withTracker = true;
      r.accessibilityQueue = queue.get();
      r.accessibility.element = element;
    });
    std::optional<SteadyTime> keysAt;
    road.keys.beforeKeys = [&] { keysAt = road.main.clock().monotonicNow(); };
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    road.app->stopRecording();
    for (int i = 0; i < 5000 && !queue->askedAt; ++i) road.main.advance(1ms);
    ASSERT_TRUE(queue->askedAt.has_value());
    for (int i = 0; i < 2000 && !keysAt; ++i) road.main.advance(1ms);
    ASSERT_TRUE(keysAt.has_value()) << "the keys waited for the application's answer";
    EXPECT_LE(*keysAt - *queue->askedAt, PasteService::kPasteDelay);
    EXPECT_EQ(road.keys.pasteChords(), 1);
    road.main.advance(10ms);
    ASSERT_TRUE(road.tracker->pending().has_value());
    EXPECT_EQ(road.tracker->pending()->textFieldElement, nullptr);
    EXPECT_TRUE(logs.contains("[App] The focused application has not said where the text goes yet: pasting without waiting"));

    // The answer, 1.5 s late.
    road.main.advance(1500ms);
    EXPECT_GT(queue->held.runAll(), 0u);
    road.main.runUntilIdle();
    ASSERT_TRUE(road.tracker->pending().has_value());
    EXPECT_EQ(road.tracker->pending()->textFieldElement, element);
    EXPECT_EQ(road.tracker->pending()->insertionLocation, 10);
    EXPECT_FALSE(road.tracker->pending()->usesFallback);
  }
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

namespace voxlet {
namespace {

TEST(AppStateTest, StartWhileTheLastRecordingIsProcessedIsRefused) {
  testing::LogCapture logs;
  Road road;
  road.transcriber.gated = true;
  road.vad->idleProbability = 1.0f;
  road.record(3.0);
  road.app->stopRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::transcribing));
  EXPECT_EQ(road.app->startRefusal(), "Previous recording is still being processed");

  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_FALSE(road.recorder.isRecording.get());
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::transcribing));
  EXPECT_TRUE(logs.contains("[App] Start refused: Previous recording is still being processed"));
  // The refusal is said where the user looks, as long as notices stand; a
  // new tap says it again, and the end of the processing folds it.
  const std::optional<std::string> told = std::string(AppState::kStillTranscribing);
  EXPECT_EQ(road.app->startNotice.get(), told);
  road.main.advance(kNoticeStands - 100ms);
  EXPECT_EQ(road.app->startNotice.get(), told);
  road.main.advance(200ms);
  EXPECT_EQ(road.app->startNotice.get(), std::nullopt);
  road.app->startRecording();
  EXPECT_EQ(road.app->startNotice.get(), told);

  road.transcriber.gate.resolve(Unit{});
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.app->startNotice.get(), std::nullopt);
  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
  ASSERT_EQ(road.history.records().get().size(), 1u);
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  EXPECT_EQ(road.lastRow().correctedText, "hello there");
  EXPECT_EQ(road.app->startRefusal(), std::nullopt);
}

TEST(AppStateTest, StopDuringAPendingStartCancelsTheStart) {
  Road road;
  road.app->startRecording();
  EXPECT_EQ(road.app->startRefusal(), "A recording is being started");
  road.app->stopRecording();  // the start task has not run yet
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::error("No audio recorded"));
  EXPECT_FALSE(road.recorder.isRecording.get());
  EXPECT_EQ(road.input.openCount, 0);
  EXPECT_FALSE(road.app->isUsingStreaming());
  for (const auto& row : road.history.records().get()) EXPECT_NE(row->status, TranscriptionStatus::inProgress);

  // The next start is a fresh one and runs.
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_TRUE(road.recorder.isRecording.get());
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
}

TEST(AppStateTest, CancelDuringAPendingStartLeavesTheMicrophoneClosed) {
  // The plugin that asked for the start disconnects before it has begun.
  Road road;
  road.app->startRecording();
  road.app->cancelRecording();
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_FALSE(road.recorder.isRecording.get());
  EXPECT_EQ(road.input.openCount, 0);
  EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::idle));
}

TEST(AppStateTest, AStopOrCancelWhileTheMicrophoneOpensLeavesItClosed) {
  const struct {
    const char* name;
    void (AppState::*interrupt)();
    RecordingState state;
  } cases[] = {
      {"stop", &AppState::stopRecording, RecordingState::error("No audio recorded")},
      {"cancel", &AppState::cancelRecording, RecordingState::idle()},
  };
  for (const auto& c : cases) {
    Road road;
    road.microphone.holding = true;
    road.app->startRecording();
    road.main.runUntilIdle();
    ASSERT_EQ(road.microphone.held.held.size(), 1u) << c.name;  // the start waits for the microphone
    ((*road.app).*c.interrupt)();
    road.microphone.release();
    for (int i = 0; i < 20; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.input.openCount, 1) << c.name;
    EXPECT_FALSE(road.input.isRunning()) << c.name;
    EXPECT_FALSE(road.recorder.isRecording.get()) << c.name;
    EXPECT_EQ(road.app->state.get(), c.state) << c.name;
    EXPECT_FALSE(road.app->isUsingStreaming()) << c.name;
    ASSERT_EQ(road.history.records().get().size(), 1u) << c.name;
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled) << c.name;

    road.app->startRecording();
    road.main.runUntilIdle();
    EXPECT_TRUE(road.recorder.isRecording.get()) << c.name;
    EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::recording)) << c.name;
  }
}

TEST(AppStateTest, FailedStartsAreLoggedAsErrorsWithTheFailureSoundAndShowInTheTooltip) {
  struct Case {
    const char* name;
    bool failVad;
    std::function<void(Road&)> arrange;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no sound server", false, [](Road& r) { r.input.openError = Error("Connection refused"); }, "Connection refused"},
      {"no permission", false, [](Road& r) { r.input.permissionGranted = false; }, "Microphone permission denied"},
      {"no voice activity", true, [](Road&) {}, "VAD not ready. Please wait or restart the app."},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    Road road(c.failVad);
    c.arrange(road);
    road.app->startRecording();
    road.main.runUntilIdle();
    EXPECT_EQ(road.app->state.get(), RecordingState::error(c.reason)) << c.name;
    EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "[App] Recording failed to start: " + c.reason)) << c.name;
    ASSERT_FALSE(road.sounds.played.empty()) << c.name;
    EXPECT_EQ(road.sounds.played.back(), "Basso") << c.name;
    EXPECT_EQ(road.panels.status, "Voxlet: Error\nLast error: " + c.reason) << c.name;
    EXPECT_FALSE(road.recorder.isRecording.get()) << c.name;
  }
}

// A row a quit cancelled says so in History, on disk too, rather than
// reading as a cancel by the user: while recording and while transcribing.
TEST(AppStateTest, ARowCancelledAtQuitKeepsWhy) {
  for (const bool transcribing : {false, true}) {
    SCOPED_TRACE(transcribing ? "while transcribing" : "while recording");
    Road road;
    road.transcriber.gated = transcribing;
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    const Uuid id = *road.app->currentRecordId();
    if (transcribing) {
      road.app->stopRecording();
      road.main.runUntilIdle();
      ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::transcribing));
    }
    road.app->cleanup();
    if (transcribing) road.transcriber.gate.resolve(Unit{});
    for (int i = 0; i < 20; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::cancelled);
    EXPECT_EQ(road.row(id).failureReason, "Recording cancelled at quit");
    HistoryStore reopened(road.main, &road.main);
    ASSERT_EQ(reopened.records().get().size(), 1u);
    EXPECT_EQ(reopened.records().get()[0]->failureReason, "Recording cancelled at quit");
  }
}

TEST(AppStateTest, TooltipKeepsTheLastErrorBesideTheCurrentState) {
  Road road;
  road.input.openError = Error("Connection refused");
  road.app->startRecording();
  road.main.runUntilIdle();
  road.input.openError.reset();
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
  EXPECT_EQ(road.panels.status, "Voxlet: Recording\nLast error: Connection refused");
}

TEST(AppStateTest, QuitDuringATranscriptionCancelsItsRowAndLeavesTheStateAlone) {
  testing::LogCapture logs;
  Road road;
  road.transcriber.gated = true;
  road.vad->idleProbability = 1.0f;
  road.record(3.0);
  road.app->stopRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::transcribing));
  road.app->cleanup();
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  EXPECT_TRUE(logs.contains("[App] Recording cancelled at quit"));
  road.transcriber.gate.resolve(Unit{});
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.keys.pasteChords(), 0);
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_FALSE(road.recorder.isRecording.get());
}

TEST(AppStateTest, QuitWhileRecordingStopsTheMicrophoneAndCancelsTheRow) {
  Road road;
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  ASSERT_TRUE(road.recorder.isRecording.get());
  road.app->cleanup();
  EXPECT_FALSE(road.recorder.isRecording.get());
  road.main.runUntilIdle();  // the microphone closes on the recorder's queue
  EXPECT_FALSE(road.input.isRunning());
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::cancelled);
}

// The microphone goes away during a dictation and comes back while the user
// goes on speaking: the dictation holds the speech after the dropout, in its
// text's input and in the recording kept with its row.
TEST(AppStateTest, AMicrophoneBackWithinTheDictationKeepsTheSpeechAfterIt) {
  Road road;
  road.keepAudio();
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  const Uuid id = *road.app->currentRecordId();
  road.input.openError = Error("The sound server has no default device");
  road.input.changeConfiguration();
  road.main.advance(1500ms);
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
  // The tray's tooltip says nothing is recorded meanwhile, not "Recording".
  EXPECT_EQ(road.panels.status, std::string("Voxlet: ") + kMicrophoneWaitingText);
  road.input.openError.reset();
  road.main.advance(AudioRecorder::kRestartDelay);
  ASSERT_TRUE(road.input.isRunning());
  EXPECT_EQ(road.panels.status, "Voxlet: Recording");
  road.input.pushSine(47);  // four more seconds of speech
  road.main.runUntilIdle();
  road.stopAndSettle();

  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
  EXPECT_EQ(road.row(id).status, TranscriptionStatus::completed);
  EXPECT_EQ(road.row(id).failureReason, "");
  ASSERT_EQ(road.transcriber.localInputs.size(), 1u);
  EXPECT_GT(road.transcriber.localInputs[0].size(), 5u * 16000);
  EXPECT_GT(road.keptSamples(id), 5u * 16000);
  EXPECT_EQ(road.app->startNotice.get(), std::nullopt);
}

// No microphone comes back: the dictation ends as a stop would end it (what
// was said until then transcribed, pasted and in History) and says why on
// the panel, the window and the row; with nothing said it ends as that
// error. The next recording starts without the notice.
TEST(AppStateTest, AMicrophoneGoneForGoodEndsTheDictationWithItsTextAndTheReason) {
  struct Case {
    const char* name;
    float speech;  // the detector's probability for every frame
    bool delivered;
  };
  const std::vector<Case> cases = {{"speech before the loss", 1.0f, true}, {"nothing said before it", 0.0f, false}};
  for (const auto& c : cases) {
    testing::LogCapture logs;
    Road road;
    road.keepAudio();
    road.vad->idleProbability = c.speech;
    road.record(3.0);
    const Uuid id = *road.app->currentRecordId();
    road.input.openError = Error("The sound server has no default device");
    road.input.changeConfiguration();
    road.main.advance(AudioRecorder::kGiveUpAfter - 1s);
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording)) << c.name;
    for (int i = 0; i < 50; ++i) road.main.advance(100ms);

    EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, std::string("[App] ") + AppState::kMicrophoneLost +
                                                     " (3.0s into the recording)"))
        << c.name;
    EXPECT_FALSE(road.recorder.isRecording.get()) << c.name;
    EXPECT_EQ(road.panels.status.find("Voxlet: Recording"), std::string::npos) << c.name;
    if (c.delivered) {
      EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there")) << c.name;
      EXPECT_EQ(road.app->startNotice.get(), std::string(AppState::kMicrophoneLost)) << c.name;
      EXPECT_EQ(road.keys.pasteChords(), 1) << c.name;
      EXPECT_EQ(road.row(id).status, TranscriptionStatus::completed) << c.name;
      EXPECT_EQ(road.row(id).correctedText, "hello there") << c.name;
      EXPECT_GT(road.keptSamples(id), 2u * 16000) << c.name;
    } else {
      EXPECT_EQ(road.app->state.get(), RecordingState::error(AppState::kMicrophoneLost)) << c.name;
      EXPECT_EQ(road.keys.pasteChords(), 0) << c.name;
      EXPECT_EQ(road.row(id).status, TranscriptionStatus::cancelled) << c.name;
    }
    EXPECT_EQ(road.row(id).failureReason, std::string(AppState::kMicrophoneLost)) << c.name;
    EXPECT_NEAR(road.row(id).duration, 3.0, 0.2) << c.name;  // when the microphone went away

    road.input.openError.reset();
    road.app->startRecording();
    road.main.runUntilIdle();
    EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::recording)) << c.name;
    EXPECT_EQ(road.app->startNotice.get(), std::nullopt) << c.name;
  }
}

// A quit while recording cancels the row, as before, and keeps what was
// recorded with it: after the next start Transcribe again gives its words.
// Audio the long road already kept with the row is not kept twice.
TEST(AppStateTest, AQuitWhileRecordingKeepsTheAudioForTranscribeAgain) {
  struct Case {
    const char* name;
    double seconds;
  };
  const std::vector<Case> cases = {{"a short recording", 3.0}, {"past the first segment", 22.0}};
  for (const auto& c : cases) {
    testing::LogCapture logs;
    Road road;
    road.keepAudio();
    road.vad->idleProbability = 1.0f;
    road.record(c.seconds);
    road.main.runUntilIdle();
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording)) << c.name;
    const Uuid id = *road.app->currentRecordId();
    road.quitAndStartAgain();
    EXPECT_TRUE(logs.contains("[App] Recording cancelled at quit")) << c.name;
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::cancelled) << c.name;
    const size_t kept = road.keptSamples(id);
    EXPECT_NEAR(static_cast<double>(kept) / 16000.0, c.seconds, 0.5) << c.name;

    road.transcriber.text = "the words said before the quit";
    road.transcriber.localInputs.clear();
    ASSERT_TRUE(road.run(road.app->transcribeAgain(id)).ok()) << c.name;
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::completed) << c.name;
    EXPECT_NE(road.row(id).correctedText.find("the words said before the quit"), std::string::npos) << c.name;
    size_t read = 0;
    for (const auto& input : road.transcriber.localInputs) read += input.size();
    EXPECT_EQ(read, kept) << c.name;
  }
}

// A quit keeps every sample of the recording once: the segment the worker
// took is kept by the worker (transcribed or failed), what follows it by the
// quit; also after a microphone gap, which the clock counts and the samples
// do not.
TEST(AppStateTest, AQuitKeepsEachSampleOnce) {
  struct Case {
    const char* name;
    bool duringTranscription;
    bool gap;
  };
  const std::vector<Case> cases = {{"during a segment's transcription", true, false},
                                   {"after a microphone gap", false, true}};
  constexpr size_t kChunk = VADProcessor::kChunkSize;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road;
    road.keepAudio();
    road.transcriber.gated = c.duringTranscription;
    // 15.4 s of speech, a pause that closes it into a segment, 2 s more speech, silence.
    road.vad->add(16, 1.0f, VadEventKind::speechStart);
    road.vad->add(44, 1.0f);
    road.vad->add(1, 0.0f, VadEventKind::speechEnd);
    road.vad->add(8, 1.0f, VadEventKind::speechStart);
    road.vad->add(1, 0.0f, VadEventKind::speechEnd);
    road.vad->idleProbability = 0.0f;
    size_t fed = 0;
    auto feed = [&](int chunks) {
      road.input.pushSine(3 * chunks);  // 4096 frames at 48 kHz a buffer: a third of a chunk
      road.main.runUntilIdle();
      road.main.advance(256ms * chunks);
      fed += static_cast<size_t>(chunks) * kChunk;
    };
    road.app->startRecording();
    road.main.runUntilIdle();
    const Uuid id = *road.app->currentRecordId();
    feed(16);
    if (c.gap) {
      road.input.openError = Error("The sound server has no default device");
      road.input.changeConfiguration();
      road.main.advance(1500ms);
      road.input.openError.reset();
      road.main.advance(AudioRecorder::kRestartDelay);
      ASSERT_TRUE(road.input.isRunning());
    }
    feed(46);  // the converter holds back a few samples: a chunk more
    ASSERT_EQ(road.transcriber.localInputs.size(), 1u);
    ASSERT_EQ(road.transcriber.localInputs[0].size(), 60 * kChunk);
    feed(11);
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
    road.app->cleanup();
    if (c.duringTranscription) road.transcriber.gate.resolve(Unit{});
    for (int i = 0; i < 20; ++i) road.main.advance(100ms);
    EXPECT_EQ(road.row(id).status, TranscriptionStatus::cancelled);
    // All but the chunk of pause inside the segment's span, each once.
    const double kept = static_cast<double>(road.keptSamples(id)) / 16000.0;
    const double expected = static_cast<double>(fed - kChunk) / 16000.0;
    EXPECT_NEAR(kept, expected, 0.1);
    EXPECT_TRUE(logs.contains("[App] Kept 3.1s of audio with the row"));
  }
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// The application state as the plugin server drives it (the composition
// root's adapter does the same through the shared reference).
struct PluginsOnAppState final : PluginApplication {
  explicit PluginsOnAppState(AppState& a) : app(a) {}
  AppState& app;
  RecordingSnapshot recordingState() const override {
    const auto& s = app.state.get();
    switch (s.kind) {
      case RecordingState::Kind::recording: return {Phase::recording, s.text};
      case RecordingState::Kind::transcribing: return {Phase::transcribing, s.text};
      case RecordingState::Kind::enhancing: return {Phase::enhancing, s.text};
      case RecordingState::Kind::done: return {Phase::done, s.text};
      case RecordingState::Kind::error: return {Phase::error, s.text};
      case RecordingState::Kind::idle: break;
    }
    return {Phase::idle, s.text};
  }
  std::string originalTranscription() const override { return app.originalTranscription.get(); }
  bool isMeetingMode() const override { return false; }
  std::optional<std::string> startRefusal() const override { return app.startRefusal(); }
  void startRecording() override { app.startRecording(); }
  void stopRecording() override { app.stopRecording(); }
  void cancelRecording() override { app.cancelRecording(); }
  void enableMeetingMode() override {}
  void disableMeetingMode() override {}
};

TEST(AppStatePluginTest, PluginStartDuringATranscriptionIsAnsweredWithAnErrorOverLoopback) {
  Road road;
  road.transcriber.gated = true;
  road.vad->idleProbability = 1.0f;
  PluginsOnAppState adapter(*road.app);
  PluginServerDependencies deps;
  deps.main = &road.main;
  deps.makeListener = QtWebSocketServer::factory("app-plugin-test");
  deps.port = 0;
  deps.application = [&adapter]() -> PluginApplication* { return &adapter; };
  WebSocketPluginServer server(std::move(deps));
  server.start();
  ASSERT_TRUE(road.main.runUntil([&] { return server.isRunning.get(); }));
  testing::WebSocketTestClient ws(&road.main);
  ASSERT_EQ(ws.connect(*server.listeningPort()), 101);
  auto error = [&]() -> std::optional<nlohmann::json> {
    for (const auto& m : ws.messages()) {
      auto json = nlohmann::json::parse(m);
      if (json["type"] == "error") return json;
    }
    return std::nullopt;
  };

  road.record(3.0);
  road.app->stopRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::transcribing));
  ws.sendText(R"({"type":"start_recording"})");
  ASSERT_TRUE(road.main.runUntil([&] { return error().has_value(); }));
  EXPECT_EQ((*error())["payload"]["code"], "recording_in_progress");
  EXPECT_EQ((*error())["payload"]["message"], "Previous recording is still being processed");
  EXPECT_FALSE(road.recorder.isRecording.get());

  road.transcriber.gate.resolve(Unit{});
  for (int i = 0; i < 20; ++i) road.main.advance(100ms);
  EXPECT_EQ(road.app->state.get(), RecordingState::done("hello there"));
  ASSERT_EQ(road.history.records().get().size(), 1u);
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  server.stop();
  road.main.runUntilIdle();
}


// --- meeting mode and system audio ---------------------------------------------

// Segments that began together go by when they ended; those equal in both
// keep the microphone first and each side its own order.
TEST(MeetingModeTest, TheMergedTranscriptIsOrderedByStartThenEndWithTheMicrophoneFirstOnTies) {
  using Seg = StreamingTranscriptionService::TimestampedSegment;
  const std::vector<Seg> mic = {{1000, 2000, "m1", 0}, {3000, 4000, "m2", -1}, {3000, 3500, "m3", 1},
                                {5000, 6000, "m4", 0}, {5000, 6000, "m5", 0}};
  const std::vector<Seg> system = {{500, 900, "s1", 0}, {3000, 3100, "s2", 2}, {2500, 2600, "s3", -1},
                                   {5000, 6000, "s4", 1}};
  std::vector<std::string> order;
  for (const auto& seg : mergeMeetingTranscript(mic, system)) order.push_back(seg.source + ":" + seg.text);
  EXPECT_EQ(order, (std::vector<std::string>{"system:s1", "mic:m1", "system:s3", "system:s2", "mic:m3", "mic:m2",
                                             "mic:m4", "mic:m5", "system:s4"}));
  EXPECT_TRUE(mergeMeetingTranscript({}, {}).empty());
}

TEST(MeetingModeTest, SwitchingBroadcastsOnceAndDrivesTheGateAndTheSpeakerModel) {
  testing::LogCapture logs;
  Road road;
  road.app->disableMeetingMode();  // off already: nothing
  road.app->enableMeetingMode();
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  EXPECT_TRUE(road.app->isMeetingMode.get());
  EXPECT_TRUE(road.recorder.softwareAEC() != nullptr);
  EXPECT_TRUE(road.app->streamingService()->isMeetingSegmentationEnabled());
  EXPECT_DOUBLE_EQ(road.app->streamingService()->transcriptionChunkDuration, 2.0);
  EXPECT_TRUE(logs.contains("[App] Meeting mode activated — chunk duration 2s, software AEC, segmentation on"));
  road.app->disableMeetingMode();
  road.main.runUntilIdle();
  EXPECT_FALSE(road.app->streamingService()->isMeetingSegmentationEnabled());
  EXPECT_TRUE(road.recorder.softwareAEC() == nullptr);
  EXPECT_TRUE(logs.contains("[App] Meeting mode deactivated — chunk duration 15.0s, segmentation off"));
  EXPECT_EQ(road.plugins.calls, (std::vector<std::string>{"mode_changed meeting", "mode_changed solo"}));
  EXPECT_EQ(road.speakerModel.calls, (std::vector<std::string>{"load", "unload"}));

  // A failed download is logged and segmentation goes on without speakers.
  road.speakerModel.installed = false;
  road.speakerModel.downloadFailure = "host unreachable";
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR,
                              "Speaker embedding download failed — meeting mode without speaker attribution: host unreachable"));
  EXPECT_TRUE(road.app->streamingService()->isMeetingSegmentationEnabled());
  // The next recording starts solo without a mode broadcast.
  road.plugins.calls.clear();
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_FALSE(road.app->isMeetingMode.get());
  EXPECT_FALSE(road.app->streamingService()->isMeetingSegmentationEnabled());
  EXPECT_EQ(road.plugins.calls, std::vector<std::string>{"state_changed recording +id"});
}

TEST(MeetingModeTest, AMeetingSwitchedOffDuringTheSpeakerDownloadLeavesTheModelUnloaded) {
  Road road;
  road.speakerModel.installed = false;
  road.speakerModel.downloadGate.emplace();
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  road.app->disableMeetingMode();
  road.main.runUntilIdle();
  road.speakerModel.downloadGate->resolve(Unit{});
  road.main.runUntilIdle();
  EXPECT_EQ(road.speakerModel.calls, (std::vector<std::string>{"download", "unload"}));
  EXPECT_FALSE(road.app->streamingService()->isMeetingSegmentationEnabled());
}

TEST(MeetingModeTest, SystemAudioActivitySwitchesTheModeOnOnlyWhileRecording) {
  Road road;
  road.settings.systemAudioEnabled = true;
  road.vad->idleProbability = 1.0f;
  road.record(1.0);
  auto* system = road.app->systemAudioService();
  ASSERT_TRUE(system && system->onMeetingActivityDetected);
  road.app->stopRecording();
  road.main.runUntilIdle();
  system->onMeetingActivityDetected();  // transcribing
  EXPECT_FALSE(road.app->isMeetingMode.get());
  road.stopAndSettle();
  system->onMeetingActivityDetected();  // done
  EXPECT_FALSE(road.app->isMeetingMode.get());
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
  system->onMeetingActivityDetected();
  EXPECT_TRUE(road.app->isMeetingMode.get());
}

TEST(MeetingModeTest, AFailingSystemAudioInitialisationIsRetriedAtEveryStart) {
  Road road;
  road.settings.systemAudioEnabled = true;
  road.systemInitFails = true;
  for (int i = 0; i < 2; ++i) {
    road.vad->idleProbability = 0.0f;
    road.record(1.0);
    road.stopAndSettle();
    road.app->reset();
  }
  EXPECT_EQ(road.app->systemAudioService(), nullptr);
  EXPECT_FALSE(road.app->isSystemAudioReady.get());
  auto log = readFile(road.home.path() / "system-audio-debug.log");
  ASSERT_TRUE(log.ok());
  size_t starts = 0, failures = 0;
  for (size_t at = 0; (at = log->find("initializeSystemAudio: starting...", at)) != std::string::npos; ++at) ++starts;
  for (size_t at = 0; (at = log->find("initializeSystemAudio: FAILED - ", at)) != std::string::npos; ++at) ++failures;
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(failures, 2u);
  // No "stopped" for an inactive system capture.
  for (const auto& call : road.plugins.calls) EXPECT_EQ(call.find("system"), std::string::npos) << call;
}

TEST(MeetingModeTest, AMeetingRecordingMergesBothStreamsAndBroadcastsTheTranscript) {
  Road road;
  road.settings.systemAudioEnabled = true;
  road.vad->add(1, 1.0f, VadEventKind::speechStart);
  road.vad->idleProbability = 1.0f;
  road.systemVad->add(1, 1.0f, VadEventKind::speechStart);
  road.systemVad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->systemAudioService());
  ASSERT_TRUE(road.app->systemAudioService()->isActive.get());
  // Activity in the system audio is only reported while recording: here the
  // plugin switches the mode on.
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->systemAudioService()->streamingService()->isMeetingSegmentationEnabled());
  ASSERT_TRUE(road.app->systemAudioService()->hasRawAudioChunkCallback());
  road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
  for (int i = 0; i < 12; ++i) road.systemCapture.deliver({std::vector<float>(4096, 0.2f)});
  road.main.runUntilIdle();
  // The system chunks reached the echo gate's reference in capture order.
  EXPECT_GT(road.recorder.softwareAEC()->referenceCount(), 0u);
  road.main.advance(3s);
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
  ASSERT_EQ(road.plugins.meeting.size(), 2u);
  EXPECT_EQ(road.plugins.meeting[0].source, "mic");
  EXPECT_EQ(road.plugins.meeting[1].source, "system");
  EXPECT_EQ(road.plugins.meeting[0].startMs, road.plugins.meeting[1].startMs);
  EXPECT_EQ(road.plugins.meeting[1].text, "hello there");
  const auto& calls = road.plugins.calls;
  auto position = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(position("system state_changed started +id"), position("mode_changed meeting"));
  EXPECT_LT(position("system state_changed stopped +id"), position("meeting_transcript_complete 2"));
  EXPECT_LT(position("transcription_complete hello there +id"), position("meeting_transcript_complete 2"));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "system transcription_complete hello there +id"), calls.end());
  // History keeps both sides, each marked by who spoke; search finds them.
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  EXPECT_EQ(road.lastRow().correctedText, "Me: hello there\nOthers: hello there");
  EXPECT_EQ(road.history.search("others: hello").size(), 1u);
}

// A second meeting recording whose system audio never started: what the
// others said in the first is neither in its row nor sent to the plugins.
TEST(MeetingModeTest, AnEarlierRecordingsOthersAreNotSentWithTheNextMeeting) {
  Road road;
  road.settings.systemAudioEnabled = true;
  road.vad->add(1, 1.0f, VadEventKind::speechStart);
  road.vad->idleProbability = 1.0f;
  road.systemVad->add(1, 1.0f, VadEventKind::speechStart);
  road.systemVad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
  for (int i = 0; i < 12; ++i) road.systemCapture.deliver({std::vector<float>(4096, 0.2f)});
  road.main.runUntilIdle();
  road.main.advance(3s);
  road.stopAndSettle();
  ASSERT_EQ(road.lastRow().correctedText, "Me: hello there\nOthers: hello there");

  road.settings.systemAudioEnabled = false;
  road.plugins.meeting.clear();
  road.app->startRecording();
  road.main.runUntilIdle();
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
  road.main.runUntilIdle();
  road.main.advance(3s);
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
  EXPECT_EQ(road.lastRow().correctedText.find("Others"), std::string::npos) << road.lastRow().correctedText;
  for (const auto& segment : road.plugins.meeting) EXPECT_EQ(segment.source, "mic") << segment.text;
}

// The user speaks, the others talk until the meeting switches itself on and
// a little beyond, then the user speaks twice more: the row has the user's
// three utterances, each its own line, in the order they were said around
// the others' words.
TEST(MeetingModeTest, TheRowFollowsTheOrderInWhichEachSideSpoke) {
  Road road;
  road.settings.systemAudioEnabled = true;
  // Steps of 0.256 s, both sides in lockstep.
  road.vad->add(12, 1.0f, VadEventKind::speechStart);
  road.vad->add(56, 0.0f, VadEventKind::speechEnd);
  road.vad->add(8, 1.0f, VadEventKind::speechStart);
  road.vad->add(45, 0.0f, VadEventKind::speechEnd);
  road.vad->add(6, 1.0f, VadEventKind::speechStart);
  road.vad->add(1, 0.0f, VadEventKind::speechEnd);
  road.vad->idleProbability = 0.0f;
  road.systemVad->add(16, 0.0f);
  road.systemVad->add(48, 1.0f, VadEventKind::speechStart);  // 12.3 s: the meeting comes on within it
  road.systemVad->add(1, 0.0f, VadEventKind::speechEnd);
  road.systemVad->idleProbability = 0.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->systemAudioService() && road.app->systemAudioService()->isActive.get());
  for (int step = 0; step < 12 + 56 + 8 + 45 + 6 + 8; ++step) {
    road.input.pushSine(3);
    road.systemCapture.deliver({std::vector<float>(VADProcessor::kChunkSize, 0.2f)});
    road.main.runUntilIdle();
    road.main.advance(256ms);
  }
  ASSERT_TRUE(road.app->isMeetingMode.get()) << "the others' speech did not switch the meeting on";
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
  EXPECT_EQ(road.lastRow().correctedText,
            "Me: hello there\nOthers: hello there\nMe: hello there\nMe: hello there");
  std::vector<std::string> sources;
  for (const auto& segment : road.plugins.meeting) sources.push_back(segment.source);
  EXPECT_EQ(sources, (std::vector<std::string>{"mic", "system", "mic", "mic"}));
}

// With the meeting on, the user speaks (1.8 s), the others (7.9-22 s), the
// user (24.1 s), the others briefly (32.3 s, 2.5 s), the user again (39.7
// s): each side's turn ends where the other's begins, so the row and the
// plugins' meeting transcript have five lines in the order of the turns,
// each dated when its speech began and holding exactly that turn's speech.
TEST(MeetingModeTest, ShortTurnsAlternatingWithinSecondsKeepTheirOrder) {
  Road road;
  road.settings.systemAudioEnabled = true;
  // Steps of 0.256 s, both sides in lockstep.
  road.vad->add(7, 1.0f, VadEventKind::speechStart);
  road.vad->add(87, 0.0f, VadEventKind::speechEnd);
  road.vad->add(6, 1.0f, VadEventKind::speechStart);
  road.vad->add(55, 0.0f, VadEventKind::speechEnd);
  road.vad->add(6, 1.0f, VadEventKind::speechStart);
  road.vad->add(1, 0.0f, VadEventKind::speechEnd);
  road.vad->idleProbability = 0.0f;
  road.systemVad->add(31, 0.0f);
  road.systemVad->add(55, 1.0f, VadEventKind::speechStart);
  road.systemVad->add(40, 0.0f, VadEventKind::speechEnd);
  road.systemVad->add(10, 1.0f, VadEventKind::speechStart);
  road.systemVad->add(1, 0.0f, VadEventKind::speechEnd);
  road.systemVad->idleProbability = 0.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->systemAudioService() && road.app->systemAudioService()->isActive.get());
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  ASSERT_TRUE(road.app->systemAudioService()->streamingService()->isMeetingSegmentationEnabled());
  for (int step = 0; step < 175; ++step) {
    road.input.pushSine(3);
    road.systemCapture.deliver({std::vector<float>(VADProcessor::kChunkSize, 0.2f)});
    road.main.runUntilIdle();
    road.main.advance(256ms);
  }
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
  EXPECT_EQ(road.lastRow().correctedText,
            "Me: hello there\nOthers: hello there\nMe: hello there\nOthers: hello there\nMe: hello there");
  std::vector<std::string> sources;
  std::vector<int64_t> starts;
  for (const auto& segment : road.plugins.meeting) {
    sources.push_back(segment.source);
    starts.push_back(segment.startMs - road.plugins.meeting.front().startMs);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"mic", "system", "mic", "system", "mic"}));
  ASSERT_EQ(starts.size(), 5u);
  const std::vector<int> turnChunks = {0, 31, 94, 126, 155};
  for (size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], turnChunks[i] * 256, 256) << i;
  // Each segment is its turn's speech, no more and no less (the system
  // audio is the constant signal, the microphone the sine).
  std::vector<size_t> mine, theirs;
  for (const auto& input : road.transcriber.localInputs) {
    const bool system = std::all_of(input.begin(), input.end(), [](float v) { return v == 0.2f; });
    (system ? theirs : mine).push_back(input.size() / VADProcessor::kChunkSize);
  }
  EXPECT_EQ(mine, (std::vector<size_t>{7, 6, 6}));
  EXPECT_EQ(theirs, (std::vector<size_t>{55, 10}));
}

// The meeting came on while the speaker model was still downloading, so the
// user's short dictation was transcribed whole; or the others said too
// little to switch the meeting on. Either way the row keeps both sides.
TEST(MeetingModeTest, TheRowKeepsBothSidesWhateverRoadTheRecordingTook) {
  struct Case {
    const char* name;
    bool meeting;
  };
  for (const auto& c : {Case{"a meeting on the short road", true}, Case{"others heard without a meeting", false}}) {
    SCOPED_TRACE(c.name);
    Road road;
    road.speakerModel.installed = false;
    road.speakerModel.downloadGate.emplace();
    road.settings.systemAudioEnabled = true;
    road.vad->add(1, 1.0f, VadEventKind::speechStart);
    road.vad->idleProbability = 1.0f;
    road.systemVad->add(1, 1.0f, VadEventKind::speechStart);
    road.systemVad->idleProbability = 1.0f;
    road.app->startRecording();
    road.main.runUntilIdle();
    ASSERT_TRUE(road.app->systemAudioService() && road.app->systemAudioService()->isActive.get());
    if (c.meeting) {
      road.app->enableMeetingMode();
      road.main.runUntilIdle();
      ASSERT_FALSE(road.app->streamingService()->isMeetingSegmentationEnabled());
    }
    road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
    for (int i = 0; i < 12; ++i) road.systemCapture.deliver({std::vector<float>(4096, 0.2f)});
    road.main.runUntilIdle();
    road.main.advance(3s);
    road.stopAndSettle();
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
    EXPECT_EQ(road.lastRow().correctedText, "Me: hello there\nOthers: hello there");
    if (c.meeting) {
      ASSERT_FALSE(road.plugins.meeting.empty());
      EXPECT_EQ(road.plugins.meeting[0].source, "mic");
    }
    road.speakerModel.downloadGate->resolve(Unit{});
    road.main.runUntilIdle();
  }
}

// A meeting as the user lives it: others talk, the user listens.
void listenToOthersTalking(Road& road) {
  road.settings.systemAudioEnabled = true;
  road.systemVad->add(1, 1.0f, VadEventKind::speechStart);
  road.systemVad->idleProbability = 1.0f;
  road.app->startRecording();
  road.main.runUntilIdle();
  road.app->enableMeetingMode();
  road.main.runUntilIdle();
  road.input.pushSine(static_cast<int>(3.0 * 48000 / 4096));
  for (int i = 0; i < 12; ++i) road.systemCapture.deliver({std::vector<float>(4096, 0.2f)});
  road.main.runUntilIdle();
  road.main.advance(3s);
}
struct OthersTalking {
  Road road;
  OthersTalking() { listenToOthersTalking(road); }
};

// The sound server goes away during the meeting and does not come back.
void breakSystemAudioForGood(Road& road) {
  road.systemCapture.startError = Error("Connection refused");
  road.systemCapture.fail("server gone");
  road.main.runUntilIdle();
  road.main.advance(7s);
}

TEST(MeetingModeTest, AMeetingInWhichOnlyOthersSpokeKeepsTheirWordsInHistory) {
  OthersTalking meeting;
  Road& road = meeting.road;
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << road.app->state.get().text;
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
  EXPECT_EQ(road.lastRow().correctedText, "Others: hello there");
  EXPECT_EQ(road.history.search("hello there").size(), 1u);
}

// The sound server went away during the meeting and did not come back before
// the stop: the user is told, and what the others said before is kept.
TEST(MeetingModeTest, AMeetingWhoseSystemAudioBrokeForGoodIsToldNotComplete) {
  OthersTalking meeting;
  Road& road = meeting.road;
  breakSystemAudioForGood(road);
  EXPECT_GE(road.systemCapture.startCount, 4);
  road.stopAndSettle();
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::error));
  EXPECT_EQ(road.app->state.get().text, "System audio capture stopped and could not be restarted");
  EXPECT_EQ(road.lastRow().status, TranscriptionStatus::failed);
  EXPECT_EQ(road.lastRow().failureReason, "System audio capture stopped and could not be restarted");
  EXPECT_EQ(road.lastRow().correctedText, "Others: hello there");
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// A cancelled history row, started ten minutes ago, whose recording was kept
// as the saving service names files (seconds after its start).
struct KeptRecording {
  Uuid id = Uuid::random();
  WallTime start;
  KeptRecording(Road& road, TranscriptionStatus status = TranscriptionStatus::cancelled) {
    start = road.main.clock().now() - std::chrono::minutes(10);
    TranscriptionRecord row;
    row.id = id;
    row.timestamp = start;
    row.duration = 6;
    row.status = status;
    road.history.addRecord(row);
    std::filesystem::create_directories(road.micFolder());
  }
  std::filesystem::path file(Road& road, int secondsAfterStart, const std::string& suffix = "") const {
    return road.micFolder() /
           (AudioSavingService::fileStem(start + std::chrono::seconds(secondsAfterStart)) + suffix + ".wav");
  }
  void keep(Road& road, int secondsAfterStart, size_t samples, const std::string& suffix = "", int64_t rate = 16000) const {
    ASSERT_TRUE(writeWAV(std::vector<float>(samples, 0.25f), rate, file(road, secondsAfterStart, suffix)).ok());
  }
};

// A row a previous run left in progress (it quit or crashed while the row was
// recorded or transcribed) is cancelled when the app starts, before anything
// can record.
TEST(AppStateTest, StartUpCancelsRowsAPreviousRunLeftInProgress) {
  const Uuid stuck = Uuid::random();
  Road road(false, true, [&](Road& r) {
    TranscriptionRecord row;
    row.id = stuck;
    row.timestamp = r.main.clock().now() - std::chrono::hours(1);
    row.status = TranscriptionStatus::inProgress;
    r.history.addRecord(row);
  });
  EXPECT_EQ(road.row(stuck).status, TranscriptionStatus::cancelled);
}

// A failed transcription is told apart from a cancel: the row says failed,
// why, and which road it took.
TEST(AppStateTest, AFailedTranscriptionLeavesAFailedRowWithItsReasonAndRoad) {
  for (const bool api : {false, true}) {
    Road road;
    road.vad->idleProbability = 1.0f;
    road.transcriber.useAPI = api;
    road.transcriber.failure = "engine exploded";
    road.record(3.0);
    road.stopAndSettle();
    EXPECT_EQ(road.app->state.get(), RecordingState::error("engine exploded"));
    EXPECT_EQ(road.lastRow().status, TranscriptionStatus::failed);
    EXPECT_EQ(road.lastRow().failureReason, "engine exploded");
    EXPECT_EQ(road.lastRow().mode, api ? TranscriptionMode::api : TranscriptionMode::local);
  }
}

// Transcribe again reads every kept file of the row (in the order they were
// saved, a same-second "-1" after its first), runs them through the engine,
// and completes that row in place: nothing pasted or copied, no sound, no
// state change, no broadcast; another recording's file is not read.
TEST(AppStateTest, TranscribeAgainCompletesTheRowFromItsKeptAudioWithoutPasting) {
  testing::ScopedMinimumLogLevel level(LogLevel::INFO);
  testing::LogCapture logs;
  Road road;
  KeptRecording kept(road);
  kept.keep(road, 2, 1600);
  kept.keep(road, 2, 3200, "-1");
  kept.keep(road, 1, 800);
  TranscriptionRecord next;  // the next recording...
  next.id = Uuid::random();
  next.timestamp = kept.start + std::chrono::seconds(40);
  road.history.addRecord(next);
  kept.keep(road, 45, 9999);  // ...the next recording's file
  EXPECT_EQ(road.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  const auto changesBefore = road.pasteboard.changeCount();
  road.plugins.calls.clear();

  road.transcriber.text = " hello there ";
  ASSERT_TRUE(road.run(road.app->transcribeAgain(kept.id)).ok());

  const TranscriptionRecord& row = road.row(kept.id);
  EXPECT_EQ(row.status, TranscriptionStatus::completed);
  EXPECT_EQ(row.correctedText, "hello there hello there hello there");
  EXPECT_EQ(row.originalText, row.correctedText);
  std::vector<size_t> read;
  for (const auto& input : road.transcriber.localInputs) read.push_back(input.size());
  EXPECT_EQ(read, (std::vector<size_t>{800, 1600, 3200}));
  EXPECT_NEAR(road.transcriber.localInputs[0][0], 0.25f, 1e-4);
  EXPECT_EQ(road.keys.pasteChords(), 0);
  EXPECT_EQ(road.pasteboard.string(), "the user's clipboard");
  EXPECT_EQ(road.pasteboard.changeCount(), changesBefore);
  EXPECT_EQ(road.app->state.get(), RecordingState::idle());
  EXPECT_TRUE(road.sounds.played.empty());
  EXPECT_TRUE(road.plugins.calls.empty());
  // The same row, on disk.
  testing::VirtualTimeExecutor other;
  HistoryStore reopened(other, road.history.dbPath(), &other);
  const auto& rows = reopened.records().get();
  const auto stored = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->id == kept.id; });
  ASSERT_NE(stored, rows.end());
  EXPECT_EQ((*stored)->correctedText, "hello there hello there hello there");
  // Without debug logging, the log gives its length only.
  EXPECT_TRUE(logs.contains("[Transcription] Transcribed again: (35 characters)"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hello"), std::string::npos) << line;
}

// A failed dictation shows as the error card and in the tooltip until
// something succeeds or its history row is gone.
TEST(AppStateTest, AFailedDictationStopsShowingOnceSomethingSucceedsOrItsRowIsGone) {
  struct Case {
    const char* name;
    std::function<void(Road&)> then;
    bool idleAfter;  // a new dictation ends done, the others back at rest
  };
  const std::vector<Case> cases = {
      {"a row transcribed again",
       [](Road& r) {
         KeptRecording kept(r);
         kept.keep(r, 2, 1600);
         ASSERT_TRUE(r.run(r.app->transcribeAgain(kept.id)).ok());
       },
       true},
      {"a new dictation",
       [](Road& r) {
         r.record(3.0);
         r.stopAndSettle();
       },
       false},
      {"the history cleared", [](Road& r) { r.history.deleteAll(); }, true},
  };
  for (const auto& c : cases) {
    Road road;
    road.vad->idleProbability = 1.0f;
    road.transcriber.failure = "Connection failed: Connection refused";
    road.record(3.0);
    road.stopAndSettle();
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::error)) << c.name;
    ASSERT_NE(road.panels.status.find("Last error: Connection failed"), std::string::npos) << c.name;
    road.transcriber.failure.reset();
    c.then(road);
    if (c.idleAfter) EXPECT_EQ(road.app->state.get(), RecordingState::idle()) << c.name;
    else EXPECT_TRUE(road.app->state.get().is(RecordingState::Kind::done)) << c.name;
    EXPECT_EQ(road.panels.status.find("Last error"), std::string::npos) << c.name << ": " << road.panels.status;
  }
}

// Another row going away, or a failure of a start (nothing to do with a
// history row), leaves the error where it is.
TEST(AppStateTest, AnotherRowDeletedLeavesTheErrorShown) {
  Road road;
  KeptRecording other(road);
  road.vad->idleProbability = 1.0f;
  road.transcriber.failure = "engine exploded";
  road.record(3.0);
  road.stopAndSettle();
  road.history.deleteRecord(other.id);
  EXPECT_EQ(road.app->state.get(), RecordingState::error("engine exploded"));
}

// A model file whisper.cpp refused was set aside: the tooltip says so and
// what to do, until a good copy loads. With nothing else to record with, the
// tooltip, the popover and a refused record tap give the same reason.
TEST(AppStateTest, TheTooltipSaysASetAsideModelMustBeDownloadedAgain) {
  {
    Road road;
    road.transcription.setAsideModel = WhisperModel::largev3turbo;
    EXPECT_NE(road.panels.status.find(AppState::kSetAsideModelStatus), std::string::npos) << road.panels.status;
    EXPECT_EQ(road.app->nothingToTranscribe(), std::nullopt);
    road.transcription.setAsideModel = std::nullopt;
    EXPECT_EQ(road.panels.status.find(AppState::kSetAsideModelStatus), std::string::npos) << road.panels.status;
  }
  Road road(false, true, withNothingToTranscribe);
  road.main.runUntilIdle();
  road.transcription.setAsideModel = WhisperModel::largev3turbo;
  EXPECT_EQ(road.app->nothingToTranscribe(), std::optional<std::string>(kSetAsideModel));
  EXPECT_EQ(road.panels.status, "Voxlet: Not ready\n" + std::string(kSetAsideModel));
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_EQ(road.app->state.get(), RecordingState::error(kSetAsideModel));
}

// Whatever stops it, Transcribe again says why and leaves the row as it was.
TEST(AppStateTest, TranscribeAgainFailsWithAReasonAndKeepsTheRow) {
  struct Case {
    const char* name;
    std::function<void(Road&, const KeptRecording&)> setUp;
    std::string says;
  };
  const Case cases[] = {
      {"no audio kept", [](Road&, const KeptRecording&) {}, AppState::kTranscribeAgainNoAudio},
      {"a file cut inside its header",
       [](Road& road, const KeptRecording& kept) {
         kept.keep(road, 1, 16000);
         std::filesystem::resize_file(kept.file(road, 1), 30);
       },
       "the file is cut short"},
      {"not a WAV file",
       [](Road& road, const KeptRecording& kept) { std::ofstream(kept.file(road, 1)) << "not audio"; },
       "no RIFF/WAVE header"},
      {"a good file beside a damaged one",
       [](Road& road, const KeptRecording& kept) {
         kept.keep(road, 1, 16000);
         std::ofstream(kept.file(road, 2)) << "RIFF";
       },
       "Could not read "},
      {"another sample rate", [](Road& road, const KeptRecording& kept) { kept.keep(road, 1, 8000, "", 8000); },
       "recorded at 8000 Hz"},
      {"the engine fails",
       [](Road& road, const KeptRecording& kept) {
         kept.keep(road, 1, 16000);
         road.transcriber.failure = "engine exploded";
       },
       "engine exploded"},
      {"nothing heard",
       [](Road& road, const KeptRecording& kept) {
         kept.keep(road, 1, 16000);
         road.transcriber.text = "  ";
       },
       AppState::kTranscribeAgainNoSpeech},
      {"nothing can transcribe",
       [](Road& road, const KeptRecording& kept) {
         kept.keep(road, 1, 16000);
         road.settings.processingMode = ProcessingMode::apiOnly;
         road.cloudAddress = false;
       },
       "No cloud API URL is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    KeptRecording kept(road);
    c.setUp(road, kept);
    Status status = road.run(road.app->transcribeAgain(kept.id));
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find(c.says), std::string::npos) << status.error().message;
    EXPECT_EQ(road.row(kept.id).status, TranscriptionStatus::cancelled);
    EXPECT_EQ(road.row(kept.id).correctedText, "");
  }
  Road road;
  Status unknown = road.run(road.app->transcribeAgain(Uuid::random()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, AppState::kTranscribeAgainNoRow);
}

// History refusing the new text (another connection holds the database past
// the wait): Transcribe again fails, says where the text is, the log has it,
// and the row stays as it was.
TEST(AppStateTest, TranscribeAgainThatHistoryRefusesSaysWhereTheTextIs) {
  testing::LogCapture logs;
  Road road;
  road.history.setBusyTimeout(std::chrono::milliseconds(20));
  KeptRecording kept(road);
  kept.keep(road, 1, 16000);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(road.history.dbPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  road.transcriber.text = "words heard again";
  Status status = road.run(road.app->transcribeAgain(kept.id));
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("database is locked"), std::string::npos) << status.error().message;
  EXPECT_NE(status.error().message.find(AppState::kTranscribeAgainNotSaved), std::string::npos);
  EXPECT_TRUE(logs.contains("words heard again"));
  EXPECT_EQ(road.row(kept.id).status, TranscriptionStatus::cancelled);
}

// Another program holds the history file while a recording starts, so its
// row is refused. Gone by the end: the completion writes the whole row and
// History keeps the dictation. Held to the end too: the text is pasted and
// copied, and the user is told History could not save it and that the log
// has it; the next write that goes through saves it after all.
TEST(AppStateTest, ADictationWhoseRowWasRefusedAtItsStartIsKeptOrSaidWhereItIs) {
  for (const bool heldToTheEnd : {false, true}) {
    SCOPED_TRACE(heldToTheEnd ? "held to the end" : "held at the start");
    testing::LogCapture logs;
    Road road;
    road.history.setBusyTimeout(std::chrono::milliseconds(20));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(road.history.dbPath().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto release = [&] {
      if (!other) return;
      sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(other);
      other = nullptr;
    };
    road.vad->idleProbability = 1.0f;
    road.record(2.0);
    EXPECT_TRUE(road.history.records().get().empty());
    if (!heldToTheEnd) release();
    road.app->stopRecording();
    road.main.advance(2s);
    EXPECT_EQ(road.pasteboard.string(), "hello there");
    EXPECT_EQ(road.app->deliveryOutcome().get(), DeliveryOutcome::pastedAndCopied);
    if (!heldToTheEnd) {
      ASSERT_EQ(road.history.records().get().size(), 1u);
      EXPECT_EQ(road.lastRow().correctedText, "hello there");
      EXPECT_EQ(road.lastRow().status, TranscriptionStatus::completed);
      EXPECT_EQ(road.app->deliveryKeptInHistory().get(), HistoryKept::all);
      continue;
    }
    EXPECT_EQ(road.app->deliveryKeptInHistory().get(), HistoryKept::nothing);
    EXPECT_TRUE(logs.contains("The dictation's text: hello there"));
    const std::string said = deliveryStatusText(road.app->deliveryOutcome().get(), HistoryKept::nothing);
    EXPECT_NE(said.find("Pasted and copied"), std::string::npos) << said;
    EXPECT_NE(said.find("Voxlet's log"), std::string::npos) << said;
    EXPECT_TRUE(road.history.records().get().empty());

    release();
    road.app->reset();
    road.record(2.0);
    road.stopAndSettle();
    ASSERT_EQ(road.history.records().get().size(), 2u);
    testing::VirtualTimeExecutor reader;
    HistoryStore reopened(reader, road.history.dbPath(), &reader);
    ASSERT_EQ(reopened.records().get().size(), 2u);
    for (const auto& row : reopened.records().get()) {
      EXPECT_EQ(row->correctedText, "hello there");
      EXPECT_EQ(row->status, TranscriptionStatus::completed);
    }
  }
}

// The disk is full for the whole dictation (no file may grow): the text is
// still pasted, the user is told History could not keep it and the log has
// it, and once there is room again the next dictation saves both rows.
TEST(AppStateTest, ADictationOnAFullDiskIsPastedAndSaidNotInHistory) {
  testing::LogCapture logs;
  Road road;
  road.vad->idleProbability = 1.0f;
  {
    testing::ScopedFileSizeLimit full(0);
    road.record(2.0);
    road.app->stopRecording();
    road.main.advance(2s);
  }
  EXPECT_EQ(road.pasteboard.string(), "hello there");
  EXPECT_EQ(road.app->deliveryKeptInHistory().get(), HistoryKept::nothing);
  const std::string said = deliveryStatusText(road.app->deliveryOutcome().get(), HistoryKept::nothing);
  EXPECT_NE(said.find(std::string(kNotInHistoryText)), std::string::npos) << said;
  EXPECT_TRUE(logs.contains("The dictation's text: hello there"));

  road.app->reset();
  road.record(2.0);
  road.stopAndSettle();
  testing::VirtualTimeExecutor reader;
  HistoryStore reopened(reader, road.history.dbPath(), &reader);
  ASSERT_EQ(reopened.records().get().size(), 2u);
  for (const auto& row : reopened.records().get()) EXPECT_EQ(row->status, TranscriptionStatus::completed);
}

// The recording's file could not be written (the disk full): the result says
// so beside what became of the text, not only the log.
TEST(AppStateTest, ADictationWhoseRecordingCouldNotBeSavedSaysSo) {
  Road road;
  road.keepAudio();
  road.saving->onSaveFailed = [&](const std::optional<Uuid>& id, const std::string&) {
    if (id) road.app->recordingNotSaved(*id);
  };
  std::filesystem::create_directories(road.micFolder().parent_path());
  std::ofstream(road.micFolder()) << "a file where the folder should be";
  road.vad->idleProbability = 1.0f;
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(road.lastRow().correctedText, "hello there");
  EXPECT_EQ(road.app->deliveryKeptInHistory().get(), HistoryKept::textOnly);
  const std::string said = deliveryStatusText(road.app->deliveryOutcome().get(), HistoryKept::textOnly);
  EXPECT_NE(said.find("its recording could not be saved"), std::string::npos) << said;

  // The next dictation, saved whole, says nothing of it.
  std::filesystem::remove(road.micFolder());
  road.app->reset();
  road.record(2.0);
  road.stopAndSettle();
  EXPECT_EQ(road.app->deliveryKeptInHistory().get(), HistoryKept::all);
}

// Another program holds the history file (a write lock kept past the wait)
// for as long as it lives.
struct HistoryHeldElsewhere {
  sqlite3* other = nullptr;
  explicit HistoryHeldElsewhere(Road& road) {
    road.history.setBusyTimeout(std::chrono::milliseconds(20));
    EXPECT_EQ(sqlite3_open(road.history.dbPath().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HistoryHeldElsewhere() {
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  HistoryHeldElsewhere(const HistoryHeldElsewhere&) = delete;
  HistoryHeldElsewhere& operator=(const HistoryHeldElsewhere&) = delete;
};

// The microphone goes away and does not come back.
void loseTheMicrophone(Road& road) {
  road.input.openError = Error("The sound server has no default device");
  road.input.changeConfiguration();
  for (int i = 0; i < 150; ++i) road.main.advance(100ms);
}

// History refuses the last write of a dictation that ends in a failure, or
// in the loss of the microphone: the error says History could not save it,
// in the words a finished dictation uses, and the log keeps what the row
// holds (the reason, and a meeting's words). The next write that goes
// through saves the row after all.
TEST(AppStateTest, AFailureHistoryCouldNotSaveIsSaidWithTheError) {
  struct Case {
    const char* name;
    std::function<void(Road&)> record;  // up to the end of the dictation
    std::function<void(Road&)> end;
    std::string error;
    TranscriptionStatus status;
    std::string rowText;
    std::string logged;
  };
  const std::string lost = AppState::kMicrophoneLost;
  const std::string broke = "System audio capture stopped and could not be restarted";
  const auto stop = [](Road& r) { r.stopAndSettle(); };
  const std::vector<Case> cases = {
      {"a transcription that failed",
       [](Road& r) {
         r.vad->idleProbability = 1.0f;
         r.transcriber.failure = "engine exploded";
         r.record(3.0);
       },
       stop, "engine exploded", TranscriptionStatus::failed, "", "[Transcription] Processing failed: engine exploded"},
      {"a meeting whose system audio broke for good",
       [](Road& r) {
         listenToOthersTalking(r);
         breakSystemAudioForGood(r);
       },
       stop, broke, TranscriptionStatus::failed, "Others: hello there",
       "[History] History could not save this row: database is locked. The dictation's text: Others: hello there"},
      {"the microphone lost with nothing said",
       [](Road& r) {
         r.vad->idleProbability = 0.0f;
         r.record(3.0);
       },
       loseTheMicrophone, lost, TranscriptionStatus::cancelled, "", "[App] " + lost},
      {"the microphone lost before any sound",
       [](Road& r) {
         r.app->startRecording();
         r.main.runUntilIdle();
       },
       loseTheMicrophone, lost, TranscriptionStatus::cancelled, "", "[App] " + lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road;
    c.record(road);
    ASSERT_TRUE(road.app->currentRecordId());
    const Uuid id = *road.app->currentRecordId();
    {
      HistoryHeldElsewhere held(road);
      c.end(road);
      ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::error));
      EXPECT_EQ(road.app->state.get().text, c.error + " — " + std::string(kNotInHistoryText));
      EXPECT_NE(road.panels.status.find(std::string(kNotInHistoryText)), std::string::npos) << road.panels.status;
      EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, c.logged));
      EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "[History] Failed to update status to " +
                                                       std::string(rawValue(c.status)) + " for " +
                                                       id.uuidString().substr(0, 8) + "...: database is locked"));
    }

    road.app->reset();
    road.input.openError.reset();
    road.app->startRecording();
    road.main.runUntilIdle();
    testing::VirtualTimeExecutor reader;
    HistoryStore reopened(reader, road.history.dbPath(), &reader);
    const auto& rows = reopened.records().get();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->id == id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ((*row)->status, c.status);
    EXPECT_EQ((*row)->failureReason, c.error);
    EXPECT_EQ((*row)->correctedText, c.rowText);
  }
}

// A dictation that ends with nothing of the user's to keep (cancelled, no
// sound, no speech) says only that when History refuses its row: the log
// has the refusal once, with its reason.
TEST(AppStateTest, ACancelHistoryCouldNotSaveIsOnlyLogged) {
  struct Case {
    const char* name;
    std::function<void(Road&)> record;
    std::function<void(Road&)> end;
    RecordingState after;
  };
  const std::vector<Case> cases = {
      {"the user's cancel", [](Road& r) { r.record(2.0); }, [](Road& r) { r.app->cancelRecording(); },
       RecordingState::idle()},
      {"no speech",
       [](Road& r) {
         r.vad->idleProbability = 0.0f;
         r.record(2.0);
       },
       [](Road& r) { r.stopAndSettle(); }, RecordingState::error("No speech detected")},
      {"no sound",
       [](Road& r) {
         r.app->startRecording();
         r.main.runUntilIdle();
       },
       [](Road& r) { r.stopAndSettle(); }, RecordingState::error("No audio recorded")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Road road;
    c.record(road);
    ASSERT_TRUE(road.app->currentRecordId());
    const std::string refusal = "Failed to update status to cancelled for " +
                                road.app->currentRecordId()->uuidString().substr(0, 8) + "...: database is locked";
    HistoryHeldElsewhere held(road);
    c.end(road);
    EXPECT_EQ(road.app->state.get().kind, c.after.kind);
    EXPECT_EQ(road.app->state.get().text, c.after.text);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(refusal) != std::string::npos; }),
              1);
  }
}

// One thing at a time on the engine: no Transcribe again while recording,
// and no recording (nor a second Transcribe again) while one runs.
TEST(AppStateTest, TranscribeAgainAndRecordingExcludeEachOther) {
  Road road;
  KeptRecording kept(road);
  kept.keep(road, 1, 16000);
  road.vad->idleProbability = 1.0f;
  road.record(1.0);
  ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::recording));
  Status whileRecording = road.run(road.app->transcribeAgain(kept.id));
  ASSERT_FALSE(whileRecording.ok());
  EXPECT_EQ(whileRecording.error().message, AppState::kTranscribeAgainBusy);
  road.app->cancelRecording();
  road.main.runUntilIdle();

  road.transcriber.gated = true;
  std::optional<Status> first;
  spawn(road.main, road.app->transcribeAgain(kept.id), [&](Status s) { first = std::move(s); });
  road.main.runUntilIdle();
  ASSERT_FALSE(first);
  const size_t rows = road.history.records().get().size();
  road.app->startRecording();
  road.main.runUntilIdle();
  EXPECT_EQ(road.app->startRefusal(), std::string(AppState::kStillProcessing));
  EXPECT_FALSE(road.app->state.get().is(RecordingState::Kind::recording));
  EXPECT_EQ(road.history.records().get().size(), rows);
  Status second = road.run(road.app->transcribeAgain(kept.id));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, AppState::kTranscribeAgainBusy);

  road.transcriber.gate.resolve(Unit{});
  road.main.runUntilIdle();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(road.row(kept.id).status, TranscriptionStatus::completed);
  EXPECT_EQ(road.app->startRefusal(), std::nullopt);
}

// A recording's kept audio belongs to its own row, however close the next
// dictation starts and whatever time zone History is opened in: Delete and
// Transcribe again on a row never reach another row's audio.
TEST(AppStateTest, KeptAudioBelongsToItsOwnRowWhateverTheClockSays) {
  struct Case {
    const char* name;
    std::optional<std::string> zoneAtLookup;
  };
  for (const Case& c : {Case{"the next dictation starts at once", std::nullopt},
                        Case{"the time zone changed since", std::string("UTC")}}) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnvironmentVariable berlin("TZ", std::string("Europe/Berlin"));
    tzset();
    Road road;
    road.keepAudio();
    road.vad->idleProbability = 1.0f;
    road.transcriber.text = "first words";
    road.record(3.0);
    road.app->stopRecording();
    road.main.runUntilIdle();
    ASSERT_TRUE(road.app->state.get().is(RecordingState::Kind::done));
    const Uuid first = road.lastRow().id;
    const WallTime saved = road.main.clock().now();
    // The next dictation starts within a second of that save and is cancelled.
    road.record(0.5);
    const Uuid second = road.lastRow().id;
    ASSERT_NE(first, second);
    road.app->cancelRecording();
    road.main.runUntilIdle();
    // A row of an hour later, as the time zone's offset moves a local name.
    TranscriptionRecord later;
    later.id = Uuid::random();
    later.timestamp = saved + std::chrono::hours(1);
    later.status = TranscriptionStatus::cancelled;
    road.history.addRecord(later);

    std::optional<testing::ScopedEnvironmentVariable> zone;
    if (c.zoneAtLookup) zone.emplace("TZ", *c.zoneAtLookup);
    tzset();
    ASSERT_EQ(road.audioOf(first).size(), 1u);
    EXPECT_TRUE(road.audioOf(second).empty());
    EXPECT_TRUE(road.audioOf(later.id).empty());
    Status again = road.run(road.app->transcribeAgain(second));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, AppState::kTranscribeAgainNoAudio);
    EXPECT_EQ(road.row(second).status, TranscriptionStatus::cancelled);
    EXPECT_EQ(road.row(second).correctedText, "");
    EXPECT_FALSE(road.run(road.app->transcribeAgain(later.id)).ok());
    zone.reset();
  }
  tzset();
}

// A segment still being transcribed when its recording is cancelled keeps
// that recording's row and time, though the next recording has started by
// the time its audio is saved.
TEST(AppStateTest, ASegmentFinishedAfterACancelIsKeptWithItsOwnRecording) {
  Road road;
  road.keepAudio();
  road.vad->idleProbability = 1.0f;
  road.transcriber.gated = true;
  road.app->startRecording();
  road.main.runUntilIdle();
  const Uuid cancelled = road.lastRow().id;
  const WallTime start = road.lastRow().timestamp;
  road.input.pushSine(static_cast<int>(2.0 * 48000 / 4096));
  road.main.runUntilIdle();
  EXPECT_EQ(road.pasteboard.setString("copied while speaking"), PasteboardWrite::took);  // cuts the segment, now under way
  road.main.advance(2s);
  ASSERT_EQ(road.transcriber.localInputs.size(), 1u);
  road.app->cancelRecording();
  road.main.advance(30s);
  road.record(1.0);
  const Uuid next = road.lastRow().id;
  ASSERT_NE(next, cancelled);
  road.transcriber.gate.resolve(Unit{});
  road.main.runUntilIdle();

  const auto kept = road.audioOf(cancelled);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].substr(0, 19), AudioSavingService::fileStem(start));
  EXPECT_TRUE(road.audioOf(next).empty());
  road.app->cancelRecording();
}

}  // namespace
}  // namespace voxlet
