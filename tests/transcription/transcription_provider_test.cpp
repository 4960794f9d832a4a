// The processing provider's routing with scripted neighbours: the choice of
// engine, the local and cloud paths, the error mapping and the WAV bytes.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "models/model_layout.h"
#include "support/log_capture.h"
#include "support/transcription_service_fixture.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/apple_speech_service.h"
#include "transcription/transcription_provider.h"
#include "transcription/transcription_service.h"

namespace voxlet {
namespace {

constexpr int kFakeApiErrorCode = 9999;

class FakeCloudApi final : public CloudTranscriptionApi {
 public:
  Task<Result<std::string>> stt(std::string wav) override {
    wavSizes.push_back(wav.size());
    if (auto e = failure()) co_return *e;
    co_return answer;
  }
  Task<Result<CloudTranscribeResponse>> transcribe(std::string wav, std::string appContext, bool correct) override {
    wavSizes.push_back(wav.size());
    calls.push_back("transcribe " + appContext + (correct ? " correct" : ""));
    if (auto e = failure()) co_return *e;
    co_return CloudTranscribeResponse{answer, "raw " + answer};
  }
  Task<Result<std::string>> transform(std::string text, std::string systemPrompt) override {
    calls.push_back("transform " + text + " | " + systemPrompt);
    if (auto e = failure()) co_return *e;
    co_return answer;
  }
  Task<Result<std::string>> correct(std::string text, std::string appContext) override {
    calls.push_back("correct " + text + " | " + appContext);
    if (auto e = failure()) co_return *e;
    co_return answer;
  }
  std::optional<CloudAPIError> apiErrorOf(const Error& error) const override {
    if (error.code == kFakeApiErrorCode) return apiError;
    return std::nullopt;
  }
  std::optional<std::string> contextHint(std::string_view appContext) const override {
    if (appContext == "code") return std::string("This is code or a terminal command. Preserve technical terms exactly.");
    if (appContext == "email") return std::string("This is an email. Keep it professional and well-structured.");
    return std::nullopt;
  }

  std::optional<Error> failure() const {
    if (apiError) return Error("api", kFakeApiErrorCode);
    if (otherError) return Error(*otherError);
    return std::nullopt;
  }

  std::string answer = "from the cloud";
  std::optional<CloudAPIError> apiError;
  std::optional<std::string> otherError;
  std::vector<size_t> wavSizes;
  std::vector<std::string> calls;
};

class FakeLanguageModel final : public LocalLanguageModel, public LocalRewriteQueue {
 public:
  bool isLoaded() const override { return loaded; }
  bool isWarmedUp() const override { return false; }
  std::optional<std::string> presetInstruction(std::string_view preset) const override {
    if (preset == "cleanup") return std::string(kCleanup);
    if (preset == "concise") return std::string("Make this text more concise. Remove unnecessary words.");
    return std::nullopt;
  }
  Task<RewriteResult> enqueue(std::string text, std::string prompt, RewritePriority priority,
                              CancellationToken) override {
    prompts.push_back(prompt);
    priorities.push_back(priority);
    if (drop) co_return RewriteResult{text, "", true};
    if (failure) co_return RewriteResult{text, "Error: " + *failure, false, failure};
    co_return RewriteResult{"rewritten: " + text, "raw", false};
  }

  static constexpr const char* kCleanup =
      "Fix spelling, punctuation, and misheard words from speech recognition. Keep the meaning and style unchanged.";
  bool loaded = true;
  bool drop = false;
  std::optional<std::string> failure;
  std::vector<std::string> prompts;
  std::vector<RewritePriority> priorities;
};

class FakePrompts final : public ContextualPromptSource {
 public:
  std::string prompt(const std::optional<std::string>& bundleId, const std::optional<std::string>& domain) override {
    return "prompt for " + bundleId.value_or("-") + "/" + domain.value_or("-");
  }
};

class FakeAppState final : public AppStateAccess {
 public:
  explicit FakeAppState(TranscriptionService& service, bool cloudAddress = true)
      : service_(service), cloudAddress_(cloudAddress) {
    setShared(this);
  }
  ~FakeAppState() override { setShared(nullptr); }
  TranscriptionService& transcriptionService() override { return service_; }
  bool cloudAddressSet() const override { return cloudAddress_; }

