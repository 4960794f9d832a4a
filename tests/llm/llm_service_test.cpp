#include "llm/llm_service.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "llm_service_fixture.h"
#include "platform/graphemes.h"
#include "llm/ggml_language_model_runtime.h"
#include "support/qwen3_model_generator.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(PresetPromptTest, RawValuesAndInstructions) {
  std::vector<std::string> raws;
  for (auto preset : kAllPresetPrompts) {
    raws.emplace_back(rawValue(preset));
    EXPECT_EQ(presetPromptFromRaw(rawValue(preset)), preset);
  }
  EXPECT_THAT(raws, ElementsAre("cleanup", "professional", "casual", "concise", "custom"));
  for (const char* unknown : {"Cleanup", "", "cleanup ", "formal"}) EXPECT_EQ(presetPromptFromRaw(unknown), std::nullopt);

  EXPECT_EQ(instruction(PresetPrompt::cleanup),
            "Fix spelling, punctuation, and misheard words from speech recognition. Keep the meaning and style unchanged.");
  EXPECT_EQ(instruction(PresetPrompt::concise), "Make this text more concise. Remove unnecessary words.");
  EXPECT_EQ(instruction(PresetPrompt::custom), std::nullopt);
}

TEST(LLMServiceStatics, TablesAndFormats) {
  const auto& files = LLMService::defaultRequiredFiles();
  ASSERT_EQ(files.size(), 9u);
  EXPECT_EQ(files[1].name, "model.safetensors");
  int64_t sum = 0;
  for (const auto& f : files) sum += f.expectedBytes;
  EXPECT_EQ(sum, 984'013'244);
  EXPECT_EQ(graphemes::count(LLMService::defaultSystemInstructions()), 491u);

  struct { int64_t n; const char* text; } bytes[] = {
      {-1, "-1 B"}, {0, "0 B"}, {999, "999 B"}, {1000, "1.0 KB"}, {999'999, "1000.0 KB"},
      {1'000'000, "1.0 MB"}, {512'345'678, "512.3 MB"}, {968'080'210, "968.1 MB"}, {1'000'000'000, "1.00 GB"}};
  for (const auto& c : bytes) EXPECT_EQ(LLMService::formatBytes(c.n), c.text) << c.n;
}

TEST(LLMServiceStatics, TokenLimitScalesWithCharacters) {
  struct { std::string text; int maxTokens; } cases[] = {
      {"", 256}, {std::string(85, 'a'), 256}, {std::string(86, 'a'), 258}, {std::string(200, 'a'), 600}};
  for (const auto& c : cases) EXPECT_EQ(LLMService::processingParameters(c.text).maxTokens, c.maxTokens);
  std::string accented;
  for (int i = 0; i < 86; ++i) accented += "\xC3\xA9";  // 86 characters, 172 bytes
  EXPECT_EQ(LLMService::processingParameters(accented).maxTokens, 258);

  const auto p = LLMService::processingParameters("text");
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_FLOAT_EQ(p.topP, 0.9f);
  ASSERT_TRUE(p.repetitionPenalty.has_value());
  EXPECT_FLOAT_EQ(*p.repetitionPenalty, 1.1f);
  EXPECT_EQ(p.repetitionContextSize, 20);
  EXPECT_EQ(p.prefillStepSize, 512);
  const auto w = LLMService::warmUpParameters();
  EXPECT_EQ(w.maxTokens, 5);
  EXPECT_EQ(w.temperature, 0.0f);
  EXPECT_EQ(w.topP, 1.0f);
  EXPECT_FALSE(w.repetitionPenalty.has_value());
  EXPECT_EQ(w.repetitionContextSize, 20);
}

class LLMServiceTest : public LLMServiceFixture {};

TEST_F(LLMServiceTest, PresenceIsExistenceOnly) {
  auto service = makeService();
  EXPECT_EQ(service->modelDirectory(), home.path() / ".voxlet/models/llm/qwen3-1.7b-4bit");
  EXPECT_FALSE(service->isModelDownloaded());
  EXPECT_EQ(service->missingModelFiles().size(), 9u);

  writeModelFiles(*service);  // every file empty
  EXPECT_TRUE(service->isModelDownloaded());
  fs::remove(service->modelDirectory() / "merges.txt");
  fs::remove(service->modelDirectory() / "config.json");
  EXPECT_THAT(service->missingModelFiles(), ElementsAre("config.json", "merges.txt"));
}

TEST_F(LLMServiceTest, IncompleteModelIsNotLoaded) {
  auto service = makeService();
  writeModelFiles(*service);
  fs::remove(service->modelDirectory() / "vocab.json");
  std::vector<bool> loading;
  auto s = service->isLoading.subscribe([&](const bool& v) { loading.push_back(v); });
  run(service->loadModel());
  EXPECT_EQ(service->error.get(), "Model incomplete - 1 files missing");
  EXPECT_TRUE(logs.contains("[LLM] Model incomplete at " + service->modelDirectory().string()));
  EXPECT_TRUE(loading.empty());
  EXPECT_TRUE(runtime.loadedDirectories().empty());
  EXPECT_FALSE(service->isLoaded.get());
}

TEST_F(LLMServiceTest, LoadsWarmsUpAndStaysLoaded) {
  auto service = makeService();
  writeModelFiles(*service);
  std::vector<std::string> progress;
  auto s = service->loadingProgress.subscribe([&](const std::string& v) { progress.push_back(v); });
  run(service->loadModel());

  EXPECT_THAT(runtime.loadedDirectories(), ElementsAre(service->modelDirectory().string()));
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_TRUE(service->isWarmedUp.get());
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
  EXPECT_THAT(progress, ElementsAre("Loading model...", ""));
  ASSERT_EQ(runtime.sessions().size(), 1u);
  EXPECT_EQ(runtime.sessions()[0].instructions, "You fix text.");
  EXPECT_EQ(runtime.sessions()[0].parameters.maxTokens, 5);
  EXPECT_THAT(runtime.messages(), ElementsAre("/no_think\nHi"));
  EXPECT_TRUE(logs.contains("[LLM] Loading model from: " + service->modelDirectory().string()));
  EXPECT_TRUE(logs.contains("[LLM] Model loaded in 0.00s"));
  EXPECT_TRUE(logs.contains("[LLM] Warming up model..."));
  EXPECT_TRUE(logs.contains("[LLM] Warmup complete in 0.00s"));

  run(service->loadModel());
  EXPECT_EQ(runtime.loadedDirectories().size(), 1u);
}

TEST_F(LLMServiceTest, LoadFailureIsReportedAndRetryable) {
  auto service = makeService();
  writeModelFiles(*service);
  runtime.failLoads("config.json is not valid JSON");
  run(service->loadModel());
  EXPECT_FALSE(service->isLoaded.get());
  EXPECT_FALSE(service->isLoading.get());
  EXPECT_EQ(service->loadingProgress.get(), "");
  EXPECT_EQ(service->error.get(), "config.json is not valid JSON");
  EXPECT_TRUE(logs.contains("[LLM] Failed to load model: config.json is not valid JSON"));

  runtime.failLoads("");
  run(service->loadModel());
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_EQ(service->error.get(), std::nullopt);
}

TEST_F(LLMServiceTest, FailedWarmUpStillLeavesTheModelUsable) {
  auto service = makeService();
  writeModelFiles(*service);
  runtime.queueResponse(Error("kv cache exhausted"));
  run(service->loadModel());
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_FALSE(service->isWarmedUp.get());
  EXPECT_TRUE(logs.contains("[LLM] Warmup failed (non-critical): kv cache exhausted"));
  EXPECT_FALSE(logs.contains("Warmup complete"));

  runtime.queueResponse(std::string("Hello there, friend."));
  EXPECT_EQ(run(service->process("hello there friend", "Fix it.")).cleanedText, "Hello there, friend.");
}

TEST_F(LLMServiceTest, ProcessBuildsTheMessageAndCleansTheAnswer) {
  auto service = makeService();
  writeModelFiles(*service);
  run(service->loadModel());
  std::vector<bool> processing;
  auto s = service->isProcessing.subscribe([&](const bool& v) { processing.push_back(v); });

  const std::string raw = "<think>\nok\n</think>\n\nHere is the corrected text: Hello there, friend.";
  runtime.queueResponse(raw);
  const std::string text = " hello there friend \n";
  const auto result = run(service->process(text, "  Fix it. "));
  EXPECT_EQ(result.cleanedText, "Hello there, friend.");
  EXPECT_EQ(result.rawOutput, raw);
  EXPECT_EQ(runtime.messages().back(), "/no_think\n  Fix it. \n\nText:  hello there friend \n");
  const auto session = runtime.sessions().back();
  EXPECT_EQ(session.instructions, LLMService::defaultSystemInstructions());
  EXPECT_EQ(session.parameters.maxTokens, 256);
  EXPECT_FLOAT_EQ(session.parameters.topP, 0.9f);
  EXPECT_THAT(processing, ElementsAre(true, false));
  EXPECT_TRUE(logs.contains("[LLM] Processed 21 -> 20 chars in 0.00s"));
  EXPECT_TRUE(logs.contains("[LLM] >>> LLM OUTPUT: Hello there, friend."));
}

// Without debug logging the model's answer is given by its length.
TEST_F(LLMServiceTest, TheAnswerIsLoggedByItsLengthUnlessDebugLoggingIsOn) {
  testing::ScopedMinimumLogLevel level(LogLevel::INFO);
  auto service = makeService();
  writeModelFiles(*service);
  run(service->loadModel());
  runtime.queueResponse(std::string("Hello there, friend."));
  EXPECT_EQ(run(service->process("hello there friend", "Fix it.")).cleanedText, "Hello there, friend.");
  EXPECT_TRUE(logs.contains("[LLM] >>> LLM OUTPUT: (20 characters)"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("friend"), std::string::npos) << line;
}

TEST_F(LLMServiceTest, ProcessWithoutAModelOrTextReturnsTheText) {
  auto service = makeService();
  auto result = run(service->process("hello", "Fix it."));
  EXPECT_EQ(result, (LLMProcessResult{"hello", "", LLMService::kModelNotLoaded}));
  EXPECT_TRUE(logs.contains("[LLM] Model not loaded, returning original text"));

  writeModelFiles(*service);
  run(service->loadModel());
  const size_t generations = runtime.messages().size();
  std::vector<bool> processing;
  auto s = service->isProcessing.subscribe([&](const bool& v) { processing.push_back(v); });
  result = run(service->process(" \n\t\n ", "Fix it."));
  EXPECT_EQ(result, (LLMProcessResult{" \n\t\n ", ""}));
  EXPECT_EQ(runtime.messages().size(), generations);
  EXPECT_TRUE(processing.empty());
}

TEST_F(LLMServiceTest, GenerationFailureHandsBackTheText) {
  auto service = makeService();
  writeModelFiles(*service);
  run(service->loadModel());
  runtime.queueResponse(Error("decode failed"));
  const auto result = run(service->process("hello there", "Fix it."));
  EXPECT_EQ(result, (LLMProcessResult{"hello there", "Error: decode failed", "decode failed"}));
  EXPECT_FALSE(service->isProcessing.get());
  EXPECT_TRUE(logs.contains("[LLM] Processing failed: decode failed"));
}

// The real runtime on a tiny generated Qwen3 folder: the service's road from
// the files through a load to a generation (the warm-up), end to end. A
// rewrite would run its 256 tokens of random words, too slow for a unit test.
TEST_F(LLMServiceTest, RealRuntimeLoadsAndWarmsUpAGeneratedModel) {
  GgmlLanguageModelRuntime ggml(2);
  auto service = makeService(ggml);
  ASSERT_TRUE(testing::writeQwen3ModelFolder(service->modelDirectory(), testing::Qwen3ModelShape{}).ok());
  ASSERT_TRUE(service->isModelDownloaded());
  run(service->loadModel());
  ASSERT_TRUE(service->isLoaded.get()) << service->error.get().value_or("");
  EXPECT_TRUE(service->isWarmedUp.get());
  EXPECT_TRUE(logs.contains("[LLM] Warmup complete in "));
}

// The real runtime with a rewrite's steps counted: at step `holdAt` it holds
// the worker until the quit has begun (the service asks its generation to
// stop), as if the quit arrived right after that step's check; the checks the
// generation makes from then on are counted.
class QuitDuringAStep final : public LanguageModelRuntime {
 public:
  QuitDuringAStep(LanguageModelRuntime& real, int holdAt) : real_(real), holdAt_(holdAt) {}

  Result<std::shared_ptr<ModelContainer>> loadContainer(const std::string& directory,
                                                        const LoadProgressCallback& progress) override {
    return real_.loadContainer(directory, progress);
  }
  Result<std::unique_ptr<ChatSession>> openChatSession(std::shared_ptr<ModelContainer> container,
                                                       std::string instructions,
                                                       GenerationParameters parameters) override {
    if (!armed_) return real_.openChatSession(std::move(container), std::move(instructions), parameters);
    maxTokens_ = parameters.maxTokens;
    auto stop = parameters.stopRequested;
    parameters.stopRequested = [this, stop] {
      const bool stopping = stop && stop();
      std::unique_lock lock(mutex_);
      ++steps_;
      if (quitBegun_) {
        ++checksAfterQuit_;
        return stopping;
      }
      if (steps_ != holdAt_) return stopping;
      held_ = true;
      changed_.notify_all();
      // The quit sets the stop from another thread without telling us: look
      // again every millisecond. NOTE: the cap only makes a service that never
      // asks its generation to stop fail the test instead of hanging it.
      for (int i = 0; i < 30'000 && !(stop && stop()); ++i) changed_.wait_for(lock, std::chrono::milliseconds(1));
      quitBegun_ = true;
      ++checksAfterQuit_;  // this one lets its step through
      return false;
    };
    return real_.openChatSession(std::move(container), std::move(instructions), parameters);
  }
  Result<std::string> respond(ChatSession& session, const std::string& message) override {
    return real_.respond(session, message);
  }

  void arm() { armed_ = true; }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
  }
  // The checks from the one the quit came after: each but one that ends
  // the generation lets a step run.
  int checksAfterQuit() const {
    std::lock_guard lock(mutex_);
    return checksAfterQuit_;
  }
  int steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  int maxTokens() const { return maxTokens_; }

 private:
  LanguageModelRuntime& real_;
  const int holdAt_;
  std::atomic<bool> armed_{false};
  std::atomic<int> maxTokens_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int steps_ = 0;
  bool held_ = false;
  bool quitBegun_ = false;
  int checksAfterQuit_ = 0;
};

// A quit while the rewrite of a dictation runs (a paste's pre-computation)
// waits for the token in flight, not for the rest of its answer: whether the
// quit asks the service to stop or just destroys it.
TEST_F(LLMServiceTest, AQuitDuringAGenerationWaitsForOneTokenAtMost) {
  enum class Quit { stopGenerating, destroy };
  for (const Quit quit : {Quit::stopGenerating, Quit::destroy}) {
    SCOPED_TRACE(quit == Quit::destroy ? "destroyed" : "stopGenerating()");
    GgmlLanguageModelRuntime ggml(1);
    constexpr int kHoldAt = 6;
    QuitDuringAStep runtime(ggml, kHoldAt);
    // The service's own worker thread, as in the app: the quit waits for it.
    auto service = std::make_unique<LLMService>(main, runtime, sessions, defaults);
    ASSERT_TRUE(testing::writeQwen3ModelFolder(service->modelDirectory(), testing::Qwen3ModelShape{}).ok());
    run(service->loadModel());
    ASSERT_TRUE(service->isLoaded.get()) << service->error.get().value_or("");
    runtime.arm();

    std::optional<LLMProcessResult> result;
    spawn(main, service->process("a dictation of a few words", "Fix it."),
          [&](LLMProcessResult r) { result = std::move(r); });
    main.runUntilIdle();
    runtime.waitUntilHeld();
    ASSERT_GE(runtime.maxTokens(), 256);

    if (quit == Quit::stopGenerating) {
      service->stopGenerating();
      main.runUntil([&] { return result.has_value(); });
    } else {
      service.reset();
    }

    // The step in flight when the quit came, then the check that ends it.
    EXPECT_EQ(runtime.checksAfterQuit(), 2);
    EXPECT_LT(runtime.steps(), runtime.maxTokens());
    if (quit == Quit::stopGenerating) {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->stopped);
      EXPECT_EQ(result->cleanedText, "a dictation of a few words");
      EXPECT_FALSE(service->isProcessing.get());
      EXPECT_TRUE(logs.contains("[LLM] Generation stopped"));
    }
  }
}

TEST_F(LLMServiceTest, RealRuntimeRejectsAnEmptyModelFolder) {
  GgmlLanguageModelRuntime ggml(2);
  auto service = makeService(ggml);
  writeModelFiles(*service);  // nine empty files: present, but not a model
  run(service->loadModel());
  EXPECT_FALSE(service->isLoaded.get());
  ASSERT_TRUE(service->error.get().has_value());
  EXPECT_FALSE(service->error.get()->empty());
  EXPECT_TRUE(logs.contains("[LLM] Failed to load model: "));
}

}  // namespace
}  // namespace voxlet
