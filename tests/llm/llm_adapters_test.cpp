#include "llm/llm_adapters.h"

#include <gmock/gmock.h>

#include "core/app_settings.h"
#include "llm_service_fixture.h"
#include "models/model_bootstrap_service.h"
#include "models/model_hosts.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/secret_store.h"
#include "support/loopback_http_server.h"
#include "transcription/transcription_provider.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using Route = testing::LoopbackHttpServer::Route;

class EchoProcessor final : public LLMTextProcessor {
 public:
  Task<LLMProcessResult> process(std::string text, std::string prompt, CancellationToken) override {
    co_return LLMProcessResult{text + "|" + prompt, "raw"};
  }
};

class LLMAdaptersTest : public LLMServiceFixture {};

TEST_F(LLMAdaptersTest, RewriteQueueForwardsBothPrioritiesAndTheDropFlag) {
  EchoProcessor processor;
  LLMQueueManager queue(main, processor);
  LLMRewriteQueueAdapter adapter(queue);

  std::vector<LLMPriority> started;
  auto s = queue.currentPriority.subscribe([&](const std::optional<LLMPriority>& p) {
    if (p) started.push_back(*p);
  });
  std::vector<RewriteResult> results;
  spawn(main, adapter.enqueue("a", "p", RewritePriority::background, {}), [&](RewriteResult r) { results.push_back(r); });
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].cleanedText, "a|p");
  EXPECT_EQ(results[0].rawOutput, "raw");
  EXPECT_FALSE(results[0].wasDropped);

  // Four primary callers at once: the first runs, and the fourth waiting one
  // pushes the oldest waiting one out.
  results.clear();
  for (const char* text : {"r", "w1", "w2", "w3", "w4"})
    spawn(main, adapter.enqueue(text, "p", RewritePriority::primary, {}), [&](RewriteResult r) { results.push_back(r); });
  main.runUntilIdle();
  ASSERT_EQ(results.size(), 5u);
  const auto dropped = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.wasDropped; });
  ASSERT_NE(dropped, results.end());
  EXPECT_EQ(dropped->cleanedText, "w1");
  EXPECT_EQ(dropped->rawOutput, "");
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.wasDropped; }), 1);
  EXPECT_EQ(started.front(), LLMPriority::background);
  EXPECT_EQ(started.back(), LLMPriority::primary);
}

// A transformation through the real local road (provider, queue, service,
// output cleaner): an answer the cleaner refuses is a failure that says why,
// not the text handed back as if rewritten (which would play success and
// count the paste as transformed); an answer with bytes that are no text
// comes back repaired.
TEST_F(LLMAdaptersTest, ALocalTransformationOfAnUnusableAnswerFailsAndBrokenTextIsRepaired) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> text;  // nothing: a failure
    const char* says;
  };
  const std::string input = "Dear Ann, thank you so much for the lovely flowers you sent.";
  const Case cases[] = {
      {"reasoning only", "<think>\nThe user wants a rewrite.\n</think>", std::nullopt,
       "The rewrite came back empty \u2014 your text is unchanged"},
      {"empty", "", std::nullopt, "The rewrite came back empty \u2014 your text is unchanged"},
      {"only blanks", " \n\t ", std::nullopt, "The rewrite came back empty \u2014 your text is unchanged"},
      {"too short", "Thanks", std::nullopt, "The rewrite came back too short \u2014 your text is unchanged"},
      {"a character cut short", "Dear Ann, thank you for the flowers \xE2\x80", "Dear Ann, thank you for the flowers \uFFFD",
       nullptr},
      {"a stray byte", "Dear Ann, \xFFthank you for the flowers.", "Dear Ann, \uFFFDthank you for the flowers.", nullptr},
      {"a NUL", std::string("Dear Ann, thank you") + '\0' + " for the flowers.", "Dear Ann, thank you for the flowers.",
       nullptr},
  };
  MemorySecretStore secrets;
  AppSettings settings(defaults, secrets);
  settings.useLocalLLM = true;
  AppSettings::setShared(&settings);
  auto service = makeService();
  writeModelFiles(*service);
  run(service->loadModel());
  LLMQueueManager queue(main, *service);
  LLMRewriteQueueAdapter rewrites(queue);
  LLMLanguageModelAdapter model(*service);
  struct Prompts final : ContextualPromptSource {
    std::string prompt(const std::optional<std::string>&, const std::optional<std::string>&) override {
      return "Rewrite this.";
    }
  } prompts;
  ProcessingServices services{nullptr, &rewrites, &model, &prompts};
  TranscriptionProvider::setServices(&services);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.queueResponse(c.answer);
    auto result = run(TranscriptionProvider::transform(input, std::nullopt, std::nullopt));
    if (c.text) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result.ok()) << *result;
      EXPECT_EQ(result.error().message, c.says);
    }
  }
  TranscriptionProvider::setServices(nullptr);
  AppSettings::setShared(nullptr);
}