 private:
  TranscriptionService& service_;
  bool cloudAddress_;
};

class ProviderTest : public testing::TranscriptionServiceFixture {
 protected:
  void SetUp() override {
    AppSettings::setShared(&settings);
    settings.selectedTranscriptionModel = "parakeet";
    services.api = &api;
    services.rewriteQueue = &model;
    services.languageModel = &model;
    services.prompts = &prompts;
    TranscriptionProvider::setServices(&services);
  }
  void TearDown() override {
    TranscriptionProvider::setServices(nullptr);
    AppSettings::setShared(nullptr);
  }

  FakeCloudApi api;
  FakeLanguageModel model;
  FakePrompts prompts;
  ProcessingServices services;
};

// Auto takes the cloud only when it can serve (an address is set) and the
// local model cannot: a model loading, unloaded for inactivity or on disk
// is waited for, whether or not an address is set.
TEST_F(ProviderTest, ShouldUseAPIFollowsTheModeTheLocalModelAndTheCloudAddress) {
  enum class Local { absent, loaded, loading, fetching, unloadedIdle, whisperOnDisk, none, failed, failedOnDisk };
  struct Case {
    const char* name;
    ProcessingMode mode;
    Local local;
    bool cloud;
    bool useAPI;
  };
  using M = ProcessingMode;
  const Case cases[] = {
      {"auto, no application state", M::automatic, Local::absent, true, true},
      {"auto, loaded", M::automatic, Local::loaded, true, false},
      {"auto, loading, no address", M::automatic, Local::loading, false, false},
      {"auto, loading, address set", M::automatic, Local::loading, true, false},
      {"auto, unloaded for inactivity, no address", M::automatic, Local::unloadedIdle, false, false},
      {"auto, unloaded for inactivity, address set", M::automatic, Local::unloadedIdle, true, false},
      {"auto, Whisper file on disk, address set", M::automatic, Local::whisperOnDisk, true, false},
      {"auto, Parakeet fetching its model, address set", M::automatic, Local::fetching, true, true},
      {"auto, Parakeet fetching its model, no address", M::automatic, Local::fetching, false, false},
      {"auto, no local model, address set", M::automatic, Local::none, true, true},
      {"auto, no local model, no address", M::automatic, Local::none, false, false},
      {"auto, Parakeet's load failed, address set", M::automatic, Local::failed, true, true},
      {"auto, Parakeet's load failed, no address", M::automatic, Local::failed, false, false},
      // A Whisper file still on disk after its load failed is tried again only
      // when nothing else can serve.
      {"auto, a Whisper load failed, address set", M::automatic, Local::failedOnDisk, true, true},
      {"auto, a Whisper load failed, no address", M::automatic, Local::failedOnDisk, false, false},
      {"local only, no application state", M::localOnly, Local::absent, true, false},
      {"local only, no local model", M::localOnly, Local::none, true, false},
      {"API only, loaded", M::apiOnly, Local::loaded, false, true},
      {"API only, no application state", M::apiOnly, Local::absent, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome caseHome;
    engine = {};
    settings.processingMode = c.mode;
    const bool whisper = c.local == Local::whisperOnDisk || c.local == Local::failedOnDisk;
    settings.selectedTranscriptionModel = whisper ? "ggml-large-v3-turbo.bin" : "parakeet";
    engine.modelsPresent = c.local != Local::fetching;
    auto service = makeService();
    if (c.local == Local::whisperOnDisk) {
      ASSERT_TRUE(testing::writeWhisperModel(service->currentModelPath()));
    }
    if (c.local == Local::failed) {
      engine.loadError = "bad file";
      ASSERT_FALSE(run(service->loadModel()).ok());
    }
    if (c.local == Local::failedOnDisk) {
      // A file whisper.cpp refuses, which cannot be moved aside.
      std::ofstream(service->currentModelPath()) << "not a model";
      const auto aside = model_layout::refusedModelFile(service->currentModelPath());
      std::filesystem::create_directories(aside / "in the way");
      ASSERT_FALSE(run(service->loadModel()).ok());
      ASSERT_TRUE(std::filesystem::exists(service->currentModelPath()));
    }
    if (c.local == Local::loaded) {
      ASSERT_TRUE(run(service->loadModel()).ok());
    }
    service->isLoading = c.local == Local::loading || c.local == Local::fetching;
    service->wasAutoUnloaded = c.local == Local::unloadedIdle;
    std::optional<FakeAppState> state;
    if (c.local != Local::absent) state.emplace(*service, c.cloud);
    EXPECT_EQ(TranscriptionProvider::shouldUseAPI(), c.useAPI);
  }
}

TEST_F(ProviderTest, TranscribeLocalGoesThroughTheServiceAndItsVocabulary) {
  testing::LogCapture logs;
  auto missing = run(TranscriptionProvider::transcribeLocal({0.1f}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "App not initialized");
  EXPECT_EQ(missing.error().code, static_cast<int>(ProcessingError::processingFailed));

  auto service = makeService();
  ASSERT_TRUE(run(service->loadModel()).ok());  // the start-up load
  FakeAppState state(*service);
  engine.text = "we're gonna ship it";
  auto text = run(TranscriptionProvider::transcribeLocal(std::vector<float>(16000, 0.0f)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "We're going to ship it");
  EXPECT_TRUE(logs.contains("[Transcription] transcribeLocal: 1.0s audio..."));
  EXPECT_TRUE(logs.contains("[Transcription] transcribeLocal completed in 0.00s"));

  engine.transcriptionError = "decoder exploded";
  auto failed = run(TranscriptionProvider::transcribeLocal({0.1f}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Transcription failed: decoder exploded");
  EXPECT_EQ(failed.error().code, static_cast<int>(ProcessingError::processingFailed));
}

TEST_F(ProviderTest, TranscribeLocalWithAMissingWhisperFileSaysSoAndLogsNothing) {
  settings.selectedTranscriptionModel = "ggml-large-v3.bin";
  auto service = makeService();
  FakeAppState state(*service);
  testing::LogCapture logs;
  auto text = run(TranscriptionProvider::transcribeLocal({0.1f}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Model not downloaded. Please download or switch to API mode.");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProviderTest, CloudFailuresAreMappedForTheUser) {
  struct Case {
    std::optional<CloudAPIError> apiError;
    std::optional<std::string> otherError;
    std::string expected;
  };
  using K = CloudAPIError::Kind;
  const std::vector<Case> cases = {
      {CloudAPIError{K::httpError, 429, ""}, {}, "Rate limited. Please try again later."},
      {CloudAPIError{K::httpError, 401, ""}, {}, "API key not configured"},
      {CloudAPIError{K::httpError, 500, ""}, {}, "Server error: HTTP 500"},
      {CloudAPIError{K::serverError, 0, "invalid key"}, {}, "Server error: invalid key"},
      {{}, std::string("Request timed out"), "Request timed out"},
  };
  for (const auto& c : cases) {
    api.apiError = c.apiError;
    api.otherError = c.otherError;
    auto stt = run(TranscriptionProvider::transcribeAPI({0.1f}, 0.1));
    auto both = run(TranscriptionProvider::transcribeAndCorrectAPI({0.1f}, "general"));
    auto corrected = run(TranscriptionProvider::correctAPI("text", "general"));
    auto transformed = run(TranscriptionProvider::transform("text", std::nullopt, std::nullopt));
    ASSERT_FALSE(stt.ok() || both.ok() || corrected.ok() || transformed.ok()) << c.expected;
    for (const Error* e : {&stt.error(), &both.error(), &corrected.error(), &transformed.error()})
      EXPECT_EQ(e->message, c.expected);
  }
}

TEST_F(ProviderTest, MapAPIErrorTable) {
  using K = CloudAPIError::Kind;
  struct Case {
    CloudAPIError in;
    ProcessingError kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{K::httpError, 429, ""}, ProcessingError::rateLimited, "Rate limited. Please try again later."},
      {{K::httpError, 401, ""}, ProcessingError::apiKeyMissing, "API key not configured"},
      {{K::httpError, 502, ""}, ProcessingError::serverError, "Server error: HTTP 502"},
      // An address whose server speaks another API (an OpenAI-style base URL) says so.
      {{K::httpError, 404, ""}, ProcessingError::serverError,
       "The server at the API URL does not offer Voxlet's transcription API (HTTP 404). The README's \"Cloud API\" "
       "section says what it must answer."},
      {{K::httpError, 201, ""}, ProcessingError::serverError, "Server error: HTTP 201"},
      {{K::serverError, 429, "slow down"}, ProcessingError::serverError, "Server error: slow down"},
  };
  for (const auto& c : cases) {
    const Error e = TranscriptionProvider::mapAPIError(c.in);
    EXPECT_EQ(e.code, static_cast<int>(c.kind)) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
  EXPECT_EQ(makeProcessingError(ProcessingError::noAudioData).message, "No audio data to process");
}

TEST_F(ProviderTest, CloudTranscriptionSendsTheWavAndLogsTheSplitTimes) {
  testing::LogCapture logs;
  auto text = run(TranscriptionProvider::transcribeAPI(std::vector<float>(16000, 0.25f), 1.0));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "from the cloud");
  EXPECT_EQ(api.wavSizes, std::vector<size_t>{32044});
  EXPECT_TRUE(logs.contains("[Transcription] transcribeAPI: 1.0s audio..."));
  EXPECT_TRUE(logs.contains("[Transcription] transcribeAPI completed in 0.00s (WAV: 0.000s, API: 0.00s)"));

  auto both = run(TranscriptionProvider::transcribeAndCorrectAPI({0.1f, 0.2f}, "general"));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->rawText, "raw from the cloud");
  EXPECT_EQ(api.calls.back(), "transcribe general correct");
  EXPECT_TRUE(logs.contains("[Transcription] WAV conversion: 0.000s, size: 48 bytes"));
}

TEST_F(ProviderTest, LocalCorrectionBuildsTheInstructionFromThePreset) {
  settings.useLocalLLM = true;
  struct Case {
    std::string preset, appContext, expectedPrompt, expectedLog;
    LogLevel minimum = LogLevel::DEBUG;  // INFO: without debug logging
  };
  const std::string codeHint = "This is code or a terminal command. Preserve technical terms exactly.";
  const std::vector<Case> cases = {
      {"custom", "email", "My own words.", "[LLM] >>> Using CUSTOM prompt: My own words...."},
      {"custom", "email", "My own words.", "[LLM] >>> Using CUSTOM prompt: (13 characters)", LogLevel::INFO},
      {"cleanup", "code", std::string(FakeLanguageModel::kCleanup) + " " + codeHint,
       "[LLM] >>> Added context hint: " + codeHint},
      {"shouting", "general", FakeLanguageModel::kCleanup,
       "[LLM] >>> Using DEFAULT cleanup prompt (preset 'shouting' not found)"},
      {"concise", "general", "Make this text more concise. Remove unnecessary words.",
       "[LLM] >>> Using PRESET 'concise': Make this text more concise. Remove unnecessary words...."},
  };
  settings.llmCustomPrompt = "My own words.";
  for (const auto& c : cases) {
    testing::ScopedMinimumLogLevel level(c.minimum);
    testing::LogCapture logs;
    settings.llmPromptPreset = c.preset;
    auto text = run(TranscriptionProvider::correctLocal("some text", c.appContext));
    EXPECT_EQ(text, "rewritten: some text");
    EXPECT_EQ(model.prompts.back(), c.expectedPrompt) << c.preset;
    EXPECT_EQ(model.priorities.back(), RewritePriority::primary);
    EXPECT_TRUE(logs.contains(c.expectedLog)) << c.preset;
    EXPECT_TRUE(logs.contains("[Transcription] correctLocal: useLocalLLM=true, llmLoaded=true, warmedUp=false, textLen=9"));
    EXPECT_TRUE(logs.contains("). Changed: true"));
  }
}

TEST_F(ProviderTest, LocalCorrectionFallsBackToTheInputText) {
  testing::LogCapture logs;
  settings.useLocalLLM = true;
  model.loaded = false;
  EXPECT_EQ(run(TranscriptionProvider::correctLocal("keep me", "general")), "keep me");
  EXPECT_TRUE(logs.contains("[Transcription] Skipping local LLM - useLocalLLM:true loaded:false"));
  EXPECT_TRUE(model.prompts.empty());

  model.loaded = true;
  model.drop = true;
  EXPECT_EQ(run(TranscriptionProvider::correctLocal("keep me", "general")), "keep me");
  EXPECT_TRUE(logs.contains("[Transcription] correctLocal: request was dropped (queue full), returning original text"));
  EXPECT_FALSE(logs.contains("correctLocal completed in"));
}

TEST_F(ProviderTest, TransformUsesTheLocalModelOnlyWhenSwitchedOnAndLoaded) {
  testing::LogCapture logs;
  settings.processingMode = ProcessingMode::localOnly;
  settings.useLocalLLM = false;
  auto cloud = run(TranscriptionProvider::transform("hi", std::nullopt, std::nullopt));
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(*cloud, "from the cloud");
  EXPECT_EQ(api.calls.back(), "transform hi | prompt for -/-");
  EXPECT_TRUE(logs.contains("[Transcription] transform: using prompt for app=nil, domain=nil"));
  EXPECT_TRUE(logs.contains("[Transcription] transform: using API (Gemini)"));

  settings.useLocalLLM = true;
  api.otherError = "never asked";
  auto local = run(TranscriptionProvider::transform("hi", std::string("org.mozilla.firefox"), std::string("github.com")));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(*local, "rewritten: hi");
  EXPECT_EQ(model.prompts.back(), "prompt for org.mozilla.firefox/github.com");
  EXPECT_TRUE(logs.contains("[Transcription] transform: using local LLM"));

}

// The model's own text handed back is no rewrite: a dropped request and a
// failed generation are failures, so the paste is not taken as transformed.
TEST_F(ProviderTest, ALocalTransformThatGotNoAnswerFails) {
  settings.useLocalLLM = true;
  struct Case {
    const char* name;
    bool drop;
    std::optional<std::string> failure;
    std::string expected;
  };
  const Case cases[] = {
      {"dropped from a full queue", true, std::nullopt, kLocalModelBusy},
      {"generation failed", false, "out of memory", "The local language model failed: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.drop = c.drop;
    model.failure = c.failure;
    auto result = run(TranscriptionProvider::transform("hi", std::nullopt, std::nullopt));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(result.error().code, static_cast<int>(ProcessingError::processingFailed));
  }
}

TEST(EncodeWAV, HeaderAndSampleConversion) {
  EXPECT_EQ(TranscriptionProvider::encodeWAV({}).size(), 44u);
  const std::string second = TranscriptionProvider::encodeWAV(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(second.size(), 32044u);
  auto u32 = [&](const std::string& b, size_t at) { uint32_t v; std::memcpy(&v, &b[at], 4); return v; };
  auto u16 = [&](const std::string& b, size_t at) { uint16_t v; std::memcpy(&v, &b[at], 2); return v; };
  EXPECT_EQ(second.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(second, 4), 32036u);
  EXPECT_EQ(second.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(second, 16), 16u);
  EXPECT_EQ(u16(second, 20), 1u);
  EXPECT_EQ(u16(second, 22), 1u);
  EXPECT_EQ(u32(second, 24), 16000u);
  EXPECT_EQ(u32(second, 28), 32000u);
  EXPECT_EQ(u16(second, 32), 2u);
  EXPECT_EQ(u16(second, 34), 16u);
  EXPECT_EQ(second.substr(36, 4), "data");
  EXPECT_EQ(u32(second, 40), 32000u);

  const std::vector<std::pair<float, int16_t>> cases = {
      {1.0f, 32767}, {2.0f, 32767}, {std::numeric_limits<float>::quiet_NaN(), 32767}, {-1.0f, -32767},
      {-5.0f, -32767}, {0.99999f, 32766}, {-0.5f, -16383}, {0.5f, 16383}, {0.0f, 0}};
  for (const auto& [in, out] : cases) {
    const std::string wav = TranscriptionProvider::encodeWAV(std::vector<float>{in});
    int16_t v;
    std::memcpy(&v, &wav[44], 2);
    EXPECT_EQ(v, out) << in;
  }
}

TEST(AppleSpeech, AnswersAtOnceWithNothing) {
  testing::VirtualTimeExecutor main;
  EXPECT_FALSE(AppleSpeechService::shared().isEnabled());
  for (size_t n : {size_t{0}, size_t{16000 * 600}}) {
    auto [text, seconds] = testing::runTask(main, AppleSpeechService::shared().transcribe(std::vector<float>(n)));
    EXPECT_FALSE(text.has_value());
    EXPECT_EQ(seconds, 0.0);
  }
}

}  // namespace
}  // namespace voxlet
