#include "llm/llm_queue_manager.h"

#include <gmock/gmock.h>

#include "llm_service_fixture.h"

namespace voxlet {
namespace {

using ::testing::ElementsAre;

// Holds every request until the test finishes it.
class ScriptedProcessor final : public LLMTextProcessor {
 public:
  struct Call {
    std::string text;
    std::string prompt;
    Completion<LLMProcessResult> done;
    CancellationToken cancel;
  };

  Task<LLMProcessResult> process(std::string text, std::string prompt, CancellationToken cancel) override {
    Completion<LLMProcessResult> done;
    calls.push_back({text, prompt, done, cancel});
    LLMProcessResult result = co_await done;
    co_return result;
  }

  // Finishes the oldest unfinished call with "<text>!" as its answer.
  void finishNext() {
    for (auto& call : calls)
      if (!call.done.isResolved()) {
        call.done.resolve({call.text + "!", "raw " + call.text});
        return;
      }
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.text);
    return out;
  }

  std::vector<Call> calls;
};

class LLMQueueManagerTest : public ::testing::Test {
 protected:
  // Starts a caller; its answer lands in results[text].
  void send(const std::string& text, LLMPriority priority) {
    spawn(main, queue.enqueue(text, "prompt of " + text, priority), [this, text](LLMQueueResult result) {
      answers[text].push_back(std::move(result));
    });
    main.runUntilIdle();
  }

  void finishAll() {
    for (int i = 0; i < 20 && processor.calls.size() > finished; ++i) {
      processor.finishNext();
      ++finished;
      main.runUntilIdle();
    }
  }

