// The Qwen3 runtime against a NumPy reference of the same tiny model files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "llm/ggml_language_model_runtime.h"
#include "llm/qwen3_model.h"
#include "llm/chat_template.h"
#include "tokenizer/tokenizer.h"
#include "platform/process.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

std::filesystem::path referenceScript() {
  return testing::sourceDir() / "tests/llm/qwen3_reference.py";
}

struct Reference {
  std::vector<std::vector<double>> logits;
  std::vector<int> greedy;
};

Reference runReference(const std::filesystem::path& folder, const std::vector<int>& prompt, int generate,
                       float penalty, int context, const std::filesystem::path& scratch) {
  std::string ids;
  for (int id : prompt) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  const auto out = scratch / "reference.json";
  // Debian's interpreter: python3-numpy is installed for it, not for others on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto result = Process::run({python, referenceScript().string(), folder.string(), ids, std::to_string(generate),
                              std::to_string(penalty), std::to_string(context), out.string()});
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  auto text = readFile(out);
  if (!text.ok()) return {};
  auto json = nlohmann::json::parse(*text);
  return {json["logits"].get<std::vector<std::vector<double>>>(), json["greedy"].get<std::vector<int>>()};
}

class Qwen3RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    ASSERT_TRUE(writeQwen3ModelFolder(folder(), testing::Qwen3ModelShape{}).ok());
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::filesystem::path folder() { return home_->path() / "qwen3-tiny"; }

  std::unique_ptr<Tokenizer> tokenizer() {
    auto t = Tokenizer::fromFile(folder() / "tokenizer.json");
    EXPECT_TRUE(t.ok());
    return std::move(*t);
  }
  std::vector<int> chatPrompt(const std::string& instructions, const std::string& message) {
    return tokenizer()->encode(
        renderChatML({{ChatTurn::Role::System, instructions}, {ChatTurn::Role::User, message}}));
  }

  static testing::TempDir* home_;
  testing::TempDir scratch_;
};
testing::TempDir* Qwen3RuntimeTest::home_ = nullptr;

TEST_F(Qwen3RuntimeTest, LogitsMatchTheNumpyReferenceAtEveryPosition) {
  ASSERT_TRUE(std::filesystem::exists(referenceScript()));
  auto config = Qwen3Config::parse(*readFile(folder() / "config.json"));
  ASSERT_TRUE(config.ok());
  auto model = Qwen3Model::load(folder(), *config, nullptr, 2);
  ASSERT_TRUE(model.ok()) << model.error().message;
  const auto prompt = chatPrompt("You fix text.", "/no_think\nFix this.\n\nText: hello world, café 你好");
  ASSERT_GT(prompt.size(), 20u);

  auto cache = (*model)->newCache();
  auto logits = (*model)->evaluate(*cache, prompt, LogitsFor::EveryToken);
  ASSERT_TRUE(logits.ok()) << logits.error().message;
  const Reference reference = runReference(folder(), prompt, 0, 1.0f, 20, scratch_.path());
  ASSERT_EQ(reference.logits.size(), prompt.size());
  const int vocabulary = config->vocabularySize;
  ASSERT_EQ(logits->size(), prompt.size() * vocabulary);

  // Activations are quantised to 8 bits inside ggml's 4-bit products and the
  // cache is F16, so the match is close but not exact.
  double worst = 0.0, scale = 0.0;
  for (size_t t = 0; t < prompt.size(); ++t) {
    int bestOurs = 0, bestTheirs = 0;
    for (int v = 0; v < vocabulary; ++v) {
      const double ours = (*logits)[t * vocabulary + v];
      const double theirs = reference.logits[t][v];
      worst = std::max(worst, std::abs(ours - theirs));
      scale = std::max(scale, std::abs(theirs));
      if (ours > (*logits)[t * vocabulary + bestOurs]) bestOurs = v;
      if (theirs > reference.logits[t][bestTheirs]) bestTheirs = v;
    }
    EXPECT_EQ(bestOurs, bestTheirs) << "at position " << t;
  }
  EXPECT_GT(scale, 1.0);  // a model that says something
  EXPECT_LT(worst, 0.02 * scale) << "largest logit difference " << worst << " of " << scale;
}

