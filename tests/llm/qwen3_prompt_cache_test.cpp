// Reusing the previous request's keys and values must not change a single
// logit: every request is compared with the same prompt on a freshly loaded
// model.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "llm/chat_template.h"
#include "llm/ggml_language_model_runtime.h"
#include "llm/qwen3_prompt_cache.h"
#include "tokenizer/tokenizer.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

class Qwen3PromptCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempDir();
    ASSERT_TRUE(testing::writeQwen3ModelFolder(folder(), testing::Qwen3ModelShape{}).ok());
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static std::filesystem::path folder() { return home_->path() / "qwen3-tiny"; }

  static std::unique_ptr<Qwen3Model> loadModel() {
    auto config = Qwen3Config::parse(*readFile(folder() / "config.json"));
    EXPECT_TRUE(config.ok());
    auto model = Qwen3Model::load(folder(), *config, nullptr, 2);
    EXPECT_TRUE(model.ok());
    return model.ok() ? std::move(*model) : nullptr;
  }

  // Token ids drawn from the whole vocabulary; `seed` picks the stream.
  static std::vector<int> tokens(size_t count, unsigned seed, int vocabulary) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> id(0, vocabulary - 1);
    std::vector<int> out(count);
    for (auto& t : out) t = id(random);
    return out;
  }

  static int greedy(const std::vector<float>& logits) {
    return static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  }

  static testing::TempDir* home_;
};
testing::TempDir* Qwen3PromptCacheTest::home_ = nullptr;

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<int> head(const std::vector<int>& a, size_t n) { return {a.begin(), a.begin() + n}; }

TEST_F(Qwen3PromptCacheTest, ASecondPromptGivesTheLogitsAndTokensOfAFreshCache) {
  auto model = loadModel();
  auto fresh = loadModel();
  ASSERT_TRUE(model && fresh);
  const int vocabulary = model->config().vocabularySize;
  const auto a = tokens(60, 1, vocabulary);
  const auto other = tokens(60, 2, vocabulary);
  const auto full = tokens(256, 3, vocabulary);  // a new cache's first capacity
  const auto longer = tokens(520, 5, vocabulary);

  struct Case {
    const char* name;
    std::vector<int> first;
    int generate;                          // tokens appended after the first prompt, as an answer would
    std::function<std::vector<int>(const std::vector<int>& held)> second;  // from the tokens held
    int reused;
  };
  const Case cases[] = {
      {"extends the previous prompt", a, 0, [&](auto&) { return concat(a, head(other, 40)); }, 60},
      {"equals the previous prompt", a, 0, [&](auto&) { return a; }, 59},
      {"diverges at token 0", a, 0,
       [&](auto&) {
         auto b = a;
         b[0] = (a[0] + 1) % vocabulary;
         return b;
       },
       0},
      {"is shorter than the tokens held", a, 0, [&](auto&) { return head(a, 25); }, 24},
      {"diverges inside the previous prompt", a, 0, [&](auto&) { return concat(head(a, 30), head(other, 5)); },
       30},
      {"repeats part of the previous answer", a, 6,
       [&](auto& held) { return concat(head(held, 63), head(other, 4)); }, 63},
      {"equals the previous prompt and answer", a, 6, [&](auto& held) { return held; }, 65},
      {"ends inside the previous answer", a, 6, [&](auto& held) { return head(held, 62); }, 61},
      {"grows a cache that was full", full, 0, [&](auto&) { return concat(head(full, 250), head(other, 30)); },
       250},
      {"equals a long previous prompt", longer, 0, [&](auto&) { return longer; }, 519},
      {"grows a cache past its capacity", head(full, 250), 0,
       [&](auto&) { return concat(head(full, 250), head(other, 20)); }, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qwen3PromptCache cache(*model);
    auto first = cache.prefill(c.first, 64);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->reused, 0);
    std::vector<float> logits = first->logits;
    for (int i = 0; i < c.generate; ++i) {
      auto next = cache.append(greedy(logits));
      ASSERT_TRUE(next.ok());
      logits = *next;
    }
    const int capacityBefore = cache.keyValueCache().capacity();
    if (c.first.size() == full.size()) {
      EXPECT_EQ(cache.keyValueCache().size(), capacityBefore);
    }
    const auto second = c.second(cache.tokens());

    auto reused = cache.prefill(second, 64);
    ASSERT_TRUE(reused.ok()) << reused.error().message;
    EXPECT_EQ(reused->reused, c.reused);
    EXPECT_EQ(reused->prefilled, static_cast<int>(second.size()) - c.reused);
    EXPECT_EQ(cache.tokens(), second);
    EXPECT_EQ(cache.keyValueCache().size(), static_cast<int>(second.size()));
    if (second.size() > static_cast<size_t>(capacityBefore)) {
      EXPECT_GT(cache.keyValueCache().capacity(), capacityBefore);
    }

    Qwen3PromptCache clean(*fresh);
    auto expected = clean.prefill(second, 512);  // steps need not line up
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(expected->reused, 0);
    ASSERT_EQ(reused->logits, expected->logits);

    // And the answer that follows, token by token.
    std::vector<float> ours = reused->logits, theirs = expected->logits;
    for (int i = 0; i < 8; ++i) {
      const int token = greedy(ours);
      ASSERT_EQ(token, greedy(theirs)) << "at answer token " << i;
      auto a1 = cache.append(token);
      auto a2 = clean.append(token);
      ASSERT_TRUE(a1.ok() && a2.ok());
      ours = *a1;
      theirs = *a2;
      ASSERT_EQ(ours, theirs) << "at answer token " << i;
    }
  }
}

