#pragma once
// The only road to the local language model for a rewrite: one generation at
// a time, the requests that arrive meanwhile kept in two first-in-first-out
// queues (primary before background), each bounded; a full queue drops its
// oldest waiting request, whose caller gets its own text back marked as
// dropped. Every caller is answered exactly once.
//
// Threading: all state lives on the main executor; enqueue() hops there when
// called elsewhere. Ownership: the processor (normally LLMService) is borrowed
// and must outlive the manager and its running request.

#include <deque>
#include <optional>
#include <string>

#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/uuid.h"
#include "llm/llm_text_processor.h"

namespace voxlet {

enum class LLMPriority : int { background = 0, primary = 1 };

inline int rawValue(LLMPriority priority) { return static_cast<int>(priority); }
// 1 → primary, 0 → background, nothing for other numbers.
std::optional<LLMPriority> llmPriorityFromRaw(int raw);

struct LLMQueueResult {
  std::string cleanedText;  // the request's own text when the model was not used
  std::string rawOutput;    // empty when dropped or not loaded; "Error: …" after a failed generation
  bool wasDropped = false;  // removed from a full queue before it ran
  std::optional<std::string> failure{};  // the model's failure (LLMProcessResult::failure)
  std::optional<std::string> unusable{};  // LLMProcessResult::unusable
  // No answer: cancelled by its caller (skipped while it waited, or stopped
  // while it ran) or stopped because the process quits.
  bool wasStopped = false;
  bool operator==(const LLMQueueResult&) const = default;
};

class LLMQueueManager {
 public:
  LLMQueueManager(MainExecutor& main, LLMTextProcessor& processor);
  ~LLMQueueManager();
  LLMQueueManager(const LLMQueueManager&) = delete;
  LLMQueueManager& operator=(const LLMQueueManager&) = delete;

  // The instance registered by the composition root.
  static LLMQueueManager& shared();
  static void setShared(LLMQueueManager* manager);

  const int maxPrimaryQueueSize = 3;
  const int maxBackgroundQueueSize = 5;

  // Waiting requests only: the running one has left its queue.
  Published<int> primaryQueueCount{0};
  Published<int> backgroundQueueCount{0};
  Published<bool> isProcessing{false};
  Published<std::optional<LLMPriority>> currentPriority;

  // Suspends the caller until its request has run or been dropped. Never fails.
  // A request whose `cancel` fires while it waits is answered (with its own
  // text, `wasStopped`) instead of run; one that runs stops at its next token.
  Task<LLMQueueResult> enqueue(std::string text, std::string prompt, LLMPriority priority,
                               CancellationToken cancel = {});

 private:
  struct QueuedRequest {
    Uuid id;
    std::string text;
    std::string prompt;
    LLMPriority priority;
    Completion<LLMQueueResult> continuation;
    WallTime enqueuedAt;
    CancellationToken cancel;
  };

  void processNext();
  // Answers the waiting requests whose callers cancelled them (a newer paste
  // made them stale), without a generation.
  void answerCancelled();
  Task<void> run(QueuedRequest request);

  MainExecutor& main_;
  LLMTextProcessor& processor_;
  std::deque<QueuedRequest> primaryQueue_;
  std::deque<QueuedRequest> backgroundQueue_;
};

}  // namespace voxlet