TEST_F(Qwen3RuntimeTest, PrefillInStepsAndAGrowingCacheKeepTheLogits) {
  auto config = Qwen3Config::parse(*readFile(folder() / "config.json"));
  auto model = Qwen3Model::load(folder(), *config, nullptr, 2);
  ASSERT_TRUE(model.ok());
  const auto prompt = chatPrompt("You fix text.", "hello world and the text");
  auto whole = (*model)->newCache();
  auto all = (*model)->evaluate(*whole, prompt, LogitsFor::EveryToken);
  ASSERT_TRUE(all.ok());
  // Beyond the first cache capacity too: growing the cache keeps its contents.
  std::vector<int> longPrompt;
  for (int i = 0; i < 12; ++i) longPrompt.insert(longPrompt.end(), prompt.begin(), prompt.end());
  auto steps = (*model)->newCache();
  std::vector<float> last;
  for (size_t at = 0; at < longPrompt.size(); at += 7) {
    const size_t n = std::min<size_t>(7, longPrompt.size() - at);
    auto step = (*model)->evaluate(*steps, std::span<const int>(longPrompt.data() + at, n), LogitsFor::EveryToken);
    ASSERT_TRUE(step.ok());
    if (at < prompt.size()) {
      for (size_t i = 0; i < std::min(n, prompt.size() - at) * config->vocabularySize; ++i)
        ASSERT_NEAR((*step)[i], (*all)[at * config->vocabularySize + i], 1e-3);
    }
    last.assign(step->end() - config->vocabularySize, step->end());
  }
  EXPECT_EQ(steps->size(), static_cast<int>(longPrompt.size()));
  auto once = (*model)->newCache();
  auto lastOnce = (*model)->evaluate(*once, longPrompt, LogitsFor::LastToken);
  ASSERT_TRUE(lastOnce.ok());
  const auto reference = runReference(folder(), longPrompt, 0, 1.0f, 20, scratch_.path());
  ASSERT_EQ(reference.logits.size(), longPrompt.size());
  double stepError = 0, onceError = 0, scale = 0;
  for (int v = 0; v < config->vocabularySize; ++v) {
    const double theirs = reference.logits.back()[v];
    stepError = std::max(stepError, std::abs(last[v] - theirs));
    onceError = std::max(onceError, std::abs((*lastOnce)[v] - theirs));
    scale = std::max(scale, std::abs(theirs));
  }
  EXPECT_LT(stepError, 0.02 * scale);
  EXPECT_LT(onceError, 0.02 * scale);
}

// One token's graph shares its products among however many threads it has,
// the prompt's on ggml's; neither may change a single logit.
TEST_F(Qwen3RuntimeTest, TheThreadCountChangesNoLogit) {
  auto config = Qwen3Config::parse(*readFile(folder() / "config.json"));
  ASSERT_TRUE(config.ok());
  const auto prompt = chatPrompt("You fix text.", "hello world and the text");
  auto run = [&](int threads) {
    auto model = Qwen3Model::load(folder(), *config, nullptr, threads);
    EXPECT_TRUE(model.ok());
    if (!model.ok()) return std::vector<float>{};
    auto cache = (*model)->newCache();
    auto logits = (*model)->evaluate(*cache, prompt, LogitsFor::EveryToken);
    EXPECT_TRUE(logits.ok());
    if (!logits.ok()) return std::vector<float>{};
    std::vector<float> all = *logits;
    for (int step = 0; step < 8; ++step) {
      const int token[] = {static_cast<int>(std::max_element(all.end() - config->vocabularySize, all.end()) -
                                            (all.end() - config->vocabularySize))};
      // A thread count changed between tokens too.
      if (step == 4) (*model)->setThreadCount(threads + 1);
      auto next = (*model)->evaluate(*cache, token, LogitsFor::LastToken);
      EXPECT_TRUE(next.ok());
      if (!next.ok()) return std::vector<float>{};
      all.insert(all.end(), next->begin(), next->end());
    }
    return all;
  };
  const auto one = run(1);
  ASSERT_EQ(one.size(), (prompt.size() + 8) * config->vocabularySize);
  for (int threads : {2, 3, 4}) {
    const auto many = run(threads);
    ASSERT_EQ(many.size(), one.size()) << threads << " threads";
    for (size_t i = 0; i < one.size(); ++i)
      ASSERT_EQ(many[i], one[i]) << threads << " threads, logit " << i % config->vocabularySize << " of position "
                                 << i / config->vocabularySize;
  }
}

TEST_F(Qwen3RuntimeTest, GreedyResponsesMatchTheReference) {
  ASSERT_TRUE(std::filesystem::exists(referenceScript()));
  struct Case {
    const char* name;
    std::optional<float> penalty;
  };
  const Case cases[] = {{"no penalty", std::nullopt}, {"penalty 1.1 over 20 tokens", 1.1f}};
  GgmlLanguageModelRuntime runtime(2);
  double lastFraction = 0.0;
  auto container = runtime.loadContainer(folder().string(), [&](double f) { lastFraction = f; });
  ASSERT_TRUE(container.ok()) << container.error().message;
  EXPECT_DOUBLE_EQ(lastFraction, 1.0);
  const std::string instructions = "You fix text.";
  const std::string message = "/no_think\nHi";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GenerationParameters parameters;
    parameters.maxTokens = 12;
    parameters.temperature = 0.0f;
    parameters.repetitionPenalty = c.penalty;
    parameters.prefillStepSize = 5;
    auto session = runtime.openChatSession(*container, instructions, parameters);
    ASSERT_TRUE(session.ok());
    auto answer = runtime.respond(**session, message);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    const auto reference = runReference(folder(), chatPrompt(instructions, message), parameters.maxTokens,
                                        c.penalty.value_or(1.0f), 20, scratch_.path());
    ASSERT_FALSE(reference.greedy.empty());
    EXPECT_EQ(*answer, tokenizer()->decode(reference.greedy));
  }
}