TEST_F(Qwen3PromptCacheTest, AFailedEvaluationForgetsEveryToken) {
  auto model = loadModel();
  ASSERT_TRUE(model);
  const int vocabulary = model->config().vocabularySize;
  const auto a = tokens(40, 4, vocabulary);
  struct Case {
    const char* name;
    std::function<Status(Qwen3PromptCache&)> fail;
  };
  const Case cases[] = {
      {"prefill",
       [&](Qwen3PromptCache& cache) -> Status {
         // The first step of 16 succeeds, the second holds a token the model does not have.
         auto bad = concat(a, {vocabulary});
         auto result = cache.prefill(bad, 16);
         if (result.ok()) return Status::success();
         return result.error();
       }},
      {"append",
       [&](Qwen3PromptCache& cache) -> Status {
         auto result = cache.append(-1);
         if (result.ok()) return Status::success();
         return result.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Qwen3PromptCache cache(*model);
    ASSERT_TRUE(cache.prefill(a, 16).ok());
    EXPECT_FALSE(c.fail(cache).ok());
    EXPECT_TRUE(cache.tokens().empty());
    EXPECT_EQ(cache.keyValueCache().size(), 0);

    auto again = cache.prefill(a, 16);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->reused, 0);
    Qwen3PromptCache clean(*model);
    EXPECT_EQ(again->logits, clean.prefill(a, 16)->logits);
  }
}

// The runtime keeps its cache across sessions: a second correction that
// differs from the first only in its last 40 prompt tokens evaluates those 40.
TEST_F(Qwen3PromptCacheTest, ASecondCorrectionPrefillsOnlyItsNewTokens) {
  auto tokenizer = Tokenizer::fromFile(folder() / "tokenizer.json");
  ASSERT_TRUE(tokenizer.ok());
  const std::string instructions = "You fix text. Keep the meaning and the style of the text.";
  auto message = [](const std::string& text) {
    return "/no_think\nFix spelling, punctuation, and misheard words.\n\nText: " + text;
  };
  auto prompt = [&](const std::string& text) {
    return (*tokenizer)->encode(
        renderChatML({{ChatTurn::Role::System, instructions}, {ChatTurn::Role::User, message(text)}}));
  };
  const std::string firstText = "hello world and the text is of you";
  const auto firstPrompt = prompt(firstText);
  // Extend the text until the second prompt ends in exactly 40 tokens the first lacks.
  std::string secondText = firstText;
  std::vector<int> secondPrompt;
  size_t added = 0;
  for (int i = 0; added < 40 && i < 200; ++i) {
    secondText += i % 2 ? " fix" : " the";
    secondPrompt = prompt(secondText);
    const auto shared = std::mismatch(firstPrompt.begin(), firstPrompt.end(), secondPrompt.begin()).first -
                        firstPrompt.begin();
    added = secondPrompt.size() - static_cast<size_t>(shared);
  }
  ASSERT_EQ(added, 40u);

  GenerationParameters parameters;
  parameters.maxTokens = 4;
  parameters.temperature = 0.0f;
  parameters.repetitionPenalty = 1.1f;
  auto respond = [&](GgmlLanguageModelRuntime& runtime, std::shared_ptr<ModelContainer> container,
                     const std::string& text) {
    auto session = runtime.openChatSession(std::move(container), instructions, parameters);
    EXPECT_TRUE(session.ok());
    auto answer = runtime.respond(**session, message(text));
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : std::string("<error>");
  };

  testing::LogCapture logs;
  GgmlLanguageModelRuntime runtime(2);
  auto container = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(container.ok());
  respond(runtime, *container, firstText);
  EXPECT_TRUE(logs.contains("[LLM] Reused 0 of " + std::to_string(firstPrompt.size()) + " prompt tokens, prefilled " +
                            std::to_string(firstPrompt.size())));
  const std::string second = respond(runtime, *container, secondText);
  EXPECT_TRUE(logs.contains("[LLM] Reused " + std::to_string(secondPrompt.size() - 40) + " of " +
                            std::to_string(secondPrompt.size()) + " prompt tokens, prefilled 40"));

  // The same answer as from a container that never saw the first correction.
  GgmlLanguageModelRuntime freshRuntime(2);
  auto freshContainer = freshRuntime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(freshContainer.ok());
  EXPECT_EQ(second, respond(freshRuntime, *freshContainer, secondText));
}

// Sessions on one container share its cache; requests from several threads
// take turns and each gets the answer it would get alone.
TEST_F(Qwen3PromptCacheTest, SessionsOnSeveralThreadsAnswerAsIfAlone) {
  GenerationParameters parameters;
  parameters.maxTokens = 5;
  parameters.temperature = 0.0f;
  const std::vector<std::string> messages = {"hello world", "Fix the text", "hello world and the text",
                                             "caf\xC3\xA9 is of you"};
  auto ask = [&](GgmlLanguageModelRuntime& runtime, std::shared_ptr<ModelContainer> container,
                 const std::string& message) {
    auto session = runtime.openChatSession(std::move(container), "You fix text.", parameters);
    if (!session.ok()) return std::string("<error>");
    auto answer = runtime.respond(**session, message);
    return answer.ok() ? *answer : std::string("<error>");
  };

  testing::LogCapture logs;  // one line per request
  GgmlLanguageModelRuntime runtime(1);
  std::vector<std::string> alone;
  for (const auto& message : messages) {
    auto container = runtime.loadContainer(folder().string(), nullptr);
    ASSERT_TRUE(container.ok());
    alone.push_back(ask(runtime, *container, message));
  }

  auto shared = runtime.loadContainer(folder().string(), nullptr);
  ASSERT_TRUE(shared.ok());
  std::vector<std::vector<std::string>> answers(messages.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < messages.size(); ++i)
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) answers[i].push_back(ask(runtime, *shared, messages[i]));
      });
  }
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(answers[i], std::vector<std::string>(3, alone[i])) << messages[i];
}

}  // namespace
}  // namespace voxlet