TEST_F(LLMAdaptersTest, LanguageModelStateAndPresets) {
  auto service = makeService();
  LLMLanguageModelAdapter adapter(*service);
  EXPECT_FALSE(adapter.isLoaded());
  EXPECT_FALSE(adapter.isWarmedUp());
  writeModelFiles(*service);
  run(service->loadModel());
  EXPECT_TRUE(adapter.isLoaded());
  EXPECT_TRUE(adapter.isWarmedUp());

  EXPECT_EQ(adapter.presetInstruction("casual"), "Rewrite this text in a casual, friendly tone. Keep it natural.");
  EXPECT_EQ(adapter.presetInstruction("custom"), std::nullopt);
  EXPECT_EQ(adapter.presetInstruction("Casual"), std::nullopt);
}

// The real bootstrap drives the real service through the adapter: the
// language model is missing, so it is downloaded from the loopback hub,
// loaded, and its progress mirrored.
TEST_F(LLMAdaptersTest, BootstrapDownloadsAndLoadsThroughTheAdapter) {
  struct NoTranscription final : BootstrapTranscriptionService {
    bool isAnyWhisperModelDownloaded() const override { return true; }
  } transcription;
  struct NoEntities final : BootstrapEntityModels {
    fs::path modelDirectory() const override { return model_layout::entityModelDirectory(); }
    Status loadModels() override { return Status::success(); }
  } entities;

  testing::LoopbackHttpServer server;
  testing::TempDir temp;
  sessions = CurlUrlSession::factory();
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  const std::vector<LLMModelFile> files = {{"config.json", 900},          {"model.safetensors", 90'000},
                                           {"model.safetensors.index.json", 500}, {"tokenizer.json", 9'000},
                                           {"tokenizer_config.json", 300}, {"added_tokens.json", 200},
                                           {"merges.txt", 2'000},          {"special_tokens_map.json", 100},
                                           {"vocab.json", 3'000}};
  for (const auto& f : files)
    server.addRoute("/mlx-community/Qwen3-1.7B-4bit/resolve/main/" + f.name, Route::pattern(f.expectedBytes));
  LLMServiceOptions options;
  options.requiredFiles = files;
  options.temporaryDirectory = temp.path();
  auto service = makeService(runtime, std::move(options));
  LLMBootstrapAdapter adapter(*service);

  MemorySecretStore secrets;
  AppSettings settings(defaults, secrets);
  settings.useLocalLLM = true;
  settings.enableGLiNER2 = false;
  ModelDownloadService whisper(main, sessions, defaults, {});
  GLiNER2DownloadService gliner(main, sessions, defaults);
  ModelBootstrapService bootstrap(main, main, settings, {transcription, adapter, entities, whisper, gliner});
  std::vector<std::string> texts;
  auto s = bootstrap.progressText.subscribe([&](const std::string& t) { texts.push_back(t); });

  run(bootstrap.startBootstrap());
  main.runUntilIdle();
  EXPECT_TRUE(bootstrap.llmReady.get());
  EXPECT_TRUE(service->isModelDownloaded());
  EXPECT_TRUE(service->isLoaded.get());
  EXPECT_EQ(runtime.loadedDirectories().size(), 1u);
  EXPECT_DOUBLE_EQ(bootstrap.downloadProgress.get(), 1.0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Download complete"), texts.end());
  EXPECT_TRUE(logs.contains("[Bootstrap] LLM model downloaded successfully"));
}

}  // namespace
}  // namespace voxlet