TEST_F(Qwen3RuntimeTest, SamplingIsSeededAndTinyTopPIsGreedy) {
  GgmlLanguageModelRuntime runtime(2);
  auto container = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(container.ok());
  auto ask = [&](float temperature, float topP, unsigned long long seed) {
    GenerationParameters parameters;
    parameters.maxTokens = 10;
    parameters.temperature = temperature;
    parameters.topP = topP;
    parameters.seed = seed;
    auto session = runtime.openChatSession(*container, "You fix text.", parameters);
    EXPECT_TRUE(session.ok());
    auto answer = runtime.respond(**session, "hello");
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : std::string("<error>");
  };
  EXPECT_EQ(ask(1.0f, 1.0f, 7), ask(1.0f, 1.0f, 7));
  EXPECT_EQ(ask(1.0f, 1e-6f, 7), ask(0.0f, 1.0f, 0));
}

TEST_F(Qwen3RuntimeTest, ASecondTurnContinuesTheConversation) {
  GgmlLanguageModelRuntime runtime(2);
  auto container = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(container.ok());
  GenerationParameters parameters;
  parameters.maxTokens = 6;
  parameters.temperature = 0.0f;
  auto session = runtime.openChatSession(*container, "You fix text.", parameters);
  auto first = runtime.respond(**session, "hello");
  auto second = runtime.respond(**session, "world");
  ASSERT_TRUE(first.ok() && second.ok());

  // The same conversation evaluated from scratch gives the same second answer.
  auto config = Qwen3Config::parse(*readFile(folder() / "config.json"));
  auto model = Qwen3Model::load(folder(), *config, nullptr, 2);
  auto tokens = tokenizer()->encode(renderChatML({{ChatTurn::Role::System, "You fix text."},
                                                  {ChatTurn::Role::User, "hello"},
                                                  {ChatTurn::Role::Assistant, *first},
                                                  {ChatTurn::Role::User, "world"}}));
  auto cache = (*model)->newCache();
  auto logits = (*model)->evaluate(*cache, tokens, LogitsFor::LastToken);
  std::vector<int> answer;
  const auto stop = *tokenizer()->tokenId("<|im_end|>");
  const auto end = *tokenizer()->tokenId("<|endoftext|>");
  while (answer.size() < 6) {
    const int token = static_cast<int>(std::max_element(logits->begin(), logits->end()) - logits->begin());
    if (token == stop || token == end) break;
    answer.push_back(token);
    if (answer.size() == 6) break;
    const int next[] = {token};
    logits = (*model)->evaluate(*cache, next, LogitsFor::LastToken);
  }
  EXPECT_EQ(*second, tokenizer()->decode(answer));
}

// The stop is asked before every step (the prompt, each step of it, each new
// token): a stop requested during a step ends the response at the next check,
// whatever is left of the answer, and the kept keys and values still give the
// answers of a fresh evaluation.
TEST_F(Qwen3RuntimeTest, AStopEndsTheResponseAtItsNextStep) {
  GgmlLanguageModelRuntime runtime(1);
  int checks = 0;
  int stopAt = 0;  // 0: never
  GenerationParameters parameters;
  parameters.maxTokens = 16;
  parameters.temperature = 0.0f;
  parameters.prefillStepSize = 8;
  parameters.stopRequested = [&] { return ++checks == stopAt; };
  auto ask = [&]() -> Result<std::string> {
    checks = 0;
    // A fresh container each time: the prompt is evaluated in all its steps.
    auto container = runtime.loadContainer(folder().string(), nullptr);
    if (!container.ok()) return container.error();
    auto session = runtime.openChatSession(*container, "You fix text.", parameters);
    if (!session.ok()) return session.error();
    return runtime.respond(**session, "hello world, this is a longer message");
  };
  const auto whole = ask();
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  const int wholeChecks = checks;
  ASSERT_GT(wholeChecks, 12) << "the prompt takes several steps and the answer several tokens";

  struct Case {
    const char* name;
    int stopAt;
  };
  const Case cases[] = {{"before the prompt", 1},
                        {"between two steps of the prompt", 2},
                        {"in the middle of the answer", wholeChecks - 8},
                        {"before the last token", wholeChecks - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopAt = c.stopAt;
    const auto stopped = ask();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, kGenerationStopped);
    // Nothing ran after the check that saw the stop.
    EXPECT_EQ(checks, c.stopAt);
    stopAt = 0;
    const auto again = ask();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *whole);
  }
}