  testing::VirtualTimeExecutor main;
  testing::LogCapture logs;
  ScriptedProcessor processor;
  LLMQueueManager queue{main, processor};
  std::map<std::string, std::vector<LLMQueueResult>> answers;
  size_t finished = 0;
};

TEST(LLMPriorityTest, RawValuesAndOrder) {
  EXPECT_EQ(rawValue(LLMPriority::primary), 1);
  EXPECT_EQ(rawValue(LLMPriority::background), 0);
  EXPECT_LT(LLMPriority::background, LLMPriority::primary);
  EXPECT_EQ(llmPriorityFromRaw(1), LLMPriority::primary);
  EXPECT_EQ(llmPriorityFromRaw(0), LLMPriority::background);
  EXPECT_EQ(llmPriorityFromRaw(2), std::nullopt);
  EXPECT_EQ(llmPriorityFromRaw(-1), std::nullopt);
}

TEST_F(LLMQueueManagerTest, IdleRequestStartsWithinEnqueue) {
  std::vector<int> counts;
  auto s = queue.primaryQueueCount.subscribe([&](const int& v) { counts.push_back(v); });
  auto task = queue.enqueue("a", "p", LLMPriority::primary);
  bool processingDuringEnqueue = false;
  spawn(main, std::move(task), [&](LLMQueueResult r) { answers["a"].push_back(r); });
  auto watch = queue.isProcessing.subscribe([&](const bool& v) { processingDuringEnqueue |= v; });
  main.runUntilIdle();
  EXPECT_TRUE(processingDuringEnqueue);
  EXPECT_THAT(counts, ElementsAre(1, 0));
  EXPECT_EQ(queue.currentPriority.get(), LLMPriority::primary);
  EXPECT_TRUE(logs.contains("[LLM] Enqueued primary request (queue: 1)"));
  EXPECT_TRUE(logs.contains("[LLM] Processing Primary request (waited 0.00s)"));

  finishAll();
  ASSERT_EQ(answers["a"].size(), 1u);
  EXPECT_EQ(answers["a"][0], (LLMQueueResult{"a!", "raw a", false}));
  EXPECT_FALSE(queue.isProcessing.get());
  EXPECT_EQ(queue.currentPriority.get(), std::nullopt);
  EXPECT_EQ(processor.calls[0].prompt, "p");
}

// A newer paste makes the rewrites of older ones stale: the running one is
// handed its cancellation (the generation stops at its next token), waiting
// ones are answered without a generation and make room before a live request
// is dropped.
TEST_F(LLMQueueManagerTest, CancelledRequestsStopOrAreSkipped) {
  std::map<std::string, CancellationSource> cancels;
  auto sendCancellable = [&](const std::string& text) {
    spawn(main, queue.enqueue(text, "p", LLMPriority::primary, cancels[text].token()),
          [this, text](LLMQueueResult result) { answers[text].push_back(std::move(result)); });
    main.runUntilIdle();
  };
  for (const char* text : {"run", "w1", "w2", "w3"}) sendCancellable(text);
  ASSERT_EQ(processor.calls.size(), 1u);
  EXPECT_FALSE(processor.calls[0].cancel.isCancelled());
  cancels["run"].cancel();
  EXPECT_TRUE(processor.calls[0].cancel.isCancelled());

  cancels["w1"].cancel();
  cancels["w2"].cancel();
  sendCancellable("w4");  // the queue was full; the stale ones go, not w3
  EXPECT_FALSE(logs.contains("Primary queue full"));
  for (const char* text : {"w1", "w2"}) {
    ASSERT_EQ(answers[text].size(), 1u) << text;
    LLMQueueResult skipped{text, "", false};
    skipped.wasStopped = true;
    EXPECT_EQ(answers[text][0], skipped);
  }
  EXPECT_EQ(queue.primaryQueueCount.get(), 2);

  cancels["w3"].cancel();
  finishAll();
  EXPECT_THAT(processor.texts(), ElementsAre("run", "w4"));
  EXPECT_EQ(answers["w3"].size(), 1u);
  EXPECT_TRUE(answers["w3"][0].wasStopped);
  EXPECT_EQ(answers["w4"][0], (LLMQueueResult{"w4!", "raw w4", false}));
}

TEST_F(LLMQueueManagerTest, FullPrimaryQueueDropsItsOldestWaitingRequest) {
  for (const char* text : {"run", "w1", "w2", "w3"}) send(text, LLMPriority::primary);
  EXPECT_EQ(queue.primaryQueueCount.get(), 3);
  EXPECT_TRUE(answers.empty());

  send("w4", LLMPriority::primary);
  ASSERT_EQ(answers["w1"].size(), 1u);
  EXPECT_EQ(answers["w1"][0], (LLMQueueResult{"w1", "", true}));
  EXPECT_EQ(queue.primaryQueueCount.get(), 3);
  EXPECT_TRUE(logs.contains("[LLM] Primary queue full, dropping oldest request"));

  finishAll();
  EXPECT_THAT(processor.texts(), ElementsAre("run", "w2", "w3", "w4"));
  for (const char* text : {"run", "w1", "w2", "w3", "w4"}) EXPECT_EQ(answers[text].size(), 1u) << text;
  EXPECT_EQ(answers["w4"][0], (LLMQueueResult{"w4!", "raw w4", false}));
}

TEST_F(LLMQueueManagerTest, FullBackgroundQueueDropsItsOldestWaitingRequest) {
  send("run", LLMPriority::primary);
  for (int i = 1; i <= 6; ++i) send("b" + std::to_string(i), LLMPriority::background);
  EXPECT_EQ(queue.backgroundQueueCount.get(), 5);
  ASSERT_EQ(answers["b1"].size(), 1u);
  EXPECT_EQ(answers["b1"][0], (LLMQueueResult{"b1", "", true}));
  EXPECT_TRUE(logs.contains("[LLM] Background queue full, dropping oldest request"));
  EXPECT_TRUE(logs.contains("[LLM] Enqueued background request (queue: 5)"));
  finishAll();
  EXPECT_THAT(processor.texts(), ElementsAre("run", "b2", "b3", "b4", "b5", "b6"));
}

TEST_F(LLMQueueManagerTest, PrimaryRequestsGoBeforeWaitingBackgroundOnes) {
  send("bg-running", LLMPriority::background);
  EXPECT_EQ(queue.currentPriority.get(), LLMPriority::background);
  send("bg-waiting", LLMPriority::background);
  send("p1", LLMPriority::primary);
  send("p2", LLMPriority::primary);

  processor.finishNext();
  ++finished;
  main.runUntilIdle();
  EXPECT_EQ(queue.currentPriority.get(), LLMPriority::primary);
  finishAll();
  EXPECT_THAT(processor.texts(), ElementsAre("bg-running", "p1", "p2", "bg-waiting"));
  EXPECT_TRUE(logs.contains("[LLM] Processing Background request (waited 0.00s)"));
}

TEST_F(LLMQueueManagerTest, WaitingTimeIsLogged) {
  send("run", LLMPriority::primary);
  send("next", LLMPriority::primary);
  main.advance(std::chrono::milliseconds(1500));
  finishAll();
  EXPECT_TRUE(logs.contains("[LLM] Processing Primary request (waited 1.50s)"));
}

// The queue in front of the real service with a scripted runtime: a failing
// generation, an unloaded model and a blank text each answer once.
class LLMQueueWithServiceTest : public LLMServiceFixture {};

TEST_F(LLMQueueWithServiceTest, EveryCallerIsAnsweredOnceWhateverTheRuntimeDoes) {
  auto service = makeService();
  LLMQueueManager queue(main, *service);

  auto unloaded = run(queue.enqueue("before load", "Fix it.", LLMPriority::primary));
  EXPECT_EQ(unloaded, (LLMQueueResult{"before load", "", false, LLMService::kModelNotLoaded}));

  writeModelFiles(*service);
  run(service->loadModel());
  runtime.queueResponse(Error("out of memory"));
  runtime.queueResponse(std::string("Second text, fixed."));

  std::vector<LLMQueueResult> results;
  for (const char* text : {"first text", "second text", "  \n "})
    spawn(main, queue.enqueue(text, "Fix it.", LLMPriority::primary),
          [&](LLMQueueResult r) { results.push_back(std::move(r)); });
  ASSERT_TRUE(main.runUntil([&] { return results.size() == 3; }));
  main.runUntilIdle();
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (LLMQueueResult{"first text", "Error: out of memory", false, "out of memory"}));
  EXPECT_EQ(results[1], (LLMQueueResult{"Second text, fixed.", "Second text, fixed.", false}));
  EXPECT_EQ(results[2], (LLMQueueResult{"  \n ", "", false}));
  EXPECT_FALSE(queue.isProcessing.get());
  EXPECT_FALSE(service->isProcessing.get());
}

}  // namespace
}  // namespace voxlet