// A whole prompt in one step still asks between its graph's nodes, so a quit
// while a long prompt is read waits for a node, not for the prompt.
TEST_F(Qwen3RuntimeTest, AStopEndsAPromptStepBetweenItsNodes) {
  GgmlLanguageModelRuntime runtime(1);
  int checks = 0;
  int stopAt = 0;  // 0: never
  GenerationParameters parameters;
  parameters.maxTokens = 4;
  parameters.temperature = 0.0f;
  parameters.prefillStepSize = 4096;
  parameters.stopRequested = [&] { return ++checks == stopAt; };
  auto container = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(container.ok()) << container.error().message;
  auto session = runtime.openChatSession(*container, "You fix text.", parameters);
  ASSERT_TRUE(session.ok());
  const std::string message = "hello world, this is a longer message";

  stopAt = 3;  // the first check is before the prompt, the rest inside its one step
  const auto stopped = runtime.respond(**session, message);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, kGenerationStopped);
  EXPECT_EQ(checks, 3);

  // The step that was cut short left the cache as it found it.
  checks = 0;
  stopAt = 0;
  const auto whole = runtime.respond(**session, message);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_GT(checks, parameters.maxTokens + 2) << "the prompt's step was never asked";
  auto fresh = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(fresh.ok());
  auto freshSession = runtime.openChatSession(*fresh, "You fix text.", parameters);
  ASSERT_TRUE(freshSession.ok());
  EXPECT_EQ(*whole, *runtime.respond(**freshSession, message));
}

TEST_F(Qwen3RuntimeTest, BadModelFoldersFailWithADescription) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* expected;
  };
  auto rewriteConfig = [](const std::filesystem::path& dir, const char* key, nlohmann::json value) {
    auto config = nlohmann::json::parse(*readFile(dir / "config.json"));
    config[key] = value;
    ASSERT_TRUE(writeFileAtomically(dir / "config.json", config.dump()).ok());
  };
  auto truncate = [](const std::filesystem::path& dir, double keep) {
    const auto path = dir / "model.safetensors";
    std::filesystem::resize_file(path, static_cast<uintmax_t>(std::filesystem::file_size(path) * keep));
  };
  const Case cases[] = {
      {"missing config", [](auto& dir) { std::filesystem::remove(dir / "config.json"); }, "config.json"},
      {"missing tokenizer", [](auto& dir) { std::filesystem::remove(dir / "tokenizer.json"); }, "tokenizer.json"},
      {"missing weights", [](auto& dir) { std::filesystem::remove(dir / "model.safetensors"); }, "model.safetensors"},
      {"another architecture", [&](auto& dir) { rewriteConfig(dir, "model_type", "llama"); }, "llama"},
      {"truncated weights", [&](auto& dir) { truncate(dir, 0.9); }, "truncated"},
      {"truncated header", [&](auto& dir) { truncate(dir, 0.0001); }, "truncated"},
      {"empty weights", [&](auto& dir) { truncate(dir, 0.0); }, "truncated"},
      {"shape mismatch", [&](auto& dir) { rewriteConfig(dir, "intermediate_size", 192); }, "shape"},
      {"8-bit weights", [&](auto& dir) { rewriteConfig(dir, "quantization", {{"group_size", 64}, {"bits", 8}}); },
       "4-bit"},
      {"broken config", [](auto& dir) { ASSERT_TRUE(writeFileAtomically(dir / "config.json", "{").ok()); }, "JSON"},
      {"broken tokenizer",
       [](auto& dir) { ASSERT_TRUE(writeFileAtomically(dir / "tokenizer.json", "[1, 2").ok()); }, "tokenizer.json"},
  };
  GgmlLanguageModelRuntime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = scratch_.path() / "broken";
    std::filesystem::remove_all(dir);
    std::filesystem::copy(folder(), dir);
    c.damage(dir);
    auto container = runtime.loadContainer(dir.string(), nullptr);
    ASSERT_FALSE(container.ok());
    EXPECT_NE(container.error().message.find(c.expected), std::string::npos) << container.error().message;
  }
  auto missing = runtime.loadContainer((scratch_.path() / "nowhere").string(), nullptr);
  ASSERT_FALSE(missing.ok());
}

}  // namespace
}  // namespace voxlet
